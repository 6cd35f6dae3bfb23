#include "Core/engine/ZNTAPOEndpointTools.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "Core/settings/ZNTSystemNames.h"
#include "Platform/registry/Registry.h"

namespace {

constexpr const WCHAR* kRenderEndpointsPath =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\";
constexpr const WCHAR* kCaptureEndpointsPath =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture\\";
// Registry key names have at most 255 characters, so a name always fits with its terminator.
constexpr DWORD kSubkeyNameChars = 260;

// The calling thread needs COM. Any failure gives an empty pointer, which the callers test.
ComPtr<IMMDeviceEnumerator> NewEnumerator() {
  ComPtr<IMMDeviceEnumerator> enumerator;
  if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                              IID_IMMDeviceEnumerator,
                              reinterpret_cast<void**>(enumerator.ReleaseAndGetAddressOf())))) {
    enumerator.Reset();
  }
  return enumerator;
}

// Holds a critical section for a scope.
class ZNT_SCOPED_CAPABILITY Hold {
 public:
  explicit Hold(CRITICAL_SECTION& lock) ZNT_ACQUIRE(lock) : lock_(lock) { EnterCriticalSection(&lock_); }
  ~Hold() ZNT_RELEASE() { LeaveCriticalSection(&lock_); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  CRITICAL_SECTION& lock_;
};

}  // namespace

ZNTAPOEndpointTools::ZNTAPOEndpointTools() { InitializeCriticalSection(&listenersLock); }

ZNTAPOEndpointTools::~ZNTAPOEndpointTools() {
  // Has to come first: the worker waits on both events, and the notification handlers signal them.
  Stop();
  if (deviceEvent != nullptr) CloseHandle(deviceEvent);
  if (systemEffectsEvent != nullptr) CloseHandle(systemEffectsEvent);
  DeleteCriticalSection(&listenersLock);
}

HRESULT ZNTAPOEndpointTools::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_NOINTERFACE;
  // IUnknown is answered through the IMMNotificationClient base too, because the object has a
  // second base and a COM caller needs the pointer to the interface's own part.
  if (iid == IID_IMMNotificationClient || iid == IID_IUnknown) {
    *object = static_cast<IMMNotificationClient*>(this);
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG ZNTAPOEndpointTools::AddRef() { return 2; }
ULONG ZNTAPOEndpointTools::Release() { return 1; }

HRESULT ZNTAPOEndpointTools::OnDeviceStateChanged(LPCWSTR, DWORD newState) {
  const HRESULT com = CoInitialize(nullptr);
  if (newState == DEVICE_STATE_ACTIVE) {
    // Stored before the event is set; in the other order the worker could wake and read the
    // previous code.
    pendingCode.exchange(EndpointActivated);
    SetEvent(deviceEvent);
  } else if (newState == DEVICE_STATE_DISABLED || newState == DEVICE_STATE_NOTPRESENT ||
             newState == DEVICE_STATE_UNPLUGGED) {
    pendingCode.exchange(EndpointLost);
    SetEvent(deviceEvent);
  }
  // S_FALSE means COM was already initialised on this thread, yet it still has to be balanced. A
  // failure such as RPC_E_CHANGED_MODE must not be.
  if (com == S_OK || com == S_FALSE) CoUninitialize();
  return S_OK;
}

HRESULT ZNTAPOEndpointTools::OnDeviceAdded(LPCWSTR) { return S_OK; }
HRESULT ZNTAPOEndpointTools::OnDeviceRemoved(LPCWSTR) { return S_OK; }

HRESULT ZNTAPOEndpointTools::OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) {
  // Flow and role are ignored, so a new default for capture or for a single role counts as well.
  // Calls that arrive before the worker wakes merge into one wake.
  pendingCode.exchange(DefaultEndpointChanged);
  SetEvent(deviceEvent);
  return S_OK;
}

HRESULT ZNTAPOEndpointTools::OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY key) {
  // A separate event, so that this change cannot overwrite an endpoint code still waiting in
  // pendingCode.
  if (key == PKEY_AudioEndpoint_Disable_SysFx) SetEvent(systemEffectsEvent);
  return S_OK;
}

// Only appends to out, which lets EnumerateEndpoints collect both flows in one vector.
void ZNTAPOEndpointTools::ListDevices(std::vector<EndpointDeviceEntry>& out, EDataFlow flow) {
  ComPtr<IMMDeviceEnumerator> enumerator = NewEnumerator();
  if (!enumerator) return;
  ComPtr<IMMDeviceCollection> collection;
  UINT count = 0;
  if (FAILED(enumerator->EnumAudioEndpoints(flow, DEVICE_STATEMASK_ALL,
                                            collection.ReleaseAndGetAddressOf())) ||
      !collection || FAILED(collection->GetCount(&count))) {
    return;
  }
  for (UINT index = 0; index < count; ++index) {
    EndpointDeviceEntry entry;
    DWORD state = 0;
    if (FAILED(collection->Item(index, entry.device.ReleaseAndGetAddressOf())) || !entry.device ||
        FAILED(entry.device->GetState(&state))) {
      return;
    }
    // Taken from the flow asked for, not from the device, so callers must pass eRender or
    // eCapture; eAll would mark render endpoints as capture.
    entry.isRender = flow == eRender;
    entry.isActive = state == DEVICE_STATE_ACTIVE;
    out.push_back(std::move(entry));
  }
}

bool ZNTAPOEndpointTools::EnumerateEndpoints(std::vector<ZNTAPOEndpointInfo>& out) {
  out.clear();
  std::vector<EndpointDeviceEntry> devices;
  ListDevices(devices, eRender);
  ListDevices(devices, eCapture);
  for (const EndpointDeviceEntry& entry : devices) {
    if (!entry.isActive) continue;
    ZNTAPOEndpointInfo info;
    info.Clear();
    info.device = entry.device;
    // Must be set before Load, which picks the Render or Capture branch of the registry by it.
    info.isRender = entry.isRender;
    // Load may create the endpoint's product key, so enumerating can write to the registry.
    if (info.Load()) out.push_back(info);
  }
  return !out.empty();
}

namespace {

// The endpoints of this process whose description was loaded once, by
// device id (which also tells the flow).
std::unordered_set<ZNTWString> g_loaded;  // guarded by g_findLock

// One device of a flow's active listing, with what its id names.
struct KnownDevice {
  ComPtr<IMMDevice> device;
  ZNTWString id;  // empty when it could not be read
  GUID guid{};    // named by the id; zero when it names none
};

// What this process last read of one flow's active listing: the collection
// it was read from (held, so that no other object can take its address) and
// its devices in listing order, by the GUID their ids name. A listing that
// is the very collection read last lists the same devices, and is not read
// again: the device enumerator hands out the same collection while no
// endpoint changes. `unloaded` are the devices not yet loaded by this
// process (a failed load is tried again at the next search, as a full
// listing would).
struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};
struct KnownFlow {
  ComPtr<IMMDeviceCollection> listing;
  std::vector<KnownDevice> devices;
  std::map<GUID, std::vector<size_t>, GuidLess> byGuid;  // indexes into devices, in order
  std::vector<size_t> unloaded;                          // indexes into devices, in order
};

// Orders the searches of the process; held while one runs.
std::mutex g_findLock;
KnownFlow g_known[2];  // render, capture; guarded by g_findLock

// The active endpoints of a flow, as a collection; the enumerator filters
// the states, so no device is asked for its own. Null when there is none.
ComPtr<IMMDeviceCollection> ActiveListing(EDataFlow flow) {
  ComPtr<IMMDeviceEnumerator> enumerator = NewEnumerator();
  ComPtr<IMMDeviceCollection> collection;
  if (!enumerator ||
      FAILED(enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, collection.ReleaseAndGetAddressOf()))) {
    collection.Reset();
  }
  return collection;
}

// Under g_findLock: reads `listing` into `known` unless `known` holds it
// already. A listing whose count, item or id could not be read is not kept,
// so that the next search reads it again, as it would without the record.
void Refresh(KnownFlow& known, ComPtr<IMMDeviceCollection> listing) {
  if (listing && listing == known.listing) return;
  known = KnownFlow{};
  if (!listing) return;
  UINT count = 0;
  bool complete = SUCCEEDED(listing->GetCount(&count));
  for (UINT index = 0; complete && index < count; ++index) {
    KnownDevice entry;
    if (FAILED(listing->Item(index, entry.device.ReleaseAndGetAddressOf())) || !entry.device) {
      complete = false;
      break;
    }
    LPWSTR id = nullptr;
    if (SUCCEEDED(entry.device->GetId(&id)) && id != nullptr) {
      entry.id = id;
    } else {
      complete = false;
    }
    CoTaskMemFree(id);
    const size_t dot = entry.id.rfind(u'.');
    GuidText parsed;
    (void)parsed.Parse(dot == ZNTWString::npos ? entry.id.c_str() : entry.id.c_str() + dot + 1);
    entry.guid = parsed.guid;
    known.byGuid[entry.guid].push_back(known.devices.size());
    if (!g_loaded.contains(entry.id)) known.unloaded.push_back(known.devices.size());
    known.devices.push_back(std::move(entry));
  }
  if (complete) known.listing = std::move(listing);
}

// Under g_findLock: loads the description of one listed device; true when
// its Load did.
bool LoadDevice(const KnownDevice& entry, bool isRender, ZNTAPOEndpointInfo& info) {
  info.Clear();
  info.device = entry.device;
  info.isRender = isRender;
  if (!info.Load()) return false;
  g_loaded.insert(entry.id);
  return true;
}

}  // namespace

bool ZNTAPOEndpointTools::FindEndpoint(const GUID& guid, ZNTAPOEndpointInfo& out) {
  std::lock_guard<std::mutex> hold(g_findLock);
  ComPtr<IMMDeviceCollection> render = ActiveListing(eRender);
  ComPtr<IMMDeviceCollection> capture = ActiveListing(eCapture);
  Refresh(g_known[0], std::move(render));
  Refresh(g_known[1], std::move(capture));
  // The devices whose ids name the GUID, render first, until one loads.
  bool found = false;
  std::vector<size_t> tried[2];
  for (int flow = 0; flow < 2 && !found; ++flow) {
    const KnownFlow& known = g_known[flow];
    const auto named = known.byGuid.find(guid);
    if (named == known.byGuid.end()) continue;
    for (const size_t index : named->second) {
      ZNTAPOEndpointInfo info;
      tried[flow].push_back(index);
      if (!LoadDevice(known.devices[index], flow == 0, info)) continue;
      out = info;
      found = true;
      break;
    }
  }
  // Every other device this process has not loaded yet, for the product key
  // its load creates; one that failed just now is not tried twice.
  for (int flow = 0; flow < 2; ++flow) {
    KnownFlow& known = g_known[flow];
    std::erase_if(known.unloaded, [&](size_t index) {
      const KnownDevice& entry = known.devices[index];
      if (g_loaded.contains(entry.id)) return true;
      if (std::find(tried[flow].begin(), tried[flow].end(), index) != tried[flow].end()) return false;
      ZNTAPOEndpointInfo info;
      return LoadDevice(entry, flow == 0, info);
    });
  }
  return found;
}

void ZNTAPOEndpointTools::AddListener(IZNTAPOEndpointNotify* sink) {
  bool any = false;
  {
    Hold hold(listenersLock);
    // Disabled entries count as well, since RemoveListener keeps them; only the very first sink is
    // added without a Start.
    any = !listeners.empty();
  }
  // Outside the lock: Start stops the worker, which may be walking the map.
  if (any) (void)Start();
  Hold hold(listenersLock);
  listeners[sink] = true;
}

void ZNTAPOEndpointTools::RemoveListener(IZNTAPOEndpointNotify* sink) {
  // Waits for a walk in progress: after this, sink is not called.
  Hold hold(listenersLock);
  // Disabled rather than erased: a callback may remove its own listener, because the lock can be
  // re-entered on the same thread, and erasing would invalidate the iterator of the walk in
  // NotifyListeners.
  listeners[sink] = false;
}

bool ZNTAPOEndpointTools::Start() {
  // Makes Start repeatable without a second worker or registration. The result is ignored, because
  // unregistering can fail when nothing was registered.
  Stop();
  if (deviceEvent == nullptr) deviceEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (systemEffectsEvent == nullptr) systemEffectsEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ComPtr<IMMDeviceEnumerator> enumerator = NewEnumerator();
  if (deviceEvent == nullptr || systemEffectsEvent == nullptr || !enumerator) return false;
  // Registered before the worker runs: a change arriving in between stays signalled in its event
  // until the first wait.
  if (FAILED(enumerator->RegisterEndpointNotificationCallback(this))) return false;
  return thread.Start(this);
}

bool ZNTAPOEndpointTools::Stop() {
  thread.Stop(0);
  ComPtr<IMMDeviceEnumerator> enumerator = NewEnumerator();
  return enumerator && SUCCEEDED(enumerator->UnregisterEndpointNotificationCallback(this));
}

void ZNTAPOEndpointTools::NotifyListeners(UINT32 code) {
  // Held during the callbacks, so a slow listener delays AddListener and RemoveListener on other
  // threads.
  Hold hold(listenersLock);
  for (const auto& [sink, enabled] : listeners) {
    if (sink != nullptr && enabled) sink->OnEndpointNotify(code);
  }
}

bool ZNTAPOEndpointTools::Run(ZNTThreadBasic*, HANDLE stopEvent) {
  // The order is a priority: when several are signalled the lowest index is reported, so a stop
  // wins over pending changes.
  const HANDLE waits[] = {stopEvent, deviceEvent, systemEffectsEvent};
  while (true) {
    const DWORD woke = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
    if (woke == WAIT_OBJECT_0) return true;
    if (woke == WAIT_OBJECT_0 + 1) {
      // Holds just the last code: an endpoint lost and activated again before this load is
      // delivered as EndpointActivated only. The range test keeps the initial NoChange from
      // reaching listeners.
      const LONG code = pendingCode.load();
      if (code >= 0 && code < NoChange) NotifyListeners(static_cast<UINT32>(code));
    } else if (woke == WAIT_OBJECT_0 + 2) {
      NotifyListeners(SystemEffectsChanged);
    } else if (woke == WAIT_FAILED) {
      // A failed wait fails again at once: waiting again would spin.
      return false;
    }
  }
}

bool ZNTAPOEndpointTools::InitFxPropertiesKeys(const WCHAR* rootPath) {
  HKEY product = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, znt_names::kProductKeyRoot, 0, KEY_QUERY_VALUE, &product) !=
      ERROR_SUCCESS) {
    return true;
  }
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof(value);
  // A value longer than four bytes fails with ERROR_MORE_DATA and so counts as switched off, like
  // a wrong type or 0.
  if (RegQueryValueExW(product, znt_names::kInitFxPropertiesValue, nullptr, &type,
                       reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || value == 0) {
    RegCloseKey(product);
    return true;
  }
  if (rootPath == nullptr) {
    // Both calls run before their results are combined; joined directly with &&, a failure for
    // render would skip capture.
    const bool render = InitFxPropertiesKeys(kRenderEndpointsPath);
    const bool capture = InitFxPropertiesKeys(kCaptureEndpointsPath);
    RegCloseKey(product);
    return render && capture;
  }
  HKEY root = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, rootPath, 0, KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS,
                    &root) != ERROR_SUCCESS) {
    RegCloseKey(product);
    return false;
  }
  bool result = true;
  WCHAR name[kSubkeyNameChars];
  for (DWORD index = 0;; ++index) {
    // Set again for each key, because the call replaces it with the length of the name it
    // returned.
    DWORD length = kSubkeyNameChars;
    if (RegEnumKeyExW(root, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    const ZNTWString subkey = ZNTWString(name, length) + u"\\FxProperties";
    HKEY created = nullptr;
    // Opens the key unchanged when it exists, so repeated runs do no harm. The new key lies one
    // level below the enumerated ones, so the index does not shift.
    if (RegCreateKeyExW(root, subkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_QUERY_VALUE,
                        nullptr, &created, nullptr) != ERROR_SUCCESS) {
      result = false;
      continue;
    }
    RegCloseKey(created);
  }
  RegCloseKey(root);
  RegCloseKey(product);
  return result;
}
