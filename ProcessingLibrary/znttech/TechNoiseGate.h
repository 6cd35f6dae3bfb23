// "ZNT AEC/NR" for capture: a noise gate that closes on input below its
// threshold, and the side-chain sender: after gating, the mono mix of the
// channels goes out through the side-chain callback as a lone channel of
// position 7, in pieces of at most kSidechainFrames frames.
// Controls: "Threshold" (level, hundredths of a dB full scale, -96 dB to 0 dB)
// and "Mode" (choice: "Off" passes the input unchanged, "Gate").
#pragma once

#include <vector>

#include "ProcessingLibrary/znttech/TechEffect.h"

class TechNoiseGate final : public TechEffect {
 public:
  static constexpr char kName[] = "ZNT AEC/NR";
  static constexpr UINT32 kSidechainFrames = 1024;

  TechNoiseGate();

  const char* Kind() const ZNT_REALTIME override { return kName; }
  bool Init(UINT32 channels, UINT32 sampleRate) override;
  void Process(TechChannel* channels, UINT32 frames,
               TechSidechainCallback* callback) ZNT_REALTIME override;

 private:
  void ProcessPiece(TechChannel* channels, UINT32 offset, UINT32 frames,
                    TechSidechainCallback* callback) ZNT_REALTIME;

  std::vector<float> mono_;  // kSidechainFrames; allocated at construction
  float smoothing_ = 1.0f;   // per-sample factor of the gain's movement
  float gain_ = 1.0f;        // real-time thread only
};
