#include "Platform/mmdevice/DeviceRegistry.h"

#include <cstring>

#include "Platform/base/WideText.h"

namespace platform::mmdevice_detail {

namespace {

// Both prefixes are 17 characters long, and ParseDeviceId relies on their lengths being equal.
constexpr std::u16string_view kRenderPrefix = u"{0.0.0.00000000}.";
constexpr std::u16string_view kCapturePrefix = u"{0.0.1.00000000}.";
// Longest value name the stand-in reads; property value names are short.
constexpr DWORD kValueNameChars = 1024;

}  // namespace

// Every flow but eCapture, eAll included, becomes Render, so callers must refuse other flows
// themselves.
const WCHAR* FlowKeyName(EDataFlow flow) { return flow == eCapture ? u"Capture" : u"Render"; }

ZNTWString FlowKeyPath(EDataFlow flow) {
  return ZNTWString(kAudioKeyPath) + u"\\" + FlowKeyName(flow);
}

ZNTWString EndpointKeyPath(EDataFlow flow, std::u16string_view guidText) {
  return FlowKeyPath(flow) + u"\\" + ZNTWString(guidText);
}

ZNTWString EndpointSubkeyPath(EDataFlow flow, std::u16string_view guidText, const WCHAR* subkey) {
  return EndpointKeyPath(flow, guidText) + u"\\" + subkey;
}

// ParseDeviceId undoes this; the two must change together.
ZNTWString DeviceId(EDataFlow flow, std::u16string_view guidText) {
  return ZNTWString(flow == eCapture ? kCapturePrefix : kRenderPrefix) + ZNTWString(guidText);
}

// The outputs are written only on success. The GUID text is not parsed, so the caller still has to
// find out whether the endpoint exists.
bool ParseDeviceId(std::u16string_view id, EDataFlow* flow, ZNTWString* guidText) {
  EDataFlow f = eRender;
  if (id.starts_with(kRenderPrefix)) {
    f = eRender;
  } else if (id.starts_with(kCapturePrefix)) {
    f = eCapture;
  } else {
    return false;
  }
  // The render length serves either prefix: an id of 55 characters leaves the 38 of the GUID text.
  const std::u16string_view guid = id.substr(kRenderPrefix.size());
  // A backslash would make EndpointKeyPath name a key below the endpoint, such as its Properties
  // key.
  if (guid.empty() || guid.find(u'\\') != std::u16string_view::npos) return false;
  *flow = f;
  *guidText = ZNTWString(guid);
  return true;
}

const WCHAR* DefaultValueName(ERole role) {
  switch (role) {
    case eMultimedia: return u"DefaultMultimedia";
    case eCommunications: return u"DefaultCommunications";
    default: return u"DefaultConsole";
  }
}

// On false the list may be partly filled and should be dropped.
bool ReadValues(HKEY key, std::vector<RegValue>* values) {
  values->clear();
  std::vector<WCHAR> name(kValueNameChars);
  for (DWORD index = 0;; ++index) {
    RegValue v;
    // RegEnumValueW replaces the buffer size with the name's length, so it is set afresh on each
    // pass.
    DWORD nameLength = kValueNameChars;
    DWORD size = 0;
    LSTATUS rc = RegEnumValueW(key, index, name.data(), &nameLength, nullptr, &v.type, nullptr, &size);
    if (rc == ERROR_NO_MORE_ITEMS) return true;
    if (rc != ERROR_SUCCESS) return false;
    v.name.assign(name.data(), nameLength);
    v.data.resize(size);
    // Read by name, not by index, because indexes can shift when another process adds or deletes
    // values.
    rc = RegQueryValueExW(key, v.name.c_str(), nullptr, &v.type, v.data.data(), &size);
    if (rc != ERROR_SUCCESS) return false;  // changed meanwhile: the caller reads again later
    v.data.resize(size);
    values->push_back(std::move(v));
  }
}

// Ends at the first error of any kind, so a failure looks the same as the end of the list.
std::vector<ZNTWString> SubkeyNames(HKEY key) {
  std::vector<ZNTWString> names;
  WCHAR name[kRegMaxKeyNameLength + 1];
  for (DWORD index = 0;; ++index) {
    // Counts the terminator on input but not on output, so it too must be reset on each pass.
    DWORD length = kRegMaxKeyNameLength + 1;
    if (RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      return names;
    }
    names.emplace_back(name, length);
  }
}

// Leaves value untouched on false. A longer value fails in the query because it does not fit, a
// shorter one at the size test.
bool ReadDword(HKEY key, const WCHAR* name, DWORD* value) {
  DWORD type = 0;
  DWORD data = 0;
  DWORD size = sizeof(data);
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof(data)) {
    return false;
  }
  *value = data;
  return true;
}

bool ReadText(HKEY key, const WCHAR* name, ZNTWString* value) {
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return false;
  }
  std::vector<BYTE> data(size);
  if (RegQueryValueExW(key, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) return false;
  ZNTWString text(size / sizeof(WCHAR), u'\0');
  if (!text.empty()) std::memcpy(text.data(), data.data(), text.size() * sizeof(WCHAR));
  text.resize(text.find(u'\0') == ZNTWString::npos ? text.size() : text.find(u'\0'));
  *value = std::move(text);
  return true;
}

bool RegValueToPropVariant(const RegValue& value, PROPVARIANT* out) {
  PropVariantInit(out);
  if (value.type == REG_DWORD && value.data.size() == sizeof(ULONG)) {
    out->vt = VT_UI4;
    std::memcpy(&out->ulVal, value.data.data(), sizeof(ULONG));
    return true;
  }
  if (value.type == REG_SZ || value.type == REG_EXPAND_SZ) {
    // A text of no bytes has no buffer to copy from.
    ZNTWString text(value.data.size() / sizeof(WCHAR), u'\0');
    if (!text.empty()) std::memcpy(text.data(), value.data.data(), text.size() * sizeof(WCHAR));
    const size_t end = text.find(u'\0');
    if (end != ZNTWString::npos) text.resize(end);
    return SUCCEEDED(InitPropVariantFromString(text.c_str(), out));
  }
  return false;
}

LSTATUS WritePropVariant(HKEY key, REFPROPERTYKEY property, const PROPVARIANT& value) {
  const ZNTWString name = PropertyKeyToValueName(property);
  switch (value.vt) {
    case VT_EMPTY: {
      const LSTATUS rc = RegDeleteValueW(key, name.c_str());
      // Removing a property that is not there counts as success, so a removal can be repeated.
      return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
    }
    case VT_UI4:
      return RegSetValueExW(key, name.c_str(), 0, REG_DWORD,
                            reinterpret_cast<const BYTE*>(&value.ulVal), sizeof(ULONG));
    case VT_LPWSTR: {
      if (value.pwszVal == nullptr) return ERROR_INVALID_PARAMETER;
      // Bytes including the terminator: "ab" gives (2 + 1) * 2 = 6.
      const DWORD bytes = static_cast<DWORD>((WideLength(value.pwszVal) + 1) * sizeof(WCHAR));
      return RegSetValueExW(key, name.c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(value.pwszVal), bytes);
    }
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

bool ReadFlowStamps(std::vector<SubkeyStamp>* out) {
  HKEY audio = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAudioKeyPath, 0, KEY_ENUMERATE_SUB_KEYS, &audio) != ERROR_SUCCESS) {
    return false;
  }
  const LSTATUS read = ListSubkeyStamps(audio, out);
  RegCloseKey(audio);
  return read == ERROR_SUCCESS;
}

}  // namespace platform::mmdevice_detail
