// Process is real-time code: no locks and no system calls; allocation only
// as ZNTResampleHandler::Process allows, and in the FIFO's deque blocks,
// which the standard deque recycles in steady state.
#include "Core/audio/ZNTAudioProcessResampleChain.h"

#include <algorithm>

bool ZNTAudioProcessResampleChain::Init(uint32_t channels, uint32_t streamRate) {
  bool configured = true;
  uint32_t childRate = streamRate;
  if (internalRate_ != 0 && internalRate_ != streamRate) {
    const bool there = toInternal_.Configure(streamRate, internalRate_, channels);
    const bool back = back_.Configure(internalRate_, streamRate, channels);
    configured = there && back;
    childRate = internalRate_;
  }
  fifo_.clear();
  fifo_.insert(fifo_.end(), size_t{channels} * kMarginFrames, 0.0f);
  const bool children = InitChildren(channels, childRate);
  return children && configured;
}

uint32_t ZNTAudioProcessResampleChain::GetLatency() {
  return ZNTAudioProcessChain<float>::GetLatency() + (internalRate_ != 0 ? kMarginFrames : 0);
}

void ZNTAudioProcessResampleChain::Process(IZNTAudioData<float>* data) {
  if (IsBypassed()) return;
  if (internalRate_ == 0) {
    ProcessChildren(data);
    return;
  }
  const uint32_t frames = data->GetFrameCount();
  const uint32_t channels = data->GetChannelCount();
  const uint32_t rate = data->GetSampleRate();
  internal_.Init(0, 0, internalRate_);
  if (!toInternal_.Process(data, &internal_)) return;
  ProcessChildren(&internal_);
  (void)back_.Process(&internal_, data);

  const float* converted = data->GetBuffer(false, true);
  if (converted != nullptr) {
    fifo_.insert(fifo_.end(), converted, converted + size_t{data->GetFrameCount()} * data->GetChannelCount());
  }
  data->ReleaseBuffer();

  data->Init(frames, channels, rate);
  float* out = data->GetBuffer(true, true);
  if (out != nullptr) {
    // Never beyond the FIFO's contents: a shortfall ends the buffer in silence.
    const size_t wanted = size_t{frames} * channels;
    const size_t taken = std::min(wanted, fifo_.size());
    std::copy_n(fifo_.begin(), taken, out);
    std::fill(out + taken, out + wanted, 0.0f);
    fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<std::ptrdiff_t>(taken));
  }
  data->ReleaseBuffer();
}

void ZNTAudioProcessResampleChain::SetInternalRate(uint32_t rate) { internalRate_ = rate; }
