// Process runs on the real-time thread: no allocation, no lock, no system call.
#include "ProcessingLibrary/znttech/TechGain.h"

namespace {

// Positions in kControls; the order must match.
enum { kGain, kMute };

constexpr TechControlDef kControls[] = {
    {.name = "Gain", .type = kTechControlLevel, .minimum = -6000, .maximum = 2400, .initial = 0,
     .valueNames = nullptr, .valueNameCount = 0},
    {.name = "Mute", .type = kTechControlSwitch, .minimum = 0, .maximum = 1, .initial = 0,
     .valueNames = nullptr, .valueNameCount = 0},
};

}  // namespace

TechGain::TechGain() : TechEffect(kControls, std::size(kControls)) {}

// Only validates the format: the gain depends on neither value, and the controls are applied in
// Process.
bool TechGain::Init(UINT32 channels, UINT32 sampleRate) { return channels > 0 && sampleRate > 0; }

void TechGain::Process(TechChannel* channels, UINT32 frames,
                       TechSidechainCallback* /*callback*/) ZNT_REALTIME {
  // The decibel conversion runs only after a control change, and gain_ holds its result between
  // blocks. Mute wins over any gain; otherwise -600 means -6 dB, a factor of about 0.501.
  if (controls_.TakeChanged()) {
    gain_ = controls_.Value(kMute) != 0
                ? 0.0f
                : DecibelsToGain(static_cast<float>(controls_.Value(kGain)) / 100.0f);
  }
  for (TechChannel* c = channels; c != nullptr; c = c->next) {
    if (c->samples == nullptr) continue;
    for (UINT32 i = 0; i < frames; ++i) c->samples[i] *= gain_;
  }
}
