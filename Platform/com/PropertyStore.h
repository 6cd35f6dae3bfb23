// IPropertyStore, the platform's interface to a set of property values, and
// the storage modes OpenPropertyStore takes.
//
// GetValue of a key the store does not hold answers S_OK with VT_EMPTY, as
// on the platform: a caller tests the value's type, not only the result.
#pragma once

#include "Platform/com/Com.h"
#include "Platform/com/PropVariant.h"

// The store was opened for reading and refuses a change.
constexpr HRESULT STG_E_ACCESSDENIED = MakeHResult(0x80030005u);

constexpr DWORD STGM_READ = 0x00000000;
constexpr DWORD STGM_WRITE = 0x00000001;
constexpr DWORD STGM_READWRITE = 0x00000002;

// {886D8EEB-8CF2-4446-8D02-CDBA1DBDCF99}
constexpr IID IID_IPropertyStore = {0x886D8EEB, 0x8CF2, 0x4446, {0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99}};

class IPropertyStore : public IUnknown {
 public:
  // Number of properties. Results: S_OK; E_POINTER.
  virtual HRESULT GetCount(DWORD* count) = 0;
  // The key of the index-th property, in the store's order. Results: S_OK;
  // E_INVALIDARG (index out of range); E_POINTER.
  virtual HRESULT GetAt(DWORD index, PROPERTYKEY* key) = 0;
  // A copy of the value (the caller clears it). Results: S_OK, VT_EMPTY for an
  // absent key; E_POINTER; a failure of the store behind it.
  virtual HRESULT GetValue(REFPROPERTYKEY key, PROPVARIANT* value) = 0;
  // Sets (VT_EMPTY: removes) a value. Results: S_OK; E_POINTER;
  // STG_E_ACCESSDENIED for a store opened for reading; E_INVALIDARG for a
  // type the store cannot keep; a failure of the store behind it.
  virtual HRESULT SetValue(REFPROPERTYKEY key, REFPROPVARIANT value) = 0;
  // Makes the changes lasting. Results: S_OK; STG_E_ACCESSDENIED for a store
  // opened for reading.
  virtual HRESULT Commit() = 0;

 protected:
  ~IPropertyStore() = default;
};
