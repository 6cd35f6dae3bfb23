// ZNT_TEST_THREADED
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/base/FaultInjection.h"
#include "Platform/base/PlatformRoot.h"
#include "Platform/base/WideText.h"
#include "Platform/com/ComPtr.h"
#include "Platform/mmdevice/DeviceControl.h"
#include "Platform/mmdevice/MMDevice.h"
#include "Platform/testing/ChildProcess.h"
#include "Platform/testing/ComApartment.h"

namespace {

// The test thread plays the audio engine's, which is in the multithreaded
// COM apartment.
const ::testing::Environment* const kEngineApartment =
    ::testing::AddGlobalTestEnvironment(new znt::testing::EngineApartment);

// The three GUIDs first differ in their leading digit, 1, 2 and 3, and the tests compare whole ids
// as text. The lower-case letters here therefore have to come back exactly as they were
// registered.
constexpr char16_t kRenderA[] = u"{1e8a5d9f-aaaa-4bcd-8def-abcdef012345}";
constexpr char16_t kRenderB[] = u"{2E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}";
constexpr char16_t kCapture[] = u"{3E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}";
constexpr PROPERTYKEY kOther = {{0xB3F8FA53, 0x0004, 0x438E, {0x90, 0x03, 0x51, 0xA4, 0x6E, 0x13, 0x9B, 0xFC}}, 6};

// Each call asks COM again, so a test may register a client through one pointer and unregister it
// through another. The checks here and in the helpers below are EXPECT_*, because the ASSERT_*
// macros return without a value and need a void function.
ComPtr<IMMDeviceEnumerator> NewEnumerator() {
  ComPtr<IMMDeviceEnumerator> e;
  EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                             reinterpret_cast<void**>(e.ReleaseAndGetAddressOf())),
            S_OK);
  return e;
}

// The variant owns a copy of the text, so the caller has to release it with PropVariantClear.
PROPVARIANT Text(const char16_t* text) {
  PROPVARIANT v;
  EXPECT_EQ(platform::InitPropVariantFromString(text, &v), S_OK);
  return v;
}

// A VT_UI4 variant owns no memory, so callers can pass it as a temporary and need no
// PropVariantClear.
PROPVARIANT Number(ULONG n) {
  PROPVARIANT v;
  PropVariantInit(&v);
  v.vt = VT_UI4;
  v.ulVal = n;
  return v;
}

// The variant is cleared here once the value is written, so callers own nothing afterwards.
void SetText(EDataFlow flow, const char16_t* guid, REFPROPERTYKEY key, const char16_t* text) {
  PROPVARIANT v = Text(text);
  EXPECT_EQ(platform::SetAudioEndpointProperty(flow, guid, key, v), ERROR_SUCCESS);
  PropVariantClear(&v);
}

// GetId hands over a CoTaskMem string, which is copied before it is freed. The null check matters
// because a string cannot be built from a null pointer, while CoTaskMemFree accepts one.
ZNTWString IdOf(IMMDevice* device) {
  LPWSTR id = nullptr;
  EXPECT_EQ(device->GetId(&id), S_OK);
  ZNTWString text = id == nullptr ? ZNTWString() : ZNTWString(id);
  CoTaskMemFree(id);
  return text;
}

// The ids keep the collection's order, so comparing the result with an expected vector checks the
// order as well as the members.
std::vector<ZNTWString> List(EDataFlow flow, DWORD mask) {
  ComPtr<IMMDeviceCollection> collection;
  EXPECT_EQ(NewEnumerator()->EnumAudioEndpoints(flow, mask, collection.ReleaseAndGetAddressOf()), S_OK);
  UINT count = 0;
  EXPECT_EQ(collection->GetCount(&count), S_OK);
  std::vector<ZNTWString> ids;
  for (UINT i = 0; i < count; ++i) {
    ComPtr<IMMDevice> device;
    EXPECT_EQ(collection->Item(i, device.ReleaseAndGetAddressOf()), S_OK);
    ids.push_back(IdOf(device.Get()));
  }
  return ids;
}

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // B goes in before A, yet the listing tests expect A first, so the order of a listing is not
    // the order of adding.
    ASSERT_EQ(platform::AddAudioEndpoint(eRender, kRenderB, DEVICE_STATE_UNPLUGGED), ERROR_SUCCESS);
    ASSERT_EQ(platform::AddAudioEndpoint(eRender, kRenderA, DEVICE_STATE_ACTIVE), ERROR_SUCCESS);
    ASSERT_EQ(platform::AddAudioEndpoint(eCapture, kCapture, DEVICE_STATE_ACTIVE), ERROR_SUCCESS);
  }
  // A failure that was requested but not used up would otherwise hit a call in the next test.
  void TearDown() override { platform::ClearInjectedFailures(); }
};

TEST_F(DeviceTest, EnumerationByFlowAndStateMask) {
  // The ids are spelled out here instead of being taken from AudioEndpointDeviceId, so the test
  // fixes the format itself: {0.0.0.00000000}. before a render GUID and {0.0.1.00000000}. before a
  // capture GUID.
  const ZNTWString a = ZNTWString(u"{0.0.0.00000000}.") + kRenderA;
  const ZNTWString b = ZNTWString(u"{0.0.0.00000000}.") + kRenderB;
  const ZNTWString c = ZNTWString(u"{0.0.1.00000000}.") + kCapture;
  struct Case {
    const char* name;
    EDataFlow flow;
    DWORD mask;
    std::vector<ZNTWString> ids;
  } cases[] = {
      {"render, all states", eRender, DEVICE_STATEMASK_ALL, {a, b}},
      {"render, active", eRender, DEVICE_STATE_ACTIVE, {a}},
      {"render, unplugged", eRender, DEVICE_STATE_UNPLUGGED, {b}},
      {"capture", eCapture, DEVICE_STATEMASK_ALL, {c}},
      {"both flows, render first", eAll, DEVICE_STATE_ACTIVE, {a, c}},
      {"disabled", eRender, DEVICE_STATE_DISABLED, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(List(k.flow, k.mask), k.ids);
  }
  // The four device states take bits 1, 2, 4 and 8, which together make the full mask 0xF. 0x10 is
  // the first bit outside it, and such a mask is refused instead of giving an empty list.
  ComPtr<IMMDeviceCollection> none;
  EXPECT_EQ(NewEnumerator()->EnumAudioEndpoints(eRender, 0x10, none.ReleaseAndGetAddressOf()),
            E_INVALIDARG);
}

// The return value becomes the child's exit code. The parent expects Wait() to give 0, so a state
// write that fails in the child also fails the test.
ZNT_CHILD_ROLE(UnplugRenderA) {
  return platform::SetAudioEndpointState(eRender, kRenderA, DEVICE_STATE_UNPLUGGED) == ERROR_SUCCESS ? 0 : 1;
}

// A listing read after a change shows it, whichever listing came before:
// the enumerator may answer from its last listing only while nothing below
// the flow keys changed, in this process or another.
TEST_F(DeviceTest, AListingShowsEveryChangeSinceTheLastOne) {
  static constexpr char16_t kNew[] = u"{4E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}";
  const ZNTWString a = ZNTWString(u"{0.0.0.00000000}.") + kRenderA;
  const ZNTWString b = ZNTWString(u"{0.0.0.00000000}.") + kRenderB;
  const ZNTWString c = ZNTWString(u"{0.0.1.00000000}.") + kCapture;
  const ZNTWString n = ZNTWString(u"{0.0.0.00000000}.") + kNew;
  // The cases build on each other and must stay in this order. B is made active, giving {a, b};
  // then A is disabled, leaving {b}; then kNew comes and goes; then the capture endpoint is
  // unplugged, after which both lists are the same.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<ZNTWString> active;  // render, active
    std::vector<ZNTWString> both;    // both flows, active
  } cases[] = {
      {"nothing", [] {}, {a}, {a, c}},
      {"a property written", [] { SetText(eRender, kRenderA, kOther, u"Speakers"); }, {a}, {a, c}},
      {"an endpoint made active", [] { platform::SetAudioEndpointState(eRender, kRenderB, DEVICE_STATE_ACTIVE); },
       {a, b}, {a, b, c}},
      {"an endpoint disabled", [] { platform::SetAudioEndpointState(eRender, kRenderA, DEVICE_STATE_DISABLED); },
       {b}, {b, c}},
      {"an endpoint added", [] { platform::AddAudioEndpoint(eRender, kNew, DEVICE_STATE_ACTIVE); }, {b, n}, {b, n, c}},
      {"an endpoint removed", [] { platform::RemoveAudioEndpoint(eRender, kNew); }, {b}, {b, c}},
      {"a capture endpoint unplugged",
       [] { platform::SetAudioEndpointState(eCapture, kCapture, DEVICE_STATE_UNPLUGGED); }, {b}, {b}},
      {"the render endpoints' key deleted and made again",
       [] {
         // kNew is already gone at this point, so removing A and B takes away the last render
         // endpoints this test knows of before A is added anew. B is not added again and the
         // capture endpoint is still unplugged, so both lists hold A alone.
         platform::RemoveAudioEndpoint(eRender, kRenderA);
         platform::RemoveAudioEndpoint(eRender, kRenderB);
         platform::AddAudioEndpoint(eRender, kRenderA, DEVICE_STATE_ACTIVE);
       },
       {a}, {a}},
      {"an endpoint unplugged by another process",
       [] { EXPECT_EQ(znt::testing::ChildProcess::Start("UnplugRenderA").Wait(), 0); }, {}, {}},
  };
  // Two listings are taken and dropped before each change, so that there is an earlier answer
  // which could wrongly be given again. The last of them covers both flows, so the first listing
  // after the change also asks a different question from the one before it.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    (void)List(eRender, DEVICE_STATE_ACTIVE);
    (void)List(eAll, DEVICE_STATE_ACTIVE);
    k.change();
    EXPECT_EQ(List(eRender, DEVICE_STATE_ACTIVE), k.active);
    EXPECT_EQ(List(eAll, DEVICE_STATE_ACTIVE), k.both);
  }
}

// One device object is held through a state change and then through the removal of its endpoint.
// Its answers have to follow the registry instead of what was true when it was obtained.
TEST_F(DeviceTest, DeviceReadsItsStateAndIdFromTheRegistry) {
  ComPtr<IMMDevice> device;
  const ZNTWString id = platform::AudioEndpointDeviceId(eRender, kRenderB);
  ASSERT_EQ(NewEnumerator()->GetDevice(id.c_str(), device.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(IdOf(device.Get()), id);
  DWORD state = 0;
  ASSERT_EQ(device->GetState(&state), S_OK);
  EXPECT_EQ(state, DEVICE_STATE_UNPLUGGED);
  ASSERT_EQ(platform::SetAudioEndpointState(eRender, kRenderB, DEVICE_STATE_ACTIVE), ERROR_SUCCESS);
  ASSERT_EQ(device->GetState(&state), S_OK);
  EXPECT_EQ(state, DEVICE_STATE_ACTIVE);

  // The object outlives its endpoint: its calls still work but now answer E_NOTFOUND, and so does
  // a new lookup by the same id.
  ASSERT_EQ(platform::RemoveAudioEndpoint(eRender, kRenderB), ERROR_SUCCESS);
  EXPECT_EQ(device->GetState(&state), E_NOTFOUND);
  ComPtr<IPropertyStore> store;
  EXPECT_EQ(device->OpenPropertyStore(STGM_READ, store.ReleaseAndGetAddressOf()), E_NOTFOUND);
  EXPECT_EQ(NewEnumerator()->GetDevice(id.c_str(), device.ReleaseAndGetAddressOf()), E_NOTFOUND);
  // An id that does not have the expected form gives the same answer as one whose endpoint is
  // gone.
  EXPECT_EQ(NewEnumerator()->GetDevice(u"{9.9}.x", device.ReleaseAndGetAddressOf()), E_NOTFOUND);
  // Setting a state does not create an endpoint, so the removed one stays absent.
  EXPECT_EQ(platform::SetAudioEndpointState(eRender, kRenderB, 1), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(platform::AddAudioEndpoint(eRender, u"not a guid", 1), ERROR_INVALID_PARAMETER);
}

// Three properties are written with two foreign values between them. The store must list just the
// three, in the order they were written.
TEST_F(DeviceTest, PropertyStoreKeepsTheStoredOrderAndTypes) {
  SetText(eRender, kRenderA, kOther, u"prefix");
  PROPVARIANT n = Number(42);
  ASSERT_EQ(platform::SetAudioEndpointProperty(eRender, kRenderA, PKEY_Device_DeviceDesc, n), ERROR_SUCCESS);
  // Values that are not properties, or of types the store does not know, are not listed.
  HKEY props = nullptr;
  // The key is opened directly because the next two values are ones that SetAudioEndpointProperty
  // is not used to write.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                          (platform::AudioEndpointKeyPath(eRender, kRenderA) + u"\\Properties").c_str(),
                          0, KEY_SET_VALUE, &props),
            ERROR_SUCCESS);
  const uint64_t wide = 5;
  // The name has the proper form of a GUID, a comma and a number, so it is the REG_QWORD type that
  // keeps this value out of the list.
  ASSERT_EQ(RegSetValueExW(props, u"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},9", 0, REG_QWORD,
                           reinterpret_cast<const BYTE*>(&wide), sizeof(wide)),
            ERROR_SUCCESS);
  // Here the type is one the store knows, since DeviceDesc is read back as VT_UI4, and it is the
  // name that is not a property key. The four bytes passed are the low half of the 64-bit 5 on a
  // little-endian machine.
  ASSERT_EQ(RegSetValueExW(props, u"plain", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&wide), 4),
            ERROR_SUCCESS);
  RegCloseKey(props);
  SetText(eRender, kRenderA, PKEY_FX_ModeEffectClsid, u"last");

  ComPtr<IMMDevice> device;
  ASSERT_EQ(NewEnumerator()->GetDevice(platform::AudioEndpointDeviceId(eRender, kRenderA).c_str(),
                                       device.ReleaseAndGetAddressOf()),
            S_OK);
  ComPtr<IPropertyStore> store;
  // The store opens for reading only. Asking for write access fails at once, before any SetValue
  // is tried.
  EXPECT_EQ(device->OpenPropertyStore(STGM_READWRITE, store.ReleaseAndGetAddressOf()), E_INVALIDARG);
  ASSERT_EQ(device->OpenPropertyStore(STGM_READ, store.ReleaseAndGetAddressOf()), S_OK);
  DWORD count = 0;
  ASSERT_EQ(store->GetCount(&count), S_OK);
  ASSERT_EQ(count, 3u);
  const PROPERTYKEY expected[] = {kOther, PKEY_Device_DeviceDesc, PKEY_FX_ModeEffectClsid};
  for (DWORD i = 0; i < count; ++i) {
    PROPERTYKEY key{};
    ASSERT_EQ(store->GetAt(i, &key), S_OK);
    EXPECT_EQ(key, expected[i]) << i;
  }
  PROPERTYKEY key{};
  // With three entries the valid indexes are 0 to 2, so 3 is the first one past the end.
  EXPECT_EQ(store->GetAt(3, &key), E_INVALIDARG);

  PROPVARIANT v;
  ASSERT_EQ(store->GetValue(kOther, &v), S_OK);
  ASSERT_EQ(v.vt, VT_LPWSTR);
  EXPECT_EQ(ZNTWString(v.pwszVal), u"prefix");
  PropVariantClear(&v);
  ASSERT_EQ(store->GetValue(PKEY_Device_DeviceDesc, &v), S_OK);
  EXPECT_EQ(v.vt, VT_UI4);
  EXPECT_EQ(v.ulVal, 42u);
  // An absent key answers S_OK with nothing in it.
  v.vt = VT_UI4;
  // The type was set to VT_UI4 just before, so VT_EMPTY can only come from the call and not from
  // what the variant held earlier.
  ASSERT_EQ(store->GetValue(PKEY_AudioEndpoint_GUID, &v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);
  // A store opened with STGM_READ refuses both the write and the commit, even for a key it holds.
  EXPECT_EQ(store->SetValue(kOther, n), STG_E_ACCESSDENIED);
  EXPECT_EQ(store->Commit(), STG_E_ACCESSDENIED);
}

// A text value of no bytes (any process may write one) reads as the empty
// text.
TEST_F(DeviceTest, AnEmptyTextValueReadsAsTheEmptyText) {
  HKEY props = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                          (platform::AudioEndpointKeyPath(eRender, kRenderA) + u"\\Properties").c_str(),
                          0, KEY_SET_VALUE, &props),
            ERROR_SUCCESS);
  // This is the registry name of PKEY_Device_DeviceDesc, the key read back below.
  const ZNTWString name = u"{a45c254e-df1c-4efd-8020-67d146a850e0},2";
  // Null data with size 0 stores not even a terminating null, so the reader has no terminator to
  // find and must supply one itself.
  ASSERT_EQ(RegSetValueExW(props, name.c_str(), 0, REG_SZ, nullptr, 0), ERROR_SUCCESS);
  RegCloseKey(props);
  ComPtr<IMMDevice> device;
  ASSERT_EQ(NewEnumerator()->GetDevice(platform::AudioEndpointDeviceId(eRender, kRenderA).c_str(),
                                       device.ReleaseAndGetAddressOf()),
            S_OK);
  ComPtr<IPropertyStore> store;
  ASSERT_EQ(device->OpenPropertyStore(STGM_READ, store.ReleaseAndGetAddressOf()), S_OK);
  PROPVARIANT v;
  ASSERT_EQ(store->GetValue(PKEY_Device_DeviceDesc, &v), S_OK);
  ASSERT_EQ(v.vt, VT_LPWSTR);
  EXPECT_EQ(ZNTWString(v.pwszVal), u"");
  PropVariantClear(&v);
}

TEST_F(DeviceTest, EffectsStoreAnswersTheGuidAndWritesTheSwitchThrough) {
  ComPtr<IPropertyStore> fx;
  // No endpoint has this GUID, and opening the store reports that instead of handing out an empty
  // store.
  EXPECT_EQ(platform::OpenAudioEndpointEffectsStore(eRender, u"{00000000-0000-0000-0000-000000000009}",
                                                    fx.ReleaseAndGetAddressOf()),
            E_NOTFOUND);
  ASSERT_EQ(platform::OpenAudioEndpointEffectsStore(eRender, kRenderA, fx.ReleaseAndGetAddressOf()), S_OK);
  PROPVARIANT v;
  ASSERT_EQ(fx->GetValue(PKEY_AudioEndpoint_GUID, &v), S_OK);
  ASSERT_EQ(v.vt, VT_LPWSTR);
  // The text matches kRenderA in its lower-case spelling, so the GUID is given as registered and
  // not in a normalised form.
  EXPECT_EQ(ZNTWString(v.pwszVal), kRenderA);
  PropVariantClear(&v);
  // Before anything is written the switch is absent, which reads as VT_EMPTY with S_OK. The helper
  // below takes that as "not disabled", and gives the same answer for an endpoint that does not
  // exist.
  ASSERT_EQ(fx->GetValue(PKEY_AudioEndpoint_Disable_SysFx, &v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_FALSE(platform::AudioEndpointSystemEffectsDisabled(eRender, kRenderA));
  EXPECT_FALSE(platform::AudioEndpointSystemEffectsDisabled(eRender, u"{00000000-0000-0000-0000-000000000009}"));

  ASSERT_EQ(platform::SetAudioEndpointSystemEffectsDisabled(eRender, kRenderA, true), ERROR_SUCCESS);
  EXPECT_TRUE(platform::AudioEndpointSystemEffectsDisabled(eRender, kRenderA));
  // Only the low 16 bits count.
  ASSERT_EQ(fx->SetValue(PKEY_AudioEndpoint_Disable_SysFx, Number(0x10001)), S_OK);
  // 0x10001 has 1 in its low 16 bits, so the effects stay disabled. No Commit has been made yet,
  // which shows that SetValue reaches the registry by itself.
  EXPECT_TRUE(platform::AudioEndpointSystemEffectsDisabled(eRender, kRenderA));
  ASSERT_EQ(fx->SetValue(PKEY_AudioEndpoint_Disable_SysFx, Number(1)), S_OK);
  ASSERT_EQ(fx->GetValue(PKEY_AudioEndpoint_Disable_SysFx, &v), S_OK);
  EXPECT_EQ(v.vt, VT_UI4);
  EXPECT_EQ(v.ulVal, 1u);

  // Writing 0 turns the switch off but keeps the value in place: the second store below still
  // reads it and counts two entries.
  ASSERT_EQ(fx->SetValue(PKEY_AudioEndpoint_Disable_SysFx, Number(0)), S_OK);
  EXPECT_EQ(fx->Commit(), S_OK);
  // A second store is opened so that the value is read from where it was stored and not from
  // anything the first one may remember.
  ComPtr<IPropertyStore> again;
  ASSERT_EQ(platform::OpenAudioEndpointEffectsStore(eRender, kRenderA, again.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_EQ(again->GetValue(PKEY_AudioEndpoint_Disable_SysFx, &v), S_OK);
  EXPECT_EQ(v.ulVal, 0u);
  DWORD count = 0;
  ASSERT_EQ(again->GetCount(&count), S_OK);
  EXPECT_EQ(count, 2u);  // the GUID, then the switch
  // The GUID entry can be read but not written, although the same store accepts writes of the
  // switch.
  EXPECT_EQ(fx->SetValue(PKEY_AudioEndpoint_GUID, Number(1)), STG_E_ACCESSDENIED);
}

TEST_F(DeviceTest, EngineCollectionHoldsTheEndpointAlone) {
  ComPtr<IMMDeviceCollection> collection;
  ASSERT_EQ(platform::CreateAudioEndpointDeviceCollection(eCapture, kCapture, collection.ReleaseAndGetAddressOf()),
            S_OK);
  UINT count = 0;
  ASSERT_EQ(collection->GetCount(&count), S_OK);
  ASSERT_EQ(count, 1u);
  ComPtr<IMMDevice> device;
  ASSERT_EQ(collection->Item(0, device.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(IdOf(device.Get()), platform::AudioEndpointDeviceId(eCapture, kCapture));
  // ReleaseAndGetAddressOf lets go of the device from index 0 first, so the check below shows that
  // the failing call put nothing in its place.
  EXPECT_EQ(collection->Item(1, device.ReleaseAndGetAddressOf()), E_INVALIDARG);
  EXPECT_FALSE(device);
  // The GUID is registered under the capture flow, and an endpoint is found by flow and GUID
  // together, so the render flow has no such endpoint.
  EXPECT_EQ(platform::CreateAudioEndpointDeviceCollection(eRender, kCapture, collection.ReleaseAndGetAddressOf()),
            E_NOTFOUND);
}

// The collection, device and store are obtained before any failure is requested, so that a request
// can only hit the call under test.
TEST_F(DeviceTest, CallsFailOnRequest) {
  ComPtr<IMMDeviceCollection> collection;
  ASSERT_EQ(NewEnumerator()->EnumAudioEndpoints(eRender, DEVICE_STATEMASK_ALL,
                                                collection.ReleaseAndGetAddressOf()),
            S_OK);
  ComPtr<IMMDevice> device;
  ASSERT_EQ(collection->Item(0, device.ReleaseAndGetAddressOf()), S_OK);
  ComPtr<IPropertyStore> store;
  ASSERT_EQ(device->OpenPropertyStore(STGM_READ, store.ReleaseAndGetAddressOf()), S_OK);
  // GetAt(0) needs at least one property to answer S_OK on its second run.
  SetText(eRender, kRenderA, kOther, u"x");

  struct Case {
    platform::DeviceCall call;
    std::function<HRESULT()> run;
  } cases[] = {
      {platform::DeviceCall::GetId, [&] { LPWSTR id = nullptr; const HRESULT hr = device->GetId(&id); CoTaskMemFree(id); return hr; }},
      {platform::DeviceCall::Item, [&] { ComPtr<IMMDevice> d; return collection->Item(0, d.ReleaseAndGetAddressOf()); }},
      {platform::DeviceCall::GetState, [&] { DWORD s = 0; return device->GetState(&s); }},
      {platform::DeviceCall::GetCount, [&] { UINT c = 0; return collection->GetCount(&c); }},
      {platform::DeviceCall::OpenPropertyStore, [&] { ComPtr<IPropertyStore> s; return device->OpenPropertyStore(STGM_READ, s.ReleaseAndGetAddressOf()); }},
      {platform::DeviceCall::GetAt, [&] { PROPERTYKEY k{}; return store->GetAt(0, &k); }},
      {platform::DeviceCall::GetValue, [&] { PROPVARIANT v; const HRESULT hr = store->GetValue(kOther, &v); PropVariantClear(&v); return hr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.call));
    // The request covers one call: the first run fails, and the second succeeds without anything
    // being cleared in between.
    platform::FailDeviceCall(c.call, 1);
    EXPECT_TRUE(FAILED(c.run()));
    EXPECT_EQ(c.run(), S_OK);  // one failure only
  }
}

// A client that records what it hears.
class Recorder : public IMMNotificationClient {
 public:
  virtual ~Recorder() = default;
  // Every interface id is answered with the object itself, without counting a reference.
  HRESULT QueryInterface(REFIID, void** object) override {
    *object = this;
    return S_OK;
  }
  // The counts are fixed because the object lives in a test's scope or in a fixture and is never
  // deleted through Release. The scope decides its lifetime, so it has to be unregistered before
  // it ends.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  // Events are kept as text with the numbers in decimal, so a disabled endpoint gives "state", its
  // id and 2.
  HRESULT OnDeviceStateChanged(LPCWSTR id, DWORD state) override {
    return Add("state " + Utf8(id) + " " + std::to_string(state));
  }
  HRESULT OnDeviceAdded(LPCWSTR id) override { return Add("added " + Utf8(id)); }
  HRESULT OnDeviceRemoved(LPCWSTR id) override { return Add("removed " + Utf8(id)); }
  HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override {
    return Add("default " + std::to_string(flow) + " " + std::to_string(role) + " " + Utf8(id));
  }
  // The key is written as its registry value name, the same form the expected strings are built
  // with.
  HRESULT OnPropertyValueChanged(LPCWSTR id, const PROPERTYKEY key) override {
    return Add("property " + Utf8(id) + " " + platform::WideToUtf8(platform::PropertyKeyToValueName(key)));
  }

  // Waits until `count` events arrived; they are returned and forgotten.
  std::vector<std::string> Take(size_t count) {
    std::unique_lock<std::mutex> hold(lock_);
    // After 20 seconds the wait gives up and returns what has come, so a missing event shows as a
    // failed comparison instead of a hang.
    changed_.wait_for(hold, std::chrono::seconds(20), [&] { return events_.size() >= count; });
    std::vector<std::string> out;
    // Everything recorded is taken, which may be more than `count`, so an unexpected extra event
    // also fails an exact comparison.
    out.swap(events_);
    return out;
  }
  // The result of CoInitialize in the latest callback. It is atomic because the callback thread
  // writes it without the lock while the test thread reads it.
  std::atomic<HRESULT> apartment{S_OK};

 protected:
  // Runs on the callback thread after the event is recorded and with the lock released, so an
  // override may block or call back into the enumerator.
  virtual void OnEvent() {}

 private:
  static std::string Utf8(LPCWSTR id) { return id == nullptr ? "(none)" : platform::WideToUtf8(id); }
  HRESULT Add(std::string event) {
    // CoInitialize asks for a single-threaded apartment. On a thread already in the multithreaded
    // one it fails with RPC_E_CHANGED_MODE, which tells the test where the callback ran.
    const HRESULT init = CoInitialize(nullptr);
    // Stored before the event is queued, so a test that has taken the event sees the value
    // belonging to it.
    apartment = init;
    // Only a successful CoInitialize may be balanced; uninitialising after a failed one would undo
    // somebody else's.
    if (SUCCEEDED(init)) CoUninitialize();
    {
      std::lock_guard<std::mutex> hold(lock_);
      events_.push_back(std::move(event));
    }
    // A test waiting in Take can wake here while OnEvent is still to run, so having the event does
    // not mean that the callback has returned.
    changed_.notify_all();
    OnEvent();
    return S_OK;
  }
  // Guards events_, which the callback thread fills and the test thread empties.
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// Gives the id in UTF-8, as Recorder writes it into its events.
std::string Id(EDataFlow flow, const char16_t* guid) {
  return platform::WideToUtf8(platform::AudioEndpointDeviceId(flow, guid));
}

class NotificationTest : public DeviceTest {
 protected:
  void SetUp() override {
    // The endpoints are added before the client registers, so their arrival is not among the
    // events it hears.
    DeviceTest::SetUp();
    ASSERT_EQ(NewEnumerator()->RegisterEndpointNotificationCallback(&recorder_), S_OK);
  }
  void TearDown() override {
    // The client leaves before recorder_ is destroyed, since no callback may reach it after that.
    NewEnumerator()->UnregisterEndpointNotificationCallback(&recorder_);
    DeviceTest::TearDown();
  }
  Recorder recorder_;
};

TEST_F(NotificationTest, EachKindOfChangeReachesTheClientOnAnMtaThread) {
  const std::string a = Id(eRender, kRenderA);
  const std::string sysFx = platform::WideToUtf8(platform::PropertyKeyToValueName(PKEY_AudioEndpoint_Disable_SysFx));
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> heard;
  } cases[] = {
      {"state",
       [] { platform::SetAudioEndpointState(eRender, kRenderA, DEVICE_STATE_DISABLED); },
       {"state " + a + " 2"}},
      {"system effects switch",
       [] {
         platform::SetAudioEndpointSystemEffectsDisabled(eRender, kRenderA, /*disabled=*/true);
       },
       {"property " + a + " " + sysFx}},
      {"property removed",
       [] {
         // Writing an empty variant removes the property. The client hears the same event as for a
         // write, and the case relies on the one before it having set the switch.
         PROPVARIANT e;
         PropVariantInit(&e);
         platform::SetAudioEndpointFxProperty(eRender, kRenderA, PKEY_AudioEndpoint_Disable_SysFx,
                                              e);
       },
       {"property " + a + " " + sysFx}},
      {"default capture",
       [] { platform::SetDefaultAudioEndpoint(eCapture, eCommunications, kCapture); },
       {"default 1 2 " + Id(eCapture, kCapture)}},
      {"added",
       [] { platform::AddAudioEndpoint(eRender, u"{4E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}", 1); },
       {"added " + Id(eRender, u"{4E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}"),
        "state " + Id(eRender, u"{4E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}") + " 1"}},
      {"removed",
       [] { platform::RemoveAudioEndpoint(eRender, kRenderB); },
       {"removed " + Id(eRender, kRenderB)}},
  };
  // Each case takes its events before the next change is made, so the events of two cases do not
  // mix. An added endpoint gives two, "added" and then its state; in "default 1 2" the numbers are
  // eCapture and eCommunications.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_EQ(recorder_.Take(c.heard.size()), c.heard);
    EXPECT_EQ(recorder_.apartment.load(), RPC_E_CHANGED_MODE);
  }
}

// A client whose callback blocks until released.
class Blocker final : public Recorder {
 public:
  // The callback thread sets inCallback and finished, and the test sets release. They are atomic
  // because no lock covers them.
  std::atomic<bool> inCallback{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};

 protected:
  void OnEvent() override {
    inCallback = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Set as the last step, so a true value shows that the blocked part of the callback has run to
    // its end.
    finished = true;
  }
};

TEST_F(DeviceTest, UnregisterWaitsForTheCallbackInProgress) {
  Blocker blocker;
  ASSERT_EQ(NewEnumerator()->RegisterEndpointNotificationCallback(&blocker), S_OK);
  // A client can be registered once at a time, even when the second request comes through another
  // enumerator.
  EXPECT_EQ(NewEnumerator()->RegisterEndpointNotificationCallback(&blocker), E_INVALIDARG);
  platform::SetAudioEndpointState(eRender, kRenderA, DEVICE_STATE_DISABLED);
  while (!blocker.inCallback) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Another thread has to release the callback because this one is about to wait inside
  // Unregister. The 50 ms give that wait time to begin, so that an Unregister which did not wait
  // would return with finished still false.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    blocker.release = true;
  });
  ASSERT_EQ(NewEnumerator()->UnregisterEndpointNotificationCallback(&blocker), S_OK);
  EXPECT_TRUE(blocker.finished);
  releaser.join();
  // The registration is gone after the first call, so a repeated one finds nothing.
  EXPECT_EQ(NewEnumerator()->UnregisterEndpointNotificationCallback(&blocker), E_NOTFOUND);
}

// Unregisters itself from its first callback.
class Leaver final : public Recorder {
 protected:
  // This runs inside the callback itself, so Unregister must not wait here for the callback in
  // progress: it would be waiting for itself.
  void OnEvent() override { result = NewEnumerator()->UnregisterEndpointNotificationCallback(this); }

 public:
  // E_FAIL stands for "not yet called"; the test polls until it changes.
  std::atomic<HRESULT> result{E_FAIL};
};

TEST_F(DeviceTest, ClientMayLeaveFromItsOwnCallbackAndTheHubStartsAgain) {
  Leaver leaver;
  ASSERT_EQ(NewEnumerator()->RegisterEndpointNotificationCallback(&leaver), S_OK);
  platform::SetAudioEndpointState(eRender, kRenderA, DEVICE_STATE_DISABLED);
  // Take can return before OnEvent has stored its result, hence the polling loop that follows.
  EXPECT_EQ(leaver.Take(1).size(), 1u);
  while (leaver.result.load() == E_FAIL) std::this_thread::yield();
  EXPECT_EQ(leaver.result.load(), S_OK);
  // The dispatcher ends with its last client; a new registration gets a new one.
  Recorder later;
  ASSERT_EQ(NewEnumerator()->RegisterEndpointNotificationCallback(&later), S_OK);
  platform::SetAudioEndpointState(eRender, kRenderA, DEVICE_STATE_ACTIVE);
  // A was left disabled above, so making it active is a real change, and the new client hears that
  // one event alone.
  EXPECT_EQ(later.Take(1), std::vector<std::string>{"state " + Id(eRender, kRenderA) + " 1"});
  EXPECT_EQ(NewEnumerator()->UnregisterEndpointNotificationCallback(&later), S_OK);
}

// A hub started again after its last client left hears only what changes
// after the new registration, measured against the tree as it is then, also
// for what changed while no client listened.
TEST_F(DeviceTest, AHubStartedAgainComparesWithTheTreeAsItIsThen) {
  static constexpr char16_t kNew[] = u"{4E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}";
  const std::string a = Id(eRender, kRenderA);
  // The cases share one tree and depend on their order. The first leaves A disabled. In the second
  // it becomes active unheard and is then disabled again: a hub still comparing with the first
  // case's end would see no difference, while one that reads the tree anew reports state 2.
  struct Case {
    const char* name;
    std::function<void()> meanwhile;  // with no client registered
    std::function<void()> after;      // once the new client is registered
    std::vector<std::string> heard;
  } cases[] = {
      {"nothing changed meanwhile", [] {},
       [] { platform::SetAudioEndpointState(eRender, kRenderA, DEVICE_STATE_DISABLED); }, {"state " + a + " 2"}},
      {"the state changed meanwhile and back after",
       [] { platform::SetAudioEndpointState(eRender, kRenderA, DEVICE_STATE_ACTIVE); },
       [] { platform::SetAudioEndpointState(eRender, kRenderA, DEVICE_STATE_DISABLED); }, {"state " + a + " 2"}},
      {"an endpoint added meanwhile and removed after",
       [] { platform::AddAudioEndpoint(eRender, kNew, DEVICE_STATE_ACTIVE); },
       [] { platform::RemoveAudioEndpoint(eRender, kNew); }, {"removed " + Id(eRender, kNew)}},
      {"a property set meanwhile and written again after",
       [] { SetText(eRender, kRenderA, kOther, u"Speakers"); },
       [] {
         // The same text is written again, which is no change and gives no event. The state change
         // after it gives Take something to wait for; a property event, if there were one, would
         // come before it and fail the comparison.
         SetText(eRender, kRenderA, kOther, u"Speakers");
         platform::SetAudioEndpointState(eRender, kRenderA, DEVICE_STATE_ACTIVE);
       },
       {"state " + a + " 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // A client comes and goes in each case, so the hub has run and stopped before the unheard
      // change is made.
      Recorder first;
      ASSERT_EQ(NewEnumerator()->RegisterEndpointNotificationCallback(&first), S_OK);
      ASSERT_EQ(NewEnumerator()->UnregisterEndpointNotificationCallback(&first), S_OK);
    }
    c.meanwhile();
    Recorder later;
    ASSERT_EQ(NewEnumerator()->RegisterEndpointNotificationCallback(&later), S_OK);
    // The change has to follow the registration, because the tree as it is at that moment is what
    // later changes are measured against.
    c.after();
    EXPECT_EQ(later.Take(c.heard.size()), c.heard);
    ASSERT_EQ(NewEnumerator()->UnregisterEndpointNotificationCallback(&later), S_OK);
  }
}

TEST_F(DeviceTest, RegistrationFailsOnRequest) {
  Recorder r;
  platform::InjectFailure("RegisterEndpointNotificationCallback");
  // A failed registration must leave nothing behind, so the Unregister below does not find the
  // client.
  EXPECT_TRUE(FAILED(NewEnumerator()->RegisterEndpointNotificationCallback(&r)));
  EXPECT_EQ(NewEnumerator()->UnregisterEndpointNotificationCallback(&r), E_NOTFOUND);
}

// The state is written before the switch, and the parent expects the two events in that order.
ZNT_CHILD_ROLE(ChangeEndpoint) {
  platform::SetAudioEndpointState(eRender, kRenderA, DEVICE_STATE_NOTPRESENT);
  platform::SetAudioEndpointSystemEffectsDisabled(eRender, kRenderA, /*disabled=*/true);
  return 0;
}

TEST_F(NotificationTest, ChangesWrittenByAnotherProcessArrive) {
  auto child = znt::testing::ChildProcess::Start("ChangeEndpoint");
  // Once the child has ended, both changes are written, though their events may still be on the
  // way. The client was registered in SetUp, before the child started.
  ASSERT_EQ(child.Wait(), 0);
  const std::string a = Id(eRender, kRenderA);
  const std::vector<std::string> both = {
      "state " + a + " 4",
      "property " + a + " " + platform::WideToUtf8(platform::PropertyKeyToValueName(PKEY_AudioEndpoint_Disable_SysFx))};
  // One read may see both changes, or two reads one each: the order is the same.
  std::vector<std::string> heard = recorder_.Take(1);
  // The second wait is made only if the first brought a single event; otherwise it would last the
  // full 20 seconds for an event already taken.
  if (heard.size() < 2) {
    const std::vector<std::string> rest = recorder_.Take(1);
    heard.insert(heard.end(), rest.begin(), rest.end());
  }
  EXPECT_EQ(heard, both);
}

}  // namespace
