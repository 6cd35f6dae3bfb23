/*
 * Checks the folder lookup by its result code and its out pointer together. The table cases start
 * from a poisoned pointer, so the null or path seen afterwards must have been written by the call.
 * Faults are armed outside the function under test, which is why the failure cases clear them
 * after each round.
 */
#include <gtest/gtest.h>

#include "Platform/base/CoTaskMem.h"
#include "Platform/base/FaultInjection.h"
#include "Platform/shell/KnownFolders.h"

namespace {

// Poisons *path so a test sees whether the call wrote it.
PWSTR Poison() { return reinterpret_cast<PWSTR>(uintptr_t{0x1}); }

TEST(KnownFoldersTest, KnownFoldersHaveTheirPathWithoutTrailingBackslash) {
  struct Case {
    const char* name;
    const KNOWNFOLDERID& id;
    std::u16string_view expected;
  } cases[] = {
      {"ProgramFiles", FOLDERID_ProgramFiles, u"C:\\Program Files"},
      {"ProgramData", FOLDERID_ProgramData, u"C:\\ProgramData"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PWSTR path = Poison();
    ASSERT_EQ(SHGetKnownFolderPath(c.id, 0, nullptr, &path), S_OK);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::u16string_view(path), c.expected);
    CoTaskMemFree(path);
  }
}

TEST(KnownFoldersTest, FailuresLeaveNullPath) {
  // The table stores a reference to this id, so it must outlive the loop.
  const KNOWNFOLDERID unknown = {0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  struct Case {
    const char* name;
    const KNOWNFOLDERID& id;
    const char* fault;
    HRESULT expected;
  } cases[] = {
      {"unknown id", unknown, nullptr, E_INVALIDARG},
      {"injected", FOLDERID_ProgramData, "SHGetKnownFolderPath", E_FAIL},
      {"allocation", FOLDERID_ProgramFiles, "CoTaskMemAlloc", E_OUTOFMEMORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The allocation case uses a known id, so the call gets as far as the copy before it fails.
    if (c.fault != nullptr) platform::InjectFailure(c.fault);
    PWSTR path = Poison();
    EXPECT_EQ(SHGetKnownFolderPath(c.id, 0, nullptr, &path), c.expected);
    EXPECT_EQ(path, nullptr);
    CoTaskMemFree(path);
    // A fault still armed here would fail the next case for the wrong reason.
    platform::ClearInjectedFailures();
  }
  // With no out pointer there is nothing to null, so the argument check comes first.
  EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, nullptr), E_INVALIDARG);

  // An injected failure is consumed: the next call succeeds.
  platform::InjectFailure("SHGetKnownFolderPath");
  PWSTR path = nullptr;
  EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path), E_FAIL);
  EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path), S_OK);
  CoTaskMemFree(path);
}

}  // namespace
