// GUID (CLSID, IID) with the platform's 16-byte layout and its text forms:
// CLSIDFromString takes "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" with hex
// digits of either case; StringFromGUID2 writes the braced upper-case form.
#pragma once

#include <cstring>

#include "Platform/base/WinError.h"
#include "Platform/base/WinTypes.h"

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];

  friend bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
};
static_assert(sizeof(GUID) == 16);

using CLSID = GUID;
using IID = GUID;
using REFGUID = const GUID&;
using REFCLSID = const GUID&;
using REFIID = const GUID&;
using LPCLSID = CLSID*;

constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
inline bool IsEqualIID(REFIID a, REFIID b) { return a == b; }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return a == b; }

// Parses a braced GUID text. Results: S_OK; E_INVALIDARG for a null out
// pointer; CO_E_CLASSSTRING for anything that is not a braced GUID (null
// text included). The out value is left unchanged on failure.
HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
HRESULT IIDFromString(LPCOLESTR text, IID* iid);

// Writes "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" and a NUL. Returns the
// number of characters written including the NUL (39), or 0 when cchMax is
// below 39 or out is null.
int StringFromGUID2(REFGUID guid, LPOLESTR out, int cchMax);

namespace platform {
// The braced upper-case text of a GUID as a string.
ZNTWString GuidToString(REFGUID guid);
}  // namespace platform
