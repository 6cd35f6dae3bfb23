// ZNTKVCValueList: control values by name, with the merge modes by which
// the process chain combines the values of its sources. The key of each
// entry equals the name of its value; every operation that inserts keeps it
// so. Keys compare byte for byte. No lock: one thread at a time.
#pragma once

#include <map>
#include <string>

#include "Core/settings/ZNTKVCNameList.h"
#include "Core/settings/ZNTKVCValue.h"

class ZNTKVCValueList {
 public:
  // Merge modes.
  static constexpr int kMergeUpdateAndAdd = 1;  // UpdateExisting, then AddMissing
  static constexpr int kMergeUpdate = 2;        // UpdateExisting
  static constexpr int kMergeAdd = 3;           // AddMissing
  static constexpr int kMergeRemove = 4;        // remove the names of other's values
  // Any other mode replaces the list by a copy of other.

  ZNTKVCValueList() = default;
  ZNTKVCValueList(const ZNTKVCValueList&) = default;
  ZNTKVCValueList& operator=(const ZNTKVCValueList&) = default;
  virtual ~ZNTKVCValueList() = default;

  // The entry whose key equals name exactly, or null. name must not be null.
  virtual ZNTKVCValue* Find(const char* name);
  virtual const ZNTKVCValue* Find(const char* name) const;
  // Merges other into this list by mode (see above).
  virtual void Merge(const ZNTKVCValueList& other, int mode);
  // Erases every entry whose key is in names.
  virtual void RemoveNames(const ZNTKVCNameList& names);

  // Replaces this list by a copy of other when they differ (in size, in a
  // name, or in a value by operator!=); returns whether it did.
  bool AssignIfChanged(const ZNTKVCValueList& other);
  // For each value of other whose name this list has: copies it over.
  void UpdateExisting(const ZNTKVCValueList& other);
  // For each value of other whose name this list lacks: inserts a copy.
  void AddMissing(const ZNTKVCValueList& other);

  std::map<std::string, ZNTKVCValue> values;
};
