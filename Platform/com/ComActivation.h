// COM activation: CoCreateInstance and CoGetClassObject over the layer's own
// class table (ComClassTable.h) and the in-process servers named by the
// registry, IClassFactory, the exports a server module offers
// (DllGetClassObject, DllCanUnloadNow) and CoFreeUnusedLibraries. It uses
// the apartment state (Com.h) and the class table; neither uses it.
//
// A class that the layer's table does not know is looked up under
// HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32, whose default value is the
// platform path of the server module and whose "ThreadingModel" value says
// whether its objects may be used from several threads ("Both", "Free" or
// "Neutral", in any case) or not (anything else, or no value). The module is
// loaded with LoadLibraryW (so its DllMain runs) on its first activation and
// stays loaded, once per process, until CoFreeUnusedLibraries(Ex) frees it as
// described there; a module without DllCanUnloadNow is never freed.
//
// Threads: every function may be called from any thread. The list of loaded
// servers has one lock, held while a server is loaded, asked for a class
// object or asked whether it can be unloaded; a server may activate other
// classes from those calls on the same thread.
#pragma once

#include "Platform/com/Com.h"

// {00000001-0000-0000-C000-000000000046}
constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The class object of one class: makes its objects and can hold its server.
class IClassFactory : public IUnknown {
 public:
  // Makes one object, aggregated into `outer` when it is not null, and asks it
  // for iid. Results: S_OK; E_POINTER; CLASS_E_NOAGGREGATION (an outer with
  // an iid other than IID_IUnknown, or a class that cannot be aggregated);
  // E_NOINTERFACE; E_OUTOFMEMORY; the object's own construction failure.
  // *object is null on failure.
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
  // TRUE keeps the server loaded until a matching FALSE.
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// The exports of a server module, found by these names.
using DllGetClassObjectFn = HRESULT (*)(REFCLSID clsid, REFIID iid, LPVOID* object);
using DllCanUnloadNowFn = HRESULT (*)();

// The class object (normally an IClassFactory) of a class, asked for iid.
// Results: S_OK; E_POINTER for a null object pointer; REGDB_E_CLASSNOTREG for
// a class neither the table nor the registry knows (an InprocServer32 key
// without a text default value counts as unknown) or a context without
// CLSCTX_INPROC_SERVER; HRESULT_FROM_WIN32 of LoadLibraryW's error when the
// module does not load (ERROR_MOD_NOT_FOUND, ERROR_BAD_EXE_FORMAT,
// ERROR_DLL_INIT_FAILED); CO_E_ERRORINDLL when it lacks DllGetClassObject;
// otherwise the module's own result (CLASS_E_CLASSNOTAVAILABLE,
// E_NOINTERFACE...). *object is null on failure. serverInfo must be null.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, LPVOID serverInfo, REFIID iid,
                         LPVOID* object);

// The delay of CoFreeUnusedLibraries for a server whose objects may be used
// from several threads, asked from a multithreaded apartment: its last
// Release still runs the server's code after the server said it can be
// unloaded, and another thread may free it in that moment.
inline constexpr DWORD kDefaultUnloadDelayMs = 10 * 60 * 1000;

// Frees the loaded server modules that are no longer in use, in two steps,
// as the platform does: a call that finds a module's DllCanUnloadNow
// answering S_OK makes it a candidate (remembering when); a later call that
// finds it answering S_OK again once `unloadDelayMs` have passed since then
// frees it. An answer other than S_OK ends the candidacy. A delay of 0 frees
// a module at the first call that finds it unused. INFINITE asks for the
// default delay: kDefaultUnloadDelayMs for a module whose threading model is
// "Both", "Free" or "Neutral" when the calling thread is in the
// multithreaded apartment (or in none, which counts as the multithreaded
// one), and 0 from a single-threaded apartment or for any other module.
// The delay is measured on the performance counter. `reserved` must be 0;
// it is not looked at.
void CoFreeUnusedLibrariesEx(DWORD unloadDelayMs, DWORD reserved);
// CoFreeUnusedLibrariesEx(INFINITE, 0).
void CoFreeUnusedLibraries();

namespace platform {

// CoCreateInstance's way to a class the table does not know: the server's
// class factory, then its CreateInstance. Results as CoGetClassObject, then
// those of CreateInstance.
HRESULT CreateFromRegisteredServer(REFCLSID clsid, IUnknown* outer, DWORD clsContext, REFIID iid,
                                   void** object);

}  // namespace platform
