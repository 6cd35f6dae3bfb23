// The system's module as the installer and the audio engine meet it: its
// exports, its registration (compared key by key with the tables the module
// must write), its class objects and lock count, and the module path it
// records for the processing-library loader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Core/apo/ZNTAPOClassIds.h"
#include "Core/apo/ZNTAPOModulePath.h"
#include "Core/engine/ZNTAPOProcessLibrary.h"
#include "Platform/base/FaultInjection.h"
#include "Platform/base/PlatformRoot.h"
#include "Platform/base/ThreadLocale.h"
#include "Platform/base/WideText.h"
#include "Platform/com/ComActivation.h"
#include "Platform/module/Module.h"
#include "Platform/module/PathTranslation.h"
#include "Platform/testing/ChildProcess.h"
#include "Platform/testing/ModuleFiles.h"
#include "Platform/testing/RegistryDump.h"

namespace {

using znt::testing::Export;
using znt::testing::FileBesideExecutable;
using Lines = std::vector<std::string>;

constexpr const char* kModuleFile = "ZNT_APO_Tovan.dll";
constexpr const char* kAppId = "{553C48B2-BA6B-412B-9F8D-2B62B1B912AA}";
constexpr const char* kLibId = "{7FBEFE6C-4533-4E2C-9740-2A7BB520AC16}";

ZNTWString ModulePath() { return FileBesideExecutable(u"ZNT_APO_Tovan.dll"); }

// The five classes as the registration must describe them.
struct ClassFacts {
  const char* clsid;
  const char* friendlyName;  // of the APO record
  const char* apoInterface;
  const char* description;   // the class key's default value
  const char* progId;        // null: no ProgID, no AppID value, a Version key
};
constexpr ClassFacts kClasses[] = {
    {"{0D490185-0EF5-4E25-9994-EF95218A851C}", "ZNT LFX APO",
     "{F76E042F-08A3-4D93-90E8-D7470FAC37A3}", "ZNT_LFX_APO_Tovan Class",
     "ZNT_APO_Tovan.ZNT_LFX_APO_Tovan"},
    {"{3C8BA013-2AA8-4687-8913-4EA83E269AE8}", "ZNT LFX Capture APO",
     "{2D2FDC3D-4E41-4134-817A-70E681354F75}", "ZNT_LFX_Capture_APO_Tovan Class",
     "ZNT_APO_Tovan.ZNT_LFX_Capture_APO_Tovan"},
    {"{1B917FE2-47D1-425D-A26E-AFCDBDA7A2E8}", "QLM SFX APO",
     "{C5BFB901-0AC1-40F5-B738-078DF230590D}", "QLM_SFX_APO Class", nullptr},
    {"{134DDB7A-41FC-40E6-8D6B-E284C51D160E}", "QLM MFX APO",
     "{F25D9FEB-B36D-4E3B-BA9F-86DBD5BF4CEB}", "QLM_MFX_APO Class", nullptr},
    {"{7B4BF64E-D05D-481D-97CC-C0829AC9280F}", "QLM EFX APO",
     "{F9A6B6D9-26EE-418A-B02C-7BA5060CEA8D}", "QLM_EFX_APO Class", nullptr},
};

void Add(Lines& lines, const std::string& key, std::initializer_list<std::string> values) {
  lines.push_back(key);
  for (const std::string& v : values) lines.push_back(key + "|" + v);
}

Lines ApoRecord(const ClassFacts& c) {
  Lines lines;
  Add(lines, std::string("AudioEngine\\AudioProcessingObjects\\") + c.clsid,
      {std::string("FriendlyName=s:") + c.friendlyName,
       "Copyright=s:Copyright (c) Orvell. All rights reserved.", "MajorVersion=d:1",
       "MinorVersion=d:0", "Flags=d:12", "MinInputConnections=d:1", "MaxInputConnections=d:1",
       "MinOutputConnections=d:1", "MaxOutputConnections=d:1", "MaxInstances=d:4294967295",
       "NumAPOInterfaces=d:1", std::string("APOInterface0=s:") + c.apoInterface});
  return lines;
}

Lines ComRegistration(const ClassFacts& c, const std::string& module) {
  Lines lines;
  const std::string key = std::string("CLSID\\") + c.clsid;
  const std::string d = std::string("=s:") + c.description;
  if (c.progId != nullptr) {
    const std::string p = c.progId;
    Add(lines, key, {d, std::string("AppID=s:") + kAppId});
    Add(lines, key + "\\ProgID", {"=s:" + p + ".1"});
    Add(lines, key + "\\VersionIndependentProgID", {"=s:" + p});
    Add(lines, p + ".1", {d});
    Add(lines, p + ".1\\CLSID", {std::string("=s:") + c.clsid});
    Add(lines, p, {d});
    Add(lines, p + "\\CLSID", {std::string("=s:") + c.clsid});
    Add(lines, p + "\\CurVer", {"=s:" + p + ".1"});
  } else {
    Add(lines, key, {d});
    Add(lines, key + "\\Version", {"=s:1.0"});
  }
  Add(lines, key + "\\InprocServer32", {"=s:" + module, "ThreadingModel=s:Both"});
  Add(lines, key + "\\TypeLib", {std::string("=s:") + kLibId});
  return lines;
}

Lines Sorted(Lines lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Everything below HKEY_CLASSES_ROOT that the registration may touch.
Lines Registry() {
  Lines all;
  std::vector<std::u16string> roots = {u"AudioEngine", u"AppID", u"CLSID", u"TypeLib"};
  for (const ClassFacts& c : kClasses) {
    if (c.progId == nullptr) continue;
    const std::u16string p = platform::Utf8ToWide(c.progId);
    roots.push_back(p);
    roots.push_back(p + u".1");
  }
  for (const std::u16string& root : roots) {
    const Lines part = znt::testing::Dump(root);
    all.insert(all.end(), part.begin(), part.end());
  }
  return Sorted(all);
}

using ServerCall = HRESULT (*)();

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryW(ModulePath().c_str());
    ASSERT_NE(module_, nullptr);
    registerServer_ = Export<ServerCall>(module_, "DllRegisterServer");
    unregisterServer_ = Export<ServerCall>(module_, "DllUnregisterServer");
    canUnloadNow_ = Export<ServerCall>(module_, "DllCanUnloadNow");
    getClassObject_ = Export<DllGetClassObjectFn>(module_, "DllGetClassObject");
    ASSERT_NE(registerServer_, nullptr);
    ASSERT_NE(unregisterServer_, nullptr);
    ASSERT_NE(canUnloadNow_, nullptr);
    ASSERT_NE(getClassObject_, nullptr);
    for (const char16_t* root : {u"AudioEngine", u"AppID", u"CLSID", u"TypeLib"})
      znt::testing::Clear(root);
    for (const ClassFacts& c : kClasses) {
      if (c.progId == nullptr) continue;
      znt::testing::Clear(platform::Utf8ToWide(c.progId));
      znt::testing::Clear(platform::Utf8ToWide(c.progId) + u".1");
    }
  }
  void TearDown() override {
    platform::ClearInjectedFailures();
    if (module_ != nullptr) FreeLibrary(module_);
  }

  // The full registration as the tables say, for the module at its path.
  Lines Expected(const ZNTWString& modulePath = ModulePath()) {
    const std::string module = platform::WideToUtf8(modulePath);
    const std::string folder = module.substr(0, module.rfind('\\') + 1);
    const std::string lib = std::string("TypeLib\\") + kLibId;
    Lines lines = {"AudioEngine", "AudioEngine\\AudioProcessingObjects", "CLSID", "TypeLib"};
    Add(lines, "AppID", {});
    Add(lines, std::string("AppID\\") + kAppId, {"=s:ZNT_APO_Tovan"});
    Add(lines, "AppID\\ZNT_APO_Tovan.DLL", {std::string("AppID=s:") + kAppId});
    for (const ClassFacts& c : kClasses) {
      for (const Lines& part : {ApoRecord(c), ComRegistration(c, module)})
        lines.insert(lines.end(), part.begin(), part.end());
    }
    Add(lines, lib, {});
    Add(lines, lib + "\\1.0", {"=s:ZNT_APO_Tovan 1.0 Type Library"});
    Add(lines, lib + "\\1.0\\FLAGS", {"=s:0"});
    Add(lines, lib + "\\1.0\\HELPDIR", {"=s:" + folder});
    Add(lines, lib + "\\1.0\\0", {});
    Add(lines, lib + "\\1.0\\0\\win64", {"=s:" + module});
    return Sorted(lines);
  }

  // What unregistration leaves: the APO records and the keys that stay.
  Lines Remaining() {
    Lines lines = {"AppID", "AudioEngine", "AudioEngine\\AudioProcessingObjects", "CLSID",
                   "TypeLib"};
    for (const ClassFacts& c : kClasses) {
      const Lines record = ApoRecord(c);
      lines.insert(lines.end(), record.begin(), record.end());
    }
    return Sorted(lines);
  }

  HMODULE module_ = nullptr;
  ServerCall registerServer_ = nullptr;
  ServerCall unregisterServer_ = nullptr;
  ServerCall canUnloadNow_ = nullptr;
  DllGetClassObjectFn getClassObject_ = nullptr;
};

TEST_F(ModuleTest, ExportsTheEntryPointAndTheServerCallsOnly) {
  const std::string command =
      std::string(ZNT_NM) + " -D --defined-only '" + platform::HostPathFromPlatform(ModulePath()) + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  Lines names;
  char line[1024];
  while (fgets(line, sizeof(line), pipe) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const size_t space = text.rfind(' ');
    names.push_back(space == std::string::npos ? text : text.substr(space + 1));
  }
  ASSERT_EQ(pclose(pipe), 0) << command;
  EXPECT_EQ(Sorted(names), Sorted({"DllCanUnloadNow", "DllGetClassObject", "DllMain",
                                   "DllRegisterServer", "DllUnregisterServer"}));
}

TEST_F(ModuleTest, RegistersAndUnregistersAsTheTablesSay) {
  ASSERT_TRUE(SetThreadLocale(0x0407));
  ASSERT_EQ(registerServer_(), S_OK);
  EXPECT_EQ(GetThreadLocale(), 0x0407u);
  EXPECT_EQ(Registry(), Expected());
  // Registering again gives the same registry.
  ASSERT_EQ(registerServer_(), S_OK);
  EXPECT_EQ(Registry(), Expected());

  ASSERT_EQ(unregisterServer_(), S_OK);
  EXPECT_EQ(GetThreadLocale(), 0x0407u);
  EXPECT_EQ(Registry(), Remaining());
  // Nothing left to remove is no failure.
  EXPECT_EQ(unregisterServer_(), S_OK);
  EXPECT_EQ(Registry(), Remaining());
}

TEST_F(ModuleTest, AFailingApoRecordStopsTheRegistration) {
  ASSERT_TRUE(SetThreadLocale(0x0407));
  platform::InjectFailure("RegisterAPO:{3C8BA013-2AA8-4687-8913-4EA83E269AE8}");
  EXPECT_EQ(registerServer_(), E_FAIL);
  EXPECT_EQ(GetThreadLocale(), 0x0407u);
  // Only the record before the capture record; no COM registration.
  Lines expected = {"AudioEngine", "AudioEngine\\AudioProcessingObjects"};
  const Lines first = ApoRecord(kClasses[0]);
  expected.insert(expected.end(), first.begin(), first.end());
  EXPECT_EQ(Registry(), Sorted(expected));
}

TEST_F(ModuleTest, ClassObjectsOfOtherServersAndBadArguments) {
  // {8E4C2A10-5B7D-4F3E-A1C9-0D2B4F6E8A01}: a class of another server.
  constexpr CLSID kForeign = {0x8E4C2A10, 0x5B7D, 0x4F3E, {0xA1, 0xC9, 0x0D, 0x2B, 0x4F, 0x6E, 0x8A, 0x01}};
  void* object = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(getClassObject_(kForeign, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(getClassObject_(CLSID_QLM_EFX_APO, IID_IClassFactory, nullptr), E_POINTER);
  EXPECT_EQ(canUnloadNow_(), S_OK);
}

TEST_F(ModuleTest, EntryPointIgnoresEveryOtherReason) {
  const auto entry = Export<DllMainFn>(module_, "DllMain");
  ASSERT_NE(entry, nullptr);
  for (DWORD reason : {DLL_THREAD_ATTACH, DLL_THREAD_DETACH, DLL_PROCESS_DETACH}) {
    SCOPED_TRACE(reason);
    EXPECT_EQ(entry(reinterpret_cast<HINSTANCE>(module_), reason, nullptr), TRUE);
  }
  // The module still serves.
  EXPECT_EQ(canUnloadNow_(), S_OK);
}

// Loads the module with its module object's lock failing; exit code 0 when
// the load is refused as a failed entry point.
ZNT_CHILD_ROLE(LoadWithFailedLock) {
  platform::InjectFailure("InitializeCriticalSection");
  HMODULE loaded = LoadLibraryW(ModulePath().c_str());
  if (loaded != nullptr) return 1;
  return GetLastError() == ERROR_DLL_INIT_FAILED ? 0 : 2;
}

TEST(ModuleLoadTest, AModuleObjectThatFailedRefusesTheLoad) {
  auto child = znt::testing::ChildProcess::Start("LoadWithFailedLock");
  EXPECT_EQ(child.Wait(), 0);
}

// ---- The recorded module path ---------------------------------------------

// A copy of the module at a platform path of `minLength` characters or more.
ZNTWString CopyOfModuleAtLength(size_t minLength) {
  const std::string source = platform::HostPathFromPlatform(ModulePath());
  std::string folder = platform::PlatformRoot() + "/long";
  while (platform::PlatformPathFromHost(folder).size() + 1 + std::strlen(kModuleFile) < minLength)
    folder += "/abcdefghijklmnopqrstuvwxyz0123456789";
  EXPECT_TRUE(platform::MakeDirectories(folder));
  const std::string target = folder + "/" + kModuleFile;
  std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
  return platform::PlatformPathFromHost(target);
}

TEST(ModulePathTest, APathLongerThanTheBufferIsRecordedAsCut) {
  const ZNTWString shortPath = ModulePath();
  const ZNTWString longPath = CopyOfModuleAtLength(300);
  ASSERT_GT(longPath.size(), static_cast<size_t>(MAX_PATH));
  struct Case {
    const char* name;
    ZNTWString path;
    ZNTWString recorded;
    bool cut;
  };
  const Case cases[] = {
      {"fits", shortPath, shortPath, false},
      {"too long", longPath, longPath.substr(0, MAX_PATH), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HMODULE loaded = LoadLibraryW(c.path.c_str());
    ASSERT_NE(loaded, nullptr);
    RecordModulePath(loaded);
    EXPECT_EQ(g_ModulePath, c.recorded);
    EXPECT_EQ(g_ModulePathCut, c.cut);
    ZNTWString library;
    (void)ZNTAPOProcessLibrary::FindLibraryPath(library);
    // A cut path names no folder; a whole one the module's own.
    EXPECT_EQ(library.empty(), c.cut);
    FreeLibrary(loaded);
  }
  g_ModulePath.clear();
  g_ModulePathCut = false;
}

// Registration writes the module's whole path wherever the file lies, not
// the first 260 characters (the path it records for itself is cut, above).
TEST_F(ModuleTest, AModuleBeyondTheShortPathLengthRegistersItsWholePath) {
  const ZNTWString longPath = CopyOfModuleAtLength(300);
  ASSERT_GT(longPath.size(), static_cast<size_t>(MAX_PATH));
  HMODULE copy = LoadLibraryW(longPath.c_str());
  ASSERT_NE(copy, nullptr);
  const auto registerCopy = Export<ServerCall>(copy, "DllRegisterServer");
  ASSERT_NE(registerCopy, nullptr);
  EXPECT_EQ(registerCopy(), S_OK);
  EXPECT_EQ(Registry(), Expected(longPath));
  FreeLibrary(copy);
}

}  // namespace
