#include "Platform/com/Com.h"

#include <atomic>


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

namespace platform {

int CurrentApartmentModel() { return t_apartment.count == 0 ? -1 : t_apartment.model; }

bool MultithreadedApartmentExists() { return g_multithreadedMembers.load() != 0; }

}  // namespace platform
