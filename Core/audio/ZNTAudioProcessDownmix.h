// ZNTAudioProcessDownmix: folds channels in place inside a process chain, and
// the static fold functions that the chain's edges and the pipe sender use
// on raw interleaved arrays. All folds use the gain 0.707f; sums are formed
// first, then multiplied, then added, in single precision. 5.1 frames are
// L, R, C, LFE, Ls, Rs; stereo frames L, R.
//
// Modes: 1 folds 5.1 to stereo (needs 6 channels), 2 stereo to mono and 3
// copies L to R (both need 2 channels); other modes do nothing. The block
// has no controls: its controller face refuses every value. Process runs on
// the real-time thread; one thread at a time; no locks.
#pragma once

#include <cstdint>
#include <vector>

#include "Core/audio/IZNTAudioProcess.h"
#include "Core/settings/IZNTKVCController.h"

class ZNTAudioProcessDownmix : public IZNTAudioProcess<float>, public IZNTKVCController {
 public:
  static constexpr uint32_t kSurroundToStereo = 1;
  static constexpr uint32_t kStereoToMono = 2;
  static constexpr uint32_t kMonoToBoth = 3;
  // The fold gain, 0.707 as written (bit pattern 0x3F34FDF4), not 1/sqrt(2).
  static constexpr float kFoldGain = 0.707f;

  explicit ZNTAudioProcessDownmix(uint32_t mode) : mode_(mode) {}
  ~ZNTAudioProcessDownmix() override = default;

  // Always true; the arguments are not used.
  bool Init(uint32_t channels, uint32_t sampleRate) override;
  void SetBypass(bool bypass) ZNT_REALTIME override;
  bool IsBypassed() ZNT_REALTIME override;
  // 0.
  uint32_t GetLatency() ZNT_REALTIME override;
  // Applies the mode in place over all frames, with the mode's stride (6 or
  // 2) whatever the channel count, when the buffer has the channels the mode
  // needs; otherwise, or when bypassed, leaves it untouched.
  void Process(IZNTAudioData<float>* data) ZNT_REALTIME override;

  // False; nothing is filled in.
  bool GetValue(ZNTKVCValue& value) override;
  // False; the value is ignored.
  bool SetValue(const ZNTKVCValue& value) override;
  // Empties out and returns 0.
  int GetControlInfo(std::vector<ZNTKVCControlInfo>& out) override;

  // L' = (C + Ls) x g + L, R' = (C + Rs) x g + R; LFE is dropped. Reads
  // 6 x frames samples and writes 2 x frames.
  static void SurroundToStereo(const float* source, float* destination, uint32_t frames) ZNT_REALTIME;
  // As above in place; C, LFE, Ls and Rs become 0.
  static void SurroundToStereoInPlace(float* buffer, uint32_t frames) ZNT_REALTIME;
  // M = (L + R) x g. Reads 2 x frames samples and writes frames.
  static void StereoToMono(const float* source, float* destination, uint32_t frames) ZNT_REALTIME;
  // As above in place: M replaces L and R becomes 0.
  static void StereoToMonoInPlace(float* buffer, uint32_t frames) ZNT_REALTIME;
  // Each mono sample to both samples of a stereo frame.
  static void MonoToStereo(const float* source, float* destination, uint32_t frames) ZNT_REALTIME;

 private:
  bool bypass_ = false;
  uint32_t mode_;
};
