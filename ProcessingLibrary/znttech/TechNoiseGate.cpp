// Process runs on the real-time thread: no allocation, no lock, no system
// call; the side-chain callback is the caller's.
#include "ProcessingLibrary/znttech/TechNoiseGate.h"

#include <algorithm>
#include <cmath>

namespace {

// Positions in kControls; kOff and kGate below follow the order of kModeNames.
enum { kThreshold, kMode };
enum { kOff, kGate };

constexpr const char* kModeNames[] = {"Off", "Gate"};

constexpr TechControlDef kControls[] = {
    {.name = "Threshold", .type = kTechControlLevel, .minimum = -9600, .maximum = 0,
     .initial = -6000, .valueNames = nullptr, .valueNameCount = 0},
    {.name = "Mode", .type = kTechControlChoice, .minimum = 0, .maximum = 0, .initial = kGate,
     .valueNames = kModeNames, .valueNameCount = 2},
};

constexpr float kGateSeconds = 0.005f;

}  // namespace

// The mix buffer gets its full size here because Process may not allocate.
TechNoiseGate::TechNoiseGate()
    : TechEffect(kControls, std::size(kControls)), mono_(kSidechainFrames) {}

bool TechNoiseGate::Init(UINT32 channels, UINT32 sampleRate) {
  if (channels == 0 || sampleRate == 0) return false;
  smoothing_ = SmoothingFactor(kGateSeconds, sampleRate);
  gain_ = 1.0f;
  return true;
}

void TechNoiseGate::Process(TechChannel* channels, UINT32 frames,
                            TechSidechainCallback* callback) ZNT_REALTIME {
  // Splits the block to fit mono_: 2500 frames become pieces of 1024, 1024 and 452. The gate
  // decides open or closed once per piece.
  for (UINT32 offset = 0; offset < frames; offset += kSidechainFrames) {
    ProcessPiece(channels, offset, std::min(kSidechainFrames, frames - offset), callback);
  }
}

void TechNoiseGate::ProcessPiece(TechChannel* channels, UINT32 offset, UINT32 frames,
                                 TechSidechainCallback* callback) ZNT_REALTIME {
  // Level of the piece over every channel.
  double energy = 0.0;
  UINT32 count = 0;
  for (TechChannel* c = channels; c != nullptr; c = c->next) {
    if (c->samples == nullptr) continue;
    for (UINT32 i = 0; i < frames; ++i) energy += c->samples[offset + i] * c->samples[offset + i];
    ++count;
  }
  const bool gating = controls_.Value(kMode) == kGate;
  const float threshold = DecibelsToGain(static_cast<float>(controls_.Value(kThreshold)) / 100.0f);
  // Mean over all samples of the channels that have any; without such a channel the level is 0 and
  // the division is skipped. Process passes at least one frame.
  const float rms = count == 0 ? 0.0f : static_cast<float>(std::sqrt(energy / (count * frames)));
  // A level equal to the threshold keeps the gate open.
  const float target = (!gating || rms >= threshold) ? 1.0f : 0.0f;

  std::fill_n(mono_.begin(), frames, 0.0f);
  const float share = count == 0 ? 0.0f : 1.0f / static_cast<float>(count);
  float gain = gain_;
  for (UINT32 i = 0; i < frames; ++i) {
    // Moves a fraction of the remaining distance per sample, which avoids a step at a piece's
    // edge. With the gate off the factor is exactly 1, and gating switched on later starts from
    // open.
    gain = gating ? gain + (target - gain) * smoothing_ : 1.0f;
    for (TechChannel* c = channels; c != nullptr; c = c->next) {
      if (c->samples == nullptr) continue;
      float& s = c->samples[offset + i];
      s *= gain;
      // Adds the sample after gating, so the side chain carries the gated signal.
      mono_[i] += s * share;
    }
  }
  gain_ = gain;

  if (callback != nullptr && callback->function != nullptr) {
    // The channel lives on the stack and mono_ is refilled for the next piece, so the receiver can
    // use both only during the call.
    TechChannel sidechain{.samples = mono_.data(), .position = 7, .padding = 0, .next = nullptr};
    callback->function(&sidechain, frames, callback->context);
  }
}
