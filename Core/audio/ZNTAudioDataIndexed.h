// ZNTAudioDataIndexed<T>: a frame cursor over an audio data object, not
// owning it. The ring buffer feeds and drains the channels of a buffer
// through it, in planar form. Its users keep the position no greater than the
// target's frame count. Lives no longer than its target; one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Core/audio/IZNTAudioData.h"

template <typename T>
class ZNTAudioDataIndexed {
 public:
  explicit ZNTAudioDataIndexed(IZNTAudioData<T>* target) : target_(target) {}
  ZNTAudioDataIndexed(const ZNTAudioDataIndexed&) = delete;
  ZNTAudioDataIndexed& operator=(const ZNTAudioDataIndexed&) = delete;
  virtual ~ZNTAudioDataIndexed() = default;

  // Pulls the position back to the target's frame count if beyond it;
  // returns that frame count.
  virtual uint32_t ClampPosition() ZNT_REALTIME;
  virtual void SetPosition(uint32_t position) ZNT_REALTIME;
  virtual void Advance(uint32_t frames) ZNT_REALTIME;
  // The channel's planar sample at the cursor; null when the target has no
  // samples. Write access is asked for whenever samples are changed.
  virtual T* GetChannelPointer(bool write, uint32_t channel) ZNT_REALTIME;
  virtual void ReleaseBuffer() ZNT_REALTIME;
  virtual uint32_t GetFrameCount() ZNT_REALTIME;
  // Target frames minus the position.
  virtual uint32_t GetRemainingFrames() ZNT_REALTIME;
  virtual uint32_t GetPosition() ZNT_REALTIME;
  virtual uint32_t GetChannelCount() ZNT_REALTIME;
  virtual uint32_t GetSampleRate() ZNT_REALTIME;
  virtual uint32_t GetTag() ZNT_REALTIME;
  virtual void Zero() ZNT_REALTIME;

 private:
  IZNTAudioData<T>* target_;  // not owned
  uint32_t position_ = 0;
};

extern template class ZNTAudioDataIndexed<float>;
