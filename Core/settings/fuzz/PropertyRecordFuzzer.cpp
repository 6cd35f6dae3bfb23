// Feeds arbitrary bytes to both readers of the property record form, as
// registry values and shared memory written by other processes would. Beyond
// the sanitizers' checks it traps when what a successful Deserialize gave
// does not serialise and read back to the same entries, or when the merge
// reader removes an entry.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Core/settings/ZNTPropertySet.h"

namespace {

// The record bytes of every entry that has one, in order.
std::vector<std::vector<unsigned char>> Records(ZNTPropertySet& set) {
  std::vector<PropertyEntry> entries;
  set.GetEntries(entries);
  std::vector<std::vector<unsigned char>> records;
  for (const PropertyEntry& entry : entries) {
    std::vector<unsigned char> record;
    if (set.SerializeEntry(entry, record)) records.push_back(std::move(record));
  }
  return records;
}

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<unsigned char> bytes(data, data + size);

  ZNTPropertySet set;
  if (set.Deserialize(bytes)) {
    std::vector<unsigned char> written;
    set.Serialize(written);
    ZNTPropertySet reread;
    const bool complete = reread.Deserialize(written);
    Check(complete == !written.empty());
    Check(Records(reread) == Records(set));
  }

  // The merge reader on a set that already holds values, with the flags
  // taken from the input's length so that every combination is reached.
  ZNTPropertySet target;
  target.Set(u"Gain", 1);
  target.SetWString(u"Mode", u"On");
  target.DeserializeMerge(bytes, (size & 1) != 0, (size & 2) != 0);
  std::vector<PropertyEntry> entries;
  target.GetEntries(entries);
  Check(entries.size() >= 2);
  return 0;
}
