// ZNTAudioProcessResampleChain: a composite chain whose children run at an
// internal processing rate. Each buffer is converted to that rate, run
// through the children, converted back, and evened out to its own frame
// count through an output FIFO that starts with a margin of 5 frames. An
// internal rate of 0 runs the children at the stream rate with no
// conversion. The process chain owns one as a member; Init runs while set
// up and reserves the FIFO's room for a 10 ms period at the stream rate with
// the conversions' headroom; Process runs on the real-time thread. One
// thread at a time; no locks.
#pragma once

#include <cstdint>

#include "Core/audio/ZNTAudioDataFloat.h"
#include "Core/audio/ZNTAudioProcessChain.h"
#include "Core/audio/ZNTResampleHandler.h"
#include "Core/audio/ZNTSampleFifo.h"

class ZNTAudioProcessResampleChain : public ZNTAudioProcessChain<float> {
 public:
  ZNTAudioProcessResampleChain() = default;
  ~ZNTAudioProcessResampleChain() override = default;

  // Configures both conversions (when the internal rate is set and differs
  // from streamRate), resets the FIFO to the margin and inits every child at
  // the children's rate. True only when all of that succeeded.
  bool Init(uint32_t channels, uint32_t streamRate) override;
  // The children's latencies, plus, when converting, the 5-frame margin and
  // the two conversions' filter delay in frames at the stream rate.
  uint32_t GetLatency() ZNT_REALTIME override;
  // data leaves with the frame count, channels and rate it came with. When
  // the FIFO holds less than a buffer needs, the buffer ends in silence.
  void Process(IZNTAudioData<float>* data) ZNT_REALTIME override;

  // Stores the internal rate; the next Init configures for it.
  virtual void SetInternalRate(uint32_t rate);

  // The two conversions' filter delay in frames at the stream rate, as the
  // last Init found it.
  uint32_t GetConversionDelay() const ZNT_REALTIME { return conversionDelayFrames_; }
  // Samples held in the output FIFO, for inspection.
  size_t GetFifoSampleCount() const { return fifo_.Size(); }

 private:
  static constexpr uint32_t kMarginFrames = 5;
  // Units of a media object's delay (100 ns) per second.
  static constexpr int64_t kDelayUnitsPerSecond = 10000000;

  uint32_t internalRate_ = 0;
  // Frames at the stream rate (the rate of Init, in which GetLatency counts).
  uint32_t conversionDelayFrames_ = 0;
  ZNTResampleHandler toInternal_;
  ZNTResampleHandler back_;
  ZNTSampleFifo fifo_;  // interleaved samples at the stream rate
  // The audio at the internal rate, reused by every Process.
  ZNTAudioDataFloat internal_;
};
