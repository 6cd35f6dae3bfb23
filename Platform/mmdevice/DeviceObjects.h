// Inside the device stand-in: the COM objects over the endpoints' registry
// keys (device, collection, property stores) and the notification hub that
// the enumerator hands its registrations to. Not for use outside
// Platform/mmdevice.
#pragma once

#include <vector>

#include "Platform/com/ComPtr.h"
#include "Platform/mmdevice/MMDevice.h"

namespace platform::mmdevice_detail {

// A device object for an endpoint key (which need not exist). Results:
// S_OK; E_OUTOFMEMORY.
HRESULT CreateDevice(EDataFlow flow, std::u16string_view guidText, IMMDevice** device);

// A collection of the given devices. Results: S_OK; E_OUTOFMEMORY.
HRESULT CreateCollection(std::vector<ComPtr<IMMDevice>> devices, IMMDeviceCollection** collection);

// A store over one registry key (HKLM path). A read-only store refuses
// SetValue and Commit; a writable one writes through to the key. When
// endpointGuid is not empty, the store also answers PKEY_AudioEndpoint_GUID
// with that text, as its first property. Results: S_OK; E_OUTOFMEMORY.
HRESULT CreateRegistryPropertyStore(ZNTWString keyPath, bool writable, ZNTWString endpointGuid,
                                    IPropertyStore** store);

// The process-wide hub of notification clients; see
// IMMDeviceEnumerator::RegisterEndpointNotificationCallback.
HRESULT HubRegister(IMMNotificationClient* client);
HRESULT HubUnregister(IMMNotificationClient* client);

}  // namespace platform::mmdevice_detail
