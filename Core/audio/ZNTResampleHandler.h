// ZNTResampleHandler: converts an audio data object from one sample rate to
// another through a DmoResampler. It re-creates the resampler set-up when
// the rates or the channel count change, and Configure primes it with 10 ms
// of silence. Created with a zeroed record as a member; the destructor
// releases the resampler. Configure runs while setting up; Process on the
// real-time thread. One thread at a time; no locks.
#pragma once

#include <cstdint>
#include <vector>

#include "Core/audio/DmoResampler.h"
#include "Core/audio/IZNTAudioData.h"

class ZNTAudioDataFloat;

class ZNTResampleHandler {
 public:
  ZNTResampleHandler() = default;
  ZNTResampleHandler(const ZNTResampleHandler&) = delete;
  ZNTResampleHandler& operator=(const ZNTResampleHandler&) = delete;
  virtual ~ZNTResampleHandler();

  // Sets the handler up for these rates and channels (when any differs from
  // the last set-up), then always primes the resampler with 10 ms of
  // silence, whose output is thrown away. False when the resampler cannot be
  // set up (the record is then zeroed, so the next call tries again) or a
  // rate or the channel count is 0.
  [[nodiscard]] bool Configure(uint32_t inputRate, uint32_t outputRate, uint32_t channels);
  // Converts all of input from its rate to output's rate (which the caller
  // sets first). Output gets input's channel count and the frames produced:
  // at most input frames x output rate / input rate + 5. False, with output
  // untouched, when input has no rate or no channels or the resampler cannot
  // be set up; true otherwise, also when a pass failed midway (output then
  // holds what was produced).
  [[nodiscard]] bool Process(IZNTAudioData<float>* input, IZNTAudioData<float>* output) ZNT_REALTIME;

  // Sets the handler up for these rates and channels (as Process would) and
  // makes its buffers, and both forms of `output`, long enough that Process
  // of up to inputFrames frames into output allocates nothing. Allocates
  // when they grow; false when the resampler cannot be set up.
  bool Reserve(uint32_t inputRate, uint32_t outputRate, uint32_t channels, uint32_t inputFrames,
               ZNTAudioDataFloat& output) ZNT_REALTIME;

  // The record, for inspection.
  const DmoResampler& GetResampler() const { return resampler_; }

 private:
  // Frames of room beyond the expected count.
  static constexpr uint32_t kHeadroomFrames = 5;

  // Sets the resampler up again when a value differs from the record; on
  // failure zeroes the record, so that the next call tries again.
  bool SetUp(uint32_t inputRate, uint32_t outputRate, uint32_t channels) ZNT_REALTIME;

  DmoResampler resampler_;
  std::vector<float> staging_;  // output space of the last conversion; only grows
};
