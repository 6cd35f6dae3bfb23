// ZNT_TEST_THREADED
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Core/engine/ZNTAPOEndpointTools.h"
#include "Platform/base/FaultInjection.h"
#include "Platform/mmdevice/DeviceControl.h"
#include "Platform/registry/Registry.h"
#include "Platform/testing/ChildProcess.h"
#include "Platform/testing/ComApartment.h"

namespace {

// The test thread plays the audio engine's, which is in the multithreaded
// COM apartment.
const ::testing::Environment* const kEngineApartment =
    ::testing::AddGlobalTestEnvironment(new znt::testing::EngineApartment);

constexpr char16_t kRenderA[] = u"{1E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}";
constexpr char16_t kRenderB[] = u"{2E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}";
constexpr char16_t kCapture[] = u"{3E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}";
// Stands for a property that listeners do not hear about. Its id differs from that of
// PKEY_AudioEndpoint_Disable_SysFx, and so does its property set.
constexpr PROPERTYKEY kOtherKey = {{0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 2};

// Gives the tests the tools' state.
class Tools : public ZNTAPOEndpointTools {
 public:
  // Unregistered before this class's part is torn down, so that no
  // notification reaches an object being destroyed.
  ~Tools() override { Stop(); }
  using ZNTAPOEndpointTools::deviceEvent;
  using ZNTAPOEndpointTools::listeners;
  using ZNTAPOEndpointTools::pendingCode;
  using ZNTAPOEndpointTools::systemEffectsEvent;
};

// Records the codes it hears; can hold the worker in its first callback.
class Listener : public IZNTAPOEndpointNotify {
 public:
  // Runs on the tools' worker thread. While the first callback is held, the condition variable
  // gives up the lock, so Wait and ReleaseFirst can still get in from the test thread.
  void OnEndpointNotify(UINT32 code) override {
    std::unique_lock<std::mutex> hold(lock_);
    codes_.push_back(code);
    heard_.notify_all();
    if (holdFirst_ && codes_.size() == 1) heard_.wait(hold, [&] { return !holdFirst_; });
  }
  // Waits until `count` codes arrived (or a generous time passed).
  std::vector<UINT32> Wait(size_t count) {
    // Returns a copy made under the lock. After a timeout the copy is simply shorter, so the
    // caller's comparison fails instead of the test hanging. Wait(0) returns at once with whatever
    // has arrived.
    std::unique_lock<std::mutex> hold(lock_);
    heard_.wait_for(hold, std::chrono::seconds(20), [&] { return codes_.size() >= count; });
    return codes_;
  }
  // Must be called before the first notification, because only the callback that brings the list
  // to one code looks at the flag.
  void HoldFirst() {
    std::lock_guard<std::mutex> hold(lock_);
    holdFirst_ = true;
  }
  void ReleaseFirst() {
    std::lock_guard<std::mutex> hold(lock_);
    // Changed under the lock, so the worker cannot test the old value and then miss the wake.
    holdFirst_ = false;
    heard_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable heard_;
  std::vector<UINT32> codes_;
  bool holdFirst_ = false;
};

// RemoveListener then AddListener: the sequence that starts notifications.
void Listen(ZNTAPOEndpointTools& tools, IZNTAPOEndpointNotify* sink) {
  // Removing an unknown sink inserts it as disabled, so the map is no longer empty when
  // AddListener runs. AddListener on an empty map only enables the entry and starts nothing.
  tools.RemoveListener(sink);
  tools.AddListener(sink);
}

class EndpointToolsTest : public ::testing::Test {
 protected:
  // The cases count on this mix: two active endpoints, one for each flow, and one unplugged render
  // endpoint that a listing shows but an enumeration of active endpoints leaves out.
  void SetUp() override {
    ASSERT_EQ(platform::AddAudioEndpoint(eRender, kRenderA, DEVICE_STATE_ACTIVE), ERROR_SUCCESS);
    ASSERT_EQ(platform::AddAudioEndpoint(eRender, kRenderB, DEVICE_STATE_UNPLUGGED), ERROR_SUCCESS);
    ASSERT_EQ(platform::AddAudioEndpoint(eCapture, kCapture, DEVICE_STATE_ACTIVE), ERROR_SUCCESS);
  }
  void TearDown() override { platform::ClearInjectedFailures(); }
};

TEST_F(EndpointToolsTest, IUnknownOfAnObjectOwnedByItsOwner) {
  Tools tools;
  constexpr IID kOther = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  struct Case {
    const char* name;
    IID iid;
    HRESULT result;
  } cases[] = {
      {"notification client", IID_IMMNotificationClient, S_OK},
      {"unknown", IID_IUnknown, S_OK},
      {"other", kOther, E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* out = &tools;  // poisoned: untouched for another iid
    EXPECT_EQ(tools.QueryInterface(c.iid, &out), c.result);
    // For the refused IID, out still holds &tools. The one comparison serves all three cases
    // because the IMMNotificationClient base is expected at the object's own address.
    EXPECT_EQ(out, static_cast<void*>(static_cast<IMMNotificationClient*>(&tools)));
  }
  EXPECT_EQ(tools.QueryInterface(IID_IUnknown, nullptr), E_NOINTERFACE);
  // The counts are 2 and 1 even though two QueryInterface calls succeeded before. The local
  // variable ends the object's life, not the last Release.
  EXPECT_EQ(tools.AddRef(), 2u);
  EXPECT_EQ(tools.Release(), 1u);
}

// The handler compares the whole state value and not single bits: 3 combines the active and
// disabled bits, yet it stores no code and sets no event.
TEST_F(EndpointToolsTest, StateChangesStoreTheirCode) {
  struct Case {
    DWORD state;
    LONG code;
    bool signalled;
  } cases[] = {
      {DEVICE_STATE_ACTIVE, EndpointActivated, true},  {DEVICE_STATE_DISABLED, EndpointLost, true},
      {DEVICE_STATE_NOTPRESENT, EndpointLost, true},   {DEVICE_STATE_UNPLUGGED, EndpointLost, true},
      {3, NoChange, false},                            {0, NoChange, false},
      {16, NoChange, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    Tools tools;
    // Start is not called, so the test supplies the event. It is an auto-reset event, as the
    // second argument is FALSE.
    tools.deviceEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(tools.OnDeviceStateChanged(u"id", c.state), S_OK);
    EXPECT_EQ(tools.pendingCode.load(), c.code);
    EXPECT_EQ(WaitForSingleObject(tools.deviceEvent, 0) == WAIT_OBJECT_0, c.signalled);
  }
}

// COM initialisation belongs to a thread, so each case runs on a new one. In a single-threaded
// apartment a request for the multithreaded model fails with RPC_E_CHANGED_MODE and must not be
// matched by CoUninitialize, or the caller's own initialisation would be undone.
TEST_F(EndpointToolsTest, StateHandlerBalancesOnlyItsOwnComInitialisation) {
  struct Case {
    const char* name;
    int model;  // the thread's apartment before the call; -1 none
  } cases[] = {{"multithreaded", COINIT_MULTITHREADED}, {"single-threaded", COINIT_APARTMENTTHREADED}, {"none", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread([&] {
      if (c.model >= 0) ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, static_cast<DWORD>(c.model))));
      Tools tools;
      tools.OnDeviceStateChanged(u"id", DEVICE_STATE_ACTIVE);
      EXPECT_EQ(platform::CurrentApartmentModel(), c.model);
      if (c.model >= 0) CoUninitialize();
      // After the thread's own CoUninitialize nothing may be left; an initialisation the handler
      // forgot to balance would show here.
      EXPECT_EQ(platform::CurrentApartmentModel(), -1);
    }).join();
  }
}

TEST_F(EndpointToolsTest, DefaultAndPropertyHandlers) {
  Tools tools;
  tools.deviceEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  tools.systemEffectsEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  for (const EDataFlow flow : {eRender, eCapture}) {
    // Reset for each flow, so that the code found below was stored by this call and not by the one
    // before.
    tools.pendingCode = NoChange;
    // The null id is what the platform passes when no default device is left, and the handler must
    // accept it.
    EXPECT_EQ(tools.OnDefaultDeviceChanged(flow, eCommunications, nullptr), S_OK);
    EXPECT_EQ(tools.pendingCode.load(), DefaultEndpointChanged);
    EXPECT_EQ(WaitForSingleObject(tools.deviceEvent, 0), WAIT_OBJECT_0);
  }
  PROPERTYKEY sameIdOtherSet = kOtherKey;
  sameIdOtherSet.pid = 5;
  // Both parts of the key have to match. The second key has the right id in another property set,
  // the third the right set with another id.
  for (const PROPERTYKEY& key : {kOtherKey, sameIdOtherSet, PROPERTYKEY{PKEY_AudioEndpoint_Disable_SysFx.fmtid, 4}}) {
    tools.OnPropertyValueChanged(u"id", key);
    EXPECT_EQ(WaitForSingleObject(tools.systemEffectsEvent, 0), WAIT_TIMEOUT);
  }
  tools.OnPropertyValueChanged(u"id", PKEY_AudioEndpoint_Disable_SysFx);
  EXPECT_EQ(WaitForSingleObject(tools.systemEffectsEvent, 0), WAIT_OBJECT_0);
  // The system effects switch has its own event and leaves pendingCode as the last device change
  // set it.
  EXPECT_EQ(tools.pendingCode.load(), DefaultEndpointChanged);
  EXPECT_EQ(tools.OnDeviceAdded(u"id"), S_OK);
  EXPECT_EQ(tools.OnDeviceRemoved(u"id"), S_OK);
}

TEST_F(EndpointToolsTest, NotificationsStartOnlyOnceTheMapHoldsAnEntry) {
  // Listeners outlive the tools, whose worker may still be calling them.
  Listener a;
  Tools tools;
  tools.AddListener(&a);  // empty map: enabled, nothing started
  EXPECT_TRUE(tools.listeners.at(&a));
  EXPECT_FALSE(tools.Stop());  // nothing was registered

  Listener b;
  tools.RemoveListener(&b);  // inserted disabled
  EXPECT_FALSE(tools.listeners.at(&b));
  tools.AddListener(&b);
  EXPECT_TRUE(tools.listeners.at(&b));
  EXPECT_TRUE(tools.Stop());  // the registration AddListener made
  // Neither RemoveListener nor Stop erases entries: a removed listener stays in the map with the
  // value false.
  EXPECT_EQ(tools.listeners.size(), 2u);
}

TEST_F(EndpointToolsTest, RegistryChangesReachEveryEnabledListener) {
  // Listeners outlive the tools, whose worker may still be calling them.
  Listener a;
  Listener b;
  Listener removed;
  Tools tools;
  Listen(tools, &a);
  tools.AddListener(&b);
  tools.AddListener(&removed);
  tools.RemoveListener(&removed);
  struct Step {
    const char* name;
    std::function<void()> change;
    UINT32 code;
  } steps[] = {
      {"lost", [] { platform::SetAudioEndpointState(eRender, kRenderA, DEVICE_STATE_UNPLUGGED); },
       EndpointLost},
      {"activated", [] { platform::SetAudioEndpointState(eRender, kRenderB, DEVICE_STATE_ACTIVE); },
       EndpointActivated},
      {"default capture", [] { platform::SetDefaultAudioEndpoint(eCapture, eConsole, kCapture); },
       DefaultEndpointChanged},
      {"system effects",
       [] {
         platform::SetAudioEndpointSystemEffectsDisabled(eCapture, kCapture, /*disabled=*/true);
       },
       SystemEffectsChanged},
  };
  std::vector<UINT32> expected;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    expected.push_back(s.code);
    EXPECT_EQ(a.Wait(expected.size()), expected);
    EXPECT_EQ(b.Wait(expected.size()), expected);
  }
  // Another property changes nothing; the next code is the first heard after it.
  PROPVARIANT v;
  ASSERT_EQ(platform::InitPropVariantFromString(u"new name", &v), S_OK);
  platform::SetAudioEndpointProperty(eRender, kRenderA, kOtherKey, v);
  PropVariantClear(&v);
  platform::SetAudioEndpointState(eRender, kRenderA, DEVICE_STATE_ACTIVE);
  expected.push_back(EndpointActivated);
  EXPECT_EQ(a.Wait(expected.size()), expected);
  EXPECT_EQ(tools.pendingCode.load(), EndpointActivated);  // code 3 left it alone
  EXPECT_TRUE(removed.Wait(0).empty());
}

// pendingCode has room for one code, so a later device change overwrites an earlier one that the
// worker has not yet fetched. Here EndpointActivated is replaced by EndpointLost and is not
// delivered.
TEST_F(EndpointToolsTest, ChangesBeforeTheWorkerWakesGiveOneDeliveryOfTheLast) {
  // Listeners outlive the tools, whose worker may still be calling them.
  Listener a;
  Tools tools;
  a.HoldFirst();
  Listen(tools, &a);
  tools.OnDefaultDeviceChanged(eRender, eConsole, nullptr);
  // Waiting here makes sure the worker has already taken the first change; otherwise the changes
  // below could overwrite it.
  ASSERT_EQ(a.Wait(1), std::vector<UINT32>{DefaultEndpointChanged});  // the worker is held here
  tools.OnDeviceStateChanged(u"a", DEVICE_STATE_ACTIVE);
  tools.OnDeviceStateChanged(u"b", DEVICE_STATE_UNPLUGGED);
  tools.OnPropertyValueChanged(u"b", PKEY_AudioEndpoint_Disable_SysFx);
  a.ReleaseFirst();
  // The device event wins over the switch, and is one wake for both changes.
  const std::vector<UINT32> expected = {DefaultEndpointChanged, EndpointLost, SystemEffectsChanged};
  EXPECT_EQ(a.Wait(3), expected);
  // Marks the end of the sequence: a repeated delivery of an earlier change would take index 3 and
  // push this code back.
  tools.OnDefaultDeviceChanged(eRender, eConsole, nullptr);
  EXPECT_EQ(a.Wait(4).size(), 4u);
  EXPECT_EQ(a.Wait(4)[3], DefaultEndpointChanged);  // and nothing was delivered twice before it
}

TEST_F(EndpointToolsTest, RemoveListenerWaitsForTheCallbackInProgress) {
  // Listeners outlive the tools, whose worker may still be calling them.
  Listener a;
  Tools tools;
  a.HoldFirst();
  Listen(tools, &a);
  tools.OnDefaultDeviceChanged(eRender, eConsole, nullptr);
  ASSERT_EQ(a.Wait(1).size(), 1u);  // the worker is inside the callback
  std::atomic<bool> removed{false};
  // RemoveListener blocks while the callback is held, so it needs its own thread; the test thread
  // has to stay free to release the callback.
  std::thread remover([&] {
    tools.RemoveListener(&a);
    removed = true;
  });
  // Gives the remover time to return too early. The flag must still be false afterwards, because
  // the callback has not ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(removed.load());
  a.ReleaseFirst();
  // The join shows that RemoveListener does return once the callback is released.
  remover.join();
  tools.OnDefaultDeviceChanged(eRender, eConsole, nullptr);
  tools.Stop();  // the worker has handled or dropped the change: a is not called
  EXPECT_EQ(a.Wait(0).size(), 1u);
}

// Run is called directly on the test thread, so a loop that kept retrying the failed wait would
// hang the test here.
TEST_F(EndpointToolsTest, WorkerEndsWhenItsWaitFails) {
  Tools tools;  // no events yet: the wait cannot be made
  // A manual-reset event, so it stays set after SetEvent until Run looks at it.
  const HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(tools.Run(nullptr, stop));  // ends instead of waiting again for ever
  SetEvent(stop);
  tools.deviceEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  tools.systemEffectsEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // The same call with valid events ends because of the stop event, and that is the case reported
  // as true.
  EXPECT_TRUE(tools.Run(nullptr, stop));
  CloseHandle(stop);
}

TEST_F(EndpointToolsTest, StartFailures) {
  // The count says how many calls at the named point fail. For CoCreateInstance the first failure
  // is used up by the Stop inside Start, and the second one reaches the registration itself.
  struct Case {
    const char* point;
    int count;  // Start's own Stop makes an enumerator too
  } cases[] = {{"CreateEventW", 1}, {"CoCreateInstance", 2}, {"RegisterEndpointNotificationCallback", 1},
               {"_beginthreadex", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    Tools tools;
    // Declared after tools and so destroyed before it: the failure is lifted by the time the
    // destructor calls Stop.
    platform::ScopedFailure fail(c.point, c.count);
    EXPECT_FALSE(tools.Start());
  }
  Tools tools;
  EXPECT_TRUE(tools.Start());
  {
    platform::ScopedFailure fail("CoCreateInstance");
    // Without an enumerator the registration cannot be withdrawn, so Stop returns false and keeps
    // it on record for a later call.
    EXPECT_FALSE(tools.Stop());  // the worker is stopped all the same
  }
  EXPECT_TRUE(tools.Stop());  // still registered: this unregisters
}

ZNT_CHILD_ROLE(ChangeTheEndpoint) {
  platform::SetAudioEndpointState(eRender, kRenderA, DEVICE_STATE_DISABLED);
  platform::SetAudioEndpointSystemEffectsDisabled(eRender, kRenderA, /*disabled=*/true);
  return 0;
}

TEST_F(EndpointToolsTest, ChangesWrittenByAnotherProcess) {
  // Listeners outlive the tools, whose worker may still be calling them.
  Listener a;
  Tools tools;
  // Notifications must be running before the child starts, or its changes could pass unheard.
  Listen(tools, &a);
  auto child = znt::testing::ChildProcess::Start("ChangeTheEndpoint");
  ASSERT_EQ(child.Wait(), 0);
  // The two changes use different events, so neither replaces the other. Even if both are waiting
  // when the worker wakes, the device event is served first and the order holds.
  const std::vector<UINT32> expected = {EndpointLost, SystemEffectsChanged};
  EXPECT_EQ(a.Wait(2), expected);
}

TEST_F(EndpointToolsTest, EnumerateEndpoints) {
  Tools tools;
  std::vector<ZNTAPOEndpointInfo> out(3);  // emptied first
  ASSERT_TRUE(tools.EnumerateEndpoints(out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].endpointGuid.text, kRenderA);
  EXPECT_TRUE(out[0].isRender);
  EXPECT_EQ(out[1].endpointGuid.text, kCapture);
  EXPECT_FALSE(out[1].isRender);

  // An active endpoint whose description does not load is left out.
  const uint64_t wide = 1;
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                          (platform::AudioEndpointKeyPath(eRender, kRenderA) + u"\\Properties").c_str(), 0,
                          KEY_SET_VALUE, &key),
            ERROR_SUCCESS);
  RegSetValueExW(key, u"{00000000-0000-0000-0000-000000000001},1", 0, REG_QWORD,
                 reinterpret_cast<const BYTE*>(&wide), sizeof(wide));
  RegCloseKey(key);
  ASSERT_TRUE(tools.EnumerateEndpoints(out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].endpointGuid.text, kCapture);

  platform::SetAudioEndpointState(eCapture, kCapture, DEVICE_STATE_DISABLED);
  EXPECT_FALSE(tools.EnumerateEndpoints(out));
  EXPECT_TRUE(out.empty());

  // The value that spoils the description goes again, so the cases after
  // this one in the same process find the endpoint whole.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                          (platform::AudioEndpointKeyPath(eRender, kRenderA) + u"\\Properties").c_str(), 0,
                          KEY_SET_VALUE, &key),
            ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key, u"{00000000-0000-0000-0000-000000000001},1"), ERROR_SUCCESS);
  RegCloseKey(key);
}

// FindEndpoint picks the description that EnumerateEndpoints lists first for
// a GUID, also when a render and a capture endpoint share it.
TEST_F(EndpointToolsTest, FindEndpointPicksWhatTheListingGivesFirst) {
  constexpr char16_t kShared[] = u"{4E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}";
  GuidText shared;
  ASSERT_TRUE(shared.Parse(kShared));
  const struct {
    const char* name;
    DWORD renderState;  // 0: no render endpoint of that GUID
    bool renderLoadFails;
    DWORD captureState;  // 0: no capture endpoint of that GUID
    int expected;        // 1 render, 2 capture, 0 none
  } cases[] = {
      {"render and capture share the id", DEVICE_STATE_ACTIVE, false, DEVICE_STATE_ACTIVE, 1},
      {"the render one is unplugged", DEVICE_STATE_UNPLUGGED, false, DEVICE_STATE_ACTIVE, 2},
      {"the render one does not load", DEVICE_STATE_ACTIVE, true, DEVICE_STATE_ACTIVE, 2},
      {"only a capture one", 0, false, DEVICE_STATE_ACTIVE, 2},
      {"neither is active", DEVICE_STATE_DISABLED, false, DEVICE_STATE_DISABLED, 0},
      {"no endpoint of that id", 0, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::RemoveAudioEndpoint(eRender, kShared);  // left by a row that failed
    (void)platform::RemoveAudioEndpoint(eCapture, kShared);
    if (c.renderState != 0) ASSERT_EQ(platform::AddAudioEndpoint(eRender, kShared, c.renderState), ERROR_SUCCESS);
    if (c.captureState != 0) ASSERT_EQ(platform::AddAudioEndpoint(eCapture, kShared, c.captureState), ERROR_SUCCESS);
    if (c.renderLoadFails) {
      const uint64_t wide = 1;
      HKEY key = nullptr;
      ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                              (platform::AudioEndpointKeyPath(eRender, kShared) + u"\\Properties").c_str(), 0,
                              KEY_SET_VALUE, &key),
                ERROR_SUCCESS);
      RegSetValueExW(key, u"{00000000-0000-0000-0000-000000000001},1", 0, REG_QWORD,
                     reinterpret_cast<const BYTE*>(&wide), sizeof(wide));
      RegCloseKey(key);
    }
    Tools tools;
    std::vector<ZNTAPOEndpointInfo> listed;
    (void)tools.EnumerateEndpoints(listed);
    const ZNTAPOEndpointInfo* first = nullptr;
    for (const ZNTAPOEndpointInfo& info : listed) {
      if (info.endpointGuid.guid == shared.guid) {
        first = &info;
        break;
      }
    }
    ZNTAPOEndpointInfo found;
    const bool any = tools.FindEndpoint(shared.guid, found);
    EXPECT_EQ(any, c.expected != 0);
    EXPECT_EQ(first != nullptr, c.expected != 0);
    if (any && first != nullptr) {
      EXPECT_EQ(found.isRender, c.expected == 1);
      EXPECT_EQ(found.isRender, first->isRender);
      EXPECT_EQ(found.endpointGuid.text, first->endpointGuid.text);
      EXPECT_EQ(found.productKey, first->productKey);
      EXPECT_EQ(found.configFile, first->configFile);
      EXPECT_EQ(found.description, first->description);
      EXPECT_EQ(found.device.Get() != nullptr, true);
    }
    (void)platform::RemoveAudioEndpoint(eRender, kShared);
    (void)platform::RemoveAudioEndpoint(eCapture, kShared);
  }
}

// The other endpoints get their product keys from the first search of the
// process that lists them, as a full listing gives them.
TEST_F(EndpointToolsTest, FindEndpointCreatesTheOtherEndpointsProductKeys) {
  // Endpoints of their own: the cases of this binary may share a process,
  // and with it the record of the endpoints it has loaded.
  static constexpr char16_t kWanted[] = u"{5E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}";
  static constexpr char16_t kOther[] = u"{6E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}";
  struct Remove {
    ~Remove() {
      (void)platform::RemoveAudioEndpoint(eRender, kWanted);
      (void)platform::RemoveAudioEndpoint(eRender, kOther);
    }
  } remove;
  ASSERT_EQ(platform::AddAudioEndpoint(eRender, kWanted, DEVICE_STATE_ACTIVE), ERROR_SUCCESS);
  ASSERT_EQ(platform::AddAudioEndpoint(eRender, kOther, DEVICE_STATE_ACTIVE), ERROR_SUCCESS);
  const ZNTWString product = ZNTWString(u"Software\\Orvell\\APO\\") + kOther;
  (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, product.c_str());
  GuidText wanted;
  ASSERT_TRUE(wanted.Parse(kWanted));
  Tools tools;
  ZNTAPOEndpointInfo found;
  ASSERT_TRUE(tools.FindEndpoint(wanted.guid, found));
  EXPECT_EQ(found.endpointGuid.text, kWanted);
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, product.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  if (key != nullptr) RegCloseKey(key);
}

bool KeyExists(const ZNTWString& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Each search sees what changed since the last one: an endpoint added or
// made active gets its product key at the next search (once per process),
// one that does not load is tried again at every search, and the wanted
// endpoint is found or not as it is now.
TEST_F(EndpointToolsTest, FindEndpointSeesWhatChangedSinceTheLastSearch) {
  static constexpr char16_t kWanted[] = u"{7E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}";
  GuidText wanted;
  ASSERT_TRUE(wanted.Parse(kWanted));
  // Another endpoint of each row's own: the record of the endpoints loaded
  // is the process's.
  const auto other = [](int row) {
    ZNTWString text = u"{8E8A5D9F-AAAA-4BCD-8DEF-00000000000X}";
    text[text.size() - 2] = static_cast<char16_t>(u'0' + row);
    return text;
  };
  const auto product = [](const ZNTWString& guid) { return ZNTWString(u"Software\\Orvell\\APO\\") + guid; };
  const auto unloadable = [](const ZNTWString& guid) {
    for (const char16_t* subkey : {u"\\Properties", u"\\FxProperties"}) {
      ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, (platform::AudioEndpointKeyPath(eRender, guid) + subkey).c_str()),
                ERROR_SUCCESS);
    }
  };
  struct Case {
    const char* name;
    std::function<void(const ZNTWString& other)> before;  // before the first search
    std::function<void(const ZNTWString& other)> change;  // between the searches
    bool foundFirst;
    bool foundSecond;
    bool otherKeyAfter;  // the other endpoint's product key after the second search
  } cases[] = {
      {"an endpoint added since", [](const ZNTWString&) {},
       [](const ZNTWString& o) { ASSERT_EQ(platform::AddAudioEndpoint(eRender, o, DEVICE_STATE_ACTIVE), ERROR_SUCCESS); },
       true, true, true},
      {"an endpoint made active since",
       [](const ZNTWString& o) { ASSERT_EQ(platform::AddAudioEndpoint(eRender, o, DEVICE_STATE_DISABLED), ERROR_SUCCESS); },
       [](const ZNTWString& o) { ASSERT_EQ(platform::SetAudioEndpointState(eRender, o, DEVICE_STATE_ACTIVE), ERROR_SUCCESS); },
       true, true, true},
      {"an endpoint loaded once is not loaded again",
       [](const ZNTWString& o) { ASSERT_EQ(platform::AddAudioEndpoint(eRender, o, DEVICE_STATE_ACTIVE), ERROR_SUCCESS); },
       [&](const ZNTWString& o) { ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, product(o).c_str()), ERROR_SUCCESS); },
       true, true, false},
      {"an endpoint that does not load is tried at every search",
       [&](const ZNTWString& o) {
         ASSERT_EQ(platform::AddAudioEndpoint(eRender, o, DEVICE_STATE_ACTIVE), ERROR_SUCCESS);
         unloadable(o);
       },
       [&](const ZNTWString& o) { ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, product(o).c_str()), ERROR_SUCCESS); },
       true, true, true},
      {"the wanted endpoint added since",
       [](const ZNTWString&) { ASSERT_EQ(platform::RemoveAudioEndpoint(eRender, kWanted), ERROR_SUCCESS); },
       [](const ZNTWString&) { ASSERT_EQ(platform::AddAudioEndpoint(eRender, kWanted, DEVICE_STATE_ACTIVE), ERROR_SUCCESS); },
       false, true, false},
      {"the wanted endpoint disabled since", [](const ZNTWString&) {},
       [](const ZNTWString&) { ASSERT_EQ(platform::SetAudioEndpointState(eRender, kWanted, DEVICE_STATE_DISABLED), ERROR_SUCCESS); },
       true, false, false},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ZNTWString o = other(++row);
    (void)platform::RemoveAudioEndpoint(eRender, o);
    (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, product(o).c_str());
    ASSERT_EQ(platform::AddAudioEndpoint(eRender, kWanted, DEVICE_STATE_ACTIVE), ERROR_SUCCESS);
    c.before(o);
    Tools tools;
    ZNTAPOEndpointInfo found;
    EXPECT_EQ(tools.FindEndpoint(wanted.guid, found), c.foundFirst);
    c.change(o);
    ZNTAPOEndpointInfo again;
    EXPECT_EQ(tools.FindEndpoint(wanted.guid, again), c.foundSecond);
    if (c.foundSecond) EXPECT_EQ(again.endpointGuid.text, kWanted);
    EXPECT_EQ(KeyExists(product(o)), c.otherKeyAfter);
    (void)platform::RemoveAudioEndpoint(eRender, o);
    (void)platform::RemoveAudioEndpoint(eRender, kWanted);
  }
}

TEST_F(EndpointToolsTest, ListingFailures) {
  struct Case {
    const char* point;
  } cases[] = {{"CoCreateInstance"}, {"IMMDeviceCollection::GetCount"}, {"IMMDeviceCollection::Item"},
               {"IMMDevice::GetState"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    Tools tools;
    std::vector<EndpointDeviceEntry> out;
    {
      platform::ScopedFailure fail(c.point);
      // The list stays empty even when just one Item or GetState call fails: the listing ends
      // there instead of going on to the next device.
      tools.ListDevices(out, eRender);
      EXPECT_TRUE(out.empty());
    }
    // A failure ends the listing of its flow only.
    std::vector<ZNTAPOEndpointInfo> infos;
    // A new failure, because the first one ended with its block. The render flow is listed first
    // and uses it up, which leaves the capture flow to succeed.
    platform::ScopedFailure fail(c.point);
    ASSERT_TRUE(tools.EnumerateEndpoints(infos));
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].endpointGuid.text, kCapture);
  }
  Tools tools;
  std::vector<EndpointDeviceEntry> out;
  tools.ListDevices(out, eRender);
  // ListDevices also returns the unplugged endpoint and marks it through isActive, unlike
  // EnumerateEndpoints, which leaves it out.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].isRender && out[0].isActive);
  EXPECT_TRUE(out[1].isRender && !out[1].isActive);
}

TEST_F(EndpointToolsTest, InitFxPropertiesKeys) {
  // Endpoint keys without an FxProperties key.
  const ZNTWString render = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\";
  const ZNTWString capture = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture\\";
  // Removes the FxProperties keys of all three endpoints, so that fxCount afterwards counts only
  // what the call under test created, and drops the product key with any switch from the previous
  // case.
  auto reset = [&] {
    for (const ZNTWString& path : {render + kRenderA, render + kRenderB, capture + kCapture}) {
      RegDeleteTreeW(HKEY_LOCAL_MACHINE, (path + u"\\FxProperties").c_str());
    }
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Orvell");
  };
  auto fxCount = [&] {
    int n = 0;
    for (const ZNTWString& path : {render + kRenderA, render + kRenderB, capture + kCapture}) {
      HKEY key = nullptr;
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (path + u"\\FxProperties").c_str(), 0, KEY_QUERY_VALUE, &key) ==
          ERROR_SUCCESS) {
        ++n;
        RegCloseKey(key);
      }
    }
    return n;
  };
  // Takes type and size separately, so that a case can store the switch in a form that must not
  // count, such as the text "1" in 4 bytes.
  auto writeSwitch = [](DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Orvell\\APO", 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, u"InitFxProperties", 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
  };
  const DWORD zero = 0;
  const DWORD one = 1;
  // Of these settings only a REG_DWORD of 1 creates keys, one for each of the three endpoints. A
  // missing key, a missing value, text or zero is no error: the result is true and nothing is
  // created.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool result;
    int created;
  } cases[] = {
      {"no product key", [] {}, true, 0},
      {"no switch", [&] { writeSwitch(REG_BINARY, &one, 0); RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Orvell\\APO"); RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Orvell\\APO", 0, nullptr, 0, KEY_READ, nullptr, nullptr, nullptr); }, true, 0},
      {"switch as text", [&] { writeSwitch(REG_SZ, u"1", 4); }, true, 0},
      {"switch 0", [&] { writeSwitch(REG_DWORD, &zero, 4); }, true, 0},
      {"switch 1", [&] { writeSwitch(REG_DWORD, &one, 4); }, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.arrange();
    EXPECT_EQ(ZNTAPOEndpointTools::InitFxPropertiesKeys(nullptr), c.result);
    EXPECT_EQ(fxCount(), c.created);
  }
  // Without a capture root the render keys are still made, and the result is false.
  reset();
  writeSwitch(REG_DWORD, &one, 4);
  // Takes the capture endpoint away together with its root, so at most the two render keys can be
  // created.
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, capture.c_str()), ERROR_SUCCESS);
  EXPECT_FALSE(ZNTAPOEndpointTools::InitFxPropertiesKeys(nullptr));
  EXPECT_EQ(fxCount(), 2);
}

// A listener that must never be called while it is removed.
class Watched : public IZNTAPOEndpointNotify {
 public:
  // Counts a call as late if it arrives while removed is set. The test sets the flag only after
  // RemoveListener has returned, so a late call means the worker got through after the removal.
  void OnEndpointNotify(UINT32) override {
    if (removed.load()) lateCalls.fetch_add(1);
    calls.fetch_add(1);
  }
  std::atomic<bool> removed{true};
  std::atomic<int> lateCalls{0};
  std::atomic<int> calls{0};
};

TEST_F(EndpointToolsTest, NoCallbackAfterRemoveListenerWhileNotificationsArrive) {
  // Listeners outlive the tools, whose worker may still be calling them.
  Watched sinks[4];
  // Keeps one listener enabled throughout, so notifications run from the start and do not depend
  // on the sinks that come and go.
  Listener anchor;
  Tools tools;
  Listen(tools, &anchor);
  std::atomic<bool> done{false};
  // Notifications arrive all the time, as from the platform's thread.
  std::thread notifier([&] {
    while (!done.load()) {
      tools.OnDeviceStateChanged(u"a", DEVICE_STATE_ACTIVE);
      tools.OnPropertyValueChanged(u"a", PKEY_AudioEndpoint_Disable_SysFx);
      std::this_thread::yield();
    }
  });
  // The 60 rounds use the four sinks in turn, so each one is added and removed 15 times.
  for (int round = 0; round < 60; ++round) {
    Watched& s = sinks[round % 4];
    // Cleared before AddListener, as a callback may arrive before that call returns and would
    // otherwise be counted as late.
    s.removed = false;
    tools.AddListener(&s);
    // In every third round the loop below waits for a further callback, so the removal meets a
    // worker that is calling this sink. The other rounds remove it at once.
    const int before = s.calls.load();
    while (s.calls.load() == before && round % 3 == 0) std::this_thread::yield();
    tools.RemoveListener(&s);
    s.removed = true;
  }
  done = true;
  // The notifier uses tools and has to end before they are stopped and destroyed.
  notifier.join();
  // Ends the worker before the counters are read, so no further call can change them.
  tools.Stop();
  for (const Watched& s : sinks) EXPECT_EQ(s.lateCalls.load(), 0);
}

}  // namespace
