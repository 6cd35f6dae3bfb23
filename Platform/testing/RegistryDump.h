// Test helper: every key and value below a registry key as sorted lines
// "path" for a key and "path|name=s:text" or "path|name=d:number" for a
// value, so a test compares a whole tree with a table.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/base/WideText.h"
#include "Platform/registry/Registry.h"

namespace znt::testing {

inline void DumpKey(HKEY key, const std::string& path, std::vector<std::string>* lines) {
  lines->push_back(path);
  for (DWORD i = 0;; ++i) {
    char16_t name[512];
    DWORD nameLength = 512;
    BYTE data[2048];
    DWORD size = sizeof(data);
    DWORD type = 0;
    if (RegEnumValueW(key, i, name, &nameLength, nullptr, &type, data, &size) != ERROR_SUCCESS)
      break;
    std::string line =
        path + "|" + platform::WideToUtf8(std::u16string_view(name, nameLength)) + "=";
    if (type == REG_DWORD && size == 4) {
      DWORD n;
      std::memcpy(&n, data, 4);
      line += "d:" + std::to_string(n);
    } else if (type == REG_SZ && size >= 2) {
      line += "s:" + platform::WideToUtf8(std::u16string_view(
                         reinterpret_cast<const char16_t*>(data), size / 2 - 1));
    } else {
      line += "?";
    }
    lines->push_back(line);
  }
  for (DWORD i = 0;; ++i) {
    char16_t name[256];
    DWORD nameLength = 256;
    if (RegEnumKeyExW(key, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    HKEY child = nullptr;
    if (RegOpenKeyExW(key, std::u16string(name, nameLength).c_str(), 0, KEY_READ, &child) !=
        ERROR_SUCCESS)
      continue;
    DumpKey(child, path + "\\" + platform::WideToUtf8(std::u16string_view(name, nameLength)),
            lines);
    RegCloseKey(child);
  }
}

// The tree below HKEY_CLASSES_ROOT\<subKey>; empty when the key is missing.
inline std::vector<std::string> Dump(const std::u16string& subKey) {
  std::vector<std::string> lines;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, subKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return lines;
  DumpKey(key, platform::WideToUtf8(subKey), &lines);
  RegCloseKey(key);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Starts a case with nothing below HKEY_CLASSES_ROOT\<subKey>.
inline void Clear(const std::u16string& subKey) {
  RegDeleteTreeW(HKEY_CLASSES_ROOT, subKey.c_str());
}

}  // namespace znt::testing
