// Process is real-time code: no locks, no system calls, no allocation beyond
// the line's growth. The line has room for the delay plus the period it was
// set up for; only a longer period makes it grow, once.
#include "Core/audio/ZNTAudioProcessDelay.h"

#include <algorithm>

#include "Core/audio/ZNTAudioDataFloat.h"

bool ZNTAudioProcessDelay::Init(uint32_t channels, uint32_t sampleRate) {
  if (channels != channels_) {
    line_.Clear();
    channels_ = channels;
  }
  periodFrames_ = std::max(periodFrames_, sampleRate / 100);
  if (delay_ != 0) {
    line_.Reserve((size_t{delay_} + periodFrames_) * channels_);
    line_.Resize(size_t{delay_} * channels_);
  }
  return true;
}

void ZNTAudioProcessDelay::SetBypass(bool bypass) { bypass_ = bypass; }
bool ZNTAudioProcessDelay::IsBypassed() { return bypass_; }
uint32_t ZNTAudioProcessDelay::GetLatency() { return delay_; }

void ZNTAudioProcessDelay::Process(IZNTAudioData<float>* data) {
  if (delay_ == 0 || channels_ == 0) return;
  const uint32_t frames = data->GetFrameCount();
  const uint32_t dataChannels = data->GetChannelCount();
  periodFrames_ = std::max(periodFrames_, frames);

  // The samples are delayed in the form the buffer holds, so that a block
  // between interleaved neighbours converts nothing: the line swaps the
  // period's frames for the ones it held.
  auto* floatData = dynamic_cast<ZNTAudioDataFloat*>(data);
  const bool interleaved = floatData != nullptr && floatData->HoldsInterleaved();
  float* samples = data->GetBuffer(true, interleaved);
  if (samples != nullptr) {
    // Channels beyond the line's pass undelayed; with fewer, the missing
    // ones are delayed as silence.
    line_.ExchangeFrames(samples, frames, channels_, std::min(dataChannels, channels_),
                         interleaved ? dataChannels : 1, interleaved ? 1 : frames);
  }
  data->ReleaseBuffer();
}

void ZNTAudioProcessDelay::SetDelay(uint32_t frames) {
  delay_ = frames;
  Init(channels_, 44100);
}
