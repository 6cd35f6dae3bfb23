// "ZNT PEQ": one parametric equaliser band (a biquad per channel) that works
// in blocks of 256 frames. Controls: "Frequency" (number, Hz, 20 to 20000),
// "Gain" (level, hundredths of a dB, -24 dB to +24 dB), "Q" (level,
// hundredths, 0.10 to 20.00) and "Type" (choice: "Peak", "LowShelf",
// "HighShelf"). CopyStateFrom takes over another band's filter memory, so a
// new instance continues the signal of an old one without a click; its own
// settings stay.
#pragma once

#include <vector>

#include "ProcessingLibrary/znttech/TechEffect.h"

class TechEqualizer final : public TechEffect {
 public:
  static constexpr char kName[] = "ZNT PEQ";
  static constexpr UINT32 kBlockFrames = 256;

  TechEqualizer();

  const char* Kind() const ZNT_REALTIME override { return kName; }
  UINT32 GetBlockSize() const override { return kBlockFrames; }
  bool Init(UINT32 channels, UINT32 sampleRate) override;
  // True when `other` is a band with the same channel count.
  bool CopyStateFrom(const TechEffect& other) ZNT_REALTIME override;
  void Process(TechChannel* channels, UINT32 frames,
               TechSidechainCallback* callback) ZNT_REALTIME override;

 private:
  struct Memory {
    float z1 = 0.0f;
    float z2 = 0.0f;
  };

  void UpdateCoefficients() ZNT_REALTIME;

  UINT32 sampleRate_ = 0;
  std::vector<Memory> memory_;  // one per channel; sized by Init
  float b0_ = 1.0f, b1_ = 0.0f, b2_ = 0.0f, a1_ = 0.0f, a2_ = 0.0f;  // real-time thread
};
