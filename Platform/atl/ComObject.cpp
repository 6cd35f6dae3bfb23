/*
 * Answers QueryInterface for standalone and aggregated objects by walking the class's map in
 * order. The reference is added through the interface found, so for a contained object it counts
 * on the outer unknown, not the inner object.
 */
#include "Platform/atl/ComObject.h"

namespace atl {

HRESULT CComObjectRootMT::InternalQueryInterface(void* object, const ComMapEntry* map, REFIID iid,
                                                 void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (map == nullptr || map[0].iid == nullptr) return E_NOINTERFACE;
  if (iid == IID_IUnknown) {
    IUnknown* identity = map[0].cast(object);
    identity->AddRef();
    *out = identity;
    return S_OK;
  }
  for (const ComMapEntry* entry = map; entry->iid != nullptr; ++entry) {
    if (*entry->iid == iid) {
      IUnknown* found = entry->cast(object);
      found->AddRef();
      *out = found;
      return S_OK;
    }
  }
  return E_NOINTERFACE;
}

}  // namespace atl
