/*
 * Changes audio endpoints by writing their registry keys, and opens property stores and one-item
 * collections over those same keys. Nothing is cached here: the keys are the only state, and the
 * objects in DeviceObjects.cpp read them back on later calls. Setters go through OpenForWrite,
 * which needs the endpoint to exist already, so AddAudioEndpoint has to come first. The two
 * functions that hand out COM objects check existence through CheckEndpoint and report HRESULTs,
 * while the writers return LSTATUS.
 */
#include "Platform/mmdevice/DeviceControl.h"

#include "Platform/base/FaultInjection.h"
#include "Platform/com/ComPtr.h"
#include "Platform/mmdevice/DeviceObjects.h"
#include "Platform/mmdevice/DeviceRegistry.h"

namespace platform {

namespace {

using namespace mmdevice_detail;

// Refuses eAll, since a key belongs to one direction. The parsed GUID is dropped; only whether the
// text parses matters.
bool ValidEndpoint(EDataFlow flow, std::u16string_view guidText) {
  if (flow != eRender && flow != eCapture) return false;
  GUID guid{};
  return SUCCEEDED(CLSIDFromString(ZNTWString(guidText).c_str(), &guid));
}

// Opens an existing endpoint's key or subkey for writing.
LSTATUS OpenForWrite(EDataFlow flow, std::u16string_view guidText, const WCHAR* subkey, HKEY* key) {
  if (!ValidEndpoint(flow, guidText)) return ERROR_INVALID_PARAMETER;
  HKEY endpoint = nullptr;
  // Opened, not created, so that setting something on a missing endpoint fails instead of leaving
  // a half-made one behind.
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, EndpointKeyPath(flow, guidText).c_str(), 0,
                             KEY_SET_VALUE | KEY_CREATE_SUB_KEY, &endpoint);
  // Without a subkey the endpoint's own handle goes to the caller, who closes it.
  if (rc != ERROR_SUCCESS || subkey == nullptr) {
    *key = endpoint;
    return rc;
  }
  // Creates the subkey when it is absent, which is why the endpoint was opened with
  // KEY_CREATE_SUB_KEY.
  rc = RegCreateKeyExW(endpoint, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                       nullptr, key, nullptr);
  RegCloseKey(endpoint);
  return rc;
}

// S_OK when the endpoint's key exists; E_INVALIDARG for another flow.
HRESULT CheckEndpoint(EDataFlow flow, std::u16string_view guidText) {
  // The GUID text is not parsed here, so malformed text that names no key ends as E_NOTFOUND.
  if (flow != eRender && flow != eCapture) return E_INVALIDARG;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, EndpointKeyPath(flow, guidText).c_str(), 0,
                    KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return E_NOTFOUND;
  }
  RegCloseKey(key);
  return S_OK;
}

LSTATUS WriteState(HKEY key, DWORD state) {
  return RegSetValueExW(key, kDeviceStateValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&state),
                        sizeof(state));
}

LSTATUS SetProperty(EDataFlow flow, std::u16string_view guidText, const WCHAR* subkey,
                    REFPROPERTYKEY property, const PROPVARIANT& value) {
  HKEY key = nullptr;
  LSTATUS rc = OpenForWrite(flow, guidText, subkey, &key);
  if (rc != ERROR_SUCCESS) return rc;
  rc = WritePropVariant(key, property, value);
  RegCloseKey(key);
  return rc;
}

}  // namespace

LSTATUS AddAudioEndpoint(EDataFlow flow, std::u16string_view guidText, DWORD state) {
  if (!ValidEndpoint(flow, guidText)) return ERROR_INVALID_PARAMETER;
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, EndpointKeyPath(flow, guidText).c_str(), 0,
                               nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                               nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  // Existing subkeys are just opened and keep their values. After one failure rc skips the
  // remaining steps, so the state is not written; calling again resumes the work.
  for (const WCHAR* subkey : {u"Properties", u"FxProperties"}) {
    HKEY sub = nullptr;
    if (rc == ERROR_SUCCESS) {
      rc = RegCreateKeyExW(key, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_QUERY_VALUE,
                           nullptr, &sub, nullptr);
    }
    if (sub != nullptr) RegCloseKey(sub);
  }
  // The state last: an endpoint is listed once it has one.
  if (rc == ERROR_SUCCESS) rc = WriteState(key, state);
  RegCloseKey(key);
  return rc;
}

LSTATUS RemoveAudioEndpoint(EDataFlow flow, std::u16string_view guidText) {
  if (!ValidEndpoint(flow, guidText)) return ERROR_INVALID_PARAMETER;
  // Takes the whole tree under the path, hence the check of the text first. Default values sit in
  // the flow's key and stay as they are.
  return RegDeleteTreeW(HKEY_LOCAL_MACHINE, EndpointKeyPath(flow, guidText).c_str());
}

LSTATUS SetAudioEndpointState(EDataFlow flow, std::u16string_view guidText, DWORD state) {
  HKEY key = nullptr;
  LSTATUS rc = OpenForWrite(flow, guidText, nullptr, &key);
  if (rc != ERROR_SUCCESS) return rc;
  rc = WriteState(key, state);
  RegCloseKey(key);
  return rc;
}

LSTATUS SetAudioEndpointProperty(EDataFlow flow, std::u16string_view guidText, REFPROPERTYKEY key,
                                 const PROPVARIANT& value) {
  return SetProperty(flow, guidText, u"Properties", key, value);
}

LSTATUS SetAudioEndpointFxProperty(EDataFlow flow, std::u16string_view guidText,
                                   REFPROPERTYKEY key, const PROPVARIANT& value) {
  return SetProperty(flow, guidText, u"FxProperties", key, value);
}

LSTATUS SetAudioEndpointSystemEffectsDisabled(EDataFlow flow, std::u16string_view guidText,
                                              bool disabled) {
  PROPVARIANT value;
  PropVariantInit(&value);
  value.vt = VT_UI4;
  value.ulVal = disabled ? 1 : 0;
  // A VT_UI4 value owns no memory, so it needs no PropVariantClear.
  return SetAudioEndpointFxProperty(flow, guidText, PKEY_AudioEndpoint_Disable_SysFx, value);
}

bool AudioEndpointSystemEffectsDisabled(EDataFlow flow, std::u16string_view guidText) {
  ComPtr<IPropertyStore> store;
  if (FAILED(OpenAudioEndpointEffectsStore(flow, guidText, store.ReleaseAndGetAddressOf()))) {
    return false;
  }
  PROPVARIANT value;
  PropVariantInit(&value);
  // An absent value reads as S_OK with VT_EMPTY, so the type is tested before ulVal. Only the low
  // 16 bits count: 0x00010001 gives 1 and means disabled, 0x00010000 gives 0 and means enabled.
  const bool disabled = SUCCEEDED(store->GetValue(PKEY_AudioEndpoint_Disable_SysFx, &value)) &&
                        value.vt == VT_UI4 && (value.ulVal & 0xFFFF) == 1;
  // Needed even when the type did not match: a string value arrives as allocated memory.
  PropVariantClear(&value);
  return disabled;
}

LSTATUS SetDefaultAudioEndpoint(EDataFlow flow, ERole role, std::u16string_view guidText) {
  if (!ValidEndpoint(flow, guidText) || role < eConsole || role > eCommunications) {
    return ERROR_INVALID_PARAMETER;
  }
  HKEY key = nullptr;
  // Creates the flow's key if needed, so a default can be stored before any endpoint exists; the
  // endpoint itself is not looked up.
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, FlowKeyPath(flow).c_str(), 0, nullptr,
                               REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  const ZNTWString text(guidText);
  // REG_SZ data is counted in bytes with its terminator: a 38-character GUID text gives (38 + 1) *
  // 2 = 78.
  rc = RegSetValueExW(key, DefaultValueName(role), 0, REG_SZ,
                      reinterpret_cast<const BYTE*>(text.c_str()),
                      static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
  RegCloseKey(key);
  return rc;
}

ZNTWString AudioEndpointDeviceId(EDataFlow flow, std::u16string_view guidText) {
  return DeviceId(flow, guidText);
}

ZNTWString AudioEndpointKeyPath(EDataFlow flow, std::u16string_view guidText) {
  return EndpointKeyPath(flow, guidText);
}

HRESULT OpenAudioEndpointEffectsStore(EDataFlow flow, std::u16string_view guidText,
                                      IPropertyStore** store) {
  if (store == nullptr) return E_POINTER;
  *store = nullptr;
  // The store's constructor does not touch the registry, and a missing key reads as having no
  // values, so without this check an unknown endpoint would yield an empty store instead of
  // E_NOTFOUND.
  const HRESULT hr = CheckEndpoint(flow, guidText);
  if (FAILED(hr)) return hr;
  return CreateRegistryPropertyStore(EndpointSubkeyPath(flow, guidText, u"FxProperties"),
                                     /*writable=*/true, ZNTWString(guidText), store);
}

HRESULT CreateAudioEndpointDeviceCollection(EDataFlow flow, std::u16string_view guidText,
                                            IMMDeviceCollection** collection) {
  if (collection == nullptr) return E_POINTER;
  *collection = nullptr;
  HRESULT hr = CheckEndpoint(flow, guidText);
  if (FAILED(hr)) return hr;
  ComPtr<IMMDevice> device;
  hr = CreateDevice(flow, guidText, device.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  // The collection holds its own reference, so the local one may go. The endpoint's state is not
  // consulted, unlike in an enumerator's listing.
  return CreateCollection({device}, collection);
}

void FailDeviceCall(DeviceCall call, int count) {
  // Indexed by DeviceCall, so the order must match the enum: GetState is 2 and picks
  // "IMMDevice::GetState". Each string must also equal the one its method passes to ShouldFail, or
  // the armed failure never fires.
  static constexpr const char* kPoints[] = {
      "IMMDevice::GetId",           "IMMDeviceCollection::Item", "IMMDevice::GetState",
      "IMMDeviceCollection::GetCount", "IMMDevice::OpenPropertyStore", "IPropertyStore::GetAt",
      "IPropertyStore::GetValue"};
  InjectFailure(kPoints[static_cast<int>(call)], count);
}

}  // namespace platform
