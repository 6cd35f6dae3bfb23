// ZNTAPOChainConfiguration: the request to build one process chain: the
// endpoint, the operating mode, the channel classes of the two streams and
// the stream rate. A plain record, copied freely; no locking.
#pragma once

#include "Core/engine/ZNTAPOChainEntry.h"
#include "Core/engine/ZNTAPOEndpointInfo.h"
#include "Core/engine/ZNTAPOOperatingMode.h"
#include "Platform/base/WinTypes.h"

// Channels of the processing layout of a channel class: 1, 2 or 6; 0 for any
// other mask (no class, several classes or "Any").
constexpr UINT32 ChannelCountForChannelClass(UINT32 mask) {
  switch (mask) {
    case kChannelClassMono: return 1;
    case kChannelClassStereo: return 2;
    case kChannelClassSurround51: return 6;
    default: return 0;
  }
}

struct ZNTAPOChainConfiguration {
  ZNTAPOEndpointInfo endpoint;  // a copy
  ZNTAPOOperatingMode mode;     // a copy
  UINT32 inMask = kChannelClassAny;   // channel class of the input stream
  UINT32 outMask = kChannelClassAny;  // channel class of the output stream
  UINT32 sampleRate = 0;              // stream rate, Hz

  // Neither mask is 0 or "Any" and the rate is not 0.
  bool IsValid() const {
    return inMask != 0 && inMask != kChannelClassAny && outMask != 0 &&
           outMask != kChannelClassAny && sampleRate != 0;
  }

  // Same endpoint GUID, same mode key, same masks and rate. Nothing else of
  // the endpoint or the mode counts: configurations that differ only in
  // control lists or chain entries are equal.
  friend bool operator==(const ZNTAPOChainConfiguration& a, const ZNTAPOChainConfiguration& b) {
    return a.endpoint.endpointGuid.guid == b.endpoint.endpointGuid.guid &&
           a.mode.GetModeKey() == b.mode.GetModeKey() && a.sampleRate == b.sampleRate &&
           a.inMask == b.inMask && a.outMask == b.outMask;
  }
};
