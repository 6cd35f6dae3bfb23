// Test support of the APO tests: another process that makes one change in
// the registry below the product-key root, for the registry watcher of the
// effects list (armed before GetEffectsList returns, so one change made
// after the call is always heard).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Core/settings/ZNTSystemNames.h"
#include "Platform/base/WideText.h"
#include "Platform/registry/Registry.h"
#include "Platform/sync/Sync.h"
#include "Platform/testing/ChildProcess.h"

namespace apotest {

// Creates the key args[0] below the product-key root (and the root itself
// when it is missing) and writes one value there.
ZNT_CHILD_ROLE(WriteBelowRoot) {
  const ZNTWString path = ZNTWString(znt_names::kProductKeyRoot) + u"\\" + platform::Utf8ToWide(args[0]);
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return 2;
  }
  const DWORD n = 1;
  const LSTATUS e = RegSetValueExW(key, u"Written", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), sizeof(n));
  RegCloseKey(key);
  return e == ERROR_SUCCESS ? 0 : 3;
}

// Another process makes one change below the root (at `subKey`); `event`
// is then set.
inline void ChangeAndExpectSet(HANDLE event, const char* subKey) {
  constexpr int kGuardMs = 30000;  // only against a hang
  auto child = znt::testing::ChildProcess::Start("WriteBelowRoot", {subKey});
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(WaitForSingleObject(event, kGuardMs), WAIT_OBJECT_0);
}

}  // namespace apotest
