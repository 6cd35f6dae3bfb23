#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Platform/base/FaultInjection.h"
#include "Platform/base/Handle.h"
#include "Platform/base/PlatformRoot.h"
#include "Platform/base/WideText.h"
#include "Platform/module/Module.h"
#include "Platform/module/PathTranslation.h"
#include "Platform/module/ShellPath.h"
#include "Platform/testing/ModuleFiles.h"

namespace {

using InitRunsFn = int (*)();
using ValueFn = int (*)();
using AddressFn = const void* (*)();

using znt::testing::Export;
using znt::testing::HostLoaderHasLoaded;

ZNTWString ExecutablePlatformPath() {
  WCHAR buffer[4096];
  DWORD n = GetModuleFileNameW(nullptr, buffer, 4096);
  return ZNTWString(buffer, n);
}

// The test library sits next to the test executable.
ZNTWString TestLibraryPath() { return znt::testing::FileBesideExecutable(u"moduletest.dll"); }

TEST(ModuleTest, ExecutablePathIsThePlatformFormOfTheHostPath) {
  char host[4096];
  ssize_t n = ::readlink("/proc/self/exe", host, sizeof(host));
  ASSERT_GT(n, 0);
  ZNTWString path = ExecutablePlatformPath();
  EXPECT_EQ(path.substr(0, 3), u"Z:\\");
  EXPECT_EQ(platform::HostPathFromPlatform(path), std::string(host, static_cast<size_t>(n)));
}

TEST(ModuleTest, LoadsAreCountedAndTheLastFreeUnloads) {
  const ZNTWString path = TestLibraryPath();
  ASSERT_FALSE(HostLoaderHasLoaded(path));

  HMODULE first = LoadLibraryW(path.c_str());
  ASSERT_NE(first, nullptr) << platform::WideToUtf8(path);
  auto initRuns = Export<InitRunsFn>(first, "ModuleTestInitialiserRuns");
  auto value = Export<ValueFn>(first, "ModuleTestValue");
  ASSERT_NE(initRuns, nullptr);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value(), 4711);
  EXPECT_EQ(initRuns(), 1);

  // A second load, spelled in other letter case, is the same module; its
  // static initialisers do not run again.
  const ZNTWString upper = path.substr(0, path.rfind(u'\\') + 1) + u"MODULETEST.DLL";
  HMODULE second = LoadLibraryW(upper.c_str());
  EXPECT_EQ(second, first);
  EXPECT_EQ(initRuns(), 1);

  EXPECT_EQ(FreeLibrary(first), TRUE);
  EXPECT_TRUE(HostLoaderHasLoaded(path));
  EXPECT_EQ(value(), 4711);
  EXPECT_EQ(FreeLibrary(second), TRUE);
  EXPECT_FALSE(HostLoaderHasLoaded(path));
}

TEST(ModuleTest, LoadFailures) {
  const std::string drive = platform::PlatformRoot() + "/drive_c";
  ASSERT_TRUE(platform::MakeDirectories(drive + "/libs/folder.dll"));
  std::ofstream(drive + "/libs/text.dll") << "not a library";
  std::ofstream(drive + "/libs/empty.dll");

  struct Case {
    const char16_t* path;
    DWORD error;
  } cases[] = {
      {nullptr, ERROR_INVALID_PARAMETER},
      {u"C:\\libs\\missing.dll", ERROR_MOD_NOT_FOUND},
      {u"C:\\nowhere\\missing.dll", ERROR_MOD_NOT_FOUND},
      {u"C:\\libs\\text.dll", ERROR_BAD_EXE_FORMAT},
      {u"C:\\libs\\empty.dll", ERROR_BAD_EXE_FORMAT},
      {u"C:\\libs\\folder.dll", ERROR_BAD_EXE_FORMAT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path ? platform::WideToUtf8(c.path) : "null");
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(LoadLibraryW(c.path), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST(ModuleTest, ExportLookupAndFreeFailures) {
  HMODULE module = LoadLibraryW(TestLibraryPath().c_str());
  ASSERT_NE(module, nullptr);
  struct Case {
    HMODULE module;
    const char* name;
    DWORD error;
  } cases[] = {
      {module, "NoSuchExport", ERROR_PROC_NOT_FOUND},
      {module, "moduletestvalue", ERROR_PROC_NOT_FOUND},  // export names are exact
      {module, "strlen", ERROR_PROC_NOT_FOUND},           // an export of a dependency only
      {module, nullptr, ERROR_PROC_NOT_FOUND},
      {nullptr, "ModuleTestValue", ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "null");
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetProcAddress(c.module, c.name), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(FreeLibrary(module), TRUE);
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(FreeLibrary(nullptr), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(ModuleTest, ModuleFromAddressNamesTheContainingFileWithoutTakingALoad) {
  const ZNTWString path = TestLibraryPath();
  HMODULE module = LoadLibraryW(path.c_str());
  ASSERT_NE(module, nullptr);
  const void* inside = Export<AddressFn>(module, "ModuleTestAddress")();

  HMODULE found = platform::ModuleFromAddress(inside);
  EXPECT_EQ(found, module);
  WCHAR name[4096];
  DWORD n = GetModuleFileNameW(found, name, 4096);
  EXPECT_EQ(ZNTWString(name, n), path);

  // An address in the executable names the executable.
  static int inExecutable = 0;
  HMODULE self = platform::ModuleFromAddress(&inExecutable);
  ASSERT_NE(self, nullptr);
  n = GetModuleFileNameW(self, name, 4096);
  EXPECT_EQ(ZNTWString(name, n), ExecutablePlatformPath());

  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(platform::ModuleFromAddress(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

  EXPECT_EQ(FreeLibrary(module), TRUE);
  EXPECT_FALSE(HostLoaderHasLoaded(path));
}

// A handle the layer did not give out, or one whose module is unloaded,
// names nothing: 0 with ERROR_MOD_NOT_FOUND, never stale loader data.
TEST(ModuleTest, FileNameOfAFreedOrUnknownHandle) {
  const ZNTWString path = TestLibraryPath();
  HMODULE module = LoadLibraryW(path.c_str());
  ASSERT_NE(module, nullptr);
  HMODULE found =
      platform::ModuleFromAddress(Export<AddressFn>(module, "ModuleTestAddress")());
  ASSERT_EQ(found, module);
  ASSERT_EQ(FreeLibrary(module), TRUE);
  ASSERT_FALSE(HostLoaderHasLoaded(path));
  static int local = 0;
  const struct {
    const char* label;
    HMODULE module;
  } cases[] = {
      {"freed", module},
      {"from an address, unloaded since", found},
      {"never a module", reinterpret_cast<HMODULE>(&local)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WCHAR name[64];
    name[0] = u'x';
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetModuleFileNameW(c.module, name, 64), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  }
}

TEST(ModuleTest, FileNameIsCutToTheBuffer) {
  // A copy of the test library at a path of more than 300 characters.
  std::string hostFolder = platform::PlatformRoot() + "/drive_c";
  ZNTWString folder = u"C:";
  for (int i = 0; folder.size() < 300; ++i) {
    std::string part = "folder_" + std::to_string(i) + std::string(40, 'x');
    hostFolder += "/" + part;
    folder += u"\\" + platform::Utf8ToWide(part);
  }
  ASSERT_TRUE(platform::MakeDirectories(hostFolder));
  std::filesystem::copy_file(platform::HostPathFromPlatform(TestLibraryPath()),
                             hostFolder + "/moduletest.dll");
  const ZNTWString path = folder + u"\\moduletest.dll";
  HMODULE module = LoadLibraryW(path.c_str());
  ASSERT_NE(module, nullptr);
  const DWORD length = static_cast<DWORD>(path.size());

  struct Case {
    DWORD size;
    DWORD result;
    DWORD copied;  // characters before the NUL
    bool truncated;
  } cases[] = {
      {length + 1, length, length, false},
      {length, length, length - 1, true},
      {MAX_PATH + 1, MAX_PATH + 1, MAX_PATH, true},
      {2, 2, 1, true},
      {1, 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::u16string buffer(c.size + 8, u'#');
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetModuleFileNameW(module, buffer.data(), c.size), c.result);
    EXPECT_EQ(GetLastError(), c.truncated ? ERROR_INSUFFICIENT_BUFFER : ERROR_SUCCESS);
    EXPECT_EQ(buffer.substr(0, c.copied), path.substr(0, c.copied));
    EXPECT_EQ(buffer[c.copied], u'\0');
    EXPECT_EQ(buffer.substr(c.size), std::u16string(8, u'#'));
  }

  WCHAR untouched = u'#';
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(GetModuleFileNameW(module, &untouched, 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(untouched, u'#');
  EXPECT_EQ(GetModuleFileNameW(module, nullptr, 10), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(FreeLibrary(module), TRUE);
}

TEST(ModuleTest, Wow64ReportsTrueOnlyWhileArmed) {
  BOOL wow64 = 7;
  EXPECT_EQ(IsWow64Process(GetCurrentProcess(), &wow64), TRUE);
  EXPECT_EQ(wow64, FALSE);
  {
    platform::ScopedFailure armed("IsWow64Process");
    wow64 = 7;
    EXPECT_EQ(IsWow64Process(GetCurrentProcess(), &wow64), TRUE);
    EXPECT_EQ(wow64, TRUE);
    EXPECT_EQ(IsWow64Process(GetCurrentProcess(), &wow64), TRUE);
    EXPECT_EQ(wow64, FALSE);  // one armed count per call
  }
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(IsWow64Process(GetCurrentProcess(), nullptr), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
