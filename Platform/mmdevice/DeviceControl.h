// The control surface of the device stand-in, for the host, the tools and
// the tests: adds, removes and changes endpoints in the registry (so every
// process of the platform root sees the change and the notification hubs of
// all of them report it), opens the effects property store the audio engine
// hands an APO, and makes device calls fail on request.
//
// Endpoints are named by flow (eRender or eCapture) and endpoint GUID text
// ("{...}", the name of the endpoint's key). Results are registry results
// (LSTATUS): ERROR_SUCCESS, ERROR_FILE_NOT_FOUND for an endpoint that does
// not exist, ERROR_INVALID_PARAMETER for a flow other than the two, a GUID
// text that does not parse, or a value type the registry cannot take, or the
// registry's own error. Any thread.
#pragma once

#include <string_view>

#include "Platform/mmdevice/MMDevice.h"
#include "Platform/registry/Registry.h"

namespace platform {

// Creates the endpoint's key with its DeviceState and empty Properties and
// FxProperties keys; an existing endpoint only gets the new state.
LSTATUS AddAudioEndpoint(EDataFlow flow, std::u16string_view guidText, DWORD state);
// Deletes the endpoint's key and everything below it.
LSTATUS RemoveAudioEndpoint(EDataFlow flow, std::u16string_view guidText);
// Stores a new DEVICE_STATE_* value.
LSTATUS SetAudioEndpointState(EDataFlow flow, std::u16string_view guidText, DWORD state);
// Sets a property in the endpoint's Properties key (VT_LPWSTR as REG_SZ,
// VT_UI4 as REG_DWORD; VT_EMPTY removes it).
LSTATUS SetAudioEndpointProperty(EDataFlow flow, std::u16string_view guidText, REFPROPERTYKEY key,
                                 const PROPVARIANT& value);
// Sets a property in the endpoint's FxProperties key, likewise.
LSTATUS SetAudioEndpointFxProperty(EDataFlow flow, std::u16string_view guidText,
                                   REFPROPERTYKEY key, const PROPVARIANT& value);
// The system-effects switch: PKEY_AudioEndpoint_Disable_SysFx in
// FxProperties, 1 when disabled, 0 when enabled.
LSTATUS SetAudioEndpointSystemEffectsDisabled(EDataFlow flow, std::u16string_view guidText,
                                              bool disabled);
// The switch as the effects property store hands it to an APO: true when
// PKEY_AudioEndpoint_Disable_SysFx holds 1 in its low 16 bits; false when
// it holds anything else, is absent, or the endpoint does not exist.
bool AudioEndpointSystemEffectsDisabled(EDataFlow flow, std::u16string_view guidText);
// Makes the endpoint the default of the flow for a role.
LSTATUS SetDefaultAudioEndpoint(EDataFlow flow, ERole role, std::u16string_view guidText);

// The device id of an endpoint: "{0.0.0.00000000}." or "{0.0.1.00000000}."
// followed by the GUID text.
ZNTWString AudioEndpointDeviceId(EDataFlow flow, std::u16string_view guidText);
// HKLM path of an endpoint's key.
ZNTWString AudioEndpointKeyPath(EDataFlow flow, std::u16string_view guidText);

// The effects property store that the audio engine hands an APO at
// initialisation: backed by the endpoint's FxProperties key (reads and
// writes go to the registry at once, so a change of the system-effects
// switch written here raises OnPropertyValueChanged in every process), and
// answering PKEY_AudioEndpoint_GUID with the GUID text. Results: S_OK;
// E_POINTER; E_INVALIDARG (flow); E_NOTFOUND (no such endpoint);
// E_OUTOFMEMORY.
HRESULT OpenAudioEndpointEffectsStore(EDataFlow flow, std::u16string_view guidText,
                                      IPropertyStore** store);

// The device collection that the audio engine hands an APO at
// initialisation: the endpoint's device as its only item. Results: S_OK;
// E_POINTER; E_INVALIDARG (flow); E_NOTFOUND (no such endpoint);
// E_OUTOFMEMORY.
HRESULT CreateAudioEndpointDeviceCollection(EDataFlow flow, std::u16string_view guidText,
                                            IMMDeviceCollection** collection);

// Device calls that can be made to fail, each through the fault point of
// the same name (Platform/base/FaultInjection.h): "IMMDevice::GetId",
// "IMMDeviceCollection::Item", "IMMDevice::GetState",
// "IMMDeviceCollection::GetCount", "IMMDevice::OpenPropertyStore",
// "IPropertyStore::GetAt", "IPropertyStore::GetValue" (also
// "IPropertyStore::GetCount", "RegisterEndpointNotificationCallback" and
// "UnregisterEndpointNotificationCallback"). The failures are the calling
// process's own.
enum class DeviceCall { GetId, Item, GetState, GetCount, OpenPropertyStore, GetAt, GetValue };
// The next `count` calls fail (0 disarms).
void FailDeviceCall(DeviceCall call, int count = 1);

}  // namespace platform
