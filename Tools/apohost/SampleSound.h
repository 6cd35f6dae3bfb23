// The built-in sample sound: a slow logarithmic tone sweep with bursts of
// speech-like noise over it, so that both steady tones and transients pass
// through a run. Deterministic: the same arguments give the same samples.
#pragma once

#include <cstdint>

#include "Tools/apohost/AudioClip.h"

namespace apohost {

// The sample sound made block by block, so that a long one needs no more
// memory than a short one.
class SampleSoundGenerator {
 public:
  SampleSoundGenerator(uint32_t sampleRate, uint32_t channels, double seconds);

  uint64_t Frames() const { return frames_; }
  // Writes the next up to `frames` frames (interleaved); the number written,
  // 0 at the end.
  uint64_t Fill(float* samples, uint64_t frames);

 private:
  uint32_t rate_;
  uint32_t channels_;
  double seconds_;
  uint64_t frames_ = 0;
  uint64_t next_ = 0;
  uint64_t noise_ = 0x5eed;
  double phase_ = 0.0;
  double lowpass_ = 0.0;
};

// seconds of sound at sampleRate with the same signal on every channel but
// for a small per-channel phase offset of the sweep, peaking near -6 dBFS.
[[nodiscard]] AudioClip MakeSampleSound(uint32_t sampleRate, uint32_t channels, double seconds);

}  // namespace apohost
