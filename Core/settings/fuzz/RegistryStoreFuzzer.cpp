// The registry store's reads of values that any process may have written
// with any type and any bytes. Properties: ReadAllValues gives, for every
// value of the key in its order, the entry that the value's type and bytes
// stand for by the store's reading rules, and reports false exactly when
// some value has none; what it read and writes back with WriteAllValues
// reads back equal (an empty text or byte vector is written as the number
// 0); ReadBinary reads the set from a REG_BINARY value as the set's own
// reader reads those bytes, and leaves the set unchanged for every other
// value.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Core/settings/ZNTPropertySetRegistry.h"
#include "Core/settings/fuzz/FuzzSets.h"
#include "Platform/registry/Registry.h"

using znt::fuzz::Describe;
using znt::fuzz::Require;

namespace {

constexpr const WCHAR* kStoreKey = u"Software\\ZNTFuzz\\Store";
constexpr const WCHAR* kWrittenKey = u"Software\\ZNTFuzz\\Written";

HKEY FreshKey(const WCHAR* path) {
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, path);
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return nullptr;
  return key;
}

// The entry a value stands for, by the store's reading rules; false when it
// stands for none.
bool Expected(DWORD type, const std::vector<BYTE>& data, boost::any& out) {
  ZNTWString units(data.size() / 2, u'\0');
  if (!units.empty()) std::memcpy(units.data(), data.data(), units.size() * 2);
  switch (type) {
    case REG_DWORD: {
      if (data.size() != 4) return false;
      int32_t v = 0;
      std::memcpy(&v, data.data(), 4);
      out = ZNTLong(v);
      return true;
    }
    case REG_BINARY:
      out = std::vector<char>(data.begin(), data.end());
      return true;
    case REG_SZ:
    case REG_EXPAND_SZ:
      if (data.empty()) {
        out = ZNTWString();
        return true;
      }
      if (data.size() % 2 != 0 || units.back() != u'\0') return false;
      out = units.substr(0, units.find(u'\0'));
      return true;
    case REG_MULTI_SZ:
      if (data.size() % 2 != 0 || units.empty() || units.back() != u'\0') return false;
      if (units.size() > 1 && units[units.size() - 2] != u'\0') return false;
      out = units.substr(0, units.find(u'\0'));
      return true;
    default:
      return false;
  }
}

bool IsEmptyTextOrBytes(const boost::any& v) {
  if (v.type() == typeid(ZNTWString)) return boost::any_cast<const ZNTWString&>(v).empty();
  if (v.type() == typeid(std::vector<char>))
    return boost::any_cast<const std::vector<char>&>(v).empty();
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  znt::fuzz::Input input(data, size);
  HKEY key = FreshKey(kStoreKey);
  if (key == nullptr) return 0;
  static const DWORD kTypes[] = {REG_NONE,  REG_SZ,       REG_EXPAND_SZ, REG_BINARY,
                                 REG_DWORD, REG_MULTI_SZ, REG_QWORD};
  static const WCHAR* const kNames[] = {u"", u"Gain", u"gain", u"Mode", u"ZntApoGlobal", u"x"};
  const uint8_t flags = input.Byte();
  for (int n = 0; n < 6 && !input.Empty(); ++n) {
    const uint8_t pick = input.Byte();
    const DWORD type = (pick & 0x80) != 0 ? input.U32() : kTypes[pick % std::size(kTypes)];
    const WCHAR* name = kNames[(pick >> 3) % std::size(kNames)];
    const std::vector<unsigned char> bytes = input.Bytes(input.Byte());
    RegSetValueExW(key, name, 0, type, bytes.data(), static_cast<DWORD>(bytes.size()));
  }

  // ReadAllValues against the values as they are stored.
  ZNTPropertySet expected;
  bool all = true;
  for (DWORD index = 0;; ++index) {
    WCHAR name[64];
    DWORD nameLength = 64;
    DWORD type = 0;
    BYTE buffer[300];
    DWORD bytes = sizeof buffer;
    if (RegEnumValueW(key, index, name, &nameLength, nullptr, &type, buffer, &bytes) !=
        ERROR_SUCCESS)
      break;
    boost::any value;
    if (Expected(type, std::vector<BYTE>(buffer, buffer + bytes), value)) {
      expected.Set(ZNTWString(name, nameLength).c_str(), value);
    } else {
      all = false;
    }
  }
  ZNTPropertySet set;
  znt::fuzz::Prefill(set);
  ZNTPropertySetRegistry store;
  store.SetPropertySet(&set);
  Require(store.SetKey(key), "the store takes the key");
  Require(store.ReadAllValues() == all, "ReadAllValues is false exactly when a value is unread");
  Require(Describe(set) == Describe(expected), "every value reads as what was stored");

  // Written back and read again: the same entries.
  HKEY written = FreshKey(kWrittenKey);
  if (written != nullptr) {
    ZNTPropertySetRegistry writer;
    writer.SetPropertySet(&set);
    Require(writer.SetKey(written), "the store takes the key");
    Require(writer.WriteAllValues(), "every entry that was read can be written");
    ZNTPropertySet again;
    ZNTPropertySetRegistry reader;
    reader.SetPropertySet(&again);
    Require(reader.SetKey(written), "the store takes the key");
    Require(reader.ReadAllValues(), "what was written reads");
    std::vector<PropertyEntry> entries;
    set.GetEntries(entries);
    ZNTPropertySet roundTrip;
    for (const PropertyEntry& entry : entries) {
      roundTrip.Set(entry.name.c_str(), IsEmptyTextOrBytes(entry.value) ? boost::any(ZNTLong(0))
                                                                          : entry.value);
    }
    Require(Describe(again) == Describe(roundTrip), "what was written reads back equal");
    RegCloseKey(written);
  }

  // ReadBinary of one of the values.
  const WCHAR* name = kNames[flags % std::size(kNames)];
  const bool merge = (flags & 0x10) != 0;
  const bool overwrite = (flags & 0x20) != 0;
  const bool addMissing = (flags & 0x40) != 0;
  ZNTPropertySet binary;
  znt::fuzz::Prefill(binary);
  ZNTPropertySet reference;
  znt::fuzz::Prefill(reference);
  DWORD type = 0;
  BYTE buffer[300];
  DWORD bytes = sizeof buffer;
  bool expectedRead = false;
  if (RegQueryValueExW(key, name, nullptr, &type, buffer, &bytes) == ERROR_SUCCESS &&
      type == REG_BINARY && bytes != 0) {
    const std::vector<unsigned char> records(buffer, buffer + bytes);
    if (merge) {
      reference.DeserializeMerge(records, overwrite, addMissing);
      expectedRead = true;
    } else {
      reference.Clear();
      expectedRead = reference.Deserialize(records);
    }
  }
  store.SetPropertySet(&binary);
  Require(store.ReadBinary(name, merge, overwrite, addMissing) == expectedRead,
          "ReadBinary reads exactly a non-empty binary value");
  Require(Describe(binary) == Describe(reference), "ReadBinary reads the records as stored");
  RegCloseKey(key);
  return 0;
}
