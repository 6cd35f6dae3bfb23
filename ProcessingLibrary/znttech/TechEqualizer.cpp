// Process and CopyStateFrom run on the real-time thread: no allocation, no
// lock, no system call.
#include "ProcessingLibrary/znttech/TechEqualizer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// Positions in kControls, used as the argument of controls_.Value, so both lists must keep the
// same order.
enum { kFrequency, kGain, kQ, kType };
// Values of the "Type" control, in the order of kTypeNames; UpdateCoefficients handles kPeak
// through its default case.
enum { kPeak, kLowShelf, kHighShelf };

constexpr const char* kTypeNames[] = {"Peak", "LowShelf", "HighShelf"};

constexpr TechControlDef kControls[] = {
    {.name = "Frequency", .type = kTechControlNumber, .minimum = 20, .maximum = 20000,
     .initial = 1000, .valueNames = nullptr, .valueNameCount = 0},
    {.name = "Gain", .type = kTechControlLevel, .minimum = -2400, .maximum = 2400, .initial = 0,
     .valueNames = nullptr, .valueNameCount = 0},
    {.name = "Q", .type = kTechControlLevel, .minimum = 10, .maximum = 2000, .initial = 71,
     .valueNames = nullptr, .valueNameCount = 0},
    {.name = "Type", .type = kTechControlChoice, .minimum = 0, .maximum = 0, .initial = kPeak,
     .valueNames = kTypeNames, .valueNameCount = 3},
};

}  // namespace

TechEqualizer::TechEqualizer() : TechEffect(kControls, std::size(kControls)) {}

bool TechEqualizer::Init(UINT32 channels, UINT32 sampleRate) {
  if (channels == 0 || sampleRate == 0) return false;
  sampleRate_ = sampleRate;
  // Resets every channel to silence and allocates here, because Process must not.
  memory_.assign(channels, Memory{});
  UpdateCoefficients();
  return true;
}

bool TechEqualizer::CopyStateFrom(const TechEffect& other) ZNT_REALTIME {
  // Kinds are compared as pointers: each band returns the address of the one kName, so equality
  // proves the type and makes the static_cast below valid.
  if (other.Kind() != Kind()) return false;
  const auto& band = static_cast<const TechEqualizer&>(other);
  if (band.memory_.size() != memory_.size() || memory_.empty()) return false;
  // Copies element by element into storage that Init has sized, so nothing is allocated.
  for (size_t i = 0; i < memory_.size(); ++i) memory_[i] = band.memory_[i];
  return true;
}

// The band's biquad from the audio equaliser cookbook formulas.
void TechEqualizer::UpdateCoefficients() ZNT_REALTIME {
  const float nyquistGuard = 0.45f * static_cast<float>(sampleRate_);
  // Keeps w0 at or below 0.9 pi at low sample rates: at 16000 Hz a setting of 20000 becomes 7200
  // Hz.
  const float frequency = std::min(static_cast<float>(controls_.Value(kFrequency)), nyquistGuard);
  // The square root of the linear gain, hence 4000 and not 2000: 1200 (12 dB) gives 1.995, and the
  // peak's centre gain is its square, 3.981.
  const float a = std::pow(10.0f, static_cast<float>(controls_.Value(kGain)) / 4000.0f);
  const float q = static_cast<float>(controls_.Value(kQ)) / 100.0f;
  const float w0 = 2.0f * std::numbers::pi_v<float> * frequency / static_cast<float>(sampleRate_);
  const float cosW = std::cos(w0);
  const float alpha = std::sin(w0) / (2.0f * q);
  const float rootA2Alpha = 2.0f * std::sqrt(a) * alpha;

  float b0, b1, b2, a0, a1, a2;
  // Every case must set all six values; at 0 dB a is 1, and numerator and denominator become
  // equal, so the signal passes unchanged.
  switch (controls_.Value(kType)) {
    case kLowShelf:
      b0 = a * ((a + 1) - (a - 1) * cosW + rootA2Alpha);
      b1 = 2 * a * ((a - 1) - (a + 1) * cosW);
      b2 = a * ((a + 1) - (a - 1) * cosW - rootA2Alpha);
      a0 = (a + 1) + (a - 1) * cosW + rootA2Alpha;
      a1 = -2 * ((a - 1) + (a + 1) * cosW);
      a2 = (a + 1) + (a - 1) * cosW - rootA2Alpha;
      break;
    case kHighShelf:
      b0 = a * ((a + 1) + (a - 1) * cosW + rootA2Alpha);
      b1 = -2 * a * ((a - 1) + (a + 1) * cosW);
      b2 = a * ((a + 1) + (a - 1) * cosW - rootA2Alpha);
      a0 = (a + 1) - (a - 1) * cosW + rootA2Alpha;
      a1 = 2 * ((a - 1) - (a + 1) * cosW);
      a2 = (a + 1) - (a - 1) * cosW - rootA2Alpha;
      break;
    default:  // peak
      b0 = 1 + alpha * a;
      b1 = -2 * cosW;
      b2 = 1 - alpha * a;
      a0 = 1 + alpha / a;
      a1 = -2 * cosW;
      a2 = 1 - alpha / a;
      break;
  }
  // Normalises by a0 so that the sample loop needs no division.
  b0_ = b0 / a0;
  b1_ = b1 / a0;
  b2_ = b2 / a0;
  a1_ = a1 / a0;
  a2_ = a2 / a0;
}

void TechEqualizer::Process(TechChannel* channels, UINT32 frames,
                            TechSidechainCallback* /*callback*/) ZNT_REALTIME {
  if (memory_.empty()) return;  // not initialised
  // Runs before the first sample, so a whole block uses one set of coefficients.
  if (controls_.TakeChanged()) UpdateCoefficients();
  size_t index = 0;
  // The index also advances past a channel without samples, so later channels keep their own
  // memory. Channels beyond the count given to Init stay untouched.
  for (TechChannel* c = channels; c != nullptr && index < memory_.size(); c = c->next, ++index) {
    if (c->samples == nullptr) continue;
    Memory m = memory_[index];
    for (UINT32 i = 0; i < frames; ++i) {
      const float x = c->samples[i];
      const float y = b0_ * x + m.z1;
      // Transposed direct form II: z1 must take the old z2 before the next line replaces it.
      m.z1 = b1_ * x - a1_ * y + m.z2;
      m.z2 = b2_ * x - a2_ * y;
      c->samples[i] = y;
    }
    memory_[index] = m;
  }
}
