// ZNTAPOEndpointTools: lists the system's audio endpoints as endpoint
// descriptions, and turns the platform's endpoint notifications into change
// codes (IZNTAPOEndpointNotify.h) that its worker thread delivers to the
// registered listeners. Every process manager embeds one; the effects list
// makes one only to enumerate.
//
// Threads: the owner calls EnumerateEndpoints, AddListener, RemoveListener,
// Start and Stop from its own thread. The notification handlers run on the
// platform's notification thread and only exchange `pendingCode` and set an
// event. Listeners are called on the worker thread, one code at a time, in
// the order of their pointers, under `listenersLock`; AddListener and
// RemoveListener take the same lock, so the map never changes during a walk
// and, once RemoveListener has returned, no callback to that listener runs
// or starts (RemoveListener waits for a walk in progress). A listener must
// not call AddListener from its callback.
//
// The destructor stops the worker (waiting up to 5 s, then cancelling its
// waits) and unregisters from the notifications before it returns.
#pragma once

#include <atomic>
#include <map>
#include <vector>

#include "Core/engine/IZNTAPOEndpointNotify.h"
#include "Core/engine/ZNTAPOEndpointInfo.h"
#include "Core/settings/ZNTThreadBasic.h"
#include "Platform/com/ComPtr.h"
#include "Platform/mmdevice/MMDevice.h"
#include "Platform/sync/Sync.h"

// One device of a listing.
struct EndpointDeviceEntry {
  ComPtr<IMMDevice> device;
  bool isRender = false;  // listed as a render endpoint
  bool isActive = false;  // its state was DEVICE_STATE_ACTIVE
};

class ZNTAPOEndpointTools : public IMMNotificationClient, public IZNTThreadBasicWorker {
 public:
  // Idle: no listeners, no events, no registration, `pendingCode` NoChange.
  ZNTAPOEndpointTools();
  // Stop, then closes the events.
  ~ZNTAPOEndpointTools() override;
  ZNTAPOEndpointTools(const ZNTAPOEndpointTools&) = delete;
  ZNTAPOEndpointTools& operator=(const ZNTAPOEndpointTools&) = delete;

  // IUnknown, for the platform's notifications. The object lives as long as
  // its owner: no reference is counted. QueryInterface answers
  // IID_IMMNotificationClient and IID_IUnknown with this object (S_OK), a
  // null out pointer and any other iid with E_NOINTERFACE.
  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;   // 2
  ULONG Release() override;  // 1

  // State DEVICE_STATE_ACTIVE stores EndpointActivated, DISABLED, NOTPRESENT
  // or UNPLUGGED store EndpointLost, and set `deviceEvent`; other values
  // change nothing. S_OK.
  HRESULT OnDeviceStateChanged(LPCWSTR deviceId, DWORD newState) override;
  // Nothing; S_OK.
  HRESULT OnDeviceAdded(LPCWSTR deviceId) override;
  HRESULT OnDeviceRemoved(LPCWSTR deviceId) override;
  // Stores DefaultEndpointChanged and sets `deviceEvent`; S_OK.
  HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR deviceId) override;
  // PKEY_AudioEndpoint_Disable_SysFx sets `systemEffectsEvent`; any other
  // key: nothing. `pendingCode` is not touched. S_OK.
  HRESULT OnPropertyValueChanged(LPCWSTR deviceId, const PROPERTYKEY key) override;

  // out becomes one loaded description per active endpoint, render
  // endpoints first; an endpoint whose Load fails is left out. True when out
  // is not empty.
  virtual bool EnumerateEndpoints(std::vector<ZNTAPOEndpointInfo>& out);
  // The description EnumerateEndpoints would list first for the endpoint
  // GUID `guid`, without loading the others: of the active devices, in the
  // same order, only those whose ids name `guid` are loaded, until a load
  // succeeds. Every other active endpoint is loaded too, for the product key
  // that a load creates, but only until its load first succeeds in this
  // process. The process keeps what it read of the last listing of each
  // flow and reads a listing again only when the enumerator hands out
  // another collection, so that the cost stays flat however many endpoints
  // the system has. Searches of several threads take turns. True when `out`
  // was filled.
  bool FindEndpoint(const GUID& guid, ZNTAPOEndpointInfo& out);
  // When the map already holds an entry: Start (its result is not used).
  // Then enables sink (inserting it when missing).
  virtual void AddListener(IZNTAPOEndpointNotify* sink);
  // Disables sink (inserting it disabled when missing); stops nothing. When
  // it returns, sink is not being called and will not be.
  virtual void RemoveListener(IZNTAPOEndpointNotify* sink);
  // Stop, creates the missing events, registers for the notifications and
  // starts the worker. True only when all of that succeeded.
  virtual bool Start();
  // Stops the worker, then unregisters. True when the unregistration
  // succeeded; the worker is stopped in any case.
  virtual bool Stop();
  // OnEndpointNotify(code) on each enabled listener, in map order.
  virtual void NotifyListeners(UINT32 code);

  // The worker: waits for the stop event, `deviceEvent` and
  // `systemEffectsEvent`, and delivers `pendingCode` (when below NoChange)
  // or SystemEffectsChanged. Returns true once stopEvent is signalled, false
  // when its wait fails (a cancelled wait ends it).
  bool Run(ZNTThreadBasic* thread, HANDLE stopEvent) override;

  // Appends the devices of one flow in every state; a failing enumerator,
  // collection or count lists nothing, a failing Item or GetState ends the
  // listing with what was listed.
  void ListDevices(std::vector<EndpointDeviceEntry>& out, EDataFlow flow);

  // When HKLM "Software\Orvell\APO" holds the DWORD "InitFxProperties" and
  // it is not 0: creates an "FxProperties" key below every subkey of
  // HKLM\rootPath (null: the render and then the capture endpoints' keys,
  // true only when both succeeded). True when the switch is off or missing;
  // false when the root does not open or a key cannot be created (the other
  // subkeys are still done).
  static bool InitFxPropertiesKeys(const WCHAR* rootPath);

 protected:
  CRITICAL_SECTION listenersLock{};
  std::map<IZNTAPOEndpointNotify*, bool> listeners ZNT_GUARDED_BY(listenersLock);  // never erased
  ZNTThreadBasic thread;                             // runs this object's Run
  HANDLE deviceEvent = nullptr;                      // auto reset; made by Start
  HANDLE systemEffectsEvent = nullptr;               // auto reset; made by Start
  std::atomic<LONG> pendingCode{NoChange};           // last stored code; by exchange
};
