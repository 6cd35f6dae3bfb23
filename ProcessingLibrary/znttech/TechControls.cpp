/*
 * Keeps an effect's control table in three parallel forms: the static definitions, the records
 * shown to the host and the atomic current values, all sharing one index. Setters look a name up,
 * check the value against its definition and publish it through Store; the real-time side reads by
 * index and polls the change flag.
 */
#include "ProcessingLibrary/znttech/TechControls.h"

#include <cassert>
#include <cstring>

TechControls::TechControls(const TechControlDef* defs, size_t count)
    : defs_(defs), count_(count), records_(count) {
  assert(count <= kMaxControls && "an effect has at most kMaxControls controls");
  for (size_t i = 0; i < count; ++i) {
    const TechControlDef& def = defs[i];
    TechControlRecord& record = records_[i];
    std::memset(&record, 0, sizeof(record));
    record.name = def.name;
    // A negative bound keeps its bit pattern: -9600 becomes 4294957696, and the reader converts it
    // back to signed.
    record.firstWord = static_cast<UINT32>(def.minimum);
    record.secondWord = static_cast<UINT32>(def.maximum);
    record.valueNameCount = def.valueNameCount;
    record.valueNames = def.valueNames;
    record.type = def.type;
    record.scale = def.type == kTechControlLevel ? 100.0f : 1.0f;
    values_[i].store(def.initial, std::memory_order_relaxed);
  }
}

// The records belong to this object and the pointer is valid only during its lifetime.
INT32 TechControls::GetControls(TechControlRecord** out) {
  if (out == nullptr) return 0;
  *out = count_ == 0 ? nullptr : records_.data();
  return static_cast<INT32>(count_);
}

int TechControls::Find(const char* name) const {
  if (name == nullptr) return -1;
  for (size_t i = 0; i < count_; ++i) {
    if (std::strcmp(defs_[i].name, name) == 0) return static_cast<int>(i);
  }
  return -1;
}

// The value goes first and the flag follows with release order, so a thread that takes the flag
// also sees the value. The other way round it could clear the flag, read the old value and miss
// the change.
void TechControls::Store(size_t index, INT32 value) {
  values_[index].store(value, std::memory_order_relaxed);
  changed_.store(true, std::memory_order_release);
}

bool TechControls::SetIntValue(const char* name, INT32 value) {
  int i = Find(name);
  if (i < 0) return false;
  const TechControlDef& def = defs_[i];
  // Both bounds are allowed; a number outside them is refused, not clamped, and the old value
  // stays.
  if (def.type == kTechControlChoice || value < def.minimum || value > def.maximum) return false;
  Store(static_cast<size_t>(i), value);
  return true;
}

bool TechControls::SetTextValue(const char* name, const char* text) {
  int i = Find(name);
  if (i < 0 || text == nullptr || defs_[i].type != kTechControlChoice) return false;
  for (UINT32 v = 0; v < defs_[i].valueNameCount; ++v) {
    if (std::strcmp(defs_[i].valueNames[v], text) == 0) {
      // A choice is stored as the index of its name, which GetTextValue uses to look the text up
      // again.
      Store(static_cast<size_t>(i), static_cast<INT32>(v));
      return true;
    }
  }
  return false;
}

bool TechControls::GetIntValue(const char* name, INT32* out) const {
  int i = Find(name);
  if (i < 0 || out == nullptr || defs_[i].type == kTechControlChoice) return false;
  *out = Value(static_cast<size_t>(i));
  return true;
}

bool TechControls::GetTextValue(const char* name, const char** out) const {
  int i = Find(name);
  if (i < 0 || out == nullptr || defs_[i].type != kTechControlChoice) return false;
  *out = defs_[i].valueNames[Value(static_cast<size_t>(i))];
  return true;
}
