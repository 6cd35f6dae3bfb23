// ComObject<Interface, iid>: reference counting and QueryInterface for a
// layer object that offers one interface (and IUnknown). The count is
// atomic and starts at 1, the creator's reference; the object deletes
// itself when the count reaches 0. Derived classes are made with new and
// given out through that first reference.
#pragma once

#include <atomic>

#include "Platform/com/Com.h"

namespace platform {

template <typename Interface, const IID& kIid>
class ComObject : public Interface {
 public:
  // S_OK with a new reference for IID_IUnknown and kIid; E_NOINTERFACE
  // (out null) otherwise; E_POINTER for a null out.
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == kIid) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  ComObject() = default;
  virtual ~ComObject() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace platform
