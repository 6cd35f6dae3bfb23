// ZNTXFadeFunction: blends the output of an outgoing process chain into the
// output of an incoming one, buffer by buffer. It first passes the outgoing
// audio on for the hold length (the chains' latency, so that the incoming
// chain has filled), then ramps the incoming audio in from -120 dB to 0 dB
// over 30 ms on a decibel scale, mixing with complementary weights; after
// the ramp the incoming audio passes alone.
//
// The ramp's gains come from a table that SetFormat fills with the same
// powf calls that the ramp would make frame by frame; a ramp whose length
// the table was not filled for computes its gains as it goes, with the same
// results. The process manager owns one, calls SetFormat where it sets the
// formats, Init when a crossfade starts and Process on the real-time thread, and reads the three counters (progress is
// position / (hold + fade)). One thread at a time; no locks.
#pragma once

#include <cstdint>
#include <vector>

#include "Core/audio/IZNTAudioData.h"

class ZNTXFadeFunction {
 public:
  ZNTXFadeFunction() = default;
  virtual ~ZNTXFadeFunction() = default;

  // Fills the gain table for the ramp at sampleRate (allocates). Runs while
  // formats are set, never on the real-time thread.
  void SetFormat(uint32_t sampleRate);
  // Starts a crossfade: fade length 30 ms of frames at sampleRate, hold
  // length holdTime (in 1e-8 s) of frames, position 0. A rate of 0 gives
  // lengths of 0.
  void Init(uint32_t sampleRate, int64_t holdTime) ZNT_REALTIME;
  // Handles one buffer: outgoing is only read, incoming is overwritten with
  // the blend. Both hold the same frames and channels.
  void Process(IZNTAudioData<float>* outgoing, IZNTAudioData<float>* incoming) ZNT_REALTIME;

  uint32_t GetFadeLength() const ZNT_REALTIME { return fadeLength_; }
  uint32_t GetHoldLength() const ZNT_REALTIME { return holdLength_; }
  // Frames handled since Init; stops at hold + fade.
  uint32_t GetPosition() const ZNT_REALTIME { return position_; }

 private:
  // Blends ramp frames [first, end) (counted from the end of the hold);
  // kChannels 0 stands for any channel count.
  template <uint32_t kChannels>
  void Ramp(float* in, const float* out, uint32_t first, uint32_t end, uint32_t channels) const ZNT_REALTIME;

  uint32_t fadeLength_ = 0;  // frames
  uint32_t holdLength_ = 0;  // frames
  uint32_t position_ = 0;    // frames
  // gains_[i] is the gain of ramp frame i for a ramp of gains_.size() frames.
  std::vector<float> gains_;
};
