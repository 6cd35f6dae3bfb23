// ZNTAPORenderRealTime: the real-time entry of the render APO objects and the
// state it reads: per buffer, a valid input goes to the object's process
// manager when the object is enabled and its lock index is
// below g_BypassCount, or is copied through unprocessed; after a silent
// buffer the output is faded in over 20 frames.
//
// One per render object, owned by it. Threads: APOProcess, CopyBypass and
// ApplyFadeIn run on the engine's real-time thread; the set-up calls
// (SetEnabled, CacheFormats, TakeLockIndex, ReleaseLockIndex) run on a
// control thread while the object is unlocked or being locked, never during
// APOProcess, so the real-time side reads that state without a lock. The
// destructor gives back a lock index still held and does not block.
#pragma once

#include <cstdint>

#include "Core/engine/ZNTAPOProcessManager.h"
#include "Platform/apo/Apo.h"

class ZNTAPORenderRealTime {
 public:
  static constexpr UINT32 kFadeFrames = 20;

  // `manager` (the object's own process manager) receives the buffers to
  // process; it must outlive this object.
  explicit ZNTAPORenderRealTime(ZNTAPOProcessManager* manager);
  ~ZNTAPORenderRealTime();
  ZNTAPORenderRealTime(const ZNTAPORenderRealTime&) = delete;
  ZNTAPORenderRealTime& operator=(const ZNTAPORenderRealTime&) = delete;

  // ---- Control thread, while unlocked or being locked ----

  // Whether the process manager accepted the formats at the last lock.
  void SetEnabled(bool enabled) { enabled_ = enabled; }
  bool IsEnabled() const { return enabled_; }
  // Copies the formats of input and output connection 0 (40 bytes of a
  // WAVE_FORMAT_EXTENSIBLE format, else 18) and keeps both buffers'
  // capacities (u32MaxFrameCount), which the real-time road trusts as the
  // buffers' sizes: it never reads or writes beyond them.
  void CacheFormats(const APO_CONNECTION_DESCRIPTOR& input,
                    const APO_CONNECTION_DESCRIPTOR& output);
  const WAVEFORMATEXTENSIBLE& InputFormat() const { return inputFormat_; }
  const WAVEFORMATEXTENSIBLE& OutputFormat() const { return outputFormat_; }
  // A successful lock takes the count of locked render objects after its own
  // interlocked increment as its 1-based index; the unlock (or the
  // destructor) gives it back. Giving back without an index does nothing.
  void TakeLockIndex();
  void ReleaseLockIndex();
  int32_t LockIndex() const { return lockIndex_; }

  // ---- Real-time thread ----

  // Connection 0 of each array, by the input's flags: BUFFER_VALID is
  // processed or copied, faded in when a fade is pending, and its flags
  // passed on; BUFFER_SILENT passes its frame count and flags on and arms the
  // fade-in, leaving the output samples alone; anything else changes nothing.
  // Frame counts beyond the capacities cached at lock are cut to them, so
  // the output count it writes never exceeds the output capacity.
  void APOProcess(UINT32 inputCount, APO_CONNECTION_PROPERTY** inputs, UINT32 outputCount,
                  APO_CONNECTION_PROPERTY** outputs) ZNT_REALTIME;
  // The unprocessed copy with the cached channel counts. The counts are
  // first cut to the capacities cached at lock; then nothing more when in
  // and out are one buffer; an output count of 0 becomes inFrames (at most
  // the output capacity); the output is cleared, then, when the counts
  // agree, the first min(in, out) channels are copied.
  void CopyBypass(const float* in, UINT32 inFrames, float* out, UINT32* outFrames) ZNT_REALTIME;
  // Scales the first frames after a silent buffer by (p / 20)^2, p the fade
  // position, which goes on across calls until it reaches the fade length.
  // One call scales at most the output capacity's frames.
  void ApplyFadeIn(float* out, UINT32 channels, UINT32 frames) ZNT_REALTIME;

  UINT32 FadeLength() const { return fadeLength_; }
  UINT32 FadePosition() const { return fadePosition_; }

 private:
  ZNTAPOProcessManager* const manager_;
  bool enabled_ = false;                 // control thread, while unlocked
  int32_t lockIndex_ = -1;               // control thread, while unlocked
  WAVEFORMATEXTENSIBLE inputFormat_{};   // control thread, while unlocked
  WAVEFORMATEXTENSIBLE outputFormat_{};  // control thread, while unlocked
  UINT32 inputMaxFrames_ = 0;            // control thread, while unlocked
  UINT32 outputMaxFrames_ = 0;           // control thread, while unlocked
  UINT32 fadeLength_ = 0;                // real-time thread
  UINT32 fadePosition_ = 0xFFFFFFFFu;    // real-time thread
};
