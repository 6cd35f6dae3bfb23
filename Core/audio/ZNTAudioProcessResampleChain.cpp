// Process is real-time code: no locks and no system calls; allocation only
// as ZNTResampleHandler::Process allows, and when a period longer than the
// one Init reserved the FIFO for arrives.
#include "Core/audio/ZNTAudioProcessResampleChain.h"

#include <algorithm>

bool ZNTAudioProcessResampleChain::Init(uint32_t channels, uint32_t streamRate) {
  bool configured = true;
  uint32_t childRate = streamRate;
  conversionDelayFrames_ = 0;
  if (internalRate_ != 0 && internalRate_ != streamRate) {
    const bool there = toInternal_.Configure(streamRate, internalRate_, channels);
    const bool back = back_.Configure(internalRate_, streamRate, channels);
    configured = there && back;
    childRate = internalRate_;
    // Each conversion reports its delay as a time; their sum is counted in
    // frames of the stream rate, rounded to the nearest frame, like the
    // margin (the children's latencies stay in frames of their own rate).
    const int64_t delay = toInternal_.GetResampler().GetDelay() + back_.GetResampler().GetDelay();
    conversionDelayFrames_ = static_cast<uint32_t>((delay * streamRate + kDelayUnitsPerSecond / 2) / kDelayUnitsPerSecond);
  }
  // Room for the margin, a 10 ms period and the headroom of both
  // conversions (the one to the internal rate seen at the stream rate).
  uint32_t roomFrames = streamRate / 100 + 2 * kMarginFrames;
  if (childRate != streamRate) roomFrames += kMarginFrames * ((streamRate + childRate - 1) / childRate);
  fifo_.Clear();
  fifo_.Reserve(size_t{channels} * roomFrames);
  fifo_.Resize(size_t{channels} * kMarginFrames);
  const bool children = InitChildren(channels, childRate);
  return children && configured;
}

uint32_t ZNTAudioProcessResampleChain::GetLatency() {
  return ZNTAudioProcessChain<float>::GetLatency() + (internalRate_ != 0 ? kMarginFrames + conversionDelayFrames_ : 0);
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

  const float* converted = data->GetBuffer(/*write=*/false, /*interleaved=*/true);
  if (converted != nullptr) {
    fifo_.PushBack(converted, size_t{data->GetFrameCount()} * data->GetChannelCount());
  }
  data->ReleaseBuffer();

  data->Init(frames, channels, rate);
  float* out = data->GetBuffer(/*write=*/true, /*interleaved=*/true);
  if (out != nullptr) {
    // Never beyond the FIFO's contents: a shortfall ends the buffer in silence.
    const size_t wanted = size_t{frames} * channels;
    const size_t taken = fifo_.PopFront(out, wanted);
    std::fill(out + taken, out + wanted, 0.0f);
  }
  data->ReleaseBuffer();
}

void ZNTAudioProcessResampleChain::SetInternalRate(uint32_t rate) { internalRate_ = rate; }
