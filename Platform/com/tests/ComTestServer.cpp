// An in-process server for the activation tests. It serves one class whose
// objects answer ITestValue, keeps a lock count (live objects and
// LockServer), and tells its story in the registry, which it shares with the
// program through the one platform library: DWORD values "Attach", "Detach"
// and "CanUnloadNow" under HKLM\Software\ZntComTestServer count the calls.
// The fault point "ComTestServerAttach" makes its DllMain refuse the attach.
#include <atomic>
#include <new>

#include "Platform/base/FaultInjection.h"
#include "Platform/com/ComActivation.h"
#include "Platform/com/tests/ComTestServer.h"
#include "Platform/module/Module.h"
#include "Platform/registry/Registry.h"

#define SERVER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<long> g_locks{0};

void Count(const WCHAR* name) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kComTestServerKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) !=
      ERROR_SUCCESS) {
    value = 0;
  }
  ++value;
  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  RegCloseKey(key);
}

class TestObject final : public CountedTestObject<ITestValue, IID_ITestValue> {
 public:
  TestObject() { ++g_locks; }
  int Value() override { return 42; }

 private:
  ~TestObject() override { --g_locks; }
};

// One factory for the module's life; its references do not hold the module.
class TestFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *object = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* created = new (std::nothrow) TestObject;
    if (created == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = created->QueryInterface(iid, object);
    created->Release();
    return hr;
  }
  HRESULT LockServer(BOOL lock) override {
    if (lock) {
      ++g_locks;
    } else {
      --g_locks;
    }
    return S_OK;
  }
};

TestFactory g_factory;

}  // namespace

SERVER_EXPORT BOOL DllMain(HINSTANCE /*module*/, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) {
    if (platform::ShouldFail("ComTestServerAttach")) return FALSE;
    Count(u"Attach");
  } else if (reason == DLL_PROCESS_DETACH) {
    Count(u"Detach");
  }
  return TRUE;
}

SERVER_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (clsid != CLSID_ComTestObject) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(iid, object);
}

SERVER_EXPORT HRESULT DllCanUnloadNow() {
  Count(u"CanUnloadNow");
  return g_locks.load() == 0 ? S_OK : S_FALSE;
}
