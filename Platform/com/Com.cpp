#include "Platform/com/Com.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "Platform/base/FaultInjection.h"
#include "Platform/com/ComActivation.h"

namespace {

// Threads of the process in the multithreaded apartment; while there is one,
// the apartment exists and threads that never initialised COM use it.
std::atomic<int> g_multithreadedMembers{0};

// Apartment state of one thread: the model entered and the count of
// successful initialisations not yet balanced. A thread that ends without
// balancing them leaves its apartment.
struct Apartment {
  int model = -1;
  unsigned count = 0;
  ~Apartment() {
    if (count > 0 && model == static_cast<int>(COINIT_MULTITHREADED)) --g_multithreadedMembers;
  }
};
thread_local Apartment t_apartment;

struct ClassEntry {
  CLSID clsid;
  platform::ComCreator creator;
};

struct ClassTable {
  std::mutex lock;
  std::vector<ClassEntry> classes;  // guarded by lock
};

ClassTable& Table() {
  static ClassTable* table = new ClassTable;  // never destroyed: usable until process exit
  return *table;
}

}  // namespace

HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit) {
  if (reserved != nullptr) return E_INVALIDARG;
  if (coInit != COINIT_MULTITHREADED && coInit != COINIT_APARTMENTTHREADED) return E_INVALIDARG;
  Apartment& a = t_apartment;
  if (a.count == 0) {
    a.model = static_cast<int>(coInit);
    a.count = 1;
    if (coInit == COINIT_MULTITHREADED) ++g_multithreadedMembers;
    return S_OK;
  }
  if (a.model != static_cast<int>(coInit)) return RPC_E_CHANGED_MODE;
  ++a.count;
  return S_FALSE;
}

HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
  Apartment& a = t_apartment;
  if (a.count == 0) return;
  if (--a.count > 0) return;
  if (a.model == static_cast<int>(COINIT_MULTITHREADED)) --g_multithreadedMembers;
  a.model = -1;
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD clsContext, REFIID iid, LPVOID* object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (t_apartment.count == 0 && g_multithreadedMembers.load() == 0) return CO_E_NOTINITIALIZED;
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

ComCreator FindComClass(REFCLSID clsid) {
  ClassTable& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  for (const ClassEntry& e : table.classes) {
    if (e.clsid == clsid) return e.creator;
  }
  return nullptr;
}

void RegisterComClass(REFCLSID clsid, ComCreator creator) {
  ClassTable& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  for (ClassEntry& e : table.classes) {
    if (e.clsid == clsid) {
      e.creator = creator;
      return;
    }
  }
  table.classes.push_back({clsid, creator});
}

bool UnregisterComClass(REFCLSID clsid) {
  ClassTable& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  for (auto it = table.classes.begin(); it != table.classes.end(); ++it) {
    if (it->clsid == clsid) {
      table.classes.erase(it);
      return true;
    }
  }
  return false;
}

int CurrentApartmentModel() { return t_apartment.count == 0 ? -1 : t_apartment.model; }

}  // namespace platform
