// Process is real-time code: no allocation, no locks, no system calls beyond
// powf.
#include "Core/audio/ZNTXFadeFunction.h"

#include <algorithm>
#include <cmath>

// The blend is computed term by term in single precision: no fused multiply-add.
#pragma clang fp contract(off)

namespace {
// Latency units (1e-8 s) per second.
constexpr int64_t kUnitsPerSecond = 100000000;
// The ramp: 30 ms, from -120 dB.
constexpr int64_t kFadeTime = 3000000;
constexpr float kFloorDb = 120.0f;
}  // namespace

void ZNTXFadeFunction::Init(uint32_t sampleRate, int64_t holdTime) {
  fadeLength_ = static_cast<uint32_t>(int64_t{sampleRate} * kFadeTime / kUnitsPerSecond);
  holdLength_ = static_cast<uint32_t>(int64_t{sampleRate} * holdTime / kUnitsPerSecond);
  position_ = 0;
}

void ZNTXFadeFunction::Process(IZNTAudioData<float>* outgoing, IZNTAudioData<float>* incoming) {
  uint32_t frames = outgoing->GetFrameCount();
  const uint32_t channels = incoming->GetChannelCount();
  const float* out = outgoing->GetBuffer(false, true);
  float* in = incoming->GetBuffer(true, true);
  const bool haveSamples = channels == 0 || (out != nullptr && in != nullptr);

  if (haveSamples && position_ < holdLength_) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{position_} + frames, holdLength_) - position_);
    if (channels != 0) std::copy_n(out, size_t{n} * channels, in);
    position_ += n;
    frames -= n;
    if (channels != 0) {
      out += size_t{n} * channels;
      in += size_t{n} * channels;
    }
  }
  if (haveSamples && position_ >= holdLength_) {
    const uint64_t rampEnd = uint64_t{holdLength_} + fadeLength_;
    const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(rampEnd, uint64_t{position_} + frames));
    if (end > position_) {
      if (channels != 0) {
        const float step = kFloorDb / static_cast<float>(fadeLength_);
        for (uint32_t p = position_; p < end; ++p) {
          const float level = static_cast<float>(p - holdLength_) * step - kFloorDb;
          const float g = powf(10.0f, level / 20.0f);
          for (uint32_t c = 0; c < channels; ++c, ++in, ++out) *in = g * *in + (1.0f - g) * *out;
        }
      }
      position_ = end;
    }
  }
  outgoing->ReleaseBuffer();
  incoming->ReleaseBuffer();
}
