// ZNTAudioProcessDelay: delays every channel by a whole number of frames
// through one sample FIFO per channel. Created empty and sized by Init and
// SetDelay while not processed, which also reserve each FIFO's room for the
// delay plus a period (10 ms at the rate of Init, or the longest period seen
// so far); Process runs on the real-time thread and allocates only when a
// longer period arrives. The bypass flag is stored only: the line delays
// whenever its delay is not 0. One thread at a time; no locks.
#pragma once

#include <cstdint>
#include <vector>

#include "Core/audio/IZNTAudioProcess.h"
#include "Core/audio/ZNTSampleFifo.h"

class ZNTAudioProcessDelay : public IZNTAudioProcess<float> {
 public:
  ZNTAudioProcessDelay() = default;
  ZNTAudioProcessDelay(const ZNTAudioProcessDelay&) = delete;
  ZNTAudioProcessDelay& operator=(const ZNTAudioProcessDelay&) = delete;
  ~ZNTAudioProcessDelay() override = default;

  // One FIFO per channel; with a delay, each FIFO is resized to exactly the
  // delay (growing appends zeros after the held samples, shrinking drops the
  // newest). The rate only sizes the FIFOs' room. Always true.
  bool Init(uint32_t channels, uint32_t sampleRate) override;
  void SetBypass(bool bypass) ZNT_REALTIME override;
  bool IsBypassed() ZNT_REALTIME override;
  uint32_t GetLatency() ZNT_REALTIME override;
  // Channels beyond the FIFOs pass undelayed.
  void Process(IZNTAudioData<float>* data) ZNT_REALTIME override;

  // Stores the delay and re-runs Init for the current FIFOs.
  virtual void SetDelay(uint32_t frames);

 private:
  uint32_t delay_ = 0;
  bool bypass_ = false;
  // Frames of room beyond the delay: 10 ms at the highest rate given to
  // Init, or the longest period Process has seen, whichever is more.
  uint32_t periodFrames_ = 0;
  std::vector<ZNTSampleFifo> fifos_;
};
