#include "Platform/com/ComActivation.h"

#include <mutex>
#include <new>
#include <vector>

#include "Platform/base/FaultInjection.h"
#include "Platform/base/Guid.h"
#include "Platform/base/PerformanceCounter.h"
#include "Platform/base/WideText.h"
#include "Platform/com/ComClassTable.h"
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

// One server module loaded for activation, with its one load.
struct LoadedServer {
  HMODULE module;
  bool multithreaded;         // a class of it was registered Both, Free or Neutral
  bool candidate;             // DllCanUnloadNow answered S_OK at the last call
  LONGLONG candidateSinceMs;  // when the first of those answers came (NowMs)
};

// The server modules loaded for activation.
struct Servers {
  std::recursive_mutex lock;
  std::vector<LoadedServer> modules;  // guarded by lock
};

Servers& LoadedServers() {
  static Servers* servers = new Servers;  // never destroyed: usable until process exit
  return *servers;
}

// What the registry says of the server of clsid: its module path (empty
// when there is none) and whether its objects may be used from several
// threads.
struct RegisteredServer {
  ZNTWString path;
  bool multithreaded = false;
};

// A text value of `key` (nullptr: the default value), up to its first NUL;
// empty when it is missing or not text.
ZNTWString TextValue(HKEY key, const WCHAR* name) {
  ZNTWString text;
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ) || size < sizeof(WCHAR)) {
    return text;
  }
  std::vector<WCHAR> buffer(size / sizeof(WCHAR) + 1, u'\0');
  DWORD got = static_cast<DWORD>(buffer.size() * sizeof(WCHAR));
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &got) ==
      ERROR_SUCCESS) {
    text.assign(buffer.data());  // up to the first NUL, stored or added
  }
  return text;
}

RegisteredServer FindRegisteredServer(REFCLSID clsid) {
  RegisteredServer server;
  const ZNTWString keyName = u"CLSID\\" + platform::GuidToString(clsid) + u"\\InprocServer32";
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyName.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return server;
  }
  server.path = TextValue(key, nullptr);
  const ZNTWString model = TextValue(key, u"ThreadingModel");
  server.multithreaded = platform::EqualsAsciiNoCase(model, u"Both") ||
                         platform::EqualsAsciiNoCase(model, u"Free") ||
                         platform::EqualsAsciiNoCase(model, u"Neutral");
  RegCloseKey(key);
  return server;
}

// The performance counter in milliseconds; 0 when it cannot be read.
LONGLONG NowMs() {
  LARGE_INTEGER now{};
  if (!QueryPerformanceCounter(&now)) return 0;
  return now.QuadPart / (platform::kPerformanceFrequency / 1000);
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
    factory->Release();
    return hr;
  }

  const RegisteredServer registered = FindRegisteredServer(clsid);
  if (registered.path.empty()) return REGDB_E_CLASSNOTREG;

  Servers& servers = LoadedServers();
  std::lock_guard<std::recursive_mutex> hold(servers.lock);
  HMODULE module = LoadLibraryW(registered.path.c_str());
  if (module == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  LoadedServer* known = nullptr;
  for (LoadedServer& s : servers.modules) {
    if (s.module == module) known = &s;
  }
  if (known != nullptr) {
    FreeLibrary(module);  // the list holds its one load already
    known->multithreaded = known->multithreaded || registered.multithreaded;
  } else {
    servers.modules.push_back({module, registered.multithreaded, false, 0});
  }
  auto getClassObject =
      reinterpret_cast<DllGetClassObjectFn>(GetProcAddress(module, "DllGetClassObject"));
  if (getClassObject == nullptr) return CO_E_ERRORINDLL;
  const HRESULT hr = getClassObject(clsid, iid, object);
  if (FAILED(hr)) *object = nullptr;
  return hr;
}

void CoFreeUnusedLibrariesEx(DWORD unloadDelayMs, DWORD /*reserved*/) {
  // From a single-threaded apartment no other thread uses the objects, so
  // by default nothing is waited for there.
  const bool fromMultithreaded = platform::CurrentApartmentModel() != COINIT_APARTMENTTHREADED;
  Servers& servers = LoadedServers();
  std::lock_guard<std::recursive_mutex> hold(servers.lock);
  const LONGLONG now = NowMs();
  for (size_t i = 0; i < servers.modules.size();) {
    LoadedServer& server = servers.modules[i];
    auto canUnloadNow =
        reinterpret_cast<DllCanUnloadNowFn>(GetProcAddress(server.module, "DllCanUnloadNow"));
    if (canUnloadNow == nullptr || canUnloadNow() != S_OK) {
      server.candidate = false;
      ++i;
      continue;
    }
    if (!server.candidate) {
      server.candidate = true;
      server.candidateSinceMs = now;
    }
    LONGLONG delayMs = unloadDelayMs;
    if (unloadDelayMs == INFINITE) {
      delayMs = server.multithreaded && fromMultithreaded ? kDefaultUnloadDelayMs : 0;
    }
    if (now - server.candidateSinceMs < delayMs) {
      ++i;
      continue;
    }
    const HMODULE module = server.module;
    servers.modules.erase(servers.modules.begin() + static_cast<ptrdiff_t>(i));
    FreeLibrary(module);
  }
}

void CoFreeUnusedLibraries() { CoFreeUnusedLibrariesEx(INFINITE, 0); }

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD clsContext, REFIID iid, LPVOID* object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (platform::CurrentApartmentModel() == -1 && !platform::MultithreadedApartmentExists()) {
    return CO_E_NOTINITIALIZED;
  }
  if (platform::ShouldFail("CoCreateInstance")) return E_OUTOFMEMORY;
  if ((clsContext & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  platform::ComCreator creator = platform::FindComClass(clsid);
  if (creator == nullptr) {
    return platform::CreateFromRegisteredServer(clsid, outer, clsContext, iid, object);
  }
  const HRESULT hr = creator(outer, iid, object);
  if (FAILED(hr)) *object = nullptr;
  return hr;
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
