/*
 * Clears, fills and copies property values, and converts property keys to and from registry value
 * names. Text is the one kind of value that owns memory: copying duplicates it and clearing frees
 * it. Two type checks steer this: a narrow one for what may be copied bit by bit, and a wider one
 * for what may be cleared without freeing.
 */
#include "Platform/com/PropVariant.h"

#include <cstring>

#include "Platform/base/WideText.h"

namespace {

bool IsPlainType(VARTYPE vt) {
  return vt == VT_EMPTY || vt == VT_I2 || vt == VT_I4 || vt == VT_BOOL || vt == VT_UI2 ||
         vt == VT_UI4;
}

// Types that hold nothing to free: the numbers, VT_NULL, VT_ERROR and
// VT_FILETIME. The layer copies only the plain types above.
bool HoldsNothingToFree(VARTYPE vt) {
  switch (vt) {
    case 1:   // VT_NULL
    case 4:   // VT_R4
    case 5:   // VT_R8
    case 6:   // VT_CY
    case 7:   // VT_DATE
    case 10:  // VT_ERROR
    case 16:  // VT_I1
    case 17:  // VT_UI1
    case 20:  // VT_I8
    case 21:  // VT_UI8
    case 22:  // VT_INT
    case 23:  // VT_UINT
    case 64:  // VT_FILETIME
      return true;
    default:
      return IsPlainType(vt);
  }
}

}  // namespace

HRESULT PropVariantClear(PROPVARIANT* value) {
  if (value == nullptr) return S_OK;
  if (value->vt == VT_LPWSTR) {
    CoTaskMemFree(value->pwszVal);
  } else if (!HoldsNothingToFree(value->vt)) {
    return STG_E_INVALIDPARAMETER;
  }
  // Resetting the type and pointer makes a second clear harmless, since the freed text is no
  // longer reachable from the value.
  PropVariantInit(value);
  return S_OK;
}

namespace platform {

HRESULT InitPropVariantFromString(LPCWSTR text, PROPVARIANT* value) {
  if (value == nullptr) return E_INVALIDARG;
  // Emptied before the text is checked, so the failures below leave a value that can still be
  // cleared.
  PropVariantInit(value);
  if (text == nullptr) return E_INVALIDARG;
  // Counts the terminator: "ab" needs (2 + 1) * 2 = 6 bytes.
  const size_t bytes = (WideLength(text) + 1) * sizeof(WCHAR);
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (copy == nullptr) return E_OUTOFMEMORY;
  std::memcpy(copy, text, bytes);
  value->vt = VT_LPWSTR;
  value->pwszVal = copy;
  return S_OK;
}

HRESULT PropVariantCopy(PROPVARIANT* target, const PROPVARIANT* source) {
  if (target == nullptr) return E_INVALIDARG;
  if (source == nullptr) {
    PropVariantInit(target);
    return E_INVALIDARG;
  }
  // Text goes first because a plain struct copy would leave two values owning one buffer, freed
  // twice.
  if (source->vt == VT_LPWSTR) return InitPropVariantFromString(source->pwszVal, target);
  if (!IsPlainType(source->vt)) {
    PropVariantInit(target);
    return E_INVALIDARG;
  }
  *target = *source;
  return S_OK;
}

ZNTWString PropertyKeyToValueName(REFPROPERTYKEY key) {
  ZNTWString name = GuidToString(key.fmtid);
  name += u',';
  const std::string pid = std::to_string(key.pid);
  name.append(pid.begin(), pid.end());
  return name;
}

bool PropertyKeyFromValueName(std::u16string_view name, PROPERTYKEY* key) {
  if (key == nullptr) return false;
  const size_t comma = name.find(u',');
  // A braced GUID is 38 characters.
  if (comma != 38 || name.size() == comma + 1 || name.size() > comma + 11) return false;
  // Copied because a view into the name has no terminator after the closing brace.
  const ZNTWString guidText(name.substr(0, comma));
  GUID fmtid{};
  if (FAILED(CLSIDFromString(guidText.c_str(), &fmtid))) return false;
  // Ten digits reach at most 9999999999, which 64 bits hold, so the range check can wait until
  // after the loop; 4294967296 is refused there. Leading zeros pass: "007" gives 7.
  uint64_t pid = 0;
  for (const WCHAR c : name.substr(comma + 1)) {
    if (c < u'0' || c > u'9') return false;
    pid = pid * 10 + static_cast<uint64_t>(c - u'0');
  }
  if (pid > 0xFFFFFFFFu) return false;
  key->fmtid = fmtid;
  key->pid = static_cast<DWORD>(pid);
  return true;
}

}  // namespace platform
