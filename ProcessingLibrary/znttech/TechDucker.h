// "ZNT KIRO+" for render: ducks the render signal while the side-chain audio,
// asked for through the side-chain callback as a lone channel of position 7,
// is above a threshold. Without a callback nothing is ducked.
// Controls: "Threshold" (level, hundredths of a dB full scale, -96 dB to
// 0 dB), "Depth" (level, hundredths of a dB, -60 dB to 0 dB) and "Mode"
// (choice: "Off", "Duck").
#pragma once

#include <vector>

#include "ProcessingLibrary/znttech/TechEffect.h"

class TechDucker final : public TechEffect {
 public:
  static constexpr char kName[] = "ZNT KIRO+";
  static constexpr UINT32 kSidechainFrames = 1024;

  TechDucker();

  const char* Kind() const ZNT_REALTIME override { return kName; }
  bool Init(UINT32 channels, UINT32 sampleRate) override;
  void Process(TechChannel* channels, UINT32 frames,
               TechSidechainCallback* callback) ZNT_REALTIME override;

 private:
  void ProcessPiece(TechChannel* channels, UINT32 offset, UINT32 frames,
                    TechSidechainCallback* callback) ZNT_REALTIME;

  std::vector<float> sidechain_;  // kSidechainFrames; allocated at construction
  float attack_ = 1.0f;           // per-sample factors of the gain's movement
  float release_ = 1.0f;
  float gain_ = 1.0f;             // real-time thread only
};
