// Test support for audio buffers: make a ZNTAudioDataFloat from samples, read
// its samples back in either form or one channel at a time, and poison a
// buffer with NaN so that a test sees whether a block wrote every sample it
// should. For tests and benchmarks only; header only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "Core/audio/ZNTAudioDataFloat.h"

namespace znt::testing {

// A buffer of samples.size() / channels frames holding `samples` in the
// given form. An empty list gives an empty buffer of that channel count.
inline ZNTAudioDataFloat MakeAudio(std::span<const float> samples, uint32_t channels,
                                   bool interleaved, uint32_t sampleRate) {
  ZNTAudioDataFloat data;
  const uint32_t frames = channels == 0 ? 0 : static_cast<uint32_t>(samples.size() / channels);
  data.Assign(samples.data(), frames, channels, interleaved, sampleRate);
  return data;
}

// Every sample of `data`, interleaved or planar; empty when it holds none.
inline std::vector<float> ReadSamples(ZNTAudioDataFloat& data, bool interleaved) {
  const float* p = data.GetBuffer(/*write=*/false, interleaved);
  std::vector<float> v = p != nullptr ? std::vector<float>(p, p + data.GetSampleCount())
                                      : std::vector<float>{};
  data.ReleaseBuffer();
  return v;
}

// The frames of one channel of `data`; empty for a channel it does not have.
inline std::vector<float> ReadChannel(ZNTAudioDataFloat& data, uint32_t channel) {
  if (channel >= data.GetChannelCount()) return {};
  const float* p = data.GetBuffer(/*write=*/false, /*interleaved=*/false);
  std::vector<float> v;
  if (p != nullptr) {
    p += size_t{channel} * data.GetFrameCount();
    v.assign(p, p + data.GetFrameCount());
  }
  data.ReleaseBuffer();
  return v;
}

// Fills every sample of `data` with a quiet NaN, in both forms.
inline void PoisonWithNaN(ZNTAudioDataFloat& data) {
  float* p = data.GetBuffer(/*write=*/true, /*interleaved=*/true);
  if (p != nullptr) std::fill(p, p + data.GetSampleCount(), std::numeric_limits<float>::quiet_NaN());
  data.ReleaseBuffer();
}

// Fills `samples` with a quiet NaN.
inline void PoisonWithNaN(std::span<float> samples) {
  std::fill(samples.begin(), samples.end(), std::numeric_limits<float>::quiet_NaN());
}

}  // namespace znt::testing
