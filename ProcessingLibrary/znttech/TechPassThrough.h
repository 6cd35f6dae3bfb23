// "Sidechain Pipe": the technology that render chains create where their
// configuration marks side-chain use. The audio passes unchanged; it has no
// controls and no state.
#pragma once

#include "ProcessingLibrary/znttech/TechEffect.h"

class TechPassThrough final : public TechEffect {
 public:
  static constexpr char kName[] = "Sidechain Pipe";

  TechPassThrough() : TechEffect(nullptr, 0) {}

  const char* Kind() const ZNT_REALTIME override { return kName; }
  bool Init(UINT32 channels, UINT32 sampleRate) override { return channels > 0 && sampleRate > 0; }
  void Process(TechChannel* /*channels*/, UINT32 /*frames*/,
               TechSidechainCallback* /*callback*/) ZNT_REALTIME override {}
};
