// IZNTAudioData<T>: the audio data interface that processing blocks, chains,
// the resampler, the crossfade and the pipe link work on. An object holds a
// number of frames by a number of channels at a sample rate, with a type per
// channel (min(index, 8) by default; 7 marks the side-chain channel, 8 means
// no particular type). ZNTAudioDataFloat is the one implementation.
//
// No locks: an object is used by one thread at a time. The accessors and
// GetBuffer run on the real-time thread; a buffer reused with the same shape
// allocates nothing.
#pragma once

#include <cstdint>

#include "Platform/base/RealTime.h"

// Channel type of a channel that has no particular type.
constexpr uint32_t kZNTChannelTypeNone = 8;
// Channel type of the side-chain channel.
constexpr uint32_t kZNTChannelTypeSideChain = 7;
// The sample rate of a buffer that has none set.
constexpr uint32_t kZNTNoSampleRate = 0xFFFFFFFFu;

template <typename T>
class IZNTAudioData {
 public:
  virtual ~IZNTAudioData() = default;

  // Gives the object a shape and empties its samples. Always true.
  virtual bool Init(uint32_t frames, uint32_t channels, uint32_t sampleRate) ZNT_REALTIME = 0;
  // The start of the interleaved (frame after frame) or planar (channel after
  // channel) samples; null when frames x channels is 0. Ask for write access
  // whenever the samples are changed. Each access ends with ReleaseBuffer.
  virtual T* GetBuffer(bool write, bool interleaved) ZNT_REALTIME = 0;
  virtual void ReleaseBuffer() ZNT_REALTIME = 0;
  virtual uint32_t GetFrameCount() ZNT_REALTIME = 0;
  virtual uint32_t GetChannelCount() ZNT_REALTIME = 0;
  virtual void SetSampleRate(uint32_t rate) ZNT_REALTIME = 0;
  virtual uint32_t GetSampleRate() ZNT_REALTIME = 0;
  virtual void SetTag(uint32_t tag) ZNT_REALTIME = 0;
  virtual uint32_t GetTag() ZNT_REALTIME = 0;
  // Silences every sample.
  virtual void Zero() ZNT_REALTIME = 0;
  // Makes this object a copy of source: shape, samples and channel types.
  virtual void CopyFrom(IZNTAudioData<T>* source) ZNT_REALTIME = 0;
  // Appends count silent channels of type 8, keeping the samples.
  virtual void AddChannels(uint32_t count) ZNT_REALTIME = 0;
  // Stores the frame count; samples and channel types are left alone.
  virtual void SetFrameCount(uint32_t frames) ZNT_REALTIME = 0;
  // Gives every channel its default type.
  virtual void ResetChannelTypes() ZNT_REALTIME = 0;
  // False, changing nothing, for a channel beyond the channel types.
  virtual bool SetChannelType(uint32_t channel, uint32_t type) ZNT_REALTIME = 0;
  // The stored type, or 8 for a channel out of range.
  virtual uint32_t GetChannelType(uint32_t channel) ZNT_REALTIME = 0;
};
