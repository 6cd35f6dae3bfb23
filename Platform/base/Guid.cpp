/*
 * Turns GUIDs into braced text and back. Parsing checks length and punctuation first, then reads
 * fixed groups of hex digits into a local value that is copied out at the end, so a bad digit
 * leaves the caller's value alone. Writing emits the groups in the same order.
 */
#include "Platform/base/Guid.h"

namespace {

int HexValue(WCHAR c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Reads `digits` hex digits at text[pos]; false on a non-hex character.
bool ReadHex(LPCOLESTR text, size_t pos, int digits, uint32_t* out) {
  uint32_t v = 0;
  for (int i = 0; i < digits; ++i) {
    const int h = HexValue(text[pos + i]);
    if (h < 0) return false;
    // Each digit shifts in four bits: "1A" gives 1, then 0x1A. Eight digits fill v; more would
    // lose the top ones.
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  *out = v;
  return true;
}

}  // namespace

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
  if (clsid == nullptr) return E_INVALIDARG;
  if (text == nullptr) return CO_E_CLASSSTRING;
  // Exactly 38 characters: braces at 0 and 37, hyphens at 9, 14, 19, 24.
  for (size_t i = 0; i < 38; ++i) {
    // Stopping at the first NUL keeps a short text from being read past its end by the fixed
    // indexes below.
    if (text[i] == 0) return CO_E_CLASSSTRING;
  }
  if (text[38] != 0 || text[0] != u'{' || text[37] != u'}' || text[9] != u'-' ||
      text[14] != u'-' || text[19] != u'-' || text[24] != u'-') {
    return CO_E_CLASSSTRING;
  }
  GUID g{};
  uint32_t v = 0;
  if (!ReadHex(text, 1, 8, &v)) return CO_E_CLASSSTRING;
  g.Data1 = v;
  if (!ReadHex(text, 10, 4, &v)) return CO_E_CLASSSTRING;
  g.Data2 = static_cast<uint16_t>(v);
  if (!ReadHex(text, 15, 4, &v)) return CO_E_CLASSSTRING;
  g.Data3 = static_cast<uint16_t>(v);
  // Start of each byte's two digits; the step from 22 to 25 skips the hyphen at 24.
  static constexpr size_t kBytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(text, kBytePos[i], 2, &v)) return CO_E_CLASSSTRING;
    g.Data4[i] = static_cast<uint8_t>(v);
  }
  *clsid = g;
  return S_OK;
}

HRESULT IIDFromString(LPCOLESTR text, IID* iid) {
  const HRESULT hr = CLSIDFromString(text, iid);
  return hr == CO_E_CLASSSTRING ? E_INVALIDARG : hr;
}

int StringFromGUID2(REFGUID guid, LPOLESTR out, int cchMax) {
  if (out == nullptr || cchMax < 39) return 0;
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t pos = 0;
  auto put = [&](uint32_t v, int digits) {
    // Highest digit first, with leading zeros kept: 0x2A in four digits becomes "002A".
    for (int i = digits - 1; i >= 0; --i) out[pos++] = static_cast<WCHAR>(kHex[(v >> (4 * i)) & 0xF]);
  };
  out[pos++] = u'{';
  put(guid.Data1, 8);
  out[pos++] = u'-';
  put(guid.Data2, 4);
  out[pos++] = u'-';
  put(guid.Data3, 4);
  out[pos++] = u'-';
  put(guid.Data4[0], 2);
  put(guid.Data4[1], 2);
  out[pos++] = u'-';
  for (int i = 2; i < 8; ++i) put(guid.Data4[i], 2);
  out[pos++] = u'}';
  out[pos++] = 0;
  return static_cast<int>(pos);
}

namespace platform {
ZNTWString GuidToString(REFGUID guid) {
  WCHAR buffer[39];
  StringFromGUID2(guid, buffer, 39);
  return ZNTWString(buffer, 38);
}
}  // namespace platform
