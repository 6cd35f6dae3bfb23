// Test support of the APO tests: another process that changes the registry
// below the product-key root until the test has seen a change, for the
// registry watcher of the effects list (which tells no one when it is armed).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Core/settings/ZNTSystemNames.h"
#include "Platform/base/WideText.h"
#include "Platform/registry/Registry.h"
#include "Platform/sync/Sync.h"
#include "Platform/testing/ChildProcess.h"

namespace apotest {

// Writes a value below the product-key root every 20 ms until the parent's
// marker exists: the parent cannot know when a watcher is armed.
ZNT_CHILD_ROLE(WriteBelowRoot) {
  const ZNTWString path = ZNTWString(znt_names::kProductKeyRoot) + u"\\" + platform::Utf8ToWide(args[0]);
  for (int i = 0; i < 1500 && !znt::testing::WaitForFile(args[1], 20); ++i) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS) {
      return 2;
    }
    const DWORD n = static_cast<DWORD>(i);
    RegSetValueExW(key, u"Written", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), sizeof(n));
    RegCloseKey(key);
  }
  return 0;
}

// Another process writes below the root (at `subKey`) until `event` is set.
inline void ChangeUntilSet(HANDLE event, const char* subKey) {
  constexpr int kGuardMs = 30000;  // only against a hang
  const std::string done = znt::testing::MarkerPath(std::string("done-") + subKey);
  auto child = znt::testing::ChildProcess::Start("WriteBelowRoot", {subKey, done});
  EXPECT_EQ(WaitForSingleObject(event, kGuardMs), WAIT_OBJECT_0);
  znt::testing::TouchFile(done);
  EXPECT_EQ(child.Wait(), 0);
}

}  // namespace apotest
