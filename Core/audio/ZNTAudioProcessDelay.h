// ZNTAudioProcessDelay: delays every channel by a whole number of frames.
// Each channel is a FIFO of its own: Init keeps what each channel holds
// (resized to the delay), a buffer with fewer channels leaves the others
// untouched, and channels beyond the FIFOs pass undelayed.
//
// The FIFOs share one circular store, laid out interleaved or planar like
// the buffers that arrive, so that Process swaps a period through the store
// in place without converting the buffer: between interleaved neighbours
// the delay costs one pass over the period. Each channel keeps its own read
// position, so they may part (a buffer that lacked a channel); parted
// channels are swapped one by one.
//
// Created empty and sized by Init and SetDelay while not processed (they
// allocate); Process runs on the real-time thread and never allocates: a
// change of layout transposes the store into its twin, sized at Init. The
// bypass flag is stored only: the line delays whenever its delay is not 0.
// One thread at a time; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Core/audio/IZNTAudioProcess.h"

class ZNTAudioProcessDelay : public IZNTAudioProcess<float> {
 public:
  ZNTAudioProcessDelay() = default;
  ZNTAudioProcessDelay(const ZNTAudioProcessDelay&) = delete;
  ZNTAudioProcessDelay& operator=(const ZNTAudioProcessDelay&) = delete;
  ~ZNTAudioProcessDelay() override = default;

  // One FIFO per channel (new ones start empty, dropped ones lose what they
  // held); with a delay, each FIFO is resized to exactly the delay (growing
  // appends zeros after the held samples, shrinking drops the newest). With
  // no delay the FIFOs keep their contents. The rate is not used. Always
  // true.
  bool Init(uint32_t channels, uint32_t sampleRate) override;
  void SetBypass(bool bypass) ZNT_REALTIME override;
  bool IsBypassed() ZNT_REALTIME override;
  uint32_t GetLatency() ZNT_REALTIME override;
  // Output sample n of each channel is its input sample n - delay, for any
  // frame count. The buffer keeps the layout it came in.
  void Process(IZNTAudioData<float>* data) ZNT_REALTIME override;
  // The same for interleaved frames of `width` samples held by the caller:
  // out receives in delayed (out may be in itself; otherwise the two do not
  // overlap). Channels beyond the FIFOs are copied undelayed.
  void ProcessInterleaved(const float* in, float* out, size_t width, uint32_t frames) ZNT_REALTIME;

  // Stores the delay and re-runs Init for the current FIFOs.
  virtual void SetDelay(uint32_t frames);

 private:
  // Where sample slot of channel c lies in a store of this layout.
  size_t At(size_t slot, size_t channel) const ZNT_REALTIME {
    return interleaved_ ? slot * channels_ + channel : channel * slots_ + slot;
  }
  // Moves the store to the other layout through its twin.
  void Transpose() ZNT_REALTIME;
  // Swaps frames samples of channel c, every stride-th from samples on,
  // through that channel's FIFO.
  void SwapChannel(size_t channel, float* samples, size_t stride, size_t frames) ZNT_REALTIME;
  // Swaps frames interleaved frames of width stride, whose first count
  // channels have FIFOs at one common read position.
  void SwapFrames(float* samples, size_t stride, size_t count, size_t frames) ZNT_REALTIME;

  uint32_t delay_ = 0;
  bool bypass_ = false;
  size_t channels_ = 0;           // FIFOs
  size_t slots_ = 0;              // samples of room per FIFO
  bool interleaved_ = true;       // layout of store_
  std::vector<size_t> heads_;     // per FIFO: slot of its oldest sample
  std::vector<size_t> sizes_;     // per FIFO: samples held (the delay, unless it is 0)
  std::vector<float> store_;      // slots_ x channels_ samples
  std::vector<float> twin_;       // as large as store_, for Transpose
};
