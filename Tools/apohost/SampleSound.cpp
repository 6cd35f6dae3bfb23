#include "Tools/apohost/SampleSound.h"

#include <cmath>
#include <numbers>

namespace apohost {

namespace {

constexpr double kSweepFromHz = 80.0;
constexpr double kSweepToHz = 8000.0;
constexpr double kSweepLevel = 0.25;  // about -12 dBFS
constexpr double kBurstLevel = 0.5;
constexpr double kSyllablesPerSecond = 4.0;

// A small linear congruential generator: fixed seed, same noise every run.
class Noise {
 public:
  double Next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state_ >> 11) / static_cast<double>(1ULL << 53) * 2.0 - 1.0;
  }

 private:
  uint64_t state_ = 0x5eed;
};

}  // namespace

AudioClip MakeSampleSound(uint32_t sampleRate, uint32_t channels, double seconds) {
  AudioClip clip;
  clip.sampleRate = sampleRate;
  clip.channels = channels;
  if (sampleRate == 0 || channels == 0 || !(seconds > 0.0)) return clip;
  const auto frames = static_cast<uint64_t>(seconds * sampleRate);
  clip.samples.resize(frames * channels);

  const double ratio = std::log(kSweepToHz / kSweepFromHz);
  const double nyquistGuard = 0.45 * sampleRate;
  Noise noise;
  double phase = 0.0;
  double lowpass = 0.0;
  for (uint64_t f = 0; f < frames; ++f) {
    const double t = static_cast<double>(f) / sampleRate;
    const double hz = std::min(kSweepFromHz * std::exp(ratio * t / seconds), nyquistGuard);
    phase += 2.0 * std::numbers::pi * hz / sampleRate;
    if (phase > 2.0 * std::numbers::pi) phase -= 2.0 * std::numbers::pi;

    // Syllables: on for 60 % of every quarter second in alternate seconds,
    // with a raised-cosine envelope; the noise is low-passed and voiced by a
    // 140 Hz buzz so that it sounds like muffled speech.
    const double syllable = std::fmod(t * kSyllablesPerSecond, 1.0);
    const bool talking = (static_cast<uint64_t>(t) % 2) == 1 && syllable < 0.6;
    const double envelope = talking ? 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * syllable / 0.6) : 0.0;
    lowpass += 0.15 * (noise.Next() - lowpass);
    const double buzz = std::sin(2.0 * std::numbers::pi * 140.0 * t);
    const double burst = kBurstLevel * envelope * (1.5 * lowpass + 0.3 * buzz);

    for (uint32_t c = 0; c < channels; ++c) {
      const double sweep = kSweepLevel * std::sin(phase + 0.1 * c);
      clip.samples[f * channels + c] = static_cast<float>(sweep + burst);
    }
  }
  return clip;
}

}  // namespace apohost
