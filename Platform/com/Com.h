// COM basics of the layer: IUnknown and its IID, the per-thread apartment
// state of CoInitialize(Ex)/CoUninitialize, and CoCreateInstance over a
// process-wide class table to which the layer's facilities add their own
// classes (the resampler media object, the device enumerator).
//
// The apartment state lives in Com.cpp, the class table in ComClassTable.cpp
// and CoCreateInstance with the rest of activation in ComActivation.cpp,
// which uses the other two; neither of them uses it.
//
// The class table and the apartment state are safe to use from any thread;
// CoCreateInstance takes the table's lock only to find the creator, and the
// creator runs outside it. COM objects are process-local.
#pragma once

#include "Platform/base/Guid.h"
#include "Platform/base/WinError.h"
#include "Platform/base/WinTypes.h"

// {00000000-0000-0000-C000-000000000046}
constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

class IUnknown {
 public:
  // Results: S_OK with *object set and a reference added; E_NOINTERFACE with
  // *object null; E_POINTER for a null object pointer.
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  // The new reference count.
  virtual ULONG AddRef() = 0;
  // The new reference count; the object is gone when it reaches 0.
  virtual ULONG Release() = 0;

 protected:
  // Objects are destroyed through Release only.
  ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;

// Class contexts. The system asks for CLSCTX_ALL.
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_ALL = 0x17;

// Apartment models.
constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

// Enters the calling thread into an apartment. Results: S_OK on the first
// successful call on the thread; S_FALSE when the thread is already in an
// apartment of the same model (the call still counts and needs its
// CoUninitialize); RPC_E_CHANGED_MODE when the thread is in the other model
// (nothing counted); E_INVALIDARG for a model flag other than the two above
// or a non-null reserved pointer.
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
// CoInitializeEx(reserved, COINIT_APARTMENTTHREADED).
HRESULT CoInitialize(LPVOID reserved);
// Balances one successful CoInitialize(Ex) of the thread; the last one
// leaves the apartment (so does a thread that ends unbalanced). Nothing when
// the thread is not initialised.
void CoUninitialize();

// Creates an object of a class of the class table, or else of a server
// module registered for the class (Platform/com/ComActivation.h), and asks it
// for iid. Results: S_OK; E_POINTER for a null object pointer;
// REGDB_E_CLASSNOTREG for a class neither the table nor the registry knows or
// a context without CLSCTX_INPROC_SERVER; the loading errors of
// CoGetClassObject; otherwise the creator's or the class factory's result
// (CLASS_E_NOAGGREGATION, E_NOINTERFACE, E_OUTOFMEMORY...); CO_E_NOTINITIALIZED
// when the calling thread never initialised COM (or balanced it) and no
// thread of the process is in the multithreaded apartment, which such a
// thread would join implicitly, as on the platform. *object is null on
// failure. The fault point "CoCreateInstance" makes it fail with
// E_OUTOFMEMORY.
HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD clsContext, REFIID iid, LPVOID* object);

namespace platform {

// Makes one object of a class and asks it for iid, with the results of
// CoCreateInstance.
using ComCreator = HRESULT (*)(IUnknown* outer, REFIID iid, void** object);

// Adds or replaces a class of the table. Safe from static initialisers of
// other translation units: the table is built on first use.
void RegisterComClass(REFCLSID clsid, ComCreator creator);
// Removes a class; false when it was not there.
bool UnregisterComClass(REFCLSID clsid);

// The apartment model of the calling thread: -1 when not initialised, else
// COINIT_MULTITHREADED or COINIT_APARTMENTTHREADED.
int CurrentApartmentModel();

// True while a thread of the process is in the multithreaded apartment (a
// thread that never initialised COM then uses it).
bool MultithreadedApartmentExists();

}  // namespace platform
