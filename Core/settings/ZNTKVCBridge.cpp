/*
 * Copies settings between a property set and a control list, one entry at a time. Values from a
 * set pass through TakeValue, which keeps a long as a long, while values going back become text,
 * so a long 5 returns to the set as "5".
 */
#include "Core/settings/ZNTKVCBridge.h"

#include <vector>

#include "Core/settings/ZNTValueText.h"

namespace {

// Takes a long or a text into out; false for other types.
bool TakeValue(const boost::any& from, ZNTKVCValue& out) {
  if (const auto* l = boost::any_cast<ZNTLong>(&from)) {
    out.value = *l;
  } else if (const auto* s = boost::any_cast<std::string>(&from)) {
    out.value = *s;
  } else if (const auto* w = boost::any_cast<ZNTWString>(&from)) {
    // SetWString keeps the old value when the narrow form is empty, and the result is still true.
    out.SetWString(*w);
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool PropertyToKVCValue(const PropertyEntry& entry, ZNTKVCValue& out) {
  WideToNarrow(entry.name.c_str(), out.name);
  return TakeValue(entry.value, out);
}

void PropertySetToKVCValueList(ZNTPropertySet& set, ZNTKVCValueList& list) {
  if (!list.values.empty()) {
    RefreshKVCValueList(list, set);
    return;
  }
  std::vector<PropertyEntry> entries;
  set.GetEntries(entries);
  for (const PropertyEntry& entry : entries) {
    ZNTKVCValue value;
    PropertyToKVCValue(entry, value);
    // Entries whose names narrow to the same text share one key, and the last of them stays.
    list.values[value.name] = value;
  }
}

void RefreshKVCValueList(ZNTKVCValueList& list, ZNTPropertySet& set) {
  for (auto& [key, value] : list.values) RefreshKVCValue(set, value);
}

void RefreshKVCValue(ZNTPropertySet& set, ZNTKVCValue& value) {
  boost::any held;
  if (set.Get(value.GetWName().c_str(), held)) TakeValue(held, value);
}

void KVCValueListToPropertySet(const ZNTKVCValueList& list, ZNTPropertySet* set) {
  // An entry without a value is passed on too, as the empty text.
  for (const auto& [key, value] : list.values) set->SetString(value.GetWName(), value.GetString());
}
