// Process runs on the real-time thread: no allocation, no lock, no system
// call; the side-chain callback is the caller's.
#include "ProcessingLibrary/znttech/TechDucker.h"

#include <algorithm>
#include <cmath>

namespace {

// Indexes into kControls; both must keep the same order, since Process reads values by index.
enum { kThreshold, kDepth, kMode };
// Indexes into kModeNames, matching what SetTextValue stores: "Duck" gives 1.
enum { kOff, kDuck };

constexpr const char* kModeNames[] = {"Off", "Duck"};

constexpr TechControlDef kControls[] = {
    {.name = "Threshold", .type = kTechControlLevel, .minimum = -9600, .maximum = 0,
     .initial = -4000, .valueNames = nullptr, .valueNameCount = 0},
    {.name = "Depth", .type = kTechControlLevel, .minimum = -6000, .maximum = 0,
     .initial = -1200, .valueNames = nullptr, .valueNameCount = 0},
    {.name = "Mode", .type = kTechControlChoice, .minimum = 0, .maximum = 0, .initial = kDuck,
     .valueNames = kModeNames, .valueNameCount = 2},
};

// At 48000 Hz this spans 480 samples, a factor of about 0.0021 per sample; the release spans 9600.
constexpr float kAttackSeconds = 0.01f;
constexpr float kReleaseSeconds = 0.2f;

}  // namespace

TechDucker::TechDucker()
    : TechEffect(kControls, std::size(kControls)), sidechain_(kSidechainFrames) {}

bool TechDucker::Init(UINT32 channels, UINT32 sampleRate) {
  if (channels == 0 || sampleRate == 0) return false;
  attack_ = SmoothingFactor(kAttackSeconds, sampleRate);
  release_ = SmoothingFactor(kReleaseSeconds, sampleRate);
  gain_ = 1.0f;
  return true;
}

void TechDucker::Process(TechChannel* channels, UINT32 frames,
                         TechSidechainCallback* callback) ZNT_REALTIME {
  // Pieces fit the preallocated side-chain buffer: 2500 frames run as 1024, 1024 and 452, each
  // with its own callback call.
  for (UINT32 offset = 0; offset < frames; offset += kSidechainFrames) {
    ProcessPiece(channels, offset, std::min(kSidechainFrames, frames - offset), callback);
  }
}

void TechDucker::ProcessPiece(TechChannel* channels, UINT32 offset, UINT32 frames,
                              TechSidechainCallback* callback) ZNT_REALTIME {
  float level = 0.0f;
  if (callback != nullptr && callback->function != nullptr) {
    // Zeroed first, so a callback that writes nothing counts as silence.
    std::fill_n(sidechain_.begin(), frames, 0.0f);
    TechChannel request{.samples = sidechain_.data(), .position = 7, .padding = 0, .next = nullptr};
    callback->function(&request, frames, callback->context);
    double energy = 0.0;
    for (UINT32 i = 0; i < frames; ++i) energy += sidechain_[i] * sidechain_[i];
    // The RMS of the whole piece; frames is at least 1 here.
    level = static_cast<float>(std::sqrt(energy / frames));
  }
  const float threshold = DecibelsToGain(static_cast<float>(controls_.Value(kThreshold)) / 100.0f);
  // A level equal to the threshold already ducks. Without a callback the level is 0, so the gain
  // glides back to 1.
  const bool ducking = controls_.Value(kMode) == kDuck && level > 0.0f && level >= threshold;
  const float target =
      ducking ? DecibelsToGain(static_cast<float>(controls_.Value(kDepth)) / 100.0f) : 1.0f;
  // Moving down uses the attack, moving up the release. A depth of -1200 means -12 dB, a target
  // gain of about 0.25.
  const float factor = target < gain_ ? attack_ : release_;

  float gain = gain_;
  // Frames form the outer loop so that every channel gets the same gain at the same instant.
  for (UINT32 i = 0; i < frames; ++i) {
    gain += (target - gain) * factor;
    for (TechChannel* c = channels; c != nullptr; c = c->next) {
      if (c->samples != nullptr) c->samples[offset + i] *= gain;
    }
  }
  // Carried into the next piece, so the gain doesn't jump at the boundary.
  gain_ = gain;
}
