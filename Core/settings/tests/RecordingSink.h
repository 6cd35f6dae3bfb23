// A property-set sink for tests: records every callback in order.
#pragma once

#include <string>
#include <vector>

#include "Core/settings/ZNTPropertySet.h"

namespace znt_test {

// The name and value are copies, so a recorded call can still be checked after the set has changed
// that entry again.
struct SinkCall {
  bool changed;  // OnPropertyChanged; otherwise OnPropertySet
  ZNTWString name;
  boost::any value;
};

class RecordingSink : public IZNTPropertySetNotify {
 public:
  void OnPropertyChanged(ZNTPropertySet*, const PropertyEntry& entry) override {
    calls.push_back({true, entry.name, entry.value});
  }
  bool OnPropertySet(ZNTPropertySet*, const PropertyEntry& entry) override {
    calls.push_back({false, entry.name, entry.value});
    return false;
  }
  // Pass true to count OnPropertyChanged calls and false to count OnPropertySet calls; the calls
  // vector keeps both kinds interleaved.
  size_t Count(bool changed) const {
    size_t n = 0;
    for (const SinkCall& c : calls) n += (c.changed == changed) ? 1 : 0;
    return n;
  }
  std::vector<SinkCall> calls;
};

}  // namespace znt_test
