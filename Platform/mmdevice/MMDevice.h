// The multimedia device API of the platform: the device enumerator
// (CLSID_MMDeviceEnumerator, created through CoCreateInstance), device
// collections, devices with their property stores, and endpoint
// notifications; with the data-flow, role and state constants and the
// property keys the system reads.
//
// Endpoints live in the registry below HKLM\SOFTWARE\Microsoft\Windows\
// CurrentVersion\MMDevices\Audio\Render and \Capture: one key per endpoint,
// named by its braced endpoint GUID, with a DeviceState DWORD and the
// Properties and FxProperties subkeys, whose values named "{fmtid},pid" are
// the properties (REG_SZ is VT_LPWSTR, REG_DWORD is VT_UI4). Every process
// of one platform root sees the same endpoints; Platform/mmdevice/
// DeviceControl.h adds and changes them.
//
// Threads: objects of this API may be used from any thread. Notification
// callbacks run on one dispatcher thread of the process (a multithreaded
// apartment); see RegisterEndpointNotificationCallback.
#pragma once

#include "Platform/com/Com.h"
#include "Platform/com/PropVariant.h"
#include "Platform/com/PropertyStore.h"

enum EDataFlow { eRender = 0, eCapture = 1, eAll = 2, EDataFlow_enum_count = 3 };
enum ERole { eConsole = 0, eMultimedia = 1, eCommunications = 2, ERole_enum_count = 3 };

// No such endpoint, default or registration.
constexpr HRESULT E_NOTFOUND = MakeHResult(0x80070490u);

constexpr DWORD DEVICE_STATE_ACTIVE = 0x1;
constexpr DWORD DEVICE_STATE_DISABLED = 0x2;
constexpr DWORD DEVICE_STATE_NOTPRESENT = 0x4;
constexpr DWORD DEVICE_STATE_UNPLUGGED = 0x8;
constexpr DWORD DEVICE_STATEMASK_ALL = 0xF;

// The enumerator's class; defined where the class joins the class table, so
// a program that names it links the enumerator in.
extern const CLSID CLSID_MMDeviceEnumerator;
// {A95664D2-9614-4F35-A746-DE8DB63617E6}
constexpr IID IID_IMMDeviceEnumerator = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
// {D666063F-1587-4E43-81F1-B948E807363F}
constexpr IID IID_IMMDevice = {0xD666063F, 0x1587, 0x4E43, {0x81, 0xF1, 0xB9, 0x48, 0xE8, 0x07, 0x36, 0x3F}};
// {0BD7A1BE-7A1A-44DB-8397-CC5392387B5E}
constexpr IID IID_IMMDeviceCollection = {0x0BD7A1BE, 0x7A1A, 0x44DB, {0x83, 0x97, 0xCC, 0x53, 0x92, 0x38, 0x7B, 0x5E}};
// {7991EEC9-7E89-4D85-8390-6C703CEC60C0}
constexpr IID IID_IMMNotificationClient = {0x7991EEC9, 0x7E89, 0x4D85, {0x83, 0x90, 0x6C, 0x70, 0x3C, 0xEC, 0x60, 0xC0}};

// Endpoint properties.
constexpr GUID kAudioEndpointPropertySet = {0x1DA5D803, 0xD492, 0x4EDD, {0x8C, 0x23, 0xE0, 0xC0, 0xFF, 0xEE, 0x7F, 0x0E}};
// The endpoint's braced GUID text (VT_LPWSTR), in the effects property store.
constexpr PROPERTYKEY PKEY_AudioEndpoint_GUID = {kAudioEndpointPropertySet, 4};
// The system-effects switch (VT_UI4; 1 turns the effects off).
constexpr PROPERTYKEY PKEY_AudioEndpoint_Disable_SysFx = {kAudioEndpointPropertySet, 5};
// The device's description text.
constexpr PROPERTYKEY PKEY_Device_DeviceDesc = {{0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 2};
// The effect classes named in an endpoint's FxProperties key.
constexpr PROPERTYKEY PKEY_FX_ModeEffectClsid = {{0xD04E05A6, 0x594B, 0x4FB6, {0xA8, 0x0D, 0x01, 0xAF, 0x5E, 0xED, 0x7D, 0x1D}}, 6};
constexpr PROPERTYKEY PKEY_FX_EndpointEffectClsid = {{0xD04E05A6, 0x594B, 0x4FB6, {0xA8, 0x0D, 0x01, 0xAF, 0x5E, 0xED, 0x7D, 0x1D}}, 7};

class IMMDevice : public IUnknown {
 public:
  // Not offered by the stand-in: E_NOTIMPL.
  virtual HRESULT Activate(REFIID iid, DWORD clsContext, PROPVARIANT* activationParams,
                           void** object) = 0;
  // The endpoint's Properties key as a store; STGM_READ only, in the order
  // the values were written. Results: S_OK; E_POINTER; E_INVALIDARG (another
  // mode); E_NOTFOUND (the endpoint is gone); E_OUTOFMEMORY.
  virtual HRESULT OpenPropertyStore(DWORD access, IPropertyStore** store) = 0;
  // The device id, "{0.0.0.00000000}.{GUID}" (render) or
  // "{0.0.1.00000000}.{GUID}" (capture), allocated with CoTaskMemAlloc.
  // Results: S_OK; E_POINTER; E_OUTOFMEMORY.
  virtual HRESULT GetId(LPWSTR* id) = 0;
  // The DEVICE_STATE_* value stored now. Results: S_OK; E_POINTER;
  // E_NOTFOUND (the endpoint is gone).
  virtual HRESULT GetState(DWORD* state) = 0;

 protected:
  ~IMMDevice() = default;
};

class IMMDeviceCollection : public IUnknown {
 public:
  // Results: S_OK; E_POINTER.
  virtual HRESULT GetCount(UINT* count) = 0;
  // The index-th device with a reference for the caller. Results: S_OK;
  // E_POINTER; E_INVALIDARG (index out of range, *device null).
  virtual HRESULT Item(UINT index, IMMDevice** device) = 0;

 protected:
  ~IMMDeviceCollection() = default;
};

class IMMNotificationClient : public IUnknown {
 public:
  virtual HRESULT OnDeviceStateChanged(LPCWSTR deviceId, DWORD newState) = 0;
  virtual HRESULT OnDeviceAdded(LPCWSTR deviceId) = 0;
  virtual HRESULT OnDeviceRemoved(LPCWSTR deviceId) = 0;
  virtual HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR deviceId) = 0;
  virtual HRESULT OnPropertyValueChanged(LPCWSTR deviceId, const PROPERTYKEY key) = 0;

 protected:
  ~IMMNotificationClient() = default;
};

class IMMDeviceEnumerator : public IUnknown {
 public:
  // The endpoints of one flow (eAll: render, then capture) whose state is in
  // stateMask, in the order of their GUID texts. The collection is a
  // snapshot. Results: S_OK; E_POINTER; E_INVALIDARG (flow or mask);
  // E_OUTOFMEMORY; HRESULT_FROM_WIN32 of the registry's failure when the
  // endpoints' keys cannot be read (a damaged database, say).
  virtual HRESULT EnumAudioEndpoints(EDataFlow flow, DWORD stateMask,
                                     IMMDeviceCollection** devices) = 0;
  // The endpoint stored as the default of the flow and role. Results: S_OK;
  // E_POINTER; E_INVALIDARG; E_NOTFOUND (no default); HRESULT_FROM_WIN32 of
  // the registry's failure when the keys cannot be read.
  virtual HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) = 0;
  // The endpoint of a device id. Results: S_OK; E_POINTER; E_NOTFOUND;
  // HRESULT_FROM_WIN32 of the registry's failure when its key cannot be read.
  virtual HRESULT GetDevice(LPCWSTR id, IMMDevice** device) = 0;
  // Registers a client with the process-wide hub: from then on its callbacks
  // run on the hub's dispatcher thread after each change that any process
  // writes to the endpoints (state, default endpoint, endpoint added or
  // removed, property value in Properties or FxProperties). The client is
  // not counted (no AddRef). Results: S_OK; E_POINTER; E_INVALIDARG (already
  // registered); E_OUTOFMEMORY (no dispatcher). Fault point
  // "RegisterEndpointNotificationCallback".
  virtual HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;
  // Synchronous: when it returns, no callback to the client runs or will
  // start. May be called from a callback of that client itself. Results:
  // S_OK; E_POINTER; E_NOTFOUND (not registered). Fault point
  // "UnregisterEndpointNotificationCallback".
  virtual HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;

 protected:
  ~IMMDeviceEnumerator() = default;
};
