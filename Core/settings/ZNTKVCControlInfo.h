// ZNTKVCControlInfo: the description of one control of a processing block,
// filled from the processing library's control records. Kept by value in a
// std::vector; new elements start with the defaults below. No lock.
#pragma once

#include <string>

#include <ZNTTechProcess.h>

#include "Core/settings/ZNTKVCNameList.h"
#include "Platform/base/WinTypes.h"

class ZNTKVCControlInfo {
 public:
  ZNTKVCControlInfo() = default;
  ZNTKVCControlInfo(const ZNTKVCControlInfo&) = default;
  ZNTKVCControlInfo& operator=(const ZNTKVCControlInfo&) = default;
  virtual ~ZNTKVCControlInfo() = default;

  // As SetFromRecord, except that scale is the record's own scale field.
  virtual void SetFromRecordWithScale(const TechControlRecord& record);
  // Replaces every field from record: name, the two words and type copied,
  // scale 100.0 for type 2 and 1.0 otherwise, and the value names of the
  // record's array (none when the array is null). A null name, or a null
  // entry of the value-name array, reads as the empty text.
  virtual void SetFromRecord(const TechControlRecord& record);
  virtual void SetName(const std::string& newName);

  std::string name;
  UINT32 firstWord = 0;   // the record's word at offset 8, unchanged
  UINT32 secondWord = 0;  // the record's word at offset 12, unchanged
  UINT32 type = 5;        // the library's control type number
  float scale = 1.0f;
  ZNTKVCNameList valueNames;  // in the library's order

 private:
  void Fill(const TechControlRecord& record, float newScale);
};
