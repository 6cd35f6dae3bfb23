#include "Core/apo/ZNTAPOBypassCount.h"

#include "Platform/registry/Registry.h"

namespace {
constexpr int32_t kDefaultBypassCount = 4;
constexpr DWORD kBypassCountLimit = 10;
}  // namespace

LONG volatile g_LockedRenderApoCount = 0;

int32_t ReadBypassCount() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\QLM\\QLM Marlo", 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS) {
    return kDefaultBypassCount;
  }
  DWORD value = 0;
  DWORD type = REG_NONE;
  DWORD size = sizeof(value);
  const LSTATUS e =
      RegQueryValueExW(key, u"BypassCount", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  // A REG_DWORD of fewer than four bytes holds no number (the rest of
  // `value` would be read as zero).
  if (e != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(value) ||
      value >= kBypassCountLimit) {
    return kDefaultBypassCount;
  }
  return static_cast<int32_t>(value);
}
