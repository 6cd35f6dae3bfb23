// Activation of server modules registered under HKCR\CLSID, and of the
// layer's own classes through CoGetClassObject.
#include "Platform/com/ComActivation.h"

#include <string>

#include <gtest/gtest.h>

#include "Platform/base/FaultInjection.h"
#include "Platform/base/Guid.h"
#include "Platform/com/tests/ComActivationTestSupport.h"
#include "Platform/com/tests/ComTestServer.h"
#include "Platform/module/Module.h"
#include "Platform/registry/Registry.h"
#include "Platform/testing/ModuleFiles.h"

namespace {

// {8E4C2A12-5B7D-4F3E-A1C9-0D2B4F6E8A01}: registered to the server, which
// does not serve it.
constexpr CLSID kForeignClass = {0x8E4C2A12, 0x5B7D, 0x4F3E, {0xA1, 0xC9, 0x0D, 0x2B, 0x4F, 0x6E, 0x8A, 0x01}};
// {8E4C2A13-5B7D-4F3E-A1C9-0D2B4F6E8A01}: never registered.
constexpr CLSID kUnknownClass = {0x8E4C2A13, 0x5B7D, 0x4F3E, {0xA1, 0xC9, 0x0D, 0x2B, 0x4F, 0x6E, 0x8A, 0x01}};
// {8E4C2A14-5B7D-4F3E-A1C9-0D2B4F6E8A01}: a key with no module path.
constexpr CLSID kPathlessClass = {0x8E4C2A14, 0x5B7D, 0x4F3E, {0xA1, 0xC9, 0x0D, 0x2B, 0x4F, 0x6E, 0x8A, 0x01}};
// {8E4C2A15-5B7D-4F3E-A1C9-0D2B4F6E8A01}: a module path that does not exist.
constexpr CLSID kMissingModuleClass = {0x8E4C2A15, 0x5B7D, 0x4F3E, {0xA1, 0xC9, 0x0D, 0x2B, 0x4F, 0x6E, 0x8A, 0x01}};
// {8E4C2A16-5B7D-4F3E-A1C9-0D2B4F6E8A01}: a module that is no server.
constexpr CLSID kNoServerClass = {0x8E4C2A16, 0x5B7D, 0x4F3E, {0xA1, 0xC9, 0x0D, 0x2B, 0x4F, 0x6E, 0x8A, 0x01}};
// {8E4C2A17-5B7D-4F3E-A1C9-0D2B4F6E8A01}: a class of the layer's table.
constexpr CLSID kTableClass = {0x8E4C2A17, 0x5B7D, 0x4F3E, {0xA1, 0xC9, 0x0D, 0x2B, 0x4F, 0x6E, 0x8A, 0x01}};

using comtest::Register;
using comtest::ServerCount;
using comtest::ServerLoaded;
using znt::testing::FileBesideExecutable;

// An object of a class of the layer's table.
using TableObject = CountedTestObject<IUnknown, IID_IUnknown>;

// The new object starts with one reference, which belongs to this function. A successful
// QueryInterface adds the caller's and Release drops the first, leaving 1. After a failed one
// Release takes the count to 0 and deletes the object, so no path leaks it.
HRESULT TableCreator(IUnknown* outer, REFIID iid, void** object) {
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  auto* created = new TableObject;
  const HRESULT hr = created->QueryInterface(iid, object);
  created->Release();
  return hr;
}

// Each test starts with five classes registered, one usable and four that go wrong in different
// ways. kUnknownClass is left out, so it stands for a class with no key at all.
class ComActivationTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = FileBesideExecutable(u"comtestserver.dll");
    const ZNTWString missing = FileBesideExecutable(u"nosuchserver.dll");
    const ZNTWString noServer = FileBesideExecutable(u"moduletest.dll");
    Register(CLSID_ComTestObject, &server_);
    Register(kForeignClass, &server_);
    Register(kPathlessClass, nullptr);
    Register(kMissingModuleClass, &missing);
    Register(kNoServerClass, &noServer);
  }
  void TearDown() override {
    // The delay of 0 frees an idle server at the first call, with no candidacy to wait out. An
    // object a test forgets to release keeps the lock count above 0 and shows up in the next line.
    CoFreeUnusedLibrariesEx(0, 0);
    EXPECT_FALSE(ServerLoaded()) << "every object released, the server is freed";
  }

  ZNTWString server_;
};

// The expected counts are absolute. The server adds them up in the registry, where they outlast
// its unloading, so this test needs to begin with no counts left from an earlier load.
TEST_F(ComActivationTest, ServerStaysLoadedWhileItsObjectsLive) {
  ASSERT_FALSE(ServerLoaded());
  void* first = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_ComTestObject, nullptr, CLSCTX_ALL, IID_ITestValue, &first), S_OK);
  EXPECT_EQ(ServerCount(u"Attach"), 1u);
  EXPECT_EQ(static_cast<ITestValue*>(first)->Value(), 42);

  void* second = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_ComTestObject, nullptr, CLSCTX_ALL, IID_IUnknown, &second), S_OK);
  EXPECT_EQ(ServerCount(u"Attach"), 1u) << "one load for all activations";

  // Objects live: the module is asked and refuses to go.
  CoFreeUnusedLibraries();
  // One free call asks the server once. Two objects hold its lock count at 2, so DllCanUnloadNow
  // answers S_FALSE and no detach follows.
  EXPECT_EQ(ServerCount(u"CanUnloadNow"), 1u);
  EXPECT_EQ(ServerCount(u"Detach"), 0u);
  EXPECT_TRUE(ServerLoaded());
  EXPECT_EQ(static_cast<ITestValue*>(first)->Value(), 42);

  static_cast<IUnknown*>(first)->Release();
  CoFreeUnusedLibraries();
  EXPECT_EQ(ServerCount(u"Detach"), 0u) << "one object is still alive";
  static_cast<IUnknown*>(second)->Release();
  EXPECT_TRUE(ServerLoaded()) << "freed only when asked";
  CoFreeUnusedLibrariesEx(0, 0);
  // The three free calls so far met lock counts of 2, 1 and 0. The last alone got S_OK, which
  // gives the single detach.
  EXPECT_EQ(ServerCount(u"CanUnloadNow"), 3u);
  EXPECT_EQ(ServerCount(u"Detach"), 1u);
  EXPECT_FALSE(ServerLoaded());

  // A later activation loads it again.
  void* third = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_ComTestObject, nullptr, CLSCTX_ALL, IID_ITestValue, &third), S_OK);
  EXPECT_EQ(ServerCount(u"Attach"), 2u);
  static_cast<IUnknown*>(third)->Release();
}

// The server's factory does not count its references, so holding the factory pointer does not hold
// the module. LockServer(TRUE) does: it raises the lock count to 1, and the free call gets S_FALSE
// though no object exists.
TEST_F(ComActivationTest, LockedServerIsNotFreed) {
  void* storage = nullptr;
  ASSERT_EQ(CoGetClassObject(CLSID_ComTestObject, CLSCTX_ALL, nullptr, IID_IClassFactory, &storage),
            S_OK);
  auto* factory = static_cast<IClassFactory*>(storage);
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  CoFreeUnusedLibrariesEx(0, 0);
  EXPECT_TRUE(ServerLoaded());
  void* object = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITestValue, &object), S_OK);
  static_cast<IUnknown*>(object)->Release();
  // The lock count is back at 0 here, but the module leaves only on a free call, and none comes
  // before factory->Release(), which still runs code inside the module.
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  factory->Release();
}

TEST_F(ComActivationTest, FailuresLeaveNoObject) {
  struct Case {
    const char* what;
    CLSID clsid;
    // Whether to pass an outer object; a flag, since outer is made after the table.
    bool outer;
    DWORD context;
    IID iid;
    const char* failPoint;
    HRESULT expected;
  } cases[] = {
      {"unregistered", kUnknownClass, false, CLSCTX_ALL, IID_IUnknown, nullptr, REGDB_E_CLASSNOTREG},
      {"no module path", kPathlessClass, false, CLSCTX_ALL, IID_IUnknown, nullptr, REGDB_E_CLASSNOTREG},
      {"out of process only", CLSID_ComTestObject, false, CLSCTX_LOCAL_SERVER, IID_IUnknown, nullptr,
       REGDB_E_CLASSNOTREG},
      {"module missing", kMissingModuleClass, false, CLSCTX_ALL, IID_IUnknown, nullptr,
       HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
      {"module is no server", kNoServerClass, false, CLSCTX_ALL, IID_IUnknown, nullptr, CO_E_ERRORINDLL},
      {"attach refused", CLSID_ComTestObject, false, CLSCTX_ALL, IID_IUnknown, "ComTestServerAttach",
       HRESULT_FROM_WIN32(ERROR_DLL_INIT_FAILED)},
      {"class the server lacks", kForeignClass, false, CLSCTX_ALL, IID_IUnknown, nullptr,
       CLASS_E_CLASSNOTAVAILABLE},
      {"aggregation", CLSID_ComTestObject, true, CLSCTX_ALL, IID_IUnknown, nullptr, CLASS_E_NOAGGREGATION},
      {"interface the object lacks", CLSID_ComTestObject, false, CLSCTX_ALL, IID_IClassFactory, nullptr,
       E_NOINTERFACE},
  };
  IUnknown* outer = new TableObject;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // DllMain sees an attach only when the module is really loaded. A server left over from an
    // earlier case would skip the ComTestServerAttach fault point, so each case starts with it
    // unloaded.
    CoFreeUnusedLibrariesEx(0, 0);
    if (c.failPoint != nullptr) platform::InjectFailure(c.failPoint);
    // A non-null junk value: finding null afterwards proves that the failing call cleared the
    // pointer itself.
    void* object = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(CoCreateInstance(c.clsid, c.outer ? outer : nullptr, c.context, c.iid, &object), c.expected);
    EXPECT_EQ(object, nullptr);
    // Takes the fault off again; the later cases need the server to attach and then fail for
    // reasons of their own.
    if (c.failPoint != nullptr) platform::InjectFailure(c.failPoint, 0);
  }
  outer->Release();
  void* object = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(CoGetClassObject(CLSID_ComTestObject, CLSCTX_ALL, nullptr, IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(CoGetClassObject(kUnknownClass, CLSCTX_ALL, nullptr, IID_IClassFactory, &object),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(object, nullptr);
}

TEST_F(ComActivationTest, TableClassesComeFromTheTableFirst) {
  // A class both in the table and in the registry: the table's creator.
  platform::RegisterComClass(kTableClass, TableCreator);
  // The server does not serve kTableClass. If the registry were asked first, the call below would
  // load the module and fail with CLASS_E_CLASSNOTAVAILABLE instead of giving a factory.
  Register(kTableClass, &server_);
  void* storage = nullptr;
  ASSERT_EQ(CoGetClassObject(kTableClass, CLSCTX_ALL, nullptr, IID_IClassFactory, &storage), S_OK);
  auto* factory = static_cast<IClassFactory*>(storage);
  void* object = nullptr;
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, &object), S_OK);
  ASSERT_NE(object, nullptr);
  static_cast<IUnknown*>(object)->Release();
  EXPECT_FALSE(ServerLoaded());
  // The factory serves as a non-null outer. object still holds the pointer released above, and
  // TableCreator refuses without writing it, so the null checked next has to come from the layer's
  // factory.
  EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(factory), IID_IUnknown, &object),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(factory->Release(), 0u);
  platform::UnregisterComClass(kTableClass);
}

}  // namespace
