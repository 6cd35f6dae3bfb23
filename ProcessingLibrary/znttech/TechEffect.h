// The base of every effect of the processing library, and the glue that
// makes an effect an instance of the library's interface: one call table,
// shared by all effects, whose entries forward to the effect's virtual
// operations.
//
// An effect is created and destroyed, configured (Init, controls) on one
// configuring thread; Process and CopyStateFrom run on the real-time thread
// and allocate nothing, lock nothing and make no system call. Control values
// may be set while Process runs: they are atomics (TechControls).
#pragma once

#include <cmath>
#include <cstddef>
#include <memory>

#include <ZNTTechProcess.h>

#include "Platform/base/RealTime.h"
#include "Platform/base/WinTypes.h"
#include "ProcessingLibrary/znttech/TechControls.h"

class TechEffect {
 public:
  virtual ~TechEffect() = default;
  TechEffect(const TechEffect&) = delete;
  TechEffect& operator=(const TechEffect&) = delete;

  // The technology name the effect was created under (a static text); two
  // effects of one kind give the same pointer.
  virtual const char* Kind() const ZNT_REALTIME = 0;

  // Frames per Process call the effect needs; 0 for any number.
  virtual UINT32 GetBlockSize() const { return 0; }
  // The effect's own delay in frames.
  virtual UINT32 GetLatency() const { return 0; }

  virtual INT32 GetControls(TechControlRecord** out) { return controls_.GetControls(out); }
  virtual bool SetIntValue(const char* name, INT32 value) {
    return controls_.SetIntValue(name, value);
  }
  virtual bool SetTextValue(const char* name, const char* text) {
    return controls_.SetTextValue(name, text);
  }
  virtual bool GetIntValue(const char* name, INT32* out) { return controls_.GetIntValue(name, out); }
  virtual bool GetTextValue(const char* name, const char** out) {
    return controls_.GetTextValue(name, out);
  }

  // Prepares for `channels` channels at `sampleRate`; false refuses the
  // format (0 channels or rate 0 always).
  virtual bool Init(UINT32 channels, UINT32 sampleRate) = 0;

  // Takes over the running state of `other`, an effect of this library; true
  // when it did (same kind, same format). Default: an effect without state.
  virtual bool CopyStateFrom(const TechEffect& /*other*/) ZNT_REALTIME { return false; }

  // Processes `frames` frames of the channel list in place. `callback` is
  // the side-chain exchange, or null.
  virtual void Process(TechChannel* channels, UINT32 frames,
                       TechSidechainCallback* callback) ZNT_REALTIME = 0;

  // The library instance that presents this effect; its first member is the
  // call table.
  IZNTTechProcess* Instance() { return &instance_.base; }
  // The effect behind an instance of this library, or null for an instance
  // of another library (another table) or null.
  static TechEffect* FromInstance(IZNTTechProcess* instance) ZNT_REALTIME;

 protected:
  TechEffect(const TechControlDef* defs, size_t count);

  TechControls controls_;

 private:
  // What the library hands out: the interface's table pointer first, then
  // the way back to the effect.
  struct TechInstance {
    IZNTTechProcess base;
    TechEffect* effect;
  };
  static_assert(offsetof(TechInstance, base) == 0);

  TechInstance instance_;
};

// Gives an effect to the caller of the create export, which hands it back
// through DestroyTechInstance.
IZNTTechProcess* ReleaseToInstance(std::unique_ptr<TechEffect> effect);
void DestroyTechInstance(IZNTTechProcess* instance);

// Helpers of the effects' signal paths.
inline float DecibelsToGain(float decibels) ZNT_REALTIME {
  return std::pow(10.0f, decibels / 20.0f);
}
// One-pole smoothing factor for a time constant of `seconds` at `sampleRate`.
inline float SmoothingFactor(float seconds, UINT32 sampleRate) ZNT_REALTIME {
  return 1.0f - std::exp(-1.0f / (seconds * static_cast<float>(sampleRate)));
}
