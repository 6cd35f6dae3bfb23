/*
 * Synthesises a test signal frame by frame: a tone rising exponentially from 80 Hz towards 8 kHz
 * over the whole length, plus noise bursts in every odd second. The constructor fixes the frame
 * count, and each Fill carries on from the position, phase, noise and filter state the last one
 * left, so block sizes do not affect the samples. MakeSampleSound is one Fill over the full
 * length.
 */
#include "Tools/apohost/SampleSound.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace apohost {

namespace {

constexpr double kSweepFromHz = 80.0;
constexpr double kSweepToHz = 8000.0;
constexpr double kSweepLevel = 0.25;  // about -12 dBFS
constexpr double kBurstLevel = 0.5;
constexpr double kSyllablesPerSecond = 4.0;

}  // namespace

SampleSoundGenerator::SampleSoundGenerator(uint32_t sampleRate, uint32_t channels, double seconds)
    : rate_(sampleRate), channels_(channels), seconds_(seconds) {
  if (sampleRate != 0 && channels != 0 && seconds > 0.0) frames_ = static_cast<uint64_t>(seconds * sampleRate);
}

uint64_t SampleSoundGenerator::Fill(float* samples, uint64_t frames) {
  // next_ never passes frames_, so the unsigned subtraction cannot wrap; at the end it gives 0.
  const uint64_t count = std::min(frames, frames_ - next_);
  const double ratio = std::log(kSweepToHz / kSweepFromHz);
  const double nyquistGuard = 0.45 * rate_;
  for (uint64_t i = 0; i < count; ++i, ++next_) {
    const double t = static_cast<double>(next_) / rate_;
    const double hz = std::min(kSweepFromHz * std::exp(ratio * t / seconds_), nyquistGuard);
    // The phase is accumulated because the frequency changes from frame to frame. The guard keeps
    // a step under half a turn, so one subtraction is enough to wrap it.
    phase_ += 2.0 * std::numbers::pi * hz / rate_;
    if (phase_ > 2.0 * std::numbers::pi) phase_ -= 2.0 * std::numbers::pi;

    // Syllables: on for 60 % of every quarter second in alternate seconds,
    // with a raised-cosine envelope; the noise (a small linear congruential
    // generator with a fixed seed) is low-passed and voiced by a 140 Hz buzz
    // so that it sounds like muffled speech.
    const double syllable = std::fmod(t * kSyllablesPerSecond, 1.0);
    // At t = 1.3 s the syllable position is 0.2, a third of the way through the burst, and the
    // envelope is 0.75.
    const bool talking = (static_cast<uint64_t>(t) % 2) == 1 && syllable < 0.6;
    const double envelope = talking ? 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * syllable / 0.6) : 0.0;
    noise_ = noise_ * 6364136223846793005ULL + 1442695040888963407ULL;
    const double white = static_cast<double>(noise_ >> 11) / static_cast<double>(1ULL << 53) * 2.0 - 1.0;
    lowpass_ += 0.15 * (white - lowpass_);
    const double buzz = std::sin(2.0 * std::numbers::pi * 140.0 * t);
    const double burst = kBurstLevel * envelope * (1.5 * lowpass_ + 0.3 * buzz);

    for (uint32_t c = 0; c < channels_; ++c) {
      const double sweep = kSweepLevel * std::sin(phase_ + 0.1 * c);
      samples[i * channels_ + c] = static_cast<float>(sweep + burst);
    }
  }
  return count;
}

AudioClip MakeSampleSound(uint32_t sampleRate, uint32_t channels, double seconds) {
  SampleSoundGenerator generator(sampleRate, channels, seconds);
  AudioClip clip{sampleRate, channels, {}};
  clip.samples.resize(generator.Frames() * channels);
  (void)generator.Fill(clip.samples.data(), generator.Frames());
  return clip;
}

}  // namespace apohost
