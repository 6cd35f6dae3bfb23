// Property values and keys of the platform: PROPVARIANT with the value types
// the system meets (VT_EMPTY, VT_UI4, VT_LPWSTR and a few plain numbers),
// PropVariantInit/PropVariantClear, and PROPERTYKEY with its equality.
//
// A VT_LPWSTR value owns its text, allocated with CoTaskMemAlloc; whoever
// receives a PROPVARIANT from a property store clears it with
// PropVariantClear. No state; any thread.
#pragma once

#include <string_view>

#include "Platform/base/CoTaskMem.h"
#include "Platform/base/Guid.h"
#include "Platform/base/WinError.h"
#include "Platform/base/WinTypes.h"

constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_I2 = 2;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_BOOL = 11;
constexpr VARTYPE VT_UI2 = 18;
constexpr VARTYPE VT_UI4 = 19;
constexpr VARTYPE VT_LPWSTR = 31;

using VARIANT_BOOL = int16_t;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

struct PROPVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    SHORT iVal;
    USHORT uiVal;
    LONG lVal;
    ULONG ulVal;
    VARIANT_BOOL boolVal;
    LPWSTR pwszVal;
    ULARGE_INTEGER uhVal;  // keeps the union at the platform's 16-byte size
  };
};
static_assert(sizeof(PROPVARIANT) == 16 || sizeof(void*) != 8);
using REFPROPVARIANT = const PROPVARIANT&;

// Makes the value VT_EMPTY with nothing held.
inline void PropVariantInit(PROPVARIANT* value) {
  value->vt = VT_EMPTY;
  value->wReserved1 = value->wReserved2 = value->wReserved3 = 0;
  value->uhVal.QuadPart = 0;
}

// Frees what the value holds (the text of VT_LPWSTR, with CoTaskMemFree) and
// makes it VT_EMPTY, as documented: S_OK for a type that holds nothing else
// to free (VT_EMPTY, VT_NULL, the numbers, VT_ERROR, VT_FILETIME) and for a
// null value; STG_E_INVALIDPARAMETER for any other type (unknown, or one
// this layer never holds), the value left as it was.
HRESULT PropVariantClear(PROPVARIANT* value);

// A property: its property set (format id) and its id within the set.
struct PROPERTYKEY {
  GUID fmtid;
  DWORD pid;

  friend bool operator==(const PROPERTYKEY& a, const PROPERTYKEY& b) {
    return a.fmtid == b.fmtid && a.pid == b.pid;
  }
};
using REFPROPERTYKEY = const PROPERTYKEY&;

inline bool IsEqualPropertyKey(REFPROPERTYKEY a, REFPROPERTYKEY b) { return a == b; }

namespace platform {

// A VT_LPWSTR value holding a copy of text. Results: S_OK; E_OUTOFMEMORY
// (the value is VT_EMPTY); E_INVALIDARG for null text or value.
HRESULT InitPropVariantFromString(LPCWSTR text, PROPVARIANT* value);

// Copies source into target (target is overwritten without clearing; a
// text is copied). Results: S_OK; E_OUTOFMEMORY or E_INVALIDARG (target is
// VT_EMPTY).
HRESULT PropVariantCopy(PROPVARIANT* target, const PROPVARIANT* source);

// The registry value name of a property, "{FMTID},pid" with the format id
// braced in upper case and the id in decimal.
ZNTWString PropertyKeyToValueName(REFPROPERTYKEY key);

// Parses "{fmtid},pid" (hex digits of either case, a decimal id of at most
// ten digits that fits 32 bits, nothing after it). False, key untouched, for
// anything else.
bool PropertyKeyFromValueName(std::u16string_view name, PROPERTYKEY* key);

}  // namespace platform
