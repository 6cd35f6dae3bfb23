// The process-wide hub of endpoint notification clients.
//
// While at least one client is registered, one dispatcher thread (a
// multithreaded apartment, as the platform's notification threads are)
// watches the whole endpoints' tree in the registry. After each change by any
// process it reads the tree again (only the endpoints whose keys changed
// since the last read), compares it with the copy it read before
// and calls every client for each difference: an endpoint added or removed,
// a new DeviceState, a property value of Properties or FxProperties set,
// changed or removed, a new default endpoint of a flow and role.
//
// Locks: lifecycleLock_ orders the starts and stops of the dispatcher;
// lock_ guards the client list and the dispatcher's state and is never held
// during a callback. A client being called is recorded as `calling_`;
// unregistering it from another thread waits until that call has returned,
// so that after UnregisterEndpointNotificationCallback no callback to it
// runs or starts.
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/base/WideText.h"
#include "Platform/mmdevice/DeviceObjects.h"
#include "Platform/mmdevice/DeviceRegistry.h"
#include "Platform/sync/Sync.h"

namespace platform::mmdevice_detail {

namespace {

// One endpoint as read from the registry.
struct EndpointSnapshot {
  SubkeyStamp stamp;  // of the endpoint's key when it was read
  bool hasState = false;
  DWORD state = 0;
  std::map<ZNTWString, RegValue> properties;  // Properties and FxProperties, by upper-cased name
};

struct TreeSnapshot {
  // Keyed by flow and upper-cased GUID text; the value keeps the spelling.
  std::map<std::pair<int, ZNTWString>, std::pair<ZNTWString, EndpointSnapshot>> endpoints;
  ZNTWString defaults[2][3];  // [flow][role], upper-cased GUID text, empty when none
  // The flow keys with their ids and subtree counters, read before the
  // rest: while they are the same, so is everything above.
  bool flowsStamped = false;
  std::vector<SubkeyStamp> flows;
};

ZNTWString Upper(std::u16string_view text) {
  ZNTWString out(text);
  for (WCHAR& c : out) c = AsciiUpper(c);
  return out;
}

void ReadSubkeyValues(HKEY endpoint, const WCHAR* subkey, EndpointSnapshot* snapshot) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(endpoint, subkey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return;
  std::vector<RegValue> values;
  ReadValues(key, &values);
  RegCloseKey(key);
  for (RegValue& v : values) {
    PROPERTYKEY property{};
    if (!PropertyKeyFromValueName(v.name, &property)) continue;
    snapshot->properties[Upper(v.name)] = std::move(v);
  }
}

// Reads the endpoints' tree. An endpoint whose key's stamp is the one it had
// in `known` is taken from there unread, so that a change reads only the
// endpoints it touched.
TreeSnapshot ReadTree(const TreeSnapshot* known) {
  TreeSnapshot tree;
  tree.flowsStamped = ReadFlowStamps(&tree.flows);
  for (const EDataFlow flow : {eRender, eCapture}) {
    HKEY root = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, FlowKeyPath(flow).c_str(), 0,
                      KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, &root) != ERROR_SUCCESS) {
      continue;
    }
    for (const ERole role : {eConsole, eMultimedia, eCommunications}) {
      ZNTWString guid;
      if (ReadText(root, DefaultValueName(role), &guid)) tree.defaults[flow][role] = Upper(guid);
    }
    std::vector<SubkeyStamp> stamps;
    if (ListSubkeyStamps(root, &stamps) != ERROR_SUCCESS) stamps.clear();
    for (const SubkeyStamp& stamp : stamps) {
      const std::pair<int, ZNTWString> id{flow, Upper(stamp.subkey)};
      if (known != nullptr) {
        const auto before = known->endpoints.find(id);
        if (before != known->endpoints.end() && before->second.second.stamp == stamp) {
          tree.endpoints[id] = before->second;
          continue;
        }
      }
      HKEY endpoint = nullptr;
      if (RegOpenKeyExW(root, stamp.subkey.c_str(), 0, KEY_QUERY_VALUE, &endpoint) != ERROR_SUCCESS) {
        continue;
      }
      EndpointSnapshot snapshot;
      snapshot.stamp = stamp;
      snapshot.hasState = ReadDword(endpoint, kDeviceStateValue, &snapshot.state);
      ReadSubkeyValues(endpoint, u"Properties", &snapshot);
      ReadSubkeyValues(endpoint, u"FxProperties", &snapshot);
      RegCloseKey(endpoint);
      tree.endpoints[id] = {stamp.subkey, std::move(snapshot)};
    }
    RegCloseKey(root);
  }
  return tree;
}

// One callback to make.
struct Change {
  enum Kind { kAdded, kRemoved, kState, kProperty, kDefault } kind = kAdded;
  ZNTWString deviceId;  // empty for a default that was removed
  DWORD state = 0;
  PROPERTYKEY key{};
  EDataFlow flow = eRender;
  ERole role = eConsole;
};

Change MakeChange(Change::Kind kind, ZNTWString deviceId, DWORD state = 0) {
  Change c;
  c.kind = kind;
  c.deviceId = std::move(deviceId);
  c.state = state;
  return c;
}

bool SameValue(const RegValue& a, const RegValue& b) { return a.type == b.type && a.data == b.data; }

std::vector<Change> Compare(const TreeSnapshot& before, const TreeSnapshot& after) {
  std::vector<Change> changes;
  for (const auto& [id, entry] : before.endpoints) {
    if (!after.endpoints.contains(id)) {
      changes.push_back(MakeChange(Change::kRemoved, DeviceId(static_cast<EDataFlow>(id.first), entry.first)));
    }
  }
  for (const auto& [id, entry] : after.endpoints) {
    const ZNTWString deviceId = DeviceId(static_cast<EDataFlow>(id.first), entry.first);
    const EndpointSnapshot& now = entry.second;
    const auto old = before.endpoints.find(id);
    if (old == before.endpoints.end()) {
      changes.push_back(MakeChange(Change::kAdded, deviceId));
      if (now.hasState) changes.push_back(MakeChange(Change::kState, deviceId, now.state));
      continue;
    }
    const EndpointSnapshot& was = old->second.second;
    if (now.hasState && (!was.hasState || was.state != now.state)) {
      changes.push_back(MakeChange(Change::kState, deviceId, now.state));
    }
    auto propertyChange = [&](const RegValue& v) {
      Change c = MakeChange(Change::kProperty, deviceId);
      PropertyKeyFromValueName(v.name, &c.key);
      changes.push_back(c);
    };
    for (const auto& [name, v] : now.properties) {
      const auto prior = was.properties.find(name);
      if (prior == was.properties.end() || !SameValue(prior->second, v)) propertyChange(v);
    }
    for (const auto& [name, v] : was.properties) {
      if (!now.properties.contains(name)) propertyChange(v);
    }
  }
  for (const EDataFlow flow : {eRender, eCapture}) {
    for (const ERole role : {eConsole, eMultimedia, eCommunications}) {
      const ZNTWString& guid = after.defaults[flow][role];
      if (guid == before.defaults[flow][role]) continue;
      Change c = MakeChange(Change::kDefault, {});
      const auto endpoint = after.endpoints.find({flow, guid});
      if (!guid.empty()) {
        c.deviceId = DeviceId(flow, endpoint == after.endpoints.end() ? guid : endpoint->second.first);
      }
      c.flow = flow;
      c.role = role;
      changes.push_back(c);
    }
  }
  return changes;
}

void Deliver(IMMNotificationClient* client, const Change& c) {
  const WCHAR* id = c.deviceId.empty() ? nullptr : c.deviceId.c_str();
  switch (c.kind) {
    case Change::kAdded: client->OnDeviceAdded(id); break;
    case Change::kRemoved: client->OnDeviceRemoved(id); break;
    case Change::kState: client->OnDeviceStateChanged(id, c.state); break;
    case Change::kProperty: client->OnPropertyValueChanged(id, c.key); break;
    case Change::kDefault: client->OnDefaultDeviceChanged(c.flow, c.role, id); break;
  }
}

class Hub {
 public:
  HRESULT Register(IMMNotificationClient* client) {
    std::lock_guard<std::mutex> lifecycle(lifecycleLock_);
    std::unique_lock<std::mutex> hold(lock_);
    if (std::find(clients_.begin(), clients_.end(), client) != clients_.end()) return E_INVALIDARG;
    clients_.push_back(client);
    if (running_) return S_OK;
    // A dispatcher that is ending by itself (its last client left from a
    // callback) is done before a new one starts.
    ended_.wait(hold, [&] { return !alive_; });
    hold.unlock();
    const HRESULT hr = StartDispatcher();
    if (FAILED(hr)) {
      hold.lock();
      clients_.erase(std::find(clients_.begin(), clients_.end(), client));
    }
    return hr;
  }

  HRESULT Unregister(IMMNotificationClient* client) {
    const bool onDispatcher = std::this_thread::get_id() == dispatcherId_.load();
    {
      std::unique_lock<std::mutex> hold(lock_);
      const auto it = std::find(clients_.begin(), clients_.end(), client);
      if (it == clients_.end()) return E_NOTFOUND;
      clients_.erase(it);
      // From one of its own callbacks the call in progress is the caller's.
      if (onDispatcher) return S_OK;
      idle_.wait(hold, [&] { return calling_ != client; });
      if (!clients_.empty()) return S_OK;
    }
    StopDispatcherIfUnused();
    return S_OK;
  }

 private:
  HRESULT StartDispatcher() {
    if (stopEvent_ == nullptr) stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (changeEvent_ == nullptr) changeEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (stopEvent_ == nullptr || changeEvent_ == nullptr) return E_OUTOFMEMORY;
    ResetEvent(stopEvent_);
    // Closing the last dispatcher's key set it; what it told of is read
    // below, or is known unchanged.
    ResetEvent(changeEvent_);
    HKEY tree = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAudioKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_NOTIFY | KEY_QUERY_VALUE, nullptr, &tree, nullptr) != ERROR_SUCCESS) {
      return E_FAIL;
    }
    // Armed before the first read, so no change after Register is missed.
    // The tree the last dispatcher ended with spares reading again the
    // endpoints that have not changed since.
    TreeSnapshot previous;
    {
      std::lock_guard<std::mutex> hold(lock_);
      previous = std::move(last_);
      last_ = TreeSnapshot{};
    }
    TreeSnapshot first;
    std::vector<SubkeyStamp> flows;
    const bool armed = Arm(tree);
    if (armed && previous.flowsStamped && ReadFlowStamps(&flows) && flows == previous.flows) {
      // Nothing below the flow keys changed since: that tree is this one.
      first = std::move(previous);
    } else if (!armed || !ReadSettled(tree, &previous, &first, /*armed=*/true)) {
      RegCloseKey(tree);
      return E_FAIL;
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      running_ = true;
      alive_ = true;
    }
    try {
      // Detached: the hub waits for `alive_` instead of joining, so a
      // dispatcher may also end by itself, from its last client's callback.
      std::thread(&Hub::Dispatch, this, tree, std::move(first)).detach();
    } catch (...) {
      RegCloseKey(tree);
      std::lock_guard<std::mutex> hold(lock_);
      running_ = false;
      alive_ = false;
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  void StopDispatcherIfUnused() {
    std::lock_guard<std::mutex> lifecycle(lifecycleLock_);
    std::unique_lock<std::mutex> hold(lock_);
    if (!clients_.empty() || !alive_) return;
    SetEvent(stopEvent_);
    ended_.wait(hold, [&] { return !alive_; });
  }

  bool Arm(HKEY tree) {
    return RegNotifyChangeKeyValue(tree, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET,
                                   changeEvent_, TRUE) == ERROR_SUCCESS;
  }

  // Arms the watch and reads the tree, again while a change came during the
  // read (a read is no single transaction: an endpoint removed meanwhile
  // would hide the next one from the enumeration). A tree that keeps
  // changing is taken after a few reads; its change stays signalled for the
  // next round. False when the watch cannot be armed. `armed`: the watch is
  // armed already for the first read.
  bool ReadSettled(HKEY tree, const TreeSnapshot* known, TreeSnapshot* out, bool armed = false) {
    constexpr int kMaxReads = 8;
    for (int reads = 1;; ++reads) {
      if (!(armed && reads == 1) && !Arm(tree)) return false;
      *out = ReadTree(known);
      if (reads == kMaxReads || WaitForSingleObject(changeEvent_, 0) != WAIT_OBJECT_0) return true;
    }
  }

  void Dispatch(HKEY tree, TreeSnapshot known) {
    dispatcherId_ = std::this_thread::get_id();
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const HANDLE waits[] = {stopEvent_, changeEvent_};
    while (true) {
      const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (woke != WAIT_OBJECT_0 + 1) break;
      TreeSnapshot now;
      if (!ReadSettled(tree, &known, &now)) break;
      for (const Change& change : Compare(known, now)) DeliverToAll(change);
      known = std::move(now);
      // Ends with its last client, in the same hold as the test, so that a
      // Register after it finds running_ false and starts a new dispatcher.
      std::lock_guard<std::mutex> hold(lock_);
      if (clients_.empty()) {
        running_ = false;
        break;
      }
    }
    RegCloseKey(tree);
    if (SUCCEEDED(com)) CoUninitialize();
    dispatcherId_ = std::thread::id();
    // The last touch of the hub: after this the thread only returns.
    std::lock_guard<std::mutex> hold(lock_);
    last_ = std::move(known);
    running_ = false;
    alive_ = false;
    ended_.notify_all();
  }

  // Calls each client registered now, unless it leaves before its turn.
  void DeliverToAll(const Change& change) {
    std::vector<IMMNotificationClient*> targets;
    {
      std::lock_guard<std::mutex> hold(lock_);
      targets = clients_;
    }
    for (IMMNotificationClient* client : targets) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (std::find(clients_.begin(), clients_.end(), client) == clients_.end()) continue;
        calling_ = client;
      }
      Deliver(client, change);
      {
        std::lock_guard<std::mutex> hold(lock_);
        calling_ = nullptr;
      }
      idle_.notify_all();
    }
  }

  std::mutex lifecycleLock_;  // orders StartDispatcher and StopDispatcherIfUnused
  std::mutex lock_;
  std::condition_variable idle_;                 // calling_ went back to null
  std::vector<IMMNotificationClient*> clients_;  // guarded by lock_
  IMMNotificationClient* calling_ = nullptr;     // guarded by lock_
  std::condition_variable ended_;                // alive_ went back to false
  bool running_ = false;                         // guarded by lock_: the dispatcher dispatches
  bool alive_ = false;                           // guarded by lock_: a dispatcher thread exists
  TreeSnapshot last_;                            // guarded by lock_: the tree the last dispatcher ended with
  std::atomic<std::thread::id> dispatcherId_{};  // set by the dispatcher itself
  HANDLE stopEvent_ = nullptr;                   // manual reset; made once, under lifecycleLock_
  HANDLE changeEvent_ = nullptr;                 // auto reset; made once, under lifecycleLock_
};

Hub& TheHub() {
  static Hub* hub = new Hub;  // never destroyed: usable until process exit
  return *hub;
}

}  // namespace

HRESULT HubRegister(IMMNotificationClient* client) { return TheHub().Register(client); }
HRESULT HubUnregister(IMMNotificationClient* client) { return TheHub().Unregister(client); }

}  // namespace platform::mmdevice_detail
