/*
 * Turns a class id into a class object, first from the layer's own table and only then from a
 * server module whose path the registry holds. CoGetClassObject wraps a table creator in a
 * TableClassFactory, or loads the module and asks its export; CreateFromRegisteredServer builds on
 * it to make one object and then drops the factory. CoGetClassObject and CoFreeUnusedLibraries
 * share a list of modules under one lock. Each listed module is held by one load, which keeps the
 * code behind live objects mapped.
 */
#include "Platform/com/ComActivation.h"

#include <mutex>
#include <new>
#include <vector>

#include "Platform/base/Guid.h"
#include "Platform/base/WideText.h"
#include "Platform/com/ComObject.h"
#include "Platform/module/Module.h"
#include "Platform/registry/Registry.h"

namespace {

// The class factory CoGetClassObject gives for a class of the layer's table.
class TableClassFactory final : public platform::ComObject<IClassFactory, IID_IClassFactory> {
 public:
  explicit TableClassFactory(platform::ComCreator creator) : creator_(creator) {}

  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    const HRESULT hr = creator_(outer, iid, object);
    if (FAILED(hr)) *object = nullptr;
    return hr;
  }
  // The layer's classes live in the layer, which is never unloaded.
  HRESULT LockServer(BOOL /*lock*/) override { return S_OK; }

 private:
  ~TableClassFactory() override = default;
  platform::ComCreator creator_;
};

// The server modules loaded for activation, one load each.
struct Servers {
  // Recursive because server code runs while it is held, and that code may activate another class
  // on the same thread; a plain mutex would deadlock there.
  std::recursive_mutex lock;
  std::vector<HMODULE> modules;  // guarded by lock
};

Servers& LoadedServers() {
  static Servers* servers = new Servers;  // never destroyed: usable until process exit
  return *servers;
}

// The module path registered for clsid, or empty.
ZNTWString RegisteredServerPath(REFCLSID clsid) {
  const ZNTWString keyName = u"CLSID\\" + platform::GuidToString(clsid) + u"\\InprocServer32";
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyName.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return {};
  }
  ZNTWString path;
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && size >= sizeof(WCHAR)) {
    // The extra unit stays zero, so a value stored without a terminator still ends. A reported
    // size of 10 bytes gives 5 + 1 = 6 units, and the second query may fill up to 12 bytes.
    std::vector<WCHAR> text(size / sizeof(WCHAR) + 1, u'\0');
    DWORD got = static_cast<DWORD>(text.size() * sizeof(WCHAR));
    if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &got) ==
        ERROR_SUCCESS) {
      path.assign(text.data());  // up to the first NUL, stored or added
    }
  }
  RegCloseKey(key);
  return path;
}

}  // namespace

HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, LPVOID serverInfo, REFIID iid,
                         LPVOID* object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (serverInfo != nullptr) return E_INVALIDARG;
  if ((clsContext & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;

  if (platform::ComCreator creator = platform::FindComClass(clsid); creator != nullptr) {
    auto* factory = new (std::nothrow) TableClassFactory(creator);
    if (factory == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = factory->QueryInterface(iid, object);
    // Gives back the reference the factory was born with. After a successful QueryInterface the
    // caller's reference remains; after a refused iid the count reaches 0 and the factory deletes
    // itself here.
    factory->Release();
    return hr;
  }

  const ZNTWString path = RegisteredServerPath(clsid);
  if (path.empty()) return REGDB_E_CLASSNOTREG;

  Servers& servers = LoadedServers();
  std::lock_guard<std::recursive_mutex> hold(servers.lock);
  HMODULE module = LoadLibraryW(path.c_str());
  if (module == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  bool known = false;
  // LoadLibraryW adds a load even when the module is already listed, so a repeated activation must
  // return its extra one or a later single FreeLibrary would not unload the module.
  for (HMODULE m : servers.modules) known = known || m == module;
  if (known) {
    FreeLibrary(module);  // the list holds its one load already
  } else {
    servers.modules.push_back(module);
  }
  auto getClassObject =
      reinterpret_cast<DllGetClassObjectFn>(GetProcAddress(module, "DllGetClassObject"));
  if (getClassObject == nullptr) return CO_E_ERRORINDLL;
  const HRESULT hr = getClassObject(clsid, iid, object);
  if (FAILED(hr)) *object = nullptr;
  return hr;
}

void CoFreeUnusedLibraries() {
  Servers& servers = LoadedServers();
  std::lock_guard<std::recursive_mutex> hold(servers.lock);
  for (size_t i = 0; i < servers.modules.size();) {
    const HMODULE module = servers.modules[i];
    auto canUnloadNow =
        reinterpret_cast<DllCanUnloadNowFn>(GetProcAddress(module, "DllCanUnloadNow"));
    if (canUnloadNow != nullptr && canUnloadNow() == S_OK) {
      // Erased before the free, so the list does not name the module while its detach code runs.
      // The index stays put because the next entry moves into this slot: with A, B and C listed,
      // freeing A at 0 leaves B at 0.
      servers.modules.erase(servers.modules.begin() + static_cast<ptrdiff_t>(i));
      FreeLibrary(module);
    } else {
      ++i;
    }
  }
}

namespace platform {

HRESULT CreateFromRegisteredServer(REFCLSID clsid, IUnknown* outer, DWORD clsContext, REFIID iid,
                                   void** object) {
  *object = nullptr;
  void* factoryStorage = nullptr;
  HRESULT hr = CoGetClassObject(clsid, clsContext, nullptr, IID_IClassFactory, &factoryStorage);
  if (FAILED(hr)) return hr;
  auto* factory = static_cast<IClassFactory*>(factoryStorage);
  hr = factory->CreateInstance(outer, iid, object);
  factory->Release();
  if (FAILED(hr)) *object = nullptr;
  return hr;
}

}  // namespace platform
