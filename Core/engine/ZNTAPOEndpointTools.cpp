#include "Core/engine/ZNTAPOEndpointTools.h"

#include <mutex>
#include <unordered_set>

#include "Core/settings/ZNTSystemNames.h"
#include "Platform/registry/Registry.h"

namespace {

constexpr const WCHAR* kRenderEndpointsPath =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\";
constexpr const WCHAR* kCaptureEndpointsPath =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture\\";
constexpr DWORD kSubkeyNameChars = 260;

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
  Stop();
  if (deviceEvent != nullptr) CloseHandle(deviceEvent);
  if (systemEffectsEvent != nullptr) CloseHandle(systemEffectsEvent);
  DeleteCriticalSection(&listenersLock);
}

HRESULT ZNTAPOEndpointTools::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_NOINTERFACE;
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
    pendingCode.exchange(EndpointActivated);
    SetEvent(deviceEvent);
  } else if (newState == DEVICE_STATE_DISABLED || newState == DEVICE_STATE_NOTPRESENT ||
             newState == DEVICE_STATE_UNPLUGGED) {
    pendingCode.exchange(EndpointLost);
    SetEvent(deviceEvent);
  }
  if (com == S_OK || com == S_FALSE) CoUninitialize();
  return S_OK;
}

HRESULT ZNTAPOEndpointTools::OnDeviceAdded(LPCWSTR) { return S_OK; }
HRESULT ZNTAPOEndpointTools::OnDeviceRemoved(LPCWSTR) { return S_OK; }

HRESULT ZNTAPOEndpointTools::OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) {
  pendingCode.exchange(DefaultEndpointChanged);
  SetEvent(deviceEvent);
  return S_OK;
}

HRESULT ZNTAPOEndpointTools::OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY key) {
  if (key == PKEY_AudioEndpoint_Disable_SysFx) SetEvent(systemEffectsEvent);
  return S_OK;
}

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
    info.isRender = entry.isRender;
    if (info.Load()) out.push_back(info);
  }
  return !out.empty();
}

namespace {

// The device's endpoint GUID, read from its id as a description's load
// reads it: the part after the last "." (the whole id without one).
// The device's id; empty when it cannot be read.
ZNTWString DeviceIdText(IMMDevice* device) {
  LPWSTR id = nullptr;
  ZNTWString text;
  if (SUCCEEDED(device->GetId(&id)) && id != nullptr) text = id;
  CoTaskMemFree(id);
  return text;
}

// Whether a device id names the endpoint GUID `guid` as a description's
// load reads the id: the part after the last ".", parsed as a GUID.
bool IdNamesGuid(std::u16string_view id, const GUID& guid) {
  const size_t dot = id.rfind(u'.');
  GuidText parsed;
  (void)parsed.Parse(ZNTWString(dot == std::u16string_view::npos ? id : id.substr(dot + 1)).c_str());
  return parsed.guid == guid;
}

// The endpoints of this process whose description was loaded once, by
// device id (which also tells the flow).
std::mutex g_loadedLock;
std::unordered_set<ZNTWString> g_loaded;  // guarded by g_loadedLock

// The active endpoints of a flow, in the order ListDevices gives them; the
// enumerator filters the states, so no device is asked for its own.
void ListActiveDevices(std::vector<EndpointDeviceEntry>& out, EDataFlow flow) {
  ComPtr<IMMDeviceEnumerator> enumerator = NewEnumerator();
  if (!enumerator) return;
  ComPtr<IMMDeviceCollection> collection;
  UINT count = 0;
  if (FAILED(enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, collection.ReleaseAndGetAddressOf())) ||
      !collection || FAILED(collection->GetCount(&count))) {
    return;
  }
  for (UINT index = 0; index < count; ++index) {
    EndpointDeviceEntry entry;
    if (FAILED(collection->Item(index, entry.device.ReleaseAndGetAddressOf())) || !entry.device) return;
    entry.isRender = flow == eRender;
    entry.isActive = true;
    out.push_back(std::move(entry));
  }
}

}  // namespace

bool ZNTAPOEndpointTools::FindEndpoint(const GUID& guid, ZNTAPOEndpointInfo& out) {
  std::vector<EndpointDeviceEntry> devices;
  ListActiveDevices(devices, eRender);
  ListActiveDevices(devices, eCapture);
  bool found = false;
  for (const EndpointDeviceEntry& entry : devices) {
    const ZNTWString name = DeviceIdText(entry.device.Get());
    const bool wanted = !found && IdNamesGuid(name, guid);
    if (!wanted) {
      std::lock_guard<std::mutex> hold(g_loadedLock);
      if (g_loaded.contains(name)) continue;
    }
    ZNTAPOEndpointInfo info;
    info.Clear();
    info.device = entry.device;
    info.isRender = entry.isRender;
    if (!info.Load()) continue;
    {
      std::lock_guard<std::mutex> hold(g_loadedLock);
      g_loaded.insert(name);
    }
    if (wanted) {
      out = info;
      found = true;
    }
  }
  return found;
}

void ZNTAPOEndpointTools::AddListener(IZNTAPOEndpointNotify* sink) {
  bool any = false;
  {
    Hold hold(listenersLock);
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
  listeners[sink] = false;
}

bool ZNTAPOEndpointTools::Start() {
  Stop();
  if (deviceEvent == nullptr) deviceEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (systemEffectsEvent == nullptr) systemEffectsEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ComPtr<IMMDeviceEnumerator> enumerator = NewEnumerator();
  if (deviceEvent == nullptr || systemEffectsEvent == nullptr || !enumerator) return false;
  if (FAILED(enumerator->RegisterEndpointNotificationCallback(this))) return false;
  return thread.Start(this);
}

bool ZNTAPOEndpointTools::Stop() {
  thread.Stop(0);
  ComPtr<IMMDeviceEnumerator> enumerator = NewEnumerator();
  return enumerator && SUCCEEDED(enumerator->UnregisterEndpointNotificationCallback(this));
}

void ZNTAPOEndpointTools::NotifyListeners(UINT32 code) {
  Hold hold(listenersLock);
  for (const auto& [sink, enabled] : listeners) {
    if (sink != nullptr && enabled) sink->OnEndpointNotify(code);
  }
}

bool ZNTAPOEndpointTools::Run(ZNTThreadBasic*, HANDLE stopEvent) {
  const HANDLE waits[] = {stopEvent, deviceEvent, systemEffectsEvent};
  while (true) {
    const DWORD woke = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
    if (woke == WAIT_OBJECT_0) return true;
    if (woke == WAIT_OBJECT_0 + 1) {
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
  if (RegQueryValueExW(product, znt_names::kInitFxPropertiesValue, nullptr, &type,
                       reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || value == 0) {
    RegCloseKey(product);
    return true;
  }
  if (rootPath == nullptr) {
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
    DWORD length = kSubkeyNameChars;
    if (RegEnumKeyExW(root, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    const ZNTWString subkey = ZNTWString(name, length) + u"\\FxProperties";
    HKEY created = nullptr;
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
