// The device, collection, property store and enumerator objects of the
// device stand-in. They keep no endpoint data of their own: every call reads
// the endpoint's registry keys, so all processes of a platform root agree.
// Only a listing is kept, and only while the stamps of the endpoints' tree
// show that nothing below it changed.
#include "Platform/mmdevice/DeviceObjects.h"

#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "Platform/base/FaultInjection.h"
#include "Platform/base/WideText.h"
#include "Platform/com/ComObject.h"
#include "Platform/com/ComPtr.h"
#include "Platform/mmdevice/DeviceRegistry.h"

// {BCDE0395-E52F-467C-8E3D-C4579291692E}
const CLSID CLSID_MMDeviceEnumerator = {0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};

namespace platform::mmdevice_detail {

namespace {

// Opens an HKLM key; null when it does not open.
HKEY OpenKey(const ZNTWString& path, REGSAM sam) {
  // Every failure, whether a missing key or refused access, becomes null, and callers treat null
  // as a missing key. The caller closes a key it gets.
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, sam, &key) != ERROR_SUCCESS) return nullptr;
  return key;
}

// Holds a key path, not an open key. Each call that needs the registry opens the key, works and
// closes it, so changes by others show at the next call and a deleted key simply reads as empty.
class RegistryPropertyStore final : public ComObject<IPropertyStore, IID_IPropertyStore> {
 public:
  RegistryPropertyStore(ZNTWString keyPath, bool writable, ZNTWString endpointGuid)
      : keyPath_(std::move(keyPath)), writable_(writable), endpointGuid_(std::move(endpointGuid)) {}

  // Counts what Read lists, so the total includes the endpoint GUID when the store answers it. The
  // count is 0 on failure.
  HRESULT GetCount(DWORD* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    if (ShouldFail("IPropertyStore::GetCount")) return E_FAIL;
    std::vector<Property> properties;
    const HRESULT hr = Read(&properties);
    if (SUCCEEDED(hr)) *count = static_cast<DWORD>(properties.size());
    return hr;
  }

  // Builds the whole list again for each index. An index is good only while the key's values stay
  // the same; if one is deleted after GetCount, the last index gives E_INVALIDARG.
  HRESULT GetAt(DWORD index, PROPERTYKEY* key) override {
    if (key == nullptr) return E_POINTER;
    if (ShouldFail("IPropertyStore::GetAt")) return E_FAIL;
    std::vector<Property> properties;
    const HRESULT hr = Read(&properties);
    if (FAILED(hr)) return hr;
    if (index >= properties.size()) return E_INVALIDARG;
    *key = properties[index].key;
    return S_OK;
  }

  // Looks the value up by name without going through Read. A property that is not there gives S_OK
  // with VT_EMPTY, so callers must test vt and not just the result.
  HRESULT GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
    if (value == nullptr) return E_POINTER;
    // Done before the first failure exit after the null check, so the caller can clear the value
    // whatever the result.
    PropVariantInit(value);
    if (ShouldFail("IPropertyStore::GetValue")) return E_FAIL;
    // Answered from memory ahead of the registry, so a value stored under the same property is
    // hidden.
    if (!endpointGuid_.empty() && key == PKEY_AudioEndpoint_GUID) {
      return InitPropVariantFromString(endpointGuid_.c_str(), value);
    }
    HKEY k = OpenKey(keyPath_, KEY_QUERY_VALUE);
    if (k == nullptr) return S_OK;  // no key, no values
    RegValue v;
    v.name = PropertyKeyToValueName(key);
    DWORD size = 0;
    HRESULT hr = S_OK;
    // The first query fetches only type and size, the second the bytes. If the value is deleted or
    // grows between the two, the second fails and the property reads as absent.
    if (RegQueryValueExW(k, v.name.c_str(), nullptr, &v.type, nullptr, &size) == ERROR_SUCCESS) {
      v.data.resize(size);
      if (RegQueryValueExW(k, v.name.c_str(), nullptr, &v.type, v.data.data(), &size) ==
          ERROR_SUCCESS) {
        // The value may have shrunk since its size was asked, so the buffer is cut to what was
        // really read.
        v.data.resize(size);
        // A value of a type the store does not know reads as absent.
        if (!RegValueToPropVariant(v, value) && (v.type == REG_SZ || v.type == REG_EXPAND_SZ)) {
          // For a string type the conversion fails only when InitPropVariantFromString does, which
          // is reported as lack of memory. A REG_DWORD of the wrong size stays absent with S_OK.
          hr = E_OUTOFMEMORY;
        }
      }
    }
    RegCloseKey(k);
    return hr;
  }

  HRESULT SetValue(REFPROPERTYKEY key, REFPROPVARIANT value) override {
    if (!writable_) return STG_E_ACCESSDENIED;
    // GetValue would never return a stored GUID, so writing one is refused even in a writable
    // store.
    if (!endpointGuid_.empty() && key == PKEY_AudioEndpoint_GUID) return STG_E_ACCESSDENIED;
    // Tested before the key is created, so a value of an unsupported type leaves no empty key
    // behind.
    if (value.vt != VT_EMPTY && value.vt != VT_UI4 && value.vt != VT_LPWSTR) return E_INVALIDARG;
    HKEY k = nullptr;
    // Creates the key when missing, since a store may be opened over a path that does not exist
    // yet.
    LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath_.c_str(), 0, nullptr,
                                 REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &k, nullptr);
    if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
    rc = WritePropVariant(k, key, value);
    RegCloseKey(k);
    // HRESULT_FROM_WIN32 turns ERROR_SUCCESS into S_OK, so one return serves both outcomes.
    return HRESULT_FROM_WIN32(rc);
  }

  // SetValue has already written to the registry, so there is nothing left to flush.
  HRESULT Commit() override { return writable_ ? S_OK : STG_E_ACCESSDENIED; }

 private:
  // Carries no value: GetCount and GetAt need only the keys, and GetValue reads the data when
  // asked.
  struct Property {
    PROPERTYKEY key;
  };

  // The properties in store order: the endpoint GUID first when answered,
  // then each value of the key that names a property and has a type the
  // store knows, in the order the values were first written.
  HRESULT Read(std::vector<Property>* properties) const {
    if (!endpointGuid_.empty()) properties->push_back({PKEY_AudioEndpoint_GUID});
    HKEY k = OpenKey(keyPath_, KEY_QUERY_VALUE);
    // A missing key is not an error, in line with GetValue: the list is then empty or holds just
    // the GUID.
    if (k == nullptr) return S_OK;
    std::vector<RegValue> values;
    const bool read = ReadValues(k, &values);
    RegCloseKey(k);
    // ReadValues also fails when a value changes while it is being listed; the partial list is
    // then not used.
    if (!read) return E_FAIL;
    for (const RegValue& v : values) {
      PROPERTYKEY key{};
      // Must accept the same types and sizes as RegValueToPropVariant. Otherwise GetAt would list
      // a property that GetValue reports as absent, such as a REG_DWORD holding two bytes.
      const bool known = v.type == REG_SZ || v.type == REG_EXPAND_SZ ||
                         (v.type == REG_DWORD && v.data.size() == sizeof(DWORD));
      if (!known || !PropertyKeyFromValueName(v.name, &key)) continue;
      // Already listed first from endpointGuid_; without this a stored copy would count twice.
      if (!endpointGuid_.empty() && key == PKEY_AudioEndpoint_GUID) continue;
      properties->push_back({key});
    }
    return S_OK;
  }

  // All three fields are fixed at construction, so calls on one store share no changing data.
  const ZNTWString keyPath_;
  const bool writable_;
  // Empty when the store should not answer PKEY_AudioEndpoint_GUID itself, as for the store a
  // Device opens.
  const ZNTWString endpointGuid_;
};

class Device final : public ComObject<IMMDevice, IID_IMMDevice> {
 public:
  Device(EDataFlow flow, std::u16string_view guidText) : flow_(flow), guid_(guidText) {}

  HRESULT Activate(REFIID, DWORD, PROPVARIANT*, void** object) override {
    if (object != nullptr) *object = nullptr;
    return E_NOTIMPL;
  }

  HRESULT OpenPropertyStore(DWORD access, IPropertyStore** store) override {
    if (store == nullptr) return E_POINTER;
    *store = nullptr;
    if (access != STGM_READ) return E_INVALIDARG;
    if (ShouldFail("IMMDevice::OpenPropertyStore")) return E_FAIL;
    if (!Exists()) return E_NOTFOUND;
    return CreateRegistryPropertyStore(EndpointSubkeyPath(flow_, guid_, u"Properties"),
                                       /*writable=*/false, {}, store);
  }

  HRESULT GetId(LPWSTR* id) override {
    if (id == nullptr) return E_POINTER;
    *id = nullptr;
    // Reports E_OUTOFMEMORY, unlike the E_FAIL of the other device calls, because a failed
    // allocation is the one real failure below.
    if (ShouldFail("IMMDevice::GetId")) return E_OUTOFMEMORY;
    const ZNTWString text = DeviceId(flow_, guid_);
    // In bytes with the terminator: a 17-character prefix and a 38-character GUID text give (55 +
    // 1) * 2 = 112. The caller frees the block with CoTaskMemFree.
    const size_t bytes = (text.size() + 1) * sizeof(WCHAR);
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (out == nullptr) return E_OUTOFMEMORY;
    std::copy(text.begin(), text.end(), out);
    out[text.size()] = u'\0';
    *id = out;
    return S_OK;
  }

  // Tells two cases apart: no endpoint key gives E_NOTFOUND, while a key without a usable state
  // gives S_OK with DEVICE_STATE_NOTPRESENT.
  HRESULT GetState(DWORD* state) override {
    if (state == nullptr) return E_POINTER;
    if (ShouldFail("IMMDevice::GetState")) return E_FAIL;
    HKEY k = OpenKey(EndpointKeyPath(flow_, guid_), KEY_QUERY_VALUE);
    if (k == nullptr) return E_NOTFOUND;
    DWORD value = DEVICE_STATE_NOTPRESENT;
    if (!ReadDword(k, kDeviceStateValue, &value)) value = DEVICE_STATE_NOTPRESENT;
    RegCloseKey(k);
    *state = value;
    return S_OK;
  }

 private:
  bool Exists() const {
    HKEY k = OpenKey(EndpointKeyPath(flow_, guid_), KEY_QUERY_VALUE);
    if (k == nullptr) return false;
    RegCloseKey(k);
    return true;
  }

  const EDataFlow flow_;
  const ZNTWString guid_;
};

// A snapshot of membership: the list never changes after construction, though each device in it
// still reads its current state from the registry.
class Collection final : public ComObject<IMMDeviceCollection, IID_IMMDeviceCollection> {
 public:
  explicit Collection(std::vector<ComPtr<IMMDevice>> devices) : devices_(std::move(devices)) {}

  HRESULT GetCount(UINT* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    if (ShouldFail("IMMDeviceCollection::GetCount")) return E_FAIL;
    *count = static_cast<UINT>(devices_.size());
    return S_OK;
  }

  // The caller gets its own reference and must release it; the collection keeps the one it holds.
  HRESULT Item(UINT index, IMMDevice** device) override {
    if (device == nullptr) return E_POINTER;
    *device = nullptr;
    if (ShouldFail("IMMDeviceCollection::Item")) return E_FAIL;
    if (index >= devices_.size()) return E_INVALIDARG;
    *device = devices_[index].Get();
    (*device)->AddRef();
    return S_OK;
  }

 private:
  const std::vector<ComPtr<IMMDevice>> devices_;
};

// Appends the endpoints of one flow whose state is in mask.
// The endpoints of one flow in the mask. ERROR_SUCCESS (no flow key: none);
// the registry's failure otherwise (a database that cannot be read is no
// empty list).
DWORD ListFlow(EDataFlow flow, DWORD mask, std::vector<ComPtr<IMMDevice>>* out) {
  HKEY root = nullptr;
  const LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, FlowKeyPath(flow).c_str(), 0, KEY_ENUMERATE_SUB_KEYS, &root);
  if (opened == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (opened != ERROR_SUCCESS) return static_cast<DWORD>(opened);
  // One read of every endpoint with its state: a listing costs one registry
  // transaction however many endpoints there are.
  std::vector<SubkeyDword> endpoints;
  const LSTATUS listed = ListSubkeyDwords(root, kDeviceStateValue, &endpoints);
  RegCloseKey(root);
  if (listed != ERROR_SUCCESS) return static_cast<DWORD>(listed);
  for (const SubkeyDword& endpoint : endpoints) {
    // An endpoint without a state is not a complete endpoint yet.
    if (!endpoint.hasValue || (endpoint.value & mask) == 0) continue;
    ComPtr<IMMDevice> device;
    if (FAILED(CreateDevice(flow, endpoint.subkey, device.ReleaseAndGetAddressOf()))) continue;
    out->push_back(std::move(device));
  }
  return ERROR_SUCCESS;
}

// The last listing of each flow and state mask in this process, with the
// tree's stamps read before it. Ids are never reused and the counters only
// grow, so while the stamps are the same no endpoint was added, removed or
// changed its state, and the same (unchangeable) collection answers: a
// listing then costs one small read however many endpoints there are. A
// change between the stamps' read and the listing's shows as new stamps at
// the next call. Never destroyed, so no collection outlives its cache at
// exit.
struct KeptListing {
  std::vector<SubkeyStamp> stamps;
  ComPtr<IMMDeviceCollection> devices;
};
std::mutex& KeptListingsLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::map<std::pair<int, DWORD>, KeptListing>& KeptListings() {
  static auto* kept = new std::map<std::pair<int, DWORD>, KeptListing>;
  return *kept;
}

class Enumerator final : public ComObject<IMMDeviceEnumerator, IID_IMMDeviceEnumerator> {
 public:
  HRESULT EnumAudioEndpoints(EDataFlow flow, DWORD stateMask,
                             IMMDeviceCollection** devices) override {
    if (devices == nullptr) return E_POINTER;
    *devices = nullptr;
    if (flow != eRender && flow != eCapture && flow != eAll) return E_INVALIDARG;
    if (stateMask == 0 || (stateMask & ~DEVICE_STATEMASK_ALL) != 0) return E_INVALIDARG;
    std::vector<SubkeyStamp> stamps;
    const bool stamped = ReadFlowStamps(&stamps);
    const std::pair<int, DWORD> which{flow, stateMask};
    if (stamped) {
      std::lock_guard<std::mutex> hold(KeptListingsLock());
      const auto kept = KeptListings().find(which);
      if (kept != KeptListings().end() && kept->second.stamps == stamps) {
        *devices = kept->second.devices.Get();
        (*devices)->AddRef();
        return S_OK;
      }
    }
    std::vector<ComPtr<IMMDevice>> list;
    if (flow != eCapture) {
      if (const DWORD r = ListFlow(eRender, stateMask, &list); r != ERROR_SUCCESS) return HRESULT_FROM_WIN32(r);
    }
    if (flow != eRender) {
      if (const DWORD r = ListFlow(eCapture, stateMask, &list); r != ERROR_SUCCESS) return HRESULT_FROM_WIN32(r);
    }
    if (const HRESULT hr = CreateCollection(std::move(list), devices); FAILED(hr)) return hr;
    if (stamped) {
      std::lock_guard<std::mutex> hold(KeptListingsLock());
      KeptListing& kept = KeptListings()[which];
      kept.stamps = std::move(stamps);
      kept.devices = ComPtr<IMMDeviceCollection>(*devices);
    }
    return S_OK;
  }

  HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) override {
    if (device == nullptr) return E_POINTER;
    *device = nullptr;
    if ((flow != eRender && flow != eCapture) || role < eConsole || role > eCommunications) {
      return E_INVALIDARG;
    }
    HKEY k = nullptr;
    if (const LSTATUS r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, FlowKeyPath(flow).c_str(), 0, KEY_QUERY_VALUE, &k);
        r != ERROR_SUCCESS) {
      return r == ERROR_FILE_NOT_FOUND ? E_NOTFOUND : HRESULT_FROM_WIN32(static_cast<DWORD>(r));
    }
    ZNTWString guid;
    const bool found = ReadText(k, DefaultValueName(role), &guid) && !guid.empty();
    RegCloseKey(k);
    if (!found) return E_NOTFOUND;
    return CreateDevice(flow, guid, device);
  }

  HRESULT GetDevice(LPCWSTR id, IMMDevice** device) override {
    if (device == nullptr || id == nullptr) return E_POINTER;
    *device = nullptr;
    EDataFlow flow = eRender;
    ZNTWString guid;
    if (!ParseDeviceId(id, &flow, &guid)) return E_NOTFOUND;
    HKEY k = nullptr;
    if (const LSTATUS r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, EndpointKeyPath(flow, guid).c_str(), 0, KEY_QUERY_VALUE, &k);
        r != ERROR_SUCCESS) {
      return r == ERROR_FILE_NOT_FOUND ? E_NOTFOUND : HRESULT_FROM_WIN32(static_cast<DWORD>(r));
    }
    RegCloseKey(k);
    return CreateDevice(flow, guid, device);
  }

  // The enumerator stores nothing about the client; the process-wide hub keeps the registration.
  HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    if (client == nullptr) return E_POINTER;
    if (ShouldFail("RegisterEndpointNotificationCallback")) return E_OUTOFMEMORY;
    return HubRegister(client);
  }

  HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    if (client == nullptr) return E_POINTER;
    if (ShouldFail("UnregisterEndpointNotificationCallback")) return E_FAIL;
    return HubUnregister(client);
  }
};

HRESULT CreateEnumerator(IUnknown* outer, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  auto* enumerator = new (std::nothrow) Enumerator;
  if (enumerator == nullptr) return E_OUTOFMEMORY;
  // The new object starts with one reference and a successful QueryInterface adds the caller's.
  // The Release below then leaves just that one, or destroys the object when iid is not supported.
  const HRESULT hr = enumerator->QueryInterface(iid, object);
  enumerator->Release();
  return hr;
}

// Puts the enumerator in the class table before main.
[[maybe_unused]] const bool g_registered = [] {
  // Runs during static initialisation, so RegisterComClass must not rely on objects of other units
  // that may be constructed later.
  RegisterComClass(CLSID_MMDeviceEnumerator, CreateEnumerator);
  return true;
}();

}  // namespace

// The object's initial reference passes to the caller, so there is no AddRef. The device pointer
// is not tested for null; callers check theirs first.
HRESULT CreateDevice(EDataFlow flow, std::u16string_view guidText, IMMDevice** device) {
  *device = new (std::nothrow) Device(flow, guidText);
  return *device == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT CreateCollection(std::vector<ComPtr<IMMDevice>> devices, IMMDeviceCollection** collection) {
  *collection = new (std::nothrow) Collection(std::move(devices));
  return *collection == nullptr ? E_OUTOFMEMORY : S_OK;
}

// Does not open the path, so a wrong one shows up later as an empty store, not as an error here.
HRESULT CreateRegistryPropertyStore(ZNTWString keyPath, bool writable, ZNTWString endpointGuid,
                                    IPropertyStore** store) {
  if (store == nullptr) return E_POINTER;
  *store = new (std::nothrow)
      RegistryPropertyStore(std::move(keyPath), writable, std::move(endpointGuid));
  return *store == nullptr ? E_OUTOFMEMORY : S_OK;
}

}  // namespace platform::mmdevice_detail
