// The module's exports: its entry point and the four calls of an in-process
// COM server. They are the only names the module exports (exports.map);
// none lets an exception out.
#include "Core/apo/ZNTAPOModulePath.h"
#include "Core/apo/ZNTAPORegistrationRecords.h"
#include "Core/apo/module/ZNTAPOModule.h"
#include "Platform/apo/Apo.h"
#include "Platform/base/ThreadLocale.h"

#define ZNT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The records in the order of their registration.
ApoRegistrationRecord* const kRecordsInRegistrationOrder[] = {
    &g_LfxApoRecord, &g_CaptureApoRecord, &g_SfxApoRecord, &g_MfxApoRecord, &g_EfxApoRecord};

// Sets the calling thread's locale to the system default for its life and
// gives the old one back after.
class SystemLocaleScope {
 public:
  SystemLocaleScope() : saved_(GetThreadLocale()) { SetThreadLocale(LOCALE_SYSTEM_DEFAULT); }
  ~SystemLocaleScope() { SetThreadLocale(saved_); }
  SystemLocaleScope(const SystemLocaleScope&) = delete;
  SystemLocaleScope& operator=(const SystemLocaleScope&) = delete;

 private:
  const LCID saved_;
};

}  // namespace

// Process attach: records the module's path for the processing-library
// loader; FALSE refuses the load when the module object failed. Any other
// reason: TRUE and nothing else.
ZNT_EXPORT BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  DisableThreadLibraryCalls(instance);
  RecordModulePath(instance);
  return g_Module.Failed() ? FALSE : TRUE;
}

// S_OK when no object, class-factory reference or server lock holds the
// module; else S_FALSE.
ZNT_EXPORT HRESULT DllCanUnloadNow() { return g_Module.CanUnloadNow(); }

// The cached class factory of a class of the table. S_OK; E_POINTER;
// CLASS_E_CLASSNOTAVAILABLE; E_UNEXPECTED when the module failed;
// E_NOINTERFACE.
ZNT_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* object) {
  return g_Module.GetClassObject(clsid, iid, object);
}

// The five APO records first (the first failure is returned at once, with
// no COM registration), then under the system-default thread locale the
// AppID, the classes in table order and the type library; the first failure
// stops the steps and is returned.
ZNT_EXPORT HRESULT DllRegisterServer() {
  for (ApoRegistrationRecord* record : kRecordsInRegistrationOrder) {
    const HRESULT hr = RegisterAPO(record->get());
    if (FAILED(hr)) return hr;
  }
  const SystemLocaleScope locale;
  return g_Module.RegisterServer(/*registerTypeLibrary=*/true);
}

// Under the system-default thread locale: the classes in table order, the
// type library and, when all of that succeeded, the AppID. The APO records
// stay.
ZNT_EXPORT HRESULT DllUnregisterServer() {
  const SystemLocaleScope locale;
  return g_Module.UnregisterServer(/*unregisterTypeLibrary=*/true);
}
