/*
 * Looks up a stream's chain by a linear scan that stops at the first match, so an earlier entry
 * with broad masks hides later, narrower ones.
 */
#include "Core/engine/ZNTAPOChainDefinition.h"

bool ZNTAPOChainDefinition::Find(UINT32 inMask, UINT32 outMask, ZNTAPOChainEntry& out,
                                 bool render) const {
  if (inMask == 0 || outMask == 0 || inMask == kChannelClassAny || outMask == kChannelClassAny) {
    return false;
  }
  const UINT8 wanted = render ? 1 : 0;
  for (const ZNTAPOChainEntry& entry : entries_) {
    // An entry mask of 3 accepts a stereo query of 2, since 3 & 2 is 2; an entry mask of 0 matches
    // nothing.
    if ((entry.inputMask & inMask) != 0 && (entry.outputMask & outMask) != 0 &&
        entry.render == wanted) {
      out = entry;
      return true;
    }
  }
  return false;
}
