// The COM framework's module side: the DLL module object with its lock count,
// its class table and cached class factories, its resources (registration
// scripts and the type-library description, keyed by type and id), and the
// registration of its classes, AppID and type library.
//
// One module object per server, built by a static initialiser and alive
// until the server is unloaded. Every call may come from any thread: the lock
// count is interlocked and the factory cache is filled under the module's
// critical section. The destructor releases the cached factories; it does not
// block.
#pragma once

#include <atomic>
#include <span>
#include <string_view>

#include "Platform/atl/ComObject.h"
#include "Platform/atl/Registrar.h"
#include "Platform/atl/TypeLibrary.h"
#include "Platform/com/ComActivation.h"
#include "Platform/base/WinTypes.h"
#include "Platform/sync/Sync.h"

namespace atl {

// Makes one object of a class for a module, with the results of
// CreateComInstance; CreateComInstance<T> itself fits.
using ObjectCreator = HRESULT (*)(ComModule* module, IUnknown* outer, REFIID iid, void** out);

// One class of the table: its id, the id of its "REGISTRY" script resource
// (0: none) and its creator. Classes have no component categories.
struct ClassEntry {
  const CLSID* clsid;
  UINT scriptId;
  ObjectCreator create;
};

// One resource of the module. A "REGISTRY" resource is UTF-8 script text; a
// "TYPELIB" resource is a TypeLibraryDescription.
struct ModuleResource {
  std::u16string_view type;
  UINT id;
  const void* data;
  size_t bytes;
};

struct ModuleDescription {
  GUID libid;                           // the type library's id
  GUID appId;                           // the server's AppID
  UINT appIdScriptId;                   // "REGISTRY" script of the AppID; 0: none
  UINT typeLibraryId;                   // "TYPELIB" resource; 0: none
  std::span<const ClassEntry> classes;  // in table order
  std::span<const ModuleResource> resources;
  // An address inside the server (its code or data) by which its file is
  // found; null: the module object's own address, right for a module object
  // that is a global of the server.
  const void* serverAddress = nullptr;
};

class ComModule {
 public:
  // Initialises the module's lock; when that fails (fault point
  // "InitializeCriticalSection") the module is marked failed and serves
  // nothing. The description's spans must outlive the module.
  explicit ComModule(const ModuleDescription& description);
  ~ComModule();
  ComModule(const ComModule&) = delete;
  ComModule& operator=(const ComModule&) = delete;

  [[nodiscard]] bool Failed() const { return failed_; }
  const ModuleDescription& Description() const { return description_; }

  // The lock count: live objects (until completely destroyed), factory
  // references beyond the module's own (one each), and LockServer(TRUE).
  // Both return the new count.
  LONG Lock();
  LONG Unlock();
  LONG LockCount() const { return locks_.load(std::memory_order_acquire); }

  // S_OK when the lock count is 0 (no object alive or being destroyed, no
  // outside factory reference, no server lock), else S_FALSE.
  HRESULT CanUnloadNow() const;
  // The cached class factory of clsid, asked for iid. Results: S_OK;
  // E_POINTER for a null out; E_UNEXPECTED when the module failed;
  // CLASS_E_CLASSNOTAVAILABLE for a class not in the table; E_NOINTERFACE;
  // E_OUTOFMEMORY.
  HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** out);

  // The resource (type, id): S_OK with data and size; E_POINTER;
  // HRESULT_FROM_WIN32(ERROR_RESOURCE_TYPE_NOT_FOUND or
  // ERROR_RESOURCE_NAME_NOT_FOUND).
  HRESULT FindResource(std::u16string_view type, UINT id, const void** data, size_t* bytes) const;

  // The server's file as a whole platform path (longer than MAX_PATH too),
  // found from the description's server address. S_OK;
  // HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND); HRESULT_FROM_WIN32(
  // ERROR_INSUFFICIENT_BUFFER) beyond the platform's longest path;
  // E_OUTOFMEMORY.
  HRESULT ModulePath(ZNTWString* path) const;

  // Runs the "REGISTRY" script `scriptId` in register or unregister mode with
  // the replacements "MODULE" (the module path) and "APPID" (the braced
  // AppID) and the given extra ones. Results: the registrar's; the resource
  // lookup's; the module path's.
  HRESULT UpdateRegistryFromResource(UINT scriptId, bool doRegister,
                                     std::span<const Replacement> extra = {}) const;

  // Register: the AppID script, each class's script in table order, then the
  // type library; the first failure stops and is returned.
  // Unregister: each class's script in table order, the type library, then
  // the AppID script only when all of that succeeded.
  HRESULT RegisterServer(bool registerTypeLibrary = true) const;
  HRESULT UnregisterServer(bool unregisterTypeLibrary = true) const;
  // The type library of the "TYPELIB" resource, registered for the module
  // path or removed. S_OK; the resource lookup's result; the registry's.
  HRESULT RegisterTypeLibrary() const;
  HRESULT UnregisterTypeLibrary() const;

 private:
  class ClassFactory;

  ModuleDescription description_;
  bool failed_ = false;
  CRITICAL_SECTION lock_{};             // guards factories_
  std::atomic<LONG> locks_{0};          // interlocked
  ClassFactory** factories_ = nullptr;  // one slot per class, filled on first use; guarded by lock_
};

}  // namespace atl
