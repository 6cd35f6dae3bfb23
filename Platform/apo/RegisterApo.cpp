// RegisterAPO and UnregisterAPO: the APO records below HKEY_CLASSES_ROOT.
#include <string>

#include "Platform/apo/Apo.h"
#include "Platform/base/FaultInjection.h"
#include "Platform/base/WideText.h"
#include "Platform/registry/Registry.h"

namespace {

const ZNTWString kRecordsKey = u"AudioEngine\\AudioProcessingObjects";

// Registration and removal both build the path here, so they always address the same key: the
// parent, a backslash, then the CLSID text in braces.
ZNTWString RecordKey(REFCLSID clsid) { return kRecordsKey + u"\\" + platform::GuidToString(clsid); }

// The length of a fixed text field, without running past it.
size_t FieldLength(const WCHAR* text, size_t size) {
  // The bound is tested before the read, so a 256-unit field with no terminator gives 256.
  size_t n = 0;
  while (n < size && text[n] != 0) ++n;
  return n;
}

LSTATUS SetText(HKEY key, const ZNTWString& name, const WCHAR* text, size_t length) {
  // The copy adds the terminator that a completely filled field lacks.
  ZNTWString value(text, length);
  // REG_SZ data is sized in bytes with its terminator: "Test APO" has 8 units, so (8 + 1) * 2 = 18
  // bytes.
  return RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

LSTATUS SetNumber(HKEY key, const char16_t* name, DWORD number) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                        sizeof(number));
}

// Returns the first error and leaves the values written so far in place; the caller must delete
// the key then.
LSTATUS WriteRecord(HKEY key, const APO_REG_PROPERTIES& p) {
  LSTATUS e = SetText(key, u"FriendlyName", p.szFriendlyName, FieldLength(p.szFriendlyName, 256));
  if (e == ERROR_SUCCESS)
    e = SetText(key, u"Copyright", p.szCopyrightInfo, FieldLength(p.szCopyrightInfo, 256));
  const struct {
    const char16_t* name;
    DWORD value;
  } numbers[] = {
      {u"MajorVersion", p.u32MajorVersion},
      {u"MinorVersion", p.u32MinorVersion},
      {u"Flags", p.Flags},
      {u"MinInputConnections", p.u32MinInputConnections},
      {u"MaxInputConnections", p.u32MaxInputConnections},
      {u"MinOutputConnections", p.u32MinOutputConnections},
      {u"MaxOutputConnections", p.u32MaxOutputConnections},
      {u"MaxInstances", p.u32MaxInstances},
      {u"NumAPOInterfaces", p.u32NumAPOInterfaces},
  };
  for (const auto& n : numbers) {
    // After a failure the loop still runs on but writes nothing, so the first error survives.
    if (e == ERROR_SUCCESS) e = SetNumber(key, n.name, n.value);
  }
  const IID* list = p.iidAPOInterfaceList;  // u32NumAPOInterfaces entries
  // The caller must supply as many IIDs as the count states, because nothing here can check the
  // list's real length.
  for (UINT32 i = 0; i < p.u32NumAPOInterfaces && e == ERROR_SUCCESS; ++i) {
    const std::string name = "APOInterface" + std::to_string(i);
    const ZNTWString text = platform::GuidToString(list[i]);
    e = SetText(key, ZNTWString(name.begin(), name.end()), text.c_str(), text.size());
  }
  return e;
}

}  // namespace

// Arguments and fault points come before any registry access, so those refusals leave an existing
// record untouched. A later failure can leave no record at all, since the old one goes first.
HRESULT RegisterAPO(const APO_REG_PROPERTIES* properties) {
  if (properties == nullptr) return E_POINTER;
  if (properties->u32NumAPOInterfaces == 0) return E_INVALIDARG;
  const ZNTWString clsidText = platform::GuidToString(properties->clsid);
  const std::string point = "RegisterAPO:" + std::string(clsidText.begin(), clsidText.end());
  if (platform::ShouldFail("RegisterAPO") || platform::ShouldFail(point)) return E_FAIL;

  const ZNTWString path = RecordKey(properties->clsid);
  // A record written again starts from nothing, so no value of an older one stays.
  const LSTATUS gone = RegDeleteTreeW(HKEY_CLASSES_ROOT, path.c_str());
  // A missing key is the normal case at first registration.
  if (gone != ERROR_SUCCESS && gone != ERROR_FILE_NOT_FOUND)
    return HRESULT_FROM_WIN32(static_cast<DWORD>(gone));
  HKEY key = nullptr;
  LSTATUS e = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_WRITE, nullptr, &key, nullptr);
  if (e != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(e));
  e = WriteRecord(key, *properties);
  RegCloseKey(key);
  if (e != ERROR_SUCCESS) {
    // A half-written record is removed after its handle is closed. The result of this delete is
    // dropped so that the write error is reported.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, path.c_str());
    return HRESULT_FROM_WIN32(static_cast<DWORD>(e));
  }
  return S_OK;
}

// Removes one CLSID's key and leaves the parent. A record that does not exist is reported as an
// error.
HRESULT UnregisterAPO(REFCLSID clsid) {
  const LSTATUS e = RegDeleteTreeW(HKEY_CLASSES_ROOT, RecordKey(clsid).c_str());
  return e == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(e));
}
