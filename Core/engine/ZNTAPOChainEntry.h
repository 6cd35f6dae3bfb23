// ZNTAPOChainEntry: one chain of an operating mode, the channel classes it
// accepts and its processing blocks in chain order; and the channel-class
// masks that describe a stream's channel arrangement. A plain record, copied
// freely (a copy carries a copy of the controls).
#pragma once

#include <vector>

#include "Core/engine/ZNTAPOProcessEntry.h"
#include "Core/settings/ZNTKVCValueList.h"
#include "Platform/base/WinTypes.h"

// Channel classes, as masks. A stream of one class has one bit; "Any" has all.
inline constexpr UINT32 kChannelClassMono = 1;         // 1 channel
inline constexpr UINT32 kChannelClassStereo = 2;       // 2 channels
inline constexpr UINT32 kChannelClassSurround51 = 4;   // 6 channels
inline constexpr UINT32 kChannelClassAny = 0xFFFFFFFF;

// The query mask of a stream with `channels` channels: 1, 2 and 6 channels
// have their class, any other count 0 (which never finds a chain).
constexpr UINT32 ChannelClassForChannelCount(UINT32 channels) {
  switch (channels) {
    case 1: return kChannelClassMono;
    case 2: return kChannelClassStereo;
    case 6: return kChannelClassSurround51;
    default: return 0;
  }
}

struct ZNTAPOChainEntry {
  UINT32 inputMask = kChannelClassAny;   // channel classes of the input stream accepted
  UINT32 outputMask = kChannelClassAny;  // channel classes of the output stream accepted
  UINT8 render = 1;                      // 1 render chain, 0 capture chain
  std::vector<ZNTAPOProcessEntry> processes;  // in chain order; never empty when stored
  ZNTKVCValueList controls;                   // controls of this chain only
};
