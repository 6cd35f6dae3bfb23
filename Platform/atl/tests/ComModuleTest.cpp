#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Platform/atl/ComModule.h"
#include "Platform/testing/RegistryDump.h"
#include "Platform/atl/tests/TestClasses.h"
#include "Platform/base/FaultInjection.h"
#include "Platform/base/WideText.h"
#include "Platform/module/Module.h"

namespace {

using atltest::IID_ITestValue;
using atltest::ITestValue;
using ::testing::IsEmpty;

// {5D0B6C21-0A1B-4C2D-8E3F-405162738401}
constexpr CLSID kClassA = {
    0x5D0B6C21, 0x0A1B, 0x4C2D, {0x8E, 0x3F, 0x40, 0x51, 0x62, 0x73, 0x84, 0x01}};
// {5D0B6C21-0A1B-4C2D-8E3F-405162738402}
constexpr CLSID kClassB = {
    0x5D0B6C21, 0x0A1B, 0x4C2D, {0x8E, 0x3F, 0x40, 0x51, 0x62, 0x73, 0x84, 0x02}};
// {5D0B6C21-0A1B-4C2D-8E3F-405162738403}
constexpr CLSID kUnknownClass = {
    0x5D0B6C21, 0x0A1B, 0x4C2D, {0x8E, 0x3F, 0x40, 0x51, 0x62, 0x73, 0x84, 0x03}};
// {5D0B6C21-0A1B-4C2D-8E3F-4051627384AA}
constexpr GUID kAppId = {
    0x5D0B6C21, 0x0A1B, 0x4C2D, {0x8E, 0x3F, 0x40, 0x51, 0x62, 0x73, 0x84, 0xAA}};
// {5D0B6C21-0A1B-4C2D-8E3F-4051627384BB}
constexpr GUID kLibId = {
    0x5D0B6C21, 0x0A1B, 0x4C2D, {0x8E, 0x3F, 0x40, 0x51, 0x62, 0x73, 0x84, 0xBB}};

// The AppID key itself is marked NoRemove, so unregistration leaves it and takes only the two keys
// below it. %APPID% is filled in by the module when it runs the script.
constexpr std::string_view kAppIdScript = R"(
HKCR { NoRemove AppID { '%APPID%' = s 'TestServer' 'TestServer.DLL' { val AppID = s '%APPID%' } } }
)";
// Class A carries an AppID and a threading model, while class B below has neither, so the dump
// shows that each class ran its own script.
constexpr std::string_view kClassAScript = R"(
HKCR { NoRemove CLSID { ForceRemove '{5D0B6C21-0A1B-4C2D-8E3F-405162738401}' = s 'A Class'
  { val AppID = s '%APPID%' InprocServer32 = s '%MODULE%' { val ThreadingModel = s 'Both' } } } }
)";
constexpr std::string_view kClassBScript = R"(
HKCR { NoRemove CLSID { ForceRemove '{5D0B6C21-0A1B-4C2D-8E3F-405162738402}' = s 'B Class'
  { InprocServer32 = s '%MODULE%' } } }
)";
// Well formed except for a replacement that nobody defines, so the registrar rejects it with
// E_INVALIDARG before it writes anything.
constexpr std::string_view kBrokenScript = "HKCR { NoRemove CLSID { '%NOPE%' } }";

const atl::TypeLibraryEntry kCoclasses[] = {{&kClassA, u"A"}, {&kClassB, u"B"}};
const atl::TypeLibraryDescription kTypeLibrary = {
    kLibId, 1, 0, u"TestLib", u"Test 1.0 Type Library", kCoclasses, {}};

// Resources are found by type and number. The script sizes come from the string views and so leave
// out the terminating null; the type library entry points at the description structure itself.
const atl::ModuleResource kResources[] = {
    {u"REGISTRY", 101, kAppIdScript.data(), kAppIdScript.size()},
    {u"REGISTRY", 102, kClassAScript.data(), kClassAScript.size()},
    {u"REGISTRY", 103, kClassBScript.data(), kClassBScript.size()},
    {u"REGISTRY", 199, kBrokenScript.data(), kBrokenScript.size()},
    {u"TYPELIB", 1, &kTypeLibrary, sizeof(kTypeLibrary)},
};
// Each entry joins a class id, the number of its script resource and a creator function. B stands
// before A, and the failure test relies on this kind of order. Both ids create the same C++ class,
// so only their class objects differ.
const atl::ClassEntry kClasses[] = {
    {&kClassB, 103, &atl::CreateComInstance<atltest::TestThing>},
    {&kClassA, 102, &atl::CreateComInstance<atltest::TestThing>},
};
// The test binary is the server.
const atl::ModuleDescription kDescription = {kLibId, kAppId, 101, 1, kClasses, kResources, &kAppId};

class ComModuleTest : public ::testing::Test {
 protected:
  // The construction result is a global that a test can change, so it is reset here. Clearing the
  // keys keeps the leftovers of one test out of the next one's dumps.
  void SetUp() override {
    atltest::g_finalConstructResult = S_OK;
    for (const char16_t* key : {u"AppID", u"CLSID", u"TypeLib"}) znt::testing::Clear(key);
  }
  // Runs while the fixture's module still exists, so a leaked object is caught here and not hidden
  // by the module's destruction.
  void TearDown() override { EXPECT_EQ(atltest::g_liveThings.load(), 0); }

  // Joins the dumps of the three root keys into one list. A key that does not exist adds no lines.
  std::vector<std::string> Registration() {
    std::vector<std::string> all;
    for (const char16_t* key : {u"AppID", u"CLSID", u"TypeLib"}) {
      const auto part = znt::testing::Dump(key);
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  }

  // Finds the module through the address of kAppId, which the description also carries, so the
  // path expected by the tests is that of the binary holding these tables.
  std::string ModuleFile() {
    WCHAR path[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameW(platform::ModuleFromAddress(&kAppId), path, MAX_PATH + 1);
    return platform::WideToUtf8(std::u16string_view(path, n));
  }

  atl::ComModule module{kDescription};
};

// Follows a class object from lookup to instance: repeated lookups share one factory, different
// classes have different ones, and the factory enforces the aggregation rule.
TEST_F(ComModuleTest, ClassObjectsAreCachedAndMakeObjects) {
  ASSERT_FALSE(module.Failed());
  IClassFactory* factory = nullptr;
  ASSERT_EQ(module.GetClassObject(kClassA, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
            S_OK);
  IClassFactory* again = nullptr;
  ASSERT_EQ(module.GetClassObject(kClassA, IID_IUnknown, reinterpret_cast<void**>(&again)), S_OK);
  // The second lookup asked for IUnknown, yet the pointer is equal, so it is the same cached
  // object.
  EXPECT_EQ(factory, again);
  again->Release();
  IClassFactory* other = nullptr;
  ASSERT_EQ(module.GetClassObject(kClassB, IID_IClassFactory, reinterpret_cast<void**>(&other)),
            S_OK);
  EXPECT_NE(factory, other);
  other->Release();

  ITestValue* value = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITestValue, reinterpret_cast<void**>(&value)),
            S_OK);
  EXPECT_EQ(value->Value(), 7);
  atltest::Outer outer;
  // Starting from a non-null value shows that the failing call itself clears the output.
  void* p = reinterpret_cast<void*>(0x1);
  // An aggregated object may be requested only as IUnknown. The same call with IID_IUnknown
  // succeeds below.
  EXPECT_EQ(factory->CreateInstance(&outer, IID_ITestValue, &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(p, nullptr);
  IUnknown* inner = nullptr;
  ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_ITestValue, nullptr), E_POINTER);
  // The factory goes first: the objects it made must stay usable and releasable without it.
  factory->Release();
  value->Release();
  inner->Release();
}

TEST_F(ComModuleTest, LookupFailures) {
  void* p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(module.GetClassObject(kUnknownClass, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(p, nullptr);
  // The class is known here, but its class object does not offer this interface, so the error
  // differs from that of an unknown class.
  EXPECT_EQ(module.GetClassObject(kClassA, IID_ITestValue, &p), E_NOINTERFACE);
  EXPECT_EQ(module.GetClassObject(kClassA, IID_IClassFactory, nullptr), E_POINTER);
  // The failed lookups must not leave a lock behind.
  EXPECT_EQ(module.CanUnloadNow(), S_OK);
}

// Three things keep the module loaded: a held factory, a living object and a server lock. They are
// dropped one by one, and the answer may turn to S_OK only after the last.
TEST_F(ComModuleTest, ObjectsFactoriesAndServerLocksKeepTheModule) {
  EXPECT_EQ(module.CanUnloadNow(), S_OK);
  IClassFactory* factory = nullptr;
  ASSERT_EQ(module.GetClassObject(kClassA, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
            S_OK);
  EXPECT_EQ(module.CanUnloadNow(), S_FALSE);
  ITestValue* value = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITestValue, reinterpret_cast<void**>(&value)),
            S_OK);
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  factory->Release();
  EXPECT_EQ(module.CanUnloadNow(), S_FALSE);  // the object and the server lock
  value->Release();
  EXPECT_EQ(module.CanUnloadNow(), S_FALSE);  // the server lock
  // The server lock belongs to the module and not to the factory reference that set it, so a newly
  // fetched factory can take it back.
  ASSERT_EQ(module.GetClassObject(kClassA, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
            S_OK);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  factory->Release();
  EXPECT_EQ(module.CanUnloadNow(), S_OK);
  // The cached factory does not count by itself; otherwise the count could not return to zero
  // here.
  EXPECT_EQ(module.LockCount(), 0);
}

// An object's destructor may run long after its last Release began; the
// module must not count as unloadable until it has returned.
TEST_F(ComModuleTest, AnObjectHoldsTheModuleUntilItsDestructorHasReturned) {
  for (const bool aggregated : {false, true}) {
    SCOPED_TRACE(aggregated ? "aggregated" : "alone");
    atltest::g_slowDestruction.begun = false;
    atltest::g_slowDestruction.mayFinish = false;
    atltest::Outer outer;
    IUnknown* object = nullptr;
    ASSERT_EQ(atl::CreateComInstance<atltest::SlowThing>(
                  &module, aggregated ? &outer : nullptr,
                  aggregated ? IID_IUnknown : IID_ITestValue, reinterpret_cast<void**>(&object)),
              S_OK);
    EXPECT_EQ(module.CanUnloadNow(), S_FALSE);
    std::thread releasing([object] { object->Release(); });
    while (!atltest::g_slowDestruction.begun) std::this_thread::yield();
    EXPECT_EQ(module.CanUnloadNow(), S_FALSE) << "the destructor is still running";
    EXPECT_EQ(module.LockCount(), 1);
    atltest::g_slowDestruction.mayFinish = true;
    releasing.join();
    EXPECT_EQ(module.CanUnloadNow(), S_OK);
  }
}

TEST_F(ComModuleTest, EveryOutsideFactoryReferenceHoldsTheModule) {
  IClassFactory* factory = nullptr;
  std::vector<IUnknown*> references;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(module.GetClassObject(kClassA, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    references.push_back(factory);
    EXPECT_EQ(module.LockCount(), i + 1);
  }
  factory->AddRef();
  references.push_back(factory);
  EXPECT_EQ(module.LockCount(), 4);
  for (size_t i = references.size(); i-- > 0;) {
    references[i]->Release();
    EXPECT_EQ(module.LockCount(), static_cast<LONG>(i));
  }
  EXPECT_EQ(module.CanUnloadNow(), S_OK);

  // Threads that take and drop references at once: whoever holds one sees
  // the module held, however the counts interleave.
  std::atomic<int> unheldSeen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, &unheldSeen] {
      for (int i = 0; i < 20000; ++i) {
        IClassFactory* f = nullptr;
        if (module.GetClassObject(kClassA, IID_IClassFactory, reinterpret_cast<void**>(&f)) != S_OK)
          continue;
        f->AddRef();
        if (module.LockCount() < 2) ++unheldSeen;
        f->Release();
        if (module.LockCount() < 1) ++unheldSeen;
        f->Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(unheldSeen.load(), 0);
  EXPECT_EQ(module.LockCount(), 0);
}

// A constructor cannot return an error, so the module records it and refuses later calls. The
// failure is set after the fixture's module was built and therefore affects only the second one.
TEST_F(ComModuleTest, ALockThatCannotBeInitialisedFailsTheModule) {
  platform::ScopedFailure failure("InitializeCriticalSection");
  atl::ComModule failed(kDescription);
  EXPECT_TRUE(failed.Failed());
  void* p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(failed.GetClassObject(kClassA, IID_IClassFactory, &p), E_UNEXPECTED);
  EXPECT_EQ(p, nullptr);
}

// Six threads race for the first lookup of one class, and each must get the same factory.
TEST_F(ComModuleTest, FactoryIsMadeOnceWhenManyThreadsAsk) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own slot without a lock and the
  // vector does not move.
  std::vector<void*> seen(6, nullptr);
  for (size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([this, &seen, t] {
      IClassFactory* f = nullptr;
      if (module.GetClassObject(kClassB, IID_IClassFactory, reinterpret_cast<void**>(&f)) == S_OK) {
        // Only the address is kept for comparison; the pointer is not used as an object after the
        // release.
        seen[t] = f;
        f->Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (void* f : seen) EXPECT_EQ(f, seen[0]);
  // If all lookups had failed, the slots would be equal as nulls, so one must be checked for a
  // value.
  EXPECT_NE(seen[0], nullptr);
  EXPECT_EQ(module.CanUnloadNow(), S_OK);
}

TEST_F(ComModuleTest, ResourcesByTypeAndId) {
  const void* data = nullptr;
  size_t bytes = 0;
  // The type is matched without regard to case, and the result points at the table's own data, not
  // at a copy.
  ASSERT_EQ(module.FindResource(u"registry", 102, &data, &bytes), S_OK);
  EXPECT_EQ(data, kClassAScript.data());
  EXPECT_EQ(bytes, kClassAScript.size());
  // A known type with an unknown number and an unknown type give two different errors.
  EXPECT_EQ(module.FindResource(u"REGISTRY", 104, &data, &bytes),
            HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND));
  EXPECT_EQ(module.FindResource(u"ICON", 1, &data, &bytes),
            HRESULT_FROM_WIN32(ERROR_RESOURCE_TYPE_NOT_FOUND));
  EXPECT_EQ(module.FindResource(u"TYPELIB", 1, nullptr, &bytes), E_POINTER);
}

// Registers twice and unregisters twice, because both must be repeatable: the second registration
// changes nothing, and the second removal finds nothing and still succeeds.
TEST_F(ComModuleTest, RegisterAndUnregisterTheServer) {
  const std::string app = "{5D0B6C21-0A1B-4C2D-8E3F-4051627384AA}";
  const std::string a = "CLSID\\{5D0B6C21-0A1B-4C2D-8E3F-405162738401}";
  const std::string b = "CLSID\\{5D0B6C21-0A1B-4C2D-8E3F-405162738402}";
  const std::string lib = "TypeLib\\{5D0B6C21-0A1B-4C2D-8E3F-4051627384BB}";
  const std::string path = ModuleFile();
  const std::string folder = path.substr(0, path.find_last_of("\\/") + 1);
  // A line without "|" is a key; after "|" come the value name, empty for the default value, and
  // its data. Parent keys are listed too, as creating a deep key creates them.
  std::vector<std::string> expected = {
      "AppID",
      "AppID\\" + app,
      "AppID\\" + app + "|=s:TestServer",
      "AppID\\TestServer.DLL",
      "AppID\\TestServer.DLL|AppID=s:" + app,
      "CLSID",
      a,
      a + "\\InprocServer32",
      a + "\\InprocServer32|=s:" + path,
      a + "\\InprocServer32|ThreadingModel=s:Both",
      a + "|=s:A Class",
      a + "|AppID=s:" + app,
      b,
      b + "\\InprocServer32",
      b + "\\InprocServer32|=s:" + path,
      b + "|=s:B Class",
      "TypeLib",
      lib,
      lib + "\\1.0",
      lib + "\\1.0\\0",
      lib + "\\1.0\\0\\win64",
      lib + "\\1.0\\0\\win64|=s:" + path,
      lib + "\\1.0\\FLAGS",
      lib + "\\1.0\\FLAGS|=s:0",
      lib + "\\1.0\\HELPDIR",
      lib + "\\1.0\\HELPDIR|=s:" + folder,
      lib + "\\1.0|=s:Test 1.0 Type Library",
  };
  // The registry orders subkeys without regard to case, so sort both alike.
  std::sort(expected.begin(), expected.end());
  auto sorted = [this] {
    auto r = Registration();
    std::sort(r.begin(), r.end());
    return r;
  };
  ASSERT_EQ(module.RegisterServer(), S_OK);
  EXPECT_EQ(sorted(), expected);
  ASSERT_EQ(module.RegisterServer(), S_OK);
  EXPECT_EQ(sorted(), expected);

  ASSERT_EQ(module.UnregisterServer(), S_OK);
  // The three root keys remain: the scripts mark AppID and CLSID as NoRemove, and type library
  // removal goes no higher than the library's own key.
  EXPECT_EQ(sorted(), (std::vector<std::string>{"AppID", "CLSID", "TypeLib"}));
  ASSERT_EQ(module.UnregisterServer(), S_OK);
}

TEST_F(ComModuleTest, RegistrationStopsAtTheFirstFailure) {
  // B is good and comes first, A points at the broken script. The table is declared before the
  // module that uses it and so outlives it.
  const atl::ClassEntry broken[] = {
      {&kClassB, 103, &atl::CreateComInstance<atltest::TestThing>},
      {&kClassA, 199, &atl::CreateComInstance<atltest::TestThing>},
  };
  atl::ModuleDescription d = kDescription;
  d.classes = broken;
  atl::ComModule m(d);
  // The error is the registrar's answer to the unknown replacement, passed on unchanged. The steps
  // done before it are not rolled back.
  EXPECT_EQ(m.RegisterServer(), E_INVALIDARG);
  // The AppID and the first class stay; no type library.
  EXPECT_FALSE(znt::testing::Dump(u"AppID\\TestServer.DLL").empty());
  EXPECT_FALSE(znt::testing::Dump(u"CLSID\\{5D0B6C21-0A1B-4C2D-8E3F-405162738402}").empty());
  EXPECT_THAT(znt::testing::Dump(u"TypeLib"), IsEmpty());
  // Unregistration stops at the broken script too, so the AppID stays.
  EXPECT_EQ(m.UnregisterServer(), E_INVALIDARG);
  // Classes are unregistered in table order and before the AppID, so B is gone when the broken
  // script ends the run.
  EXPECT_THAT(znt::testing::Dump(u"CLSID\\{5D0B6C21-0A1B-4C2D-8E3F-405162738402}"), IsEmpty());
  EXPECT_FALSE(znt::testing::Dump(u"AppID\\TestServer.DLL").empty());
  // A missing script resource.
  EXPECT_EQ(module.UpdateRegistryFromResource(150, true),
            HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND));
}

}  // namespace
