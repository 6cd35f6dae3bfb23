// Process is real-time code: no locks and no system calls. The FIFOs move
// their contents through the deques' blocks, which the standard deque
// recycles in steady state.
#include "Core/audio/ZNTAudioProcessDelay.h"

#include <algorithm>

bool ZNTAudioProcessDelay::Init(uint32_t channels, uint32_t sampleRate) {
  fifos_.resize(channels);
  if (delay_ != 0) {
    for (std::deque<float>& fifo : fifos_) fifo.resize(delay_, 0.0f);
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

  const float* in = data->GetBuffer(false, false);
  if (in != nullptr) {
    for (size_t c = 0; c < channels; ++c) {
      const float* channel = in + c * frames;
      fifos_[c].insert(fifos_[c].end(), channel, channel + frames);
    }
  }
  data->ReleaseBuffer();

  float* out = data->GetBuffer(true, false);
  if (out != nullptr) {
    for (size_t c = 0; c < channels; ++c) {
      std::deque<float>& fifo = fifos_[c];
      std::copy_n(fifo.begin(), frames, out + c * frames);
      fifo.erase(fifo.begin(), fifo.begin() + frames);
    }
  }
  data->ReleaseBuffer();
}

void ZNTAudioProcessDelay::SetDelay(uint32_t frames) {
  delay_ = frames;
  Init(static_cast<uint32_t>(fifos_.size()), 44100);
}
