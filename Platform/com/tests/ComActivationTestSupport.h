// What the activation tests share on the program's side: registering a class
// to a server module, the server's call counts, and whether the host loader
// still has the test server loaded.
#pragma once

#include <gtest/gtest.h>

#include "Platform/base/Guid.h"
#include "Platform/com/tests/ComTestServer.h"
#include "Platform/registry/Registry.h"
#include "Platform/testing/ModuleFiles.h"

namespace comtest {

// Registers clsid under HKCR\CLSID with `path` as the module (null: none)
// and `threadingModel` as its "ThreadingModel" value (null: none).
inline void Register(REFCLSID clsid, const ZNTWString* path, const WCHAR* threadingModel = nullptr) {
  const ZNTWString name = u"CLSID\\" + platform::GuidToString(clsid) + u"\\InprocServer32";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  if (path != nullptr) {
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path->c_str()),
                             static_cast<DWORD>((path->size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
  }
  RegDeleteValueW(key, u"ThreadingModel");
  if (threadingModel != nullptr) {
    const ZNTWString model = threadingModel;
    ASSERT_EQ(RegSetValueExW(key, u"ThreadingModel", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(model.c_str()),
                             static_cast<DWORD>((model.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
  }
  RegCloseKey(key);
}

// How often the server's entry point `name` ("Attach", "Detach",
// "CanUnloadNow") has been called.
inline DWORD ServerCount(const WCHAR* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kComTestServerKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return 0;
  }
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) !=
      ERROR_SUCCESS) {
    value = 0;
  }
  RegCloseKey(key);
  return value;
}

inline ZNTWString ServerPath() { return znt::testing::FileBesideExecutable(u"comtestserver.dll"); }

inline bool ServerLoaded() { return znt::testing::HostLoaderHasLoaded(ServerPath()); }

}  // namespace comtest
