#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Core/engine/ZNTAPOProcessLibrary.h"
#include "Core/engine/tests/ProcessLibraryFolders.h"
#include "Platform/base/FaultInjection.h"
#include "Platform/base/PlatformRoot.h"
#include "Platform/base/WideText.h"
#include "Platform/module/PathTranslation.h"
#include "Platform/module/ShellPath.h"

namespace {

using znt::testing::ExecutableFolder;
using znt::testing::ModuleFileBeside;
using znt::testing::ScopedModulePath;

INT32 IntValue(IZNTTechProcess* instance, const char* name) {
  INT32 value = -999;
  EXPECT_TRUE(instance->table->GetIntValue(instance, name, &value)) << name;
  return value;
}

TEST(ZNTAPOProcessLibraryTest, FindLibraryPathLooksNextToTheModule) {
  const ZNTWString bin = ExecutableFolder();
  struct Case {
    ZNTWString modulePath;
    bool wow64;
    ZNTWString path;
    bool exists;
  } cases[] = {
      // No module path yet: the executable's folder.
      {u"", false, bin + u"\\znttech64.dll", true},
      {bin + u"\\znt_apo.dll", false, bin + u"\\znttech64.dll", true},
      {ModuleFileBeside(u"probe"), false, bin + u"\\testlibs\\probe\\znttech64.dll", true},
      {u"C:\\nowhere\\znt_apo.dll", false, u"C:\\nowhere\\znttech64.dll", false},
      {u"C:\\lib\\", false, u"C:\\lib\\znttech64.dll", false},
      // A 32-bit process on a 64-bit system looks for the 32-bit library.
      {bin + u"\\znt_apo.dll", true, bin + u"\\znttech32.dll", false},
      {u"", true, bin + u"\\znttech32.dll", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.modulePath) + (c.wow64 ? " wow64" : ""));
    ScopedModulePath module(c.modulePath);
    platform::ScopedFailure wow64("IsWow64Process", c.wow64 ? 1 : 0);
    ZNTWString path = u"poison";
    EXPECT_EQ(ZNTAPOProcessLibrary::FindLibraryPath(path), c.exists);
    EXPECT_EQ(path, c.path);
  }
}

// A path that cannot be formed finds no library, never one in another
// folder: a folder too long for its closing backslash would have the file
// name joined to its own name (a file in its parent folder), and a cut
// module path names an ancestor of the module's folder.
TEST(ZNTAPOProcessLibraryTest, PathThatCannotBeFormedFindsNothing) {
  // Folders of 258 and 259 characters: "C:\" + 200 + "\" + the rest.
  const ZNTWString parent = u"C:\\" + ZNTWString(200, u'p');
  const ZNTWString fits = parent + u"\\" + ZNTWString(258 - parent.size() - 1, u'f');
  const ZNTWString tooLong = parent + u"\\" + ZNTWString(259 - parent.size() - 1, u'l');
  ASSERT_EQ(fits.size(), 258u);
  ASSERT_EQ(tooLong.size(), 259u);
  // Planted where a joined name would point.
  const std::string plantedHost = platform::HostPathFromPlatform(tooLong + u"znttech64.dll");
  ASSERT_TRUE(platform::MakeDirectories(plantedHost.substr(0, plantedHost.rfind('/'))));
  std::ofstream(plantedHost) << "planted";
  ASSERT_TRUE(PathFileExistsW((tooLong + u"znttech64.dll").c_str()));

  struct Case {
    const char* what;
    ZNTWString modulePath;
    bool cut;
    ZNTWString path;
    bool exists;
  } cases[] = {
      {"folder of 258 characters", fits + u"\\znt_apo.dll", false, fits + u"\\znttech64.dll", false},
      {"folder of 259 characters", tooLong + u"\\znt_apo.dll", false, u"", false},
      {"cut module path", ModuleFileBeside(u""), true, u"", false},
      {"whole module path", ModuleFileBeside(u""), false, ExecutableFolder() + u"\\znttech64.dll",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedModulePath module(c.modulePath, c.cut);
    ZNTWString path = u"poison";
    EXPECT_EQ(ZNTAPOProcessLibrary::FindLibraryPath(path), c.exists);
    EXPECT_EQ(path, c.path);
    ZNTAPOProcessLibrary library;
    EXPECT_EQ(library.Load(), c.exists);
  }
}

TEST(ZNTAPOProcessLibraryTest, CreateFailsWithoutAUsableLibrary) {
  const std::string drive = platform::PlatformRoot() + "/drive_c";
  ASSERT_TRUE(platform::MakeDirectories(drive + "/empty"));
  ASSERT_TRUE(platform::MakeDirectories(drive + "/bad"));
  std::ofstream(drive + "/bad/znttech64.dll") << "this is no library";

  struct Case {
    const char* what;
    ZNTWString modulePath;
    const char* tech;
    bool loads;
    bool creates;
  } cases[] = {
      {"missing file", u"C:\\empty\\znt_apo.dll", "ZNT Gain", false, false},
      {"not a library", u"C:\\bad\\znt_apo.dll", "ZNT Gain", false, false},
      {"missing export", ModuleFileBeside(u"partial"), "ZNT Gain", true, false},
      {"unknown technology", ModuleFileBeside(u""), "ZNT Unknown", true, false},
      {"wrong letter case", ModuleFileBeside(u""), "znt gain", true, false},
      {"known technology", ModuleFileBeside(u""), "ZNT Gain", true, true},
      {"success as a byte other than 1", ModuleFileBeside(u"probe"), "Truth Two", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedModulePath module(c.modulePath);
    ZNTAPOProcessLibrary library;
    EXPECT_EQ(library.Load(), c.loads);
    EXPECT_EQ(library.Create(c.tech), c.creates);
    EXPECT_EQ(library.GetInstance() != nullptr, c.creates);
  }
}

TEST(ZNTAPOProcessLibraryTest, EveryInstanceIsGivenBack) {
  ScopedModulePath module(ModuleFileBeside(u"probe"));
  auto observer = std::make_unique<ZNTAPOProcessLibrary>();
  ASSERT_TRUE(observer->Create("Probe"));
  IZNTTechProcess* watch = observer->GetInstance();
  EXPECT_EQ(IntValue(watch, "LiveInstances"), 1);

  {
    ZNTAPOProcessLibrary library;
    ASSERT_TRUE(library.Create("Probe"));
    EXPECT_EQ(IntValue(watch, "LiveInstances"), 2);
    ASSERT_TRUE(library.Create("Probe 256"));  // the earlier instance goes first
    EXPECT_EQ(IntValue(watch, "LiveInstances"), 2);
    EXPECT_FALSE(library.Create("No Such Probe"));  // and also when the new one is refused
    EXPECT_EQ(library.GetInstance(), nullptr);
    EXPECT_EQ(IntValue(watch, "LiveInstances"), 1);
    ASSERT_TRUE(library.Create("Probe"));
    library.Destroy();
    EXPECT_EQ(IntValue(watch, "LiveInstances"), 1);
    library.Destroy();  // nothing left to give back
    ASSERT_TRUE(library.Create("Probe"));
  }  // the destructor gives back its instance and its load of the file
  EXPECT_EQ(IntValue(watch, "LiveInstances"), 1);  // the file is still loaded for the observer
  observer.reset();
}

}  // namespace
