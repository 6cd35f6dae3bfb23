// ZNTAPOChainDefinition: the chain entries of one operating mode, in file
// order, and the search for the chain of a stream. A value, copied freely;
// no locking (one user at a time).
#pragma once

#include <utility>
#include <vector>

#include "Core/engine/ZNTAPOChainEntry.h"
#include "Platform/base/WinTypes.h"

class ZNTAPOChainDefinition {
 public:
  virtual ~ZNTAPOChainDefinition() = default;

  // The first entry, in stored order, whose input mask shares a bit with
  // inMask, whose output mask shares a bit with outMask and whose render flag
  // equals `render`; out receives a copy of it and the result is true. False,
  // with out unchanged, when none does, and always when either mask is 0 or
  // all bits (a query names the class of one stream).
  virtual bool Find(UINT32 inMask, UINT32 outMask, ZNTAPOChainEntry& out, bool render) const;

  const std::vector<ZNTAPOChainEntry>& GetEntries() const { return entries_; }
  void Append(ZNTAPOChainEntry entry) { entries_.push_back(std::move(entry)); }

 private:
  std::vector<ZNTAPOChainEntry> entries_;
};
