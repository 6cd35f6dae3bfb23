// Helpers of the settings fuzz targets: a property set as comparable text,
// and the input as a stream of choices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Core/settings/ZNTPropertySet.h"

namespace znt::fuzz {

// Every entry of the set in order: its name, and its record bytes or, for a
// value that has no record, the name of its type.
inline std::string Describe(ZNTPropertySet& set) {
  std::vector<PropertyEntry> entries;
  set.GetEntries(entries);
  std::string out;
  for (const PropertyEntry& entry : entries) {
    out.append(reinterpret_cast<const char*>(entry.name.data()), entry.name.size() * 2);
    out += '=';
    std::vector<unsigned char> record;
    if (set.SerializeEntry(entry, record)) {
      out.append(record.begin(), record.end());
    } else {
      out += entry.value.type().name();
    }
    out += '\n';
  }
  return out;
}

// A set holding what a set of the system usually holds before a read.
inline void Prefill(ZNTPropertySet& set) {
  set.Set(u"Gain", 1);
  set.SetWString(u"Mode", u"On");
  set.Set(u"Ratio", 0.5f);
}

// The input read front to back; past its end every read gives 0 or nothing.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t U16() { return Byte() | (uint32_t{Byte()} << 8); }
  uint32_t U32() { return U16() | (U16() << 16); }
  // Up to `n` bytes.
  std::vector<unsigned char> Bytes(size_t n) {
    const size_t take = n < size_ - at_ ? n : size_ - at_;
    std::vector<unsigned char> out(data_ + at_, data_ + at_ + take);
    at_ += take;
    return out;
  }
  std::vector<unsigned char> Rest() { return Bytes(size_ - at_); }
  bool Empty() const { return at_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

inline void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

}  // namespace znt::fuzz
