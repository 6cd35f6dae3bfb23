/*
 * Finds and combines control values in a map keyed by name. Merge picks the operation by mode, and
 * the helpers look entries up by the name inside each value rather than by its map key, so the two
 * must agree for merging and comparing to work.
 */
#include "Core/settings/ZNTKVCValueList.h"

ZNTKVCValue* ZNTKVCValueList::Find(const char* name) {
  const auto it = values.find(name);
  return it == values.end() ? nullptr : &it->second;
}

const ZNTKVCValue* ZNTKVCValueList::Find(const char* name) const {
  const auto it = values.find(name);
  return it == values.end() ? nullptr : &it->second;
}

void ZNTKVCValueList::Merge(const ZNTKVCValueList& other, int mode) {
  switch (mode) {
    case kMergeUpdateAndAdd:
      // With A=1 here and A=2, B=3 in other, the update gives A=2 and the add then brings B=3.
      // Updating first avoids writing the newly added entries twice.
      Merge(other, kMergeUpdate);
      Merge(other, kMergeAdd);
      break;
    case kMergeUpdate:
      UpdateExisting(other);
      break;
    case kMergeAdd:
      AddMissing(other);
      break;
    case kMergeRemove: {
      // The names are copied before anything is erased, so removing a list from itself does not
      // erase entries from the map being iterated.
      ZNTKVCNameList names;
      for (const auto& [key, value] : other.values) names.push_back(value.name);
      RemoveNames(names);
      break;
    }
    default:
      // Every mode without a case above replaces the whole list.
      if (&other != this) values = other.values;
      break;
  }
}

void ZNTKVCValueList::RemoveNames(const ZNTKVCNameList& names) {
  for (const std::string& name : names) values.erase(name);
}

void ZNTKVCValueList::UpdateExisting(const ZNTKVCValueList& other) {
  for (const auto& [key, value] : other.values) {
    ZNTKVCValue* found = Find(value.name.c_str());
    if (found != nullptr && found != &value) *found = value;
  }
}

void ZNTKVCValueList::AddMissing(const ZNTKVCValueList& other) {
  if (&other == this) return;  // every name is present
  for (const auto& [key, value] : other.values) {
    if (Find(value.name.c_str()) == nullptr) values[value.name] = value;
  }
}

bool ZNTKVCValueList::AssignIfChanged(const ZNTKVCValueList& other) {
  // With equal sizes and unique names, finding each of other's entries here with an equal value
  // proves that neither list has an extra one.
  bool differ = values.size() != other.values.size();
  for (auto it = other.values.begin(); !differ && it != other.values.end(); ++it) {
    const ZNTKVCValue* mine = Find(it->second.name.c_str());
    // Values compare by text, so a long 5 replaced by the text "5" is no change and the long
    // stays.
    differ = (mine == nullptr) || (*mine != it->second);
  }
  if (!differ) return false;
  if (&other != this) values = other.values;
  return true;
}
