// ZNT_TEST_THREADED
// ZNT_TEST_REALTIME
// The render APO objects (and, for their interface maps, the capture
// object) as the audio engine drives them, through their COM interfaces:
// QueryInterface, Initialize with both structure sizes, lock with the
// process manager's set-up, lock indices, the processing-time report,
// APOProcess per period, unlock and release.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Core/apo/CZNT_LFX_Capture_APO_Tovan.h"
#include "Core/apo/ZNTAPOBypassCount.h"
#include "Core/apo/ZNTAPORenderClasses.h"
#include "Core/apo/tests/ApoObjectTestSupport.h"
#include "Platform/base/CoTaskMem.h"
#include "Platform/base/DebugOutput.h"
#include "Platform/base/PerformanceCounter.h"
#include "Platform/base/WideText.h"
#include "Platform/sync/Sync.h"

// This program links the layer library without the module's static
// initialiser of the limit, so it sets the limit itself.
int32_t g_BypassCount = 4;

namespace {

using namespace apotest;
using Base = CZNT_LFX_APO_Tovan_Base;

constexpr LONGLONG kClockStart = 1'000'000'000;
constexpr LONGLONG kTicksPerMs = platform::kPerformanceFrequency / 1000;

LONG LockedCount() { return InterlockedCompareExchange(&g_LockedRenderApoCount, 0, 0); }

// The render object behind an interface of it.
Base* RenderObject(IUnknown* object) {
  return static_cast<Base*>(As<IAudioProcessingObject>(object, IID_IAudioProcessingObject).Get());
}

float GainFactor(int centibels) {
  return std::pow(10.0f, (static_cast<float>(centibels) / 100.0f) / 20.0f);
}

// ---- Interface maps -----------------------------------------------------------

TEST(ApoObjectInterfaces, EveryClassAnswersItsMapInOrderAndRefusesTheRest) {
  const IID* const renderMap[] = {&IID_IAudioSystemEffects, &IID_IAudioSystemEffects2,
                                  &IID_IAudioProcessingObjectRT, &IID_IAudioProcessingObject,
                                  &IID_IAudioProcessingObjectConfiguration};
  const IID* const captureMap[] = {&IID_IAudioSystemEffects, &IID_IAudioProcessingObjectRT,
                                   &IID_IAudioProcessingObject,
                                   &IID_IAudioProcessingObjectConfiguration};
  const struct {
    const char* name;
    ComPtr<IUnknown> (*make)();
    const IID* own;
    const CLSID* clsid;
    const char16_t* friendlyName;
    int kind;  // -1: the capture class
  } cases[] = {
      {"LFX", &Make<CZNT_LFX_APO_Tovan>, &IID_IZNT_LFX_APO_Tovan, &CLSID_ZNT_LFX_APO_Tovan,
       u"ZNT LFX APO", 0},
      {"SFX", &Make<CQLM_SFX_APO>, &IID_IQLM_SFX_APO, &CLSID_QLM_SFX_APO, u"QLM SFX APO", 1},
      {"MFX", &Make<CQLM_MFX_APO>, &IID_IQLM_MFX_APO, &CLSID_QLM_MFX_APO, u"QLM MFX APO", 2},
      {"EFX", &Make<CQLM_EFX_APO>, &IID_IQLM_EFX_APO, &CLSID_QLM_EFX_APO, u"QLM EFX APO", 3},
      {"capture", &Make<CZNT_LFX_Capture_APO_Tovan>, &IID_IZNT_LFX_Capture_APO_Tovan,
       &CLSID_ZNT_LFX_Capture_APO_Tovan, u"ZNT LFX Capture APO", -1},
  };
  const IID* const owns[] = {&IID_IZNT_LFX_APO_Tovan, &IID_IQLM_SFX_APO, &IID_IQLM_MFX_APO,
                             &IID_IQLM_EFX_APO, &IID_IZNT_LFX_Capture_APO_Tovan};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<IUnknown> object = c.make();
    ASSERT_TRUE(object);
    // The identity is the class's own interface, the first of the map.
    ComPtr<IUnknown> own = As<IUnknown>(object.Get(), *c.own);
    EXPECT_EQ(own.Get(), object.Get());

    std::vector<const IID*> answered{c.own};
    if (c.kind >= 0) {
      answered.insert(answered.end(), std::begin(renderMap), std::end(renderMap));
    } else {
      answered.insert(answered.end(), std::begin(captureMap), std::end(captureMap));
    }
    for (const IID* iid : answered) {
      SCOPED_TRACE(platform::WideToUtf8(platform::GuidToString(*iid)));
      IUnknown* p = nullptr;
      ASSERT_EQ(object->QueryInterface(*iid, reinterpret_cast<void**>(&p)), S_OK);
      IUnknown* identity = nullptr;
      ASSERT_EQ(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
      EXPECT_EQ(identity, object.Get());
      identity->Release();
      p->Release();
    }
    std::vector<const IID*> refused{&IID_IPropertyStore};
    for (const IID* other : owns) {
      if (other != c.own) refused.push_back(other);
    }
    if (c.kind < 0) refused.push_back(&IID_IAudioSystemEffects2);
    for (const IID* iid : refused) {
      void* p = reinterpret_cast<void*>(1);
      EXPECT_EQ(object->QueryInterface(*iid, &p), E_NOINTERFACE);
      EXPECT_EQ(p, nullptr);
    }

    ComPtr<IAudioProcessingObject> apo =
        As<IAudioProcessingObject>(object.Get(), IID_IAudioProcessingObject);
    APO_REG_PROPERTIES* record = nullptr;
    ASSERT_EQ(apo->GetRegistrationProperties(&record), S_OK);
    EXPECT_EQ(record->clsid, *c.clsid);
    EXPECT_EQ(ZNTWString(record->szFriendlyName), ZNTWString(c.friendlyName));
    EXPECT_EQ(record->Flags, 12u);
    EXPECT_EQ(record->u32NumAPOInterfaces, 1u);
    EXPECT_EQ(record->iidAPOInterfaceList[0], *c.own);
    EXPECT_EQ(record->u32MaxInstances, 0xFFFFFFFFu);
    CoTaskMemFree(record);
    if (c.kind >= 0)
      EXPECT_EQ(RenderObject(object.Get())->GetApoKind(), static_cast<UINT32>(c.kind));
  }
}

// ---- The primary table ---------------------------------------------------------

// The slot of a virtual member in its class's table, from the member
// pointer's form on this platform (the table offset plus one), or -1 for a
// member that is not virtual or lives in another table.
template <class F>
int VirtualSlot(F member) {
  struct Form {
    uintptr_t pointer;
    ptrdiff_t adjustment;
  };
  static_assert(sizeof(F) == sizeof(Form));
  Form form;
  std::memcpy(&form, &member, sizeof(form));
  if ((form.pointer & 1) == 0 || form.adjustment != 0) return -1;
  return static_cast<int>((form.pointer - 1) / sizeof(void*));
}

// Reaches the protected virtuals of the two object classes.
struct RenderTable : Base {
  static int ValidateSlot() { return VirtualSlot(&RenderTable::ValidateAndCacheConnectionInfo); }
  static int DefaultFormatSlot() { return VirtualSlot(&RenderTable::ValidateDefaultFormat); }
};
struct CaptureTable : CZNT_LFX_Capture_APO_Tovan {
  static int ValidateSlot() { return VirtualSlot(&CaptureTable::ValidateAndCacheConnectionInfo); }
  static int DefaultFormatSlot() { return VirtualSlot(&CaptureTable::ValidateDefaultFormat); }
};

TEST(ApoObjectInterfaces, ThePrimaryTableHoldsItsOperationsInSlotOrder) {
  using Capture = CZNT_LFX_Capture_APO_Tovan;
  // The operations of the primary table in their order; this platform's
  // tables also hold entries the other platform keeps elsewhere (the
  // destructor's second entry, overriders of the other tables' methods),
  // so the order is checked, not the numbers, and the identity accessor
  // comes right after GetApoKind.
  const struct {
    const char* name;
    std::vector<std::pair<const char*, int>> slots;
  } tables[] = {
      {"render",
       {{"Reset", VirtualSlot(&Base::Reset)},
        {"GetLatency", VirtualSlot(&Base::GetLatency)},
        {"GetRegistrationProperties", VirtualSlot(&Base::GetRegistrationProperties)},
        {"Initialize", VirtualSlot(&Base::Initialize)},
        {"IsInputFormatSupported", VirtualSlot(&Base::IsInputFormatSupported)},
        {"IsOutputFormatSupported", VirtualSlot(&Base::IsOutputFormatSupported)},
        {"GetInputChannelCount", VirtualSlot(&Base::GetInputChannelCount)},
        {"ValidateAndCacheConnectionInfo", RenderTable::ValidateSlot()},
        {"the base's format validation", RenderTable::DefaultFormatSlot()},
        {"GetApoKind", VirtualSlot(&Base::GetApoKind)},
        {"the identity accessor", VirtualSlot(&Base::GetUnknown)}}},
      {"capture",
       {{"Reset", VirtualSlot(&Capture::Reset)},
        {"GetLatency", VirtualSlot(&Capture::GetLatency)},
        {"GetInputChannelCount", VirtualSlot(&Capture::GetInputChannelCount)},
        {"ValidateAndCacheConnectionInfo", CaptureTable::ValidateSlot()},
        {"the base's format validation", CaptureTable::DefaultFormatSlot()},
        {"the identity accessor", VirtualSlot(&Capture::GetUnknown)}}},
  };
  for (const auto& table : tables) {
    SCOPED_TRACE(table.name);
    EXPECT_EQ(table.slots.front().second, 3) << "after IUnknown's three";
    for (size_t i = 1; i < table.slots.size(); ++i) {
      EXPECT_GT(table.slots[i].second, table.slots[i - 1].second)
          << table.slots[i].first << " after " << table.slots[i - 1].first;
    }
  }
  EXPECT_EQ(VirtualSlot(&Base::GetUnknown), VirtualSlot(&Base::GetApoKind) + 1);
}

TEST(ApoObjectInterfaces, TheIdentityAccessorGivesTheFirstInterfaceOfTheMap) {
  const struct {
    const char* name;
    ComPtr<IUnknown> (*make)();
    bool render;
  } cases[] = {
      {"LFX", &Make<CZNT_LFX_APO_Tovan>, true},  {"SFX", &Make<CQLM_SFX_APO>, true},
      {"MFX", &Make<CQLM_MFX_APO>, true},        {"EFX", &Make<CQLM_EFX_APO>, true},
      {"capture", &Make<CZNT_LFX_Capture_APO_Tovan>, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<IUnknown> object = c.make();
    ASSERT_TRUE(object);
    IUnknown* identity = nullptr;
    if (c.render) {
      identity = RenderObject(object.Get())->GetUnknown();
    } else {
      ComPtr<IAudioProcessingObject> apo =
          As<IAudioProcessingObject>(object.Get(), IID_IAudioProcessingObject);
      identity = static_cast<CZNT_LFX_Capture_APO_Tovan*>(apo.Get())->GetUnknown();
    }
    EXPECT_EQ(identity, object.Get());  // what IID_IUnknown answers: the own interface
    // No reference was added: one more and one less leave the object's own.
    const ULONG before = object->AddRef();
    EXPECT_EQ(object->Release(), before - 1);
    EXPECT_EQ(before, 2u);
  }
}

// An outer object that aggregates one APO object.
class Outer final : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown) {
      *out = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return inner->QueryInterface(iid, out);
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }  // owned by the test
  IUnknown* inner = nullptr;
  ULONG refs = 1;
};

TEST(ApoObjectInterfaces, AnAggregatedObjectDelegatesToItsOuter) {
  for (const bool render : {true, false}) {
    SCOPED_TRACE(render ? "render" : "capture");
    Outer outer;
    const auto create = render ? &atl::CreateComInstance<CZNT_LFX_APO_Tovan>
                               : &atl::CreateComInstance<CZNT_LFX_Capture_APO_Tovan>;
    ASSERT_EQ(create(nullptr, &outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)), S_OK);
    IAudioProcessingObjectConfiguration* config = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_IAudioProcessingObjectConfiguration,
                                   reinterpret_cast<void**>(&config)),
              S_OK);
    EXPECT_EQ(outer.refs, 2u);  // the interface's reference is the outer's
    IUnknown* identity = nullptr;
    ASSERT_EQ(config->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, &outer);
    identity->Release();
    EXPECT_EQ(config->UnlockForProcess(), APOERR_ALREADY_UNLOCKED);
    config->Release();
    EXPECT_EQ(outer.refs, 1u);
    EXPECT_EQ(outer.inner->Release(), 0u);
  }
}

// ---- Initialize -----------------------------------------------------------------

class RenderObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_BypassCount = 4;
    platform::SetManualPerformanceCounter(kClockStart);
    (void)platform::TakeDebugOutput();
    ASSERT_EQ(LockedCount(), 0);
  }
  void TearDown() override {
    platform::ClearManualPerformanceCounter();
    EXPECT_EQ(LockedCount(), 0);
  }

 public:
  // A render object of class T initialised (56 bytes) for the render
  // endpoint, which must exist.
  template <class T = CZNT_LFX_APO_Tovan>
  ComPtr<IUnknown> InitializedObject() {
    ComPtr<IUnknown> object = Make<T>();
    EndpointObjects endpoint(eRender, kRenderGuid);
    InitData init(sizeof(APOInitSystemEffects), endpoint.store.Get(), endpoint.devices.Get());
    EXPECT_EQ(As<IAudioProcessingObject>(object.Get(), IID_IAudioProcessingObject)
                  ->Initialize(init.size(), init.data()),
              S_OK);
    return object;
  }
  // A render object whose manager cannot find an endpoint.
  ComPtr<IUnknown> ObjectWithoutEndpoint() {
    ComPtr<IUnknown> object = Make<CZNT_LFX_APO_Tovan>();
    PROPVARIANT empty;
    PropVariantInit(&empty);
    ComPtr<IPropertyStore> store;
    store.Attach(new FixedStore(empty));
    ComPtr<IMMDeviceCollection> devices;
    devices.Attach(new RecordingCollection);
    InitData init(sizeof(APOInitSystemEffects), store.Get(), devices.Get());
    EXPECT_EQ(As<IAudioProcessingObject>(object.Get(), IID_IAudioProcessingObject)
                  ->Initialize(init.size(), init.data()),
              S_OK);
    return object;
  }

 private:
  ModuleBesideLibrary module_;
};

TEST_F(RenderObjectTest, InitializeTakesEitherStructureOnce) {
  AddEndpoint(eRender, kRenderGuid, u"");
  constexpr GUID kMode = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  enum StoreKind { kEndpointStore, kNumberGuidStore, kNoStore };
  const struct {
    const char* name;
    size_t size;
    bool nullData;
    StoreKind store;
    bool collection;
    BOOL discovery;
    HRESULT result;
    std::vector<UINT> items;  // collection items asked for
    bool modeKept;
    const char16_t* guidText;
    HRESULT again;  // a second, well-formed 56-byte call
  } cases[] = {
      {"56 bytes",
       56,
       false,
       kEndpointStore,
       true,
       FALSE,
       S_OK,
       {0},
       false,
       u"",
       APOERR_ALREADY_INITIALIZED},
      {"88 bytes",
       88,
       false,
       kEndpointStore,
       true,
       FALSE,
       S_OK,
       {0, 3},
       true,
       u"",
       APOERR_ALREADY_INITIALIZED},
      {"88 bytes, discovery",
       88,
       false,
       kEndpointStore,
       true,
       TRUE,
       S_OK,
       {0, 3},
       true,
       kRenderGuid,
       APOERR_ALREADY_INITIALIZED},
      {"88 bytes, discovery, GUID not a text",
       88,
       false,
       kNumberGuidStore,
       true,
       TRUE,
       S_OK,
       {0, 3},
       true,
       u"",
       APOERR_ALREADY_INITIALIZED},
      {"56 bytes, discovery flag beyond the structure",
       56,
       false,
       kEndpointStore,
       true,
       TRUE,
       S_OK,
       {0},
       false,
       u"",
       APOERR_ALREADY_INITIALIZED},
      {"40 bytes",
       40,
       false,
       kEndpointStore,
       true,
       FALSE,
       E_INVALIDARG,
       {},
       false,
       u"",
       APOERR_ALREADY_INITIALIZED},
      {"no effects store",
       56,
       false,
       kNoStore,
       true,
       FALSE,
       E_INVALIDARG,
       {},
       false,
       u"",
       APOERR_ALREADY_INITIALIZED},
      {"no device collection",
       56,
       false,
       kEndpointStore,
       false,
       FALSE,
       E_INVALIDARG,
       {},
       false,
       u"",
       APOERR_ALREADY_INITIALIZED},
      {"size 0", 0, false, kEndpointStore, true, FALSE, E_POINTER, {}, false, u"", S_OK},
      {"no data", 56, true, kEndpointStore, true, FALSE, E_INVALIDARG, {}, false, u"", S_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<IUnknown> object = Make<CQLM_MFX_APO>();
    ComPtr<IAudioProcessingObject> apo =
        As<IAudioProcessingObject>(object.Get(), IID_IAudioProcessingObject);
    EndpointObjects endpoint(eRender, kRenderGuid);
    ComPtr<IPropertyStore> store = endpoint.store;
    if (c.store == kNumberGuidStore) {
      PROPVARIANT number;
      PropVariantInit(&number);
      number.vt = VT_UI4;
      number.ulVal = 7;
      store.Attach(new FixedStore(number));
    } else if (c.store == kNoStore) {
      store.Reset();
    }
    ComPtr<RecordingCollection> devices;
    devices.Attach(new RecordingCollection);
    InitData init(c.size, store.Get(), c.collection ? devices.Get() : nullptr, 3, kMode,
                  c.discovery);
    EXPECT_EQ(apo->Initialize(c.size == 0 ? 0 : init.size(), c.nullData ? nullptr : init.data()),
              c.result);
    EXPECT_EQ(devices->asked, c.items);
    Base* render = RenderObject(object.Get());
    EXPECT_EQ(render->ProcessingMode(), c.modeKept ? kMode : GUID{});
    EXPECT_EQ(render->EndpointGuidText(), ZNTWString(c.guidText));

    InitData again(56, endpoint.store.Get(), endpoint.devices.Get());
    EXPECT_EQ(apo->Initialize(again.size(), again.data()), c.again);
  }
}

// ---- Lock and the process manager ----------------------------------------------

TEST_F(RenderObjectTest, LockSetsUpTheManagerAndProcessesEveryPeriod) {
  AddEndpoint(eRender, kRenderGuid, SignedConfig("gain"));
  ComPtr<IUnknown> object = InitializedObject();
  Base* render = RenderObject(object.Get());
  Stream stream(object.Get(), 2, 2);
  ASSERT_EQ(stream.Lock(), S_OK);
  EXPECT_TRUE(render->IsManagerInitialized());
  EXPECT_TRUE(render->RealTime().IsEnabled());
  EXPECT_EQ(render->RealTime().LockIndex(), 1);

  HNSTIME latency = -1;
  EXPECT_EQ(stream.Apo()->GetLatency(&latency), S_OK);
  EXPECT_EQ(latency, render->ProcessManager().GetLatency() / 10);
  EXPECT_EQ(stream.Apo()->GetLatency(nullptr), E_POINTER);

  // Every period is the input at the Music gain of the configuration, -6 dB.
  const float gain = GainFactor(-600);
  for (int period = 0; period < 20; ++period) {
    SCOPED_TRACE(period);
    stream.Period(BUFFER_VALID, 480, Sine);
    ASSERT_EQ(stream.OutProp().u32ValidFrameCount, 480u);
    EXPECT_EQ(stream.OutProp().u32BufferFlags, BUFFER_VALID);
    for (UINT32 f = 0; f < 480; ++f) {
      for (UINT32 ch = 0; ch < 2; ++ch) {
        ASSERT_NEAR(stream.OutSample(f, ch), stream.InSample(f, ch) * gain, 2e-6f) << f;
      }
    }
  }
  EXPECT_EQ(stream.Unlock(), S_OK);
  EXPECT_EQ(render->RealTime().LockIndex(), -1);
  EXPECT_EQ(stream.Unlock(), APOERR_ALREADY_UNLOCKED);
}

TEST_F(RenderObjectTest, TheKindChoosesTheChainsOfTheConfiguration) {
  // "gain" has chains for local effects only: the other kinds find none in
  // their place of the file and pass their input through.
  AddEndpoint(eRender, kRenderGuid, SignedConfig("gain"));
  const struct {
    const char* name;
    ComPtr<IUnknown> (RenderObjectTest::*make)();
    float gain;
  } cases[] = {
      {"LFX", &RenderObjectTest::InitializedObject<CZNT_LFX_APO_Tovan>, GainFactor(-600)},
      {"SFX", &RenderObjectTest::InitializedObject<CQLM_SFX_APO>, 1.0f},
      {"MFX", &RenderObjectTest::InitializedObject<CQLM_MFX_APO>, 1.0f},
      {"EFX", &RenderObjectTest::InitializedObject<CQLM_EFX_APO>, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<IUnknown> object = (this->*c.make)();
    Stream stream(object.Get(), 2, 2);
    ASSERT_EQ(stream.Lock(), S_OK);
    ASSERT_TRUE(RenderObject(object.Get())->RealTime().IsEnabled());
    for (int period = 0; period < 5; ++period) {
      stream.Period(BUFFER_VALID, 480, Sine);
      ASSERT_EQ(stream.OutProp().u32ValidFrameCount, 480u);
      for (UINT32 f = 0; f < 480; ++f) {
        ASSERT_NEAR(stream.OutSample(f, 1), stream.InSample(f, 1) * c.gain, 2e-6f) << f;
      }
    }
    ASSERT_EQ(stream.Unlock(), S_OK);
  }
}

TEST_F(RenderObjectTest, AManagerThatCannotStartCopiesAndIsTriedAgainAtTheNextLock) {
  // The endpoint names a configuration that is not there yet.
  AddEndpoint(eRender, kRenderGuid, SignedConfig("absent"));
  ComPtr<IUnknown> object = InitializedObject();
  Base* render = RenderObject(object.Get());
  Stream stream(object.Get(), 2, 6);
  ASSERT_EQ(stream.Lock(), S_OK);
  EXPECT_FALSE(render->IsManagerInitialized());
  EXPECT_FALSE(render->RealTime().IsEnabled());
  EXPECT_EQ(render->RealTime().LockIndex(), 1);
  stream.Period(BUFFER_VALID, 251, Sine);
  ASSERT_EQ(stream.OutProp().u32ValidFrameCount, 251u);
  for (UINT32 f = 0; f < 251; ++f) {
    for (UINT32 ch = 0; ch < 6; ++ch) {
      ASSERT_EQ(stream.OutSample(f, ch), ch < 2 ? stream.InSample(f, ch) : 0.0f) << f << "/" << ch;
    }
  }
  ASSERT_EQ(stream.Unlock(), S_OK);

  AddEndpoint(eRender, kRenderGuid, SignedConfig("gain"));
  ASSERT_EQ(stream.Lock(), S_OK);
  EXPECT_TRUE(render->IsManagerInitialized());
  EXPECT_TRUE(render->RealTime().IsEnabled());
  ASSERT_EQ(stream.Unlock(), S_OK);
}

TEST_F(RenderObjectTest, LockIndicesFollowTheLockedObjectsAndADestroyedOneGivesItsSlotBack) {
  AddEndpoint(eRender, kRenderGuid, SignedConfig("gain"));
  struct Locked {
    ComPtr<IUnknown> object;
    std::unique_ptr<Stream> stream;
  };
  std::vector<Locked> objects;
  for (int i = 0; i < 5; ++i) {
    Locked l{InitializedObject(), nullptr};
    l.stream = std::make_unique<Stream>(l.object.Get(), 2, 2);
    ASSERT_EQ(l.stream->Lock(), S_OK);
    EXPECT_EQ(RenderObject(l.object.Get())->RealTime().LockIndex(), i + 1);
    objects.push_back(std::move(l));
  }
  // With the limit 4 the first three process, the fourth and fifth copy.
  const auto copies = [](Stream& s) {
    s.Period(BUFFER_VALID, 480, Sine);
    for (UINT32 f = 0; f < 480; ++f) {
      if (s.OutSample(f, 0) != s.InSample(f, 0)) return false;
    }
    return true;
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(copies(*objects[i].stream), i >= 3) << i;

  // Unlocking out of order leaves the other indices alone.
  ASSERT_EQ(objects[2].stream->Unlock(), S_OK);
  ASSERT_EQ(objects[0].stream->Unlock(), S_OK);
  EXPECT_EQ(LockedCount(), 3);
  EXPECT_EQ(RenderObject(objects[1].object.Get())->RealTime().LockIndex(), 2);
  EXPECT_EQ(RenderObject(objects[4].object.Get())->RealTime().LockIndex(), 5);
  EXPECT_TRUE(copies(*objects[4].stream));
  // Unlocked again: the count does not change.
  EXPECT_EQ(objects[0].stream->Unlock(), APOERR_ALREADY_UNLOCKED);
  EXPECT_EQ(LockedCount(), 3);

  // An object released while locked gives its slot back: the next object
  // locked takes index 3 and processes.
  objects[4].stream.reset();
  objects[4].object.Reset();
  EXPECT_EQ(LockedCount(), 2);
  ASSERT_EQ(objects[0].stream->Lock(), S_OK);
  EXPECT_EQ(RenderObject(objects[0].object.Get())->RealTime().LockIndex(), 3);
  EXPECT_FALSE(copies(*objects[0].stream));
  objects.clear();
}

TEST_F(RenderObjectTest, ALockRefusedByTheBaseTakesNoIndex) {
  ComPtr<IUnknown> object = ObjectWithoutEndpoint();
  Stream stream(object.Get(), 2, 2);
  ComPtr<IAudioMediaType> stereo = FloatType(2, 48000);
  WAVEFORMATEX pcm{WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
  ComPtr<IAudioMediaType> pcmType;
  ASSERT_EQ(CreateAudioMediaType(&pcm, sizeof(pcm), pcmType.ReleaseAndGetAddressOf()), S_OK);
  APO_CONNECTION_DESCRIPTOR good{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, 0, kMaxFrames, stereo.Get(),
                                 0};
  APO_CONNECTION_DESCRIPTOR bad{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, 0, kMaxFrames, pcmType.Get(),
                                0};
  APO_CONNECTION_DESCRIPTOR* goods[1] = {&good};
  APO_CONNECTION_DESCRIPTOR* bads[1] = {&bad};
  EXPECT_EQ(stream.Config()->LockForProcess(1, bads, 1, goods), APOERR_FORMAT_NOT_SUPPORTED);
  EXPECT_EQ(stream.Config()->LockForProcess(0, nullptr, 1, goods), APOERR_NUM_CONNECTIONS_INVALID);
  EXPECT_EQ(LockedCount(), 0);
  ASSERT_EQ(stream.Lock(), S_OK);
  EXPECT_EQ(stream.Lock(), APOERR_APO_LOCKED);
  EXPECT_EQ(LockedCount(), 1);
  EXPECT_EQ(stream.Unlock(), S_OK);
}

// ---- The processing-time report ---------------------------------------------------

TEST_F(RenderObjectTest, EveryLockReportsTheSummedTimeSinceConstructionInFull) {
  ComPtr<IUnknown> object = ObjectWithoutEndpoint();  // constructed at kClockStart
  Stream stream(object.Get(), 2, 2);
  const struct {
    const char* name;
    LONGLONG clockMs;  // since construction
    bool counterFails;
    bool lockedBefore;  // the lock is refused (APOERR_APO_LOCKED)
    const char* report;
  } steps[] = {
      {"1 s", 1000, false, false, "Total ms: 1000\n"},
      {"3 s: both elapsed times", 3000, false, false, "Total ms: 4000\n"},
      {"a counter that cannot be read adds nothing", 9000, true, false, "Total ms: 4000\n"},
      // The lock before it adds 4000 as well.
      {"a refused lock reports too", 4000, false, true, "Total ms: 12000\n"},
      // Beyond 32 bits of milliseconds the value is still written whole.
      {"5e9 ms", 5'000'000'000, false, false, "Total ms: 5000012000\n"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    platform::SetManualPerformanceCounter(kClockStart + s.clockMs * kTicksPerMs);
    if (s.lockedBefore) ASSERT_EQ(stream.Lock(), S_OK);
    (void)platform::TakeDebugOutput();
    if (s.counterFails) platform::FailPerformanceCounter(1);
    EXPECT_EQ(stream.Lock(), s.lockedBefore ? APOERR_APO_LOCKED : S_OK);
    EXPECT_EQ(platform::TakeDebugOutput(), s.report);
    platform::FailPerformanceCounter(0);
    ASSERT_EQ(stream.Unlock(), S_OK);
  }
}

// ---- APOProcess per period ------------------------------------------------------------

TEST_F(RenderObjectTest, PeriodsOfEveryKindThroughTheRealTimeInterface) {
  ComPtr<IUnknown> object = ObjectWithoutEndpoint();  // copies its input through
  Stream stream(object.Get(), 2, 2);
  ASSERT_EQ(stream.Lock(), S_OK);

  // Before any silent buffer nothing is faded.
  stream.Period(BUFFER_VALID, 480, Sine);
  for (UINT32 f = 0; f < 480; ++f) ASSERT_EQ(stream.OutSample(f, 1), stream.InSample(f, 1));

  // Silent: count and flags passed on, the samples left alone.
  stream.Period(BUFFER_SILENT, 441, Sine, 0);
  EXPECT_EQ(stream.OutProp().u32ValidFrameCount, 441u);
  EXPECT_EQ(stream.OutProp().u32BufferFlags, BUFFER_SILENT);
  EXPECT_TRUE(std::isnan(stream.OutSample(0, 0)));

  // Invalid: nothing changes.
  stream.Period(BUFFER_INVALID, 441, Sine, 123);
  EXPECT_EQ(stream.OutProp().u32ValidFrameCount, 123u);
  EXPECT_EQ(static_cast<int>(stream.OutProp().u32BufferFlags), 0x55);
  EXPECT_TRUE(std::isnan(stream.OutSample(0, 0)));

  // The fade-in after the silent buffer, bit for bit, across two buffers:
  // (p / 20)^2 for p = 0 to 19, then unity.
  UINT32 p = 0;
  for (const UINT32 frames : {8u, 480u}) {
    SCOPED_TRACE(frames);
    stream.Period(BUFFER_VALID, frames, Sine);
    ASSERT_EQ(stream.OutProp().u32ValidFrameCount, frames);
    for (UINT32 f = 0; f < frames; ++f, ++p) {
      for (UINT32 ch = 0; ch < 2; ++ch) {
        const float in = stream.InSample(f, ch);
        const float want = p < 20 ? in * powf(static_cast<float>(p) / 20.0f, 2.0f) : in;
        const float got = stream.OutSample(f, ch);
        ASSERT_EQ(std::memcmp(&got, &want, sizeof(float)), 0) << "frame " << f << " ch " << ch;
      }
    }
  }

  // An output count that the caller left at another value: silence, and
  // nothing written beyond the buffer even for a count beyond it, which is
  // cut to the buffer's capacity.
  for (const UINT32 left : {100u, 100000u}) {
    SCOPED_TRACE(left);
    stream.Period(BUFFER_VALID, 480, Sine, left);
    EXPECT_EQ(stream.OutProp().u32ValidFrameCount, std::min(left, kMaxFrames));
    for (UINT32 f = 0; f < std::min(left, kMaxFrames); ++f) ASSERT_EQ(stream.OutSample(f, 0), 0.0f);
    EXPECT_TRUE(stream.GuardIntact());
  }
  ASSERT_EQ(stream.Unlock(), S_OK);
}

TEST_F(RenderObjectTest, AProcessedPeriodNeverWritesBeyondTheOutputBuffer) {
  AddEndpoint(eRender, kRenderGuid, SignedConfig("gain"));
  ComPtr<IUnknown> object = InitializedObject();
  Stream stream(object.Get(), 2, 2);
  ASSERT_EQ(stream.Lock(), S_OK);
  ASSERT_TRUE(RenderObject(object.Get())->RealTime().IsEnabled());
  stream.Period(BUFFER_VALID, 480, Sine, 100000);
  EXPECT_LE(stream.OutProp().u32ValidFrameCount, kMaxFrames);
  EXPECT_TRUE(stream.GuardIntact());
  ASSERT_EQ(stream.Unlock(), S_OK);
}

TEST_F(RenderObjectTest, GetEffectsListReportsNoEffects) {
  ComPtr<IUnknown> object = ObjectWithoutEndpoint();
  ComPtr<IAudioSystemEffects2> effects =
      As<IAudioSystemEffects2>(object.Get(), IID_IAudioSystemEffects2);
  GUID* ids = reinterpret_cast<GUID*>(1);
  UINT count = 9;
  EXPECT_EQ(effects->GetEffectsList(&ids, &count, nullptr), S_OK);
  EXPECT_EQ(ids, nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(effects->GetEffectsList(nullptr, &count, nullptr), E_POINTER);
  EXPECT_EQ(effects->GetEffectsList(&ids, nullptr, nullptr), E_POINTER);
}

}  // namespace
