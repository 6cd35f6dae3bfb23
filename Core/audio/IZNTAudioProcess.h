// IZNTAudioProcess<T>: a processing block. It is set up for a channel count
// and a sample rate, can be bypassed (what that means is the block's own
// rule), reports its latency in frames at the rate of Init, and processes an
// audio data object in place: the buffer leaves with the frames, channels and
// sample rate it came with.
//
// Init runs while the block is not processed; Process runs on the real-time
// thread. A block is used by one thread at a time; no locks.
#pragma once

#include <cstdint>

#include "Core/audio/IZNTAudioData.h"

template <typename T>
class IZNTAudioProcess {
 public:
  virtual ~IZNTAudioProcess() = default;

  // False when the block cannot run with this channel count and rate.
  virtual bool Init(uint32_t channels, uint32_t sampleRate) = 0;
  virtual void SetBypass(bool bypass) ZNT_REALTIME = 0;
  virtual bool IsBypassed() ZNT_REALTIME = 0;
  virtual uint32_t GetLatency() ZNT_REALTIME = 0;
  virtual void Process(IZNTAudioData<T>* data) ZNT_REALTIME = 0;
};
