// Real-time code: no allocation, no locks, no system calls.
#include "Core/audio/ZNTAudioProcessDownmix.h"

// Each product and sum is rounded to float on its own: no fused multiply-add.
#pragma clang fp contract(off)

namespace {
// A float, so the folds stay in single precision; with contraction off above, each product is
// rounded before the next addition.
constexpr float g = ZNTAudioProcessDownmix::kFoldGain;
}  // namespace

bool ZNTAudioProcessDownmix::Init(uint32_t channels, uint32_t sampleRate) { return true; }
void ZNTAudioProcessDownmix::SetBypass(bool bypass) { bypass_ = bypass; }
bool ZNTAudioProcessDownmix::IsBypassed() { return bypass_; }
// Every fold uses only samples of the frame it writes, so nothing is held back between buffers.
uint32_t ZNTAudioProcessDownmix::GetLatency() { return 0; }

void ZNTAudioProcessDownmix::Process(IZNTAudioData<float>* data) {
  if (bypass_) return;
  const uint32_t channels = data->GetChannelCount();
  uint32_t needed = 0;
  switch (mode_) {
    case kSurroundToStereo: needed = 6; break;
    case kStereoToMono:
    case kMonoToBoth: needed = 2; break;
    default: return;
  }
  // Must come before the folds, which check no bounds: with 480 mono frames, copying L to R would
  // write up to index 959 of 480 samples.
  if (channels < needed) return;
  // The stride is the mode's whatever the channel count; the buffer has at
  // least that many channels, so frames x stride stays inside it.
  const uint32_t frames = data->GetFrameCount();
  float* samples = data->GetBuffer(/*write=*/true, /*interleaved=*/true);
  if (samples != nullptr) {
    switch (mode_) {
      case kSurroundToStereo: SurroundToStereoInPlace(samples, frames); break;
      case kStereoToMono: StereoToMonoInPlace(samples, frames); break;
      case kMonoToBoth:
        for (uint32_t f = 0; f < frames; ++f) samples[2 * f + 1] = samples[2 * f];
        break;
    }
  }
  // Pairs with GetBuffer and also runs when that returned null; the early returns above come
  // before GetBuffer and so skip both.
  data->ReleaseBuffer();
}

bool ZNTAudioProcessDownmix::GetValue(ZNTKVCValue& value) { return false; }
bool ZNTAudioProcessDownmix::SetValue(const ZNTKVCValue& value) { return false; }

int ZNTAudioProcessDownmix::GetControlInfo(std::vector<ZNTKVCControlInfo>& out) {
  out.clear();
  return 0;
}

void ZNTAudioProcessDownmix::SurroundToStereo(const float* source, float* destination, uint32_t frames) {
  for (uint32_t f = 0; f < frames; ++f) {
    // Widened before multiplying: in 32 bits, f * 6 would wrap from f = 715827883.
    const float* in = source + size_t{f} * 6;
    // With L 0.5, C 0.2 and Ls 0.1 this gives 0.3 x 0.707 + 0.5 = 0.7121. Nothing is clamped:
    // three samples at 1.0 give 2.414.
    const float left = (in[2] + in[4]) * g + in[0];
    const float right = (in[2] + in[5]) * g + in[1];
    destination[size_t{f} * 2] = left;
    destination[size_t{f} * 2 + 1] = right;
  }
}

void ZNTAudioProcessDownmix::SurroundToStereoInPlace(float* buffer, uint32_t frames) {
  for (uint32_t f = 0; f < frames; ++f) {
    float* frame = buffer + size_t{f} * 6;
    const float left = (frame[2] + frame[4]) * g + frame[0];
    const float right = (frame[2] + frame[5]) * g + frame[1];
    frame[0] = left;
    frame[1] = right;
    // The frame stays six samples wide, so what was folded in must be cleared or it would remain
    // in its old channel as well.
    frame[2] = frame[3] = frame[4] = frame[5] = 0.0f;
  }
}

void ZNTAudioProcessDownmix::StereoToMono(const float* source, float* destination, uint32_t frames) {
  // Equal samples gain level: 1.0 and 1.0 give 1.414, unclamped.
  for (uint32_t f = 0; f < frames; ++f) destination[f] = (source[size_t{f} * 2] + source[size_t{f} * 2 + 1]) * g;
}

void ZNTAudioProcessDownmix::StereoToMonoInPlace(float* buffer, uint32_t frames) {
  for (uint32_t f = 0; f < frames; ++f) {
    float* frame = buffer + size_t{f} * 2;
    frame[0] = (frame[0] + frame[1]) * g;
    // Cleared only after the sum above has read it.
    frame[1] = 0.0f;
  }
}

// The arrays must not be the same: frame 0 writes destination[1] before source[1] is read. Samples
// are copied at unity gain, without g.
void ZNTAudioProcessDownmix::MonoToStereo(const float* source, float* destination, uint32_t frames) {
  for (uint32_t f = 0; f < frames; ++f) {
    destination[size_t{f} * 2] = source[f];
    destination[size_t{f} * 2 + 1] = source[f];
  }
}
