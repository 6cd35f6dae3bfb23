// ZNTAudioProcessDelay: delays every channel by a whole number of frames
// through one sample FIFO of interleaved frames. Created empty and sized by
// Init and SetDelay while not processed, which also reserve the FIFO's room
// for the delay plus a period (10 ms at the rate of Init, or the longest
// period seen so far); Process runs on the real-time thread and allocates only when a
// longer period arrives. The bypass flag is stored only: the line delays
// whenever its delay is not 0. One thread at a time; no locks.
#pragma once

#include <cstdint>

#include "Core/audio/IZNTAudioProcess.h"
#include "Core/audio/ZNTSampleFifo.h"

class ZNTAudioProcessDelay : public IZNTAudioProcess<float> {
 public:
  ZNTAudioProcessDelay() = default;
  ZNTAudioProcessDelay(const ZNTAudioProcessDelay&) = delete;
  ZNTAudioProcessDelay& operator=(const ZNTAudioProcessDelay&) = delete;
  ~ZNTAudioProcessDelay() override = default;

  // Frames of channels samples; with a delay, the FIFO is resized to exactly
  // the delay (growing appends silent frames after the held ones, shrinking
  // drops the newest). A new channel count starts from silence. The rate
  // only sizes the FIFO's room. Always true.
  bool Init(uint32_t channels, uint32_t sampleRate) override;
  void SetBypass(bool bypass) ZNT_REALTIME override;
  bool IsBypassed() ZNT_REALTIME override;
  uint32_t GetLatency() ZNT_REALTIME override;
  // Channels beyond those of Init pass undelayed; of a buffer with fewer,
  // the missing channels are delayed as silence.
  void Process(IZNTAudioData<float>* data) ZNT_REALTIME override;

  // Stores the delay and re-runs Init for the current channels.
  virtual void SetDelay(uint32_t frames);

 private:
  uint32_t delay_ = 0;
  bool bypass_ = false;
  // Frames of room beyond the delay: 10 ms at the highest rate given to
  // Init, or the longest period Process has seen, whichever is more.
  uint32_t periodFrames_ = 0;
  uint32_t channels_ = 0;
  ZNTSampleFifo line_;  // interleaved frames of channels_ samples
};
