// The instance limit as any process may have left it in the registry: a
// "BypassCount" value of any type and any bytes, or none. Property: the limit
// read is the stored number exactly when the value is a REG_DWORD of four
// bytes below 10, and 4 in every other case.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Core/apo/ZNTAPOBypassCount.h"
#include "Platform/registry/Registry.h"

namespace {
constexpr const WCHAR* kKey = u"Software\\QLM\\QLM Marlo";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKey);
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, kKey);
  int32_t expected = 4;
  if (size > 0) {
    static const DWORD kTypes[] = {REG_DWORD, REG_DWORD, REG_BINARY, REG_QWORD, REG_SZ, REG_NONE};
    const DWORD type = kTypes[data[0] % 6];
    const uint8_t* bytes = data + 1;
    const DWORD count = static_cast<DWORD>(size - 1 > 16 ? 16 : size - 1);
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
      return 0;
    // The first byte's upper bit: the value under another name only.
    const WCHAR* name = (data[0] & 0x80) != 0 ? u"bypasscount" : u"BypassCount";
    if ((data[0] & 0x40) != 0) name = u"Other";
    RegSetValueExW(key, name, 0, type, bytes, count);
    RegCloseKey(key);
    uint32_t v = 0;
    if (count == 4) std::memcpy(&v, bytes, 4);
    if ((data[0] & 0x40) == 0 && type == REG_DWORD && count == 4 && v < 10)
      expected = static_cast<int32_t>(v);
  }
  const int32_t read = ReadBypassCount();
  if (read != expected) {
    std::fprintf(stderr, "property broken: limit %d read, %d stored\n", read, expected);
    std::abort();
  }
  return 0;
}
