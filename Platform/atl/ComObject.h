// The COM framework's object side: the multithreaded object root that a COM
// class derives from, the interface map through which QueryInterface answers,
// and the final objects that supply IUnknown: CComObject<T> on its own,
// CComAggObject<T> inside an outer object (aggregation), made through
// CreateComInstance<T>.
//
// A class T derives from CComObjectRootMT and its interfaces and declares
//   static const ComMapEntry* GetComMap();
// returning its entries in answer order, ended by an entry with a null iid;
// IID_IUnknown is answered with the first entry (the object's identity).
// T is default-constructible; HRESULT FinalConstruct() and void
// FinalRelease() of T, when declared, run after construction and before
// destruction.
//
// Threads: reference counts are interlocked, so references may be taken and
// dropped on any thread. An object made for a module holds that module (its
// lock count) from construction until it is completely destroyed: the last
// Release gives the lock back only after every destructor has run, so the
// module never counts as unloadable while an object's destructor (which may
// stop threads and take long) is still running.
#pragma once

#include <atomic>
#include <new>

#include "Platform/base/Guid.h"
#include "Platform/base/WinError.h"
#include "Platform/com/Com.h"

namespace atl {

class ComModule;

// One answer of QueryInterface: the iid and how to reach the interface from
// the object's address.
struct ComMapEntry {
  const IID* iid;
  IUnknown* (*cast)(void* object);
};

// The entry of interface I of class T.
template <class T, class I>
constexpr ComMapEntry ComInterface(const IID& iid) {
  return {&iid, [](void* object) -> IUnknown* { return static_cast<I*>(static_cast<T*>(object)); }};
}
constexpr ComMapEntry kComMapEnd = {nullptr, nullptr};

class CComObjectRootMT {
 public:
  CComObjectRootMT() = default;
  CComObjectRootMT(const CComObjectRootMT&) = delete;
  CComObjectRootMT& operator=(const CComObjectRootMT&) = delete;

  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() {}

  // The answer of QueryInterface over `map` for the object at `object`:
  // S_OK with a reference added through the interface; E_NOINTERFACE with
  // *out null; E_POINTER for a null out.
  static HRESULT InternalQueryInterface(void* object, const ComMapEntry* map, REFIID iid,
                                        void** out);
  // The object's identity: the interface of the map's first entry.
  static IUnknown* Identity(void* object, const ComMapEntry* map) { return map[0].cast(object); }

  ULONG InternalAddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG InternalRelease() { return refs_.fetch_sub(1, std::memory_order_acq_rel) - 1; }

  // The outer unknown of an aggregated object, else null.
  IUnknown* OuterUnknown() const { return outer_; }
  // The module the object holds, else null.
  ComModule* OwningModule() const { return module_; }

 protected:
  ~CComObjectRootMT() = default;

 private:
  template <class T>
  friend class CComObject;
  template <class T>
  friend class CComContainedObject;
  template <class T>
  friend class CComAggObject;

  std::atomic<ULONG> refs_{0};
  IUnknown* outer_ = nullptr;    // set before FinalConstruct, then constant
  ComModule* module_ = nullptr;  // set before FinalConstruct, then constant
};

// The framework's identity accessor for an object of class T: the interface
// of T's first map entry (what QueryInterface answers for IID_IUnknown), no
// reference added. A class that keeps the accessor in its virtual table
// declares `IUnknown* GetUnknown()` returning this.
template <class T>
IUnknown* ComMapIdentity(T* object) {
  return CComObjectRootMT::Identity(object, T::GetComMap());
}

// Holds and gives back one lock of a module; defined with the module.
void LockModule(ComModule* module);
void UnlockModule(ComModule* module);

// T on its own: IUnknown over T's map, deleted by its last Release.
template <class T>
class CComObject final : public T {
 public:
  explicit CComObject(ComModule* module) {
    this->module_ = module;
    LockModule(module);
  }

  HRESULT QueryInterface(REFIID iid, void** out) override {
    return CComObjectRootMT::InternalQueryInterface(static_cast<T*>(this), T::GetComMap(), iid,
                                                    out);
  }
  ULONG AddRef() override { return this->InternalAddRef(); }
  ULONG Release() override {
    const ULONG left = this->InternalRelease();
    if (left == 0) {
      ComModule* module = this->module_;
      delete this;
      UnlockModule(module);  // T's destructor has returned
    }
    return left;
  }

 private:
  ~CComObject() { this->FinalRelease(); }
};

// T inside an aggregate: its IUnknown calls go to the outer unknown.
template <class T>
class CComContainedObject final : public T {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return this->outer_->QueryInterface(iid, out);
  }
  ULONG AddRef() override { return this->outer_->AddRef(); }
  ULONG Release() override { return this->outer_->Release(); }

 private:
  template <class U>
  friend class CComAggObject;
  CComContainedObject() = default;
  ~CComContainedObject() = default;
};

// The inner object of an aggregate: its own IUnknown does not delegate and
// is what the outer object holds; every other interface delegates.
template <class T>
class CComAggObject final : public IUnknown {
 public:
  CComAggObject(IUnknown* outer, ComModule* module) {
    contained_.outer_ = outer;
    contained_.module_ = module;
    LockModule(module);
  }

  HRESULT FinalConstruct() { return contained_.FinalConstruct(); }

  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown) {
      *out = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return CComObjectRootMT::InternalQueryInterface(static_cast<T*>(&contained_), T::GetComMap(),
                                                    iid, out);
  }
  ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
      ComModule* module = contained_.module_;
      delete this;
      UnlockModule(module);  // the contained object's destructor has returned
    }
    return left;
  }

 private:
  ~CComAggObject() { contained_.FinalRelease(); }

  std::atomic<ULONG> refs_{0};
  CComContainedObject<T> contained_;
};

// Makes an object of T for `module` (null: an object that holds no module)
// and asks it for iid; aggregated into `outer` when that is not null.
// Results: S_OK; E_POINTER; CLASS_E_NOAGGREGATION for an outer with an iid
// other than IID_IUnknown; E_OUTOFMEMORY; a failure of FinalConstruct;
// E_NOINTERFACE. *out is null on failure.
template <class T>
HRESULT CreateComInstance(ComModule* module, IUnknown* outer, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (outer != nullptr && iid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
  try {
    if (outer != nullptr) {
      auto* object = new CComAggObject<T>(outer, module);
      object->AddRef();
      HRESULT hr = object->FinalConstruct();
      if (SUCCEEDED(hr)) hr = object->QueryInterface(iid, out);
      object->Release();
      return hr;
    }
    auto* object = new CComObject<T>(module);
    object->InternalAddRef();
    HRESULT hr = object->FinalConstruct();
    if (SUCCEEDED(hr)) hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace atl
