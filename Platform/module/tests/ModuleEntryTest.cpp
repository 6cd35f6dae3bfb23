// The module entry (DllMain at the first load and the last free) and the one
// platform library shared by a program and the modules it loads.
#include <string>

#include <gtest/gtest.h>

#include "Platform/base/FaultInjection.h"
#include "Platform/base/Handle.h"
#include "Platform/base/WideText.h"
#include "Platform/module/Module.h"
#include "Platform/sync/Sync.h"
#include "Platform/testing/ModuleFiles.h"

namespace {

using znt::testing::Export;
using znt::testing::FileBesideExecutable;
using znt::testing::HostLoaderHasLoaded;

ZNTWString EntryLibraryPath() { return FileBesideExecutable(u"entrytest.dll"); }

TEST(ModuleEntryTest, AttachOnceAfterTheInitialisersDetachAtTheLastFree) {
  const ZNTWString path = EntryLibraryPath();
  ASSERT_FALSE(HostLoaderHasLoaded(path));
  HMODULE first = LoadLibraryW(path.c_str());
  ASSERT_NE(first, nullptr) << GetLastError();
  auto attaches = Export<int (*)()>(first, "EntryTestAttaches");
  ASSERT_NE(attaches, nullptr);
  EXPECT_EQ(attaches(), 1);
  EXPECT_TRUE(Export<bool (*)()>(first, "EntryTestAttachSawInitialiser")());
  EXPECT_EQ(Export<HMODULE (*)()>(first, "EntryTestAttachModule")(), first);
  // Inside DllMain the module's own handle names its platform path.
  EXPECT_EQ(ZNTWString(Export<const WCHAR* (*)()>(first, "EntryTestAttachPath")()), path);

  int detaches = 0;
  Export<void (*)(int*)>(first, "EntryTestCountDetachIn")(&detaches);
  HMODULE second = LoadLibraryW(path.c_str());
  EXPECT_EQ(second, first);
  EXPECT_EQ(attaches(), 1) << "a further load does not attach again";

  EXPECT_EQ(FreeLibrary(second), TRUE);
  EXPECT_EQ(detaches, 0) << "a load is still outstanding";
  EXPECT_EQ(FreeLibrary(first), TRUE);
  EXPECT_EQ(detaches, 1);
  EXPECT_FALSE(HostLoaderHasLoaded(path));
  platform::ClearInjectedFailures();

  // A handle given back is no load any more.
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(FreeLibrary(first), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // Loaded afresh, it attaches again.
  HMODULE again = LoadLibraryW(path.c_str());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Export<int (*)()>(again, "EntryTestAttaches")(), 1);
  EXPECT_EQ(FreeLibrary(again), TRUE);
}

TEST(ModuleEntryTest, RefusedAttachFailsTheLoadAndUnloads) {
  const ZNTWString path = EntryLibraryPath();
  platform::ClearInjectedFailures();
  {
    platform::ScopedFailure refuse("EntryTestAttach");
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(LoadLibraryW(path.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_DLL_INIT_FAILED);
  }
  EXPECT_TRUE(platform::ShouldFail("EntryTestDetached")) << "the refused attach is followed by the detach";
  EXPECT_FALSE(HostLoaderHasLoaded(path));
  // The refusal leaves no count behind: the next load attaches once.
  HMODULE module = LoadLibraryW(path.c_str());
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(Export<int (*)()>(module, "EntryTestAttaches")(), 1);
  EXPECT_EQ(FreeLibrary(module), TRUE);
  platform::ClearInjectedFailures();
}

TEST(ModuleEntryTest, ModulesWithoutAnEntryLoadAsBefore) {
  HMODULE module = LoadLibraryW(FileBesideExecutable(u"moduletest.dll").c_str());
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(GetProcAddress(module, "DllMain"), nullptr);
  EXPECT_EQ(FreeLibrary(module), TRUE);
}

// The program and the module share one platform: a handle made on either
// side works on the other, and so does the last error.
TEST(ModuleEntryTest, HandlesCrossTheModuleBoundaryBothWays) {
  HMODULE module = LoadLibraryW(EntryLibraryPath().c_str());
  ASSERT_NE(module, nullptr);
  auto setEvent = Export<BOOL (*)(HANDLE)>(module, "EntryTestSetEvent");
  auto createEvent = Export<HANDLE (*)()>(module, "EntryTestCreateEvent");
  auto wait = Export<DWORD (*)(HANDLE)>(module, "EntryTestWait");
  auto setLastError = Export<void (*)(DWORD)>(module, "EntryTestSetLastError");
  ASSERT_TRUE(setEvent && createEvent && wait && setLastError);

  // Made in the program, signalled in the module.
  HANDLE programEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(programEvent, nullptr);
  EXPECT_EQ(wait(programEvent), WAIT_TIMEOUT);
  EXPECT_EQ(setEvent(programEvent), TRUE);
  EXPECT_EQ(WaitForSingleObject(programEvent, 0), WAIT_OBJECT_0);

  // Made in the module, signalled and closed in the program.
  HANDLE moduleEvent = createEvent();
  ASSERT_NE(moduleEvent, nullptr);
  EXPECT_EQ(WaitForSingleObject(moduleEvent, 0), WAIT_TIMEOUT);
  EXPECT_EQ(SetEvent(moduleEvent), TRUE);
  EXPECT_EQ(wait(moduleEvent), WAIT_OBJECT_0);
  EXPECT_EQ(CloseHandle(moduleEvent), TRUE);
  EXPECT_EQ(setEvent(moduleEvent), FALSE) << "closed in the program, gone in the module";

  setLastError(ERROR_PIPE_BUSY);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);

  EXPECT_EQ(CloseHandle(programEvent), TRUE);
  EXPECT_EQ(FreeLibrary(module), TRUE);
}

}  // namespace
