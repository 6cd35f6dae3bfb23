// "ZNT Gain": a plain gain on every channel, for blocks of any size.
// Controls: "Gain" (level, hundredths of a dB, -60 dB to +24 dB) and "Mute"
// (switch). Stateless, so it takes over no state from another instance.
#pragma once

#include "ProcessingLibrary/znttech/TechEffect.h"

class TechGain final : public TechEffect {
 public:
  static constexpr char kName[] = "ZNT Gain";

  TechGain();

  const char* Kind() const ZNT_REALTIME override { return kName; }
  bool Init(UINT32 channels, UINT32 sampleRate) override;
  void Process(TechChannel* channels, UINT32 frames,
               TechSidechainCallback* callback) ZNT_REALTIME override;

 private:
  float gain_ = 1.0f;  // real-time thread only; follows the controls
};
