// Process is real-time code: no locks and no system calls. The FIFOs have
// room for the delay plus the period they were set up for; only a longer
// period makes them grow, once.
#include "Core/audio/ZNTAudioProcessDelay.h"

#include <algorithm>

bool ZNTAudioProcessDelay::Init(uint32_t channels, uint32_t sampleRate) {
  fifos_.resize(channels);
  periodFrames_ = std::max(periodFrames_, sampleRate / 100);
  if (delay_ != 0) {
    for (ZNTSampleFifo& fifo : fifos_) {
      fifo.Reserve(size_t{delay_} + periodFrames_);
      fifo.Resize(delay_);
    }
  }
  return true;
}

void ZNTAudioProcessDelay::SetBypass(bool bypass) { bypass_ = bypass; }
bool ZNTAudioProcessDelay::IsBypassed() { return bypass_; }
uint32_t ZNTAudioProcessDelay::GetLatency() { return delay_; }

void ZNTAudioProcessDelay::Process(IZNTAudioData<float>* data) {
  if (delay_ == 0) return;
  const uint32_t frames = data->GetFrameCount();
  const size_t channels = std::min<size_t>(data->GetChannelCount(), fifos_.size());
  periodFrames_ = std::max(periodFrames_, frames);

  const float* in = data->GetBuffer(false, false);
  if (in != nullptr) {
    for (size_t c = 0; c < channels; ++c) fifos_[c].PushBack(in + c * frames, frames);
  }
  data->ReleaseBuffer();

  // Each FIFO held the delay before the push, so it holds at least frames now.
  float* out = data->GetBuffer(true, false);
  if (out != nullptr) {
    for (size_t c = 0; c < channels; ++c) fifos_[c].PopFront(out + c * frames, frames);
  }
  data->ReleaseBuffer();
}

void ZNTAudioProcessDelay::SetDelay(uint32_t frames) {
  delay_ = frames;
  Init(static_cast<uint32_t>(fifos_.size()), 44100);
}
