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

uint32_t FadeFrames(uint32_t sampleRate) ZNT_REALTIME {
  return static_cast<uint32_t>(int64_t{sampleRate} * kFadeTime / kUnitsPerSecond);
}

// The gain of ramp frame index (frames since the hold) for a ramp of
// fadeLength frames: -120 dB rising by 120 / fadeLength dB per frame. The
// one computation of it, for the table and for a ramp without one.
float RampGain(uint32_t index, uint32_t fadeLength) ZNT_REALTIME {
  const float step = kFloorDb / static_cast<float>(fadeLength);
  const float level = static_cast<float>(index) * step - kFloorDb;
  return powf(10.0f, level / 20.0f);
}
}  // namespace

void ZNTXFadeFunction::SetFormat(uint32_t sampleRate) {
  const uint32_t fadeLength = FadeFrames(sampleRate);
  gains_.resize(fadeLength);
  for (uint32_t i = 0; i < fadeLength; ++i) gains_[i] = RampGain(i, fadeLength);
}

void ZNTXFadeFunction::Init(uint32_t sampleRate, int64_t holdTime) {
  fadeLength_ = FadeFrames(sampleRate);
  holdLength_ = static_cast<uint32_t>(int64_t{sampleRate} * holdTime / kUnitsPerSecond);
  position_ = 0;
}

template <uint32_t kChannels>
void ZNTXFadeFunction::Ramp(float* __restrict in, const float* __restrict out, uint32_t first, uint32_t end,
                            uint32_t channels) const {
  const uint32_t stride = kChannels != 0 ? kChannels : channels;
  const bool tabled = gains_.size() == fadeLength_;
  for (uint32_t i = first; i < end; ++i, in += stride, out += stride) {
    const float g = tabled ? gains_[i] : RampGain(i, fadeLength_);
    const float rest = 1.0f - g;
    for (uint32_t c = 0; c < stride; ++c) in[c] = g * in[c] + rest * out[c];
  }
}

void ZNTXFadeFunction::Process(IZNTAudioData<float>* outgoing, IZNTAudioData<float>* incoming) {
  uint32_t frames = outgoing->GetFrameCount();
  const uint32_t channels = incoming->GetChannelCount();
  const float* out = outgoing->GetBuffer(/*write=*/false, /*interleaved=*/true);
  float* in = incoming->GetBuffer(/*write=*/true, /*interleaved=*/true);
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
      if (channels == 1) {
        Ramp<1>(in, out, position_ - holdLength_, end - holdLength_, 1);
      } else if (channels == 2) {
        Ramp<2>(in, out, position_ - holdLength_, end - holdLength_, 2);
      } else if (channels == 6) {
        Ramp<6>(in, out, position_ - holdLength_, end - holdLength_, 6);
      } else if (channels != 0) {
        Ramp<0>(in, out, position_ - holdLength_, end - holdLength_, channels);
      }
      position_ = end;
    }
  }
  outgoing->ReleaseBuffer();
  incoming->ReleaseBuffer();
}
