#include "Platform/atl/ComModule.h"

#include <algorithm>

#include <new>
#include <string>

#include "Platform/base/WideText.h"
#include "Platform/module/Module.h"

namespace atl {

// Null is accepted because an object may be made without a module; such an object counts nowhere.
void LockModule(ComModule* module) {
  if (module != nullptr) module->Lock();
}

void UnlockModule(ComModule* module) {
  if (module != nullptr) module->Unlock();
}

// The cached class factory of one class. The module keeps one reference for
// its life; every reference beyond that holds one lock of the module, taken
// before the count goes up and given back after it went down, so the lock
// count never falls below the outside references, however AddRef and
// Release of several threads interleave.
class ComModule::ClassFactory final : public IClassFactory {
 public:
  ClassFactory(ComModule* module, ObjectCreator create) : module_(module), create_(create) {}

  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *out = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override {
    module_->Lock();
    return refs_.fetch_add(1, std::memory_order_acq_rel) + 1;
  }
  ULONG Release() override {
    ComModule* const module = module_;
    const ULONG refs = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (refs == 0) {
      delete this;  // outlived its module, which gave its own reference back
      return 0;
    }
    module->Unlock();
    return refs;
  }
  // The module's own reference, given back by its destructor: no lock.
  void ReleaseModuleReference() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    // Aggregation rules and the iid are left to the creator, whose result is returned unchanged.
    return create_(module_, outer, iid, out);
  }
  // Counts on the module directly, so a client can keep the server loaded without holding any
  // factory reference. Each TRUE needs a matching FALSE.
  HRESULT LockServer(BOOL lock) override {
    if (lock) {
      module_->Lock();
    } else {
      module_->Unlock();
    }
    return S_OK;
  }

 private:
  ~ClassFactory() = default;

  std::atomic<ULONG> refs_{1};  // the module's own reference
  ComModule* const module_;
  const ObjectCreator create_;
};

ComModule::ComModule(const ModuleDescription& description) : description_(description) {
  // On failure factories_ stays null, which the destructor checks, and failed_ keeps
  // GetClassObject away from the unusable lock.
  if (!InitializeCriticalSectionEx(&lock_, 0, 0)) {
    failed_ = true;
    return;
  }
  // The trailing () sets every slot to null, which GetClassObject reads as "not created yet".
  factories_ = new (std::nothrow) ClassFactory*[description_.classes.size()]();
  if (factories_ == nullptr) failed_ = true;
}

ComModule::~ComModule() {
  if (factories_ != nullptr) {
    for (size_t i = 0; i < description_.classes.size(); ++i) {
      if (factories_[i] != nullptr) factories_[i]->ReleaseModuleReference();
    }
    delete[] factories_;
  }
  if (lock_.mutex != nullptr) DeleteCriticalSection(&lock_);
}

LONG ComModule::Lock() { return locks_.fetch_add(1, std::memory_order_acq_rel) + 1; }
LONG ComModule::Unlock() { return locks_.fetch_sub(1, std::memory_order_acq_rel) - 1; }

// The answer is a snapshot: another thread may take a lock right after the count is read.
HRESULT ComModule::CanUnloadNow() const { return LockCount() == 0 ? S_OK : S_FALSE; }

HRESULT ComModule::GetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // Must come before the loop, since a failed module may have neither a working lock nor a slot
  // array.
  if (failed_) return E_UNEXPECTED;
  for (size_t i = 0; i < description_.classes.size(); ++i) {
    const ClassEntry& entry = description_.classes[i];
    if (*entry.clsid != clsid) continue;
    // The lock spans the check, the creation and the QueryInterface, so two first callers of a
    // class share one factory. The module's lock count is atomic and does not need this section,
    // so the factory may call Lock() while it is held.
    EnterCriticalSection(&lock_);
    if (factories_[i] == nullptr)
      factories_[i] = new (std::nothrow) ClassFactory(this, entry.create);
    // After a failed allocation the slot is still null, so a later call tries again. An
    // E_NOINTERFACE answer, by contrast, leaves the new factory cached.
    ClassFactory* factory = factories_[i];
    const HRESULT hr = factory != nullptr ? factory->QueryInterface(iid, out) : E_OUTOFMEMORY;
    LeaveCriticalSection(&lock_);
    return hr;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT ComModule::FindResource(std::u16string_view type, UINT id, const void** data,
                                size_t* bytes) const {
  if (data == nullptr || bytes == nullptr) return E_POINTER;
  // Separates the two errors: a type that never matched against a known type without this id.
  // Neither error path writes to the outputs.
  bool typeSeen = false;
  for (const ModuleResource& r : description_.resources) {
    if (!platform::EqualsAsciiNoCase(r.type, type)) continue;
    typeSeen = true;
    if (r.id == id) {
      *data = r.data;
      *bytes = r.bytes;
      return S_OK;
    }
  }
  return HRESULT_FROM_WIN32(typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND
                                     : ERROR_RESOURCE_TYPE_NOT_FOUND);
}

HRESULT ComModule::ModulePath(ZNTWString* path) const try {
  if (path == nullptr) return E_POINTER;
  HMODULE self = platform::ModuleFromAddress(description_.serverAddress != nullptr
                                                 ? description_.serverAddress
                                                 : static_cast<const void*>(this));
  if (self == nullptr) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  // The whole path, however long: a cut one would register a file that
  // does not exist. The buffer grows while the call fills it to the end.
  constexpr DWORD kLongestPath = 32768;
  // With MAX_PATH at 260 the sizes run 261, 522, 1044 and so on to 16704; the next doubling,
  // 33408, is capped at 32768.
  ZNTWString buffer(MAX_PATH + 1, u'\0');
  for (;;) {
    const DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD length = GetModuleFileNameW(self, buffer.data(), size);
    if (length == 0) return HRESULT_FROM_WIN32(GetLastError());
    // The returned length leaves out the terminator, so a path that fits is always shorter than
    // the buffer. A length equal to the size means the path was cut.
    if (length < size) {
      path->assign(buffer.data(), length);
      return S_OK;
    }
    if (size >= kLongestPath) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    buffer.resize(std::min<DWORD>(2 * size, kLongestPath));
  }
} catch (const std::bad_alloc&) {
  return E_OUTOFMEMORY;
}

HRESULT ComModule::UpdateRegistryFromResource(UINT scriptId, bool doRegister,
                                              std::span<const Replacement> extra) const try {
  const void* data = nullptr;
  size_t bytes = 0;
  HRESULT hr = FindResource(u"REGISTRY", scriptId, &data, &bytes);
  if (FAILED(hr)) return hr;
  ZNTWString modulePath;
  hr = ModulePath(&modulePath);
  if (FAILED(hr)) return hr;
  Registrar registrar;
  registrar.AddReplacement(u"MODULE", modulePath);
  registrar.AddReplacement(u"APPID", platform::GuidToString(description_.appId));
  // Added last, so an extra replacement named MODULE or APPID overrides the standard one.
  for (const Replacement& r : extra) registrar.AddReplacement(r.name, r.value);
  // The view carries the resource's size, so the script needs no terminating zero.
  const std::string_view script(static_cast<const char*>(data), bytes);
  return doRegister ? registrar.Register(script) : registrar.Unregister(script);
} catch (const std::bad_alloc&) {
  return E_OUTOFMEMORY;
}

HRESULT ComModule::RegisterServer(bool registerTypeLibrary) const {
  HRESULT hr = S_OK;
  if (description_.appIdScriptId != 0)
    hr = UpdateRegistryFromResource(description_.appIdScriptId, /*doRegister=*/true);
  for (size_t i = 0; SUCCEEDED(hr) && i < description_.classes.size(); ++i) {
    if (description_.classes[i].scriptId != 0)
      hr = UpdateRegistryFromResource(description_.classes[i].scriptId, /*doRegister=*/true);
  }
  if (SUCCEEDED(hr) && registerTypeLibrary && description_.typeLibraryId != 0)
    hr = RegisterTypeLibrary();
  return hr;
}

HRESULT ComModule::UnregisterServer(bool unregisterTypeLibrary) const {
  HRESULT hr = S_OK;
  for (size_t i = 0; SUCCEEDED(hr) && i < description_.classes.size(); ++i) {
    if (description_.classes[i].scriptId != 0) {
      hr = UpdateRegistryFromResource(description_.classes[i].scriptId, /*doRegister=*/false);
    }
  }
  if (SUCCEEDED(hr) && unregisterTypeLibrary && description_.typeLibraryId != 0)
    hr = UnregisterTypeLibrary();
  if (SUCCEEDED(hr) && description_.appIdScriptId != 0) {
    hr = UpdateRegistryFromResource(description_.appIdScriptId, /*doRegister=*/false);
  }
  return hr;
}

HRESULT ComModule::RegisterTypeLibrary() const try {
  const void* data = nullptr;
  size_t bytes = 0;
  HRESULT hr = FindResource(u"TYPELIB", description_.typeLibraryId, &data, &bytes);
  if (FAILED(hr)) return hr;
  ZNTWString modulePath;
  hr = ModulePath(&modulePath);
  if (FAILED(hr)) return hr;
  // The atl:: qualifier is needed: the member of the same name would otherwise hide the free
  // function.
  return atl::RegisterTypeLibrary(static_cast<const TypeLibraryDescription*>(data),
                                  modulePath.c_str());
} catch (const std::bad_alloc&) {
  return E_OUTOFMEMORY;
}

// Removal needs no module path, so unlike registration it does not fail when the path cannot be
// found.
HRESULT ComModule::UnregisterTypeLibrary() const {
  const void* data = nullptr;
  size_t bytes = 0;
  const HRESULT hr = FindResource(u"TYPELIB", description_.typeLibraryId, &data, &bytes);
  if (FAILED(hr)) return hr;
  return atl::UnregisterTypeLibrary(static_cast<const TypeLibraryDescription*>(data));
}

}  // namespace atl
