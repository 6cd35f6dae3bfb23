// The five APO classes as the audio engine reaches them: registered by the
// module, created through CoCreateInstance from the registry, held and let
// go; the lock count that decides when the module may be unloaded; and the
// effects list of a render object initialised for a real endpoint.
// ZNT_TEST_THREADED
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Core/apo/ZNTAPOClassIds.h"
#include "Core/apo/ZNTAPOEffectsList.h"
#include "Core/apo/tests/RegistryChangeWriter.h"
#include "Platform/apo/Apo.h"
#include "Platform/base/CoTaskMem.h"
#include "Platform/base/WideText.h"
#include "Platform/com/ComActivation.h"
#include "Platform/com/ComPtr.h"
#include "Platform/mmdevice/DeviceControl.h"
#include "Platform/sync/Sync.h"
#include "Platform/module/Module.h"
#include "Platform/testing/ModuleFiles.h"

namespace {

using znt::testing::Export;
using ServerCall = HRESULT (*)();

constexpr char16_t kEndpoint[] = u"{1E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}";

struct ClassCase {
  const char* name;
  const CLSID* clsid;
  const IID* own;  // the class's own interface
  const char* friendlyName;
  bool render;
};
constexpr ClassCase kClasses[] = {
    {"LFX", &CLSID_ZNT_LFX_APO_Tovan, &IID_IZNT_LFX_APO_Tovan, "ZNT LFX APO", true},
    {"Capture", &CLSID_ZNT_LFX_Capture_APO_Tovan, &IID_IZNT_LFX_Capture_APO_Tovan,
     "ZNT LFX Capture APO", false},
    {"SFX", &CLSID_QLM_SFX_APO, &IID_IQLM_SFX_APO, "QLM SFX APO", true},
    {"MFX", &CLSID_QLM_MFX_APO, &IID_IQLM_MFX_APO, "QLM MFX APO", true},
    {"EFX", &CLSID_QLM_EFX_APO, &IID_IQLM_EFX_APO, "QLM EFX APO", true},
};

template <class T>
ComPtr<T> Query(IUnknown* object, REFIID iid) {
  T* p = nullptr;
  ComPtr<T> held;
  if (SUCCEEDED(object->QueryInterface(iid, reinterpret_cast<void**>(&p)))) held.Attach(p);
  return held;
}

// Registers the module found beside the test and keeps it loaded.
class ActivationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryW(znt::testing::FileBesideExecutable(u"ZNT_APO_Tovan.dll").c_str());
    ASSERT_NE(module_, nullptr);
    canUnloadNow_ = Export<ServerCall>(module_, "DllCanUnloadNow");
    const auto registerServer = Export<ServerCall>(module_, "DllRegisterServer");
    ASSERT_NE(canUnloadNow_, nullptr);
    ASSERT_NE(registerServer, nullptr);
    ASSERT_EQ(registerServer(), S_OK);
  }
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(module_);
  }

  ComPtr<IUnknown> Create(REFCLSID clsid, HRESULT* result = nullptr) {
    IUnknown* object = nullptr;
    const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown,
                                        reinterpret_cast<void**>(&object));
    if (result != nullptr) *result = hr;
    ComPtr<IUnknown> held;
    held.Attach(object);
    return held;
  }

  HMODULE module_ = nullptr;
  ServerCall canUnloadNow_ = nullptr;
};

TEST_F(ActivationTest, EveryClassIsServedThroughTheRegistration) {
  for (const ClassCase& c : kClasses) {
    SCOPED_TRACE(c.name);
    HRESULT hr = E_FAIL;
    ComPtr<IUnknown> object = Create(*c.clsid, &hr);
    ASSERT_EQ(hr, S_OK);
    EXPECT_NE(Query<IUnknown>(object.Get(), *c.own).Get(), nullptr);
    // The object is the class the id names: its record says so.
    ComPtr<IAudioProcessingObject> apo =
        Query<IAudioProcessingObject>(object.Get(), IID_IAudioProcessingObject);
    ASSERT_NE(apo.Get(), nullptr);
    APO_REG_PROPERTIES* record = nullptr;
    ASSERT_EQ(apo->GetRegistrationProperties(&record), S_OK);
    EXPECT_EQ(record->clsid, *c.clsid);
    EXPECT_EQ(platform::WideToUtf8(record->szFriendlyName), c.friendlyName);
    EXPECT_EQ(record->iidAPOInterfaceList[0], *c.own);
    CoTaskMemFree(record);
    // Only the render classes report effects.
    EXPECT_EQ(Query<IAudioSystemEffects2>(object.Get(), IID_IAudioSystemEffects2).Get() != nullptr,
              c.render);
    EXPECT_NE(Query<IAudioSystemEffects>(object.Get(), IID_IAudioSystemEffects).Get(), nullptr);
  }
}

TEST_F(ActivationTest, UnknownClassesAndAggregation) {
  // {8E4C2A13-5B7D-4F3E-A1C9-0D2B4F6E8A01}: registered nowhere.
  constexpr CLSID kUnknown = {0x8E4C2A13, 0x5B7D, 0x4F3E, {0xA1, 0xC9, 0x0D, 0x2B, 0x4F, 0x6E, 0x8A, 0x01}};
  HRESULT hr = S_OK;
  EXPECT_EQ(Create(kUnknown, &hr).Get(), nullptr);
  EXPECT_EQ(hr, REGDB_E_CLASSNOTREG);

  // An outer object may only ask for the inner unknown.
  ComPtr<IUnknown> outer = Create(CLSID_ZNT_LFX_APO_Tovan);
  ASSERT_NE(outer.Get(), nullptr);
  void* inner = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(CoCreateInstance(CLSID_QLM_EFX_APO, outer.Get(), CLSCTX_ALL, IID_IAudioProcessingObject,
                             &inner),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(inner, nullptr);
  ASSERT_EQ(CoCreateInstance(CLSID_QLM_EFX_APO, outer.Get(), CLSCTX_ALL, IID_IUnknown, &inner), S_OK);
  static_cast<IUnknown*>(inner)->Release();
}

TEST_F(ActivationTest, TheModuleCanBeUnloadedOnlyWhenNothingHoldsIt) {
  EXPECT_EQ(canUnloadNow_(), S_OK);
  {
    ComPtr<IUnknown> render = Create(CLSID_QLM_MFX_APO);
    ComPtr<IUnknown> capture = Create(CLSID_ZNT_LFX_Capture_APO_Tovan);
    ASSERT_NE(render.Get(), nullptr);
    ASSERT_NE(capture.Get(), nullptr);
    EXPECT_EQ(canUnloadNow_(), S_FALSE);
    render.Reset();
    EXPECT_EQ(canUnloadNow_(), S_FALSE);  // the capture object still lives
  }
  EXPECT_EQ(canUnloadNow_(), S_OK);

  // A class factory's server lock holds it too, also once the factory is
  // let go.
  const auto lockServer = [](BOOL lock) {
    IClassFactory* factory = nullptr;
    ASSERT_EQ(CoGetClassObject(CLSID_QLM_SFX_APO, CLSCTX_ALL, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    EXPECT_EQ(factory->LockServer(lock), S_OK);
    factory->Release();
  };
  lockServer(TRUE);
  EXPECT_EQ(canUnloadNow_(), S_FALSE);
  lockServer(FALSE);
  EXPECT_EQ(canUnloadNow_(), S_OK);
}

// ---- Unloading while objects come and go ------------------------------------------

// The module registered, and not loaded by the test: only activation loads
// it, so freeing it really unloads it.
class UnloadTest : public ActivationTest {
 protected:
  void SetUp() override {
    ActivationTest::SetUp();
    FreeLibrary(module_);
    module_ = nullptr;
    canUnloadNow_ = nullptr;
    // The load an earlier activation of this process left.
    CoFreeUnusedLibrariesEx(0, 0);
  }
  static ZNTWString ModulePath() {
    return znt::testing::FileBesideExecutable(u"ZNT_APO_Tovan.dll");
  }
};

// One object of the class: created, asked what every engine asks, given an
// event to watch with (render), and released. `phase` counts three steps
// per object: it exists (1 modulo 3), its last Release begins (2), that
// Release has returned (0).
void UseOnce(const ClassCase& c, HANDLE event, std::atomic<unsigned>& phase) {
  IUnknown* object = nullptr;
  ASSERT_EQ(CoCreateInstance(*c.clsid, nullptr, CLSCTX_ALL, IID_IUnknown,
                             reinterpret_cast<void**>(&object)),
            S_OK);
  phase.fetch_add(1);
  {
    ComPtr<IAudioProcessingObject> apo = Query<IAudioProcessingObject>(object, IID_IAudioProcessingObject);
    APO_REG_PROPERTIES* record = nullptr;
    EXPECT_EQ(apo->GetRegistrationProperties(&record), S_OK);
    CoTaskMemFree(record);
    HNSTIME latency = -1;
    EXPECT_EQ(apo->GetLatency(&latency), S_OK);
    if (c.render) {
      ComPtr<IAudioSystemEffects2> effects = Query<IAudioSystemEffects2>(object, IID_IAudioSystemEffects2);
      GUID* ids = nullptr;
      UINT count = 0;
      EXPECT_EQ(effects->GetEffectsList(&ids, &count, event), S_OK);  // a watcher runs
      CoTaskMemFree(ids);
    }
  }
  phase.fetch_add(1);
  object->Release();  // the last reference: the object is destroyed here
  phase.fetch_add(1);
}

// Objects of every class are made, used and released on several threads
// while another thread keeps asking the module whether it can be unloaded
// and keeps freeing unused servers: no answer S_OK comes while an object
// lives, nothing runs in a freed module, and once all are gone the module
// is freed when asked for no delay.
TEST_F(UnloadTest, ObjectsOfEveryClassComeAndGoWhileAnotherThreadFreesUnusedServers) {
  constexpr int kWorkers = 4;
  constexpr int kRounds = 10;  // of all five classes, per worker
  ASSERT_FALSE(znt::testing::HostLoaderHasLoaded(ModulePath()));
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  // The export, through a load that is given back at once: the activation's
  // own load keeps the module while the test runs.
  ComPtr<IUnknown> first = Create(CLSID_QLM_EFX_APO);
  ASSERT_NE(first.Get(), nullptr);
  HMODULE loaded = LoadLibraryW(ModulePath().c_str());
  ASSERT_NE(loaded, nullptr);
  const auto canUnloadNow = Export<ServerCall>(loaded, "DllCanUnloadNow");
  FreeLibrary(loaded);
  ASSERT_NE(canUnloadNow, nullptr);
  first.Reset();

  // Each worker's step of its current object (see UseOnce).
  std::atomic<unsigned> phase[kWorkers] = {};
  std::atomic<int> workersLeft{kWorkers};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      for (int round = 0; round < kRounds; ++round) {
        for (const ClassCase& c : kClasses) {
          SCOPED_TRACE(c.name);
          UseOnce(c, event, phase[w]);
        }
      }
      CloseHandle(event);
      CoUninitialize();
      --workersLeft;
    });
  }
  int answers = 0;
  int wrongAnswers = 0;
  while (workersLeft.load() > 0) {
    unsigned before[kWorkers];
    for (int w = 0; w < kWorkers; ++w) before[w] = phase[w].load();
    const HRESULT answer = canUnloadNow();
    ++answers;
    // S_OK while a worker's object lived, its last Release not yet begun,
    // for the whole call: the module would be freed under it. (Once that
    // Release has begun, the object's destructors run before the module is
    // let go, which the framework's own tests show step by step; the few
    // instructions of Release after that are what the platform's delay is
    // for.)
    for (int w = 0; w < kWorkers; ++w) {
      if (answer == S_OK && before[w] % 3 == 1 && phase[w].load() == before[w]) ++wrongAnswers;
    }
    CoFreeUnusedLibraries();
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(wrongAnswers, 0) << "of " << answers << " answers";
  EXPECT_EQ(canUnloadNow(), S_OK);
  // Nothing holds it any more: asked for no delay, the platform frees it.
  CoFreeUnusedLibrariesEx(0, 0);
  EXPECT_FALSE(znt::testing::HostLoaderHasLoaded(ModulePath()));
  CoUninitialize();
}

// An endpoint-effects object initialised in discovery mode for the active
// endpoint, as the engine asks for its effects.
ComPtr<IAudioSystemEffects2> EndpointEffectsObject(const GUID& mode) {
  ComPtr<IAudioSystemEffects2> effects;
  IUnknown* object = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_QLM_EFX_APO, nullptr, CLSCTX_ALL, IID_IUnknown,
                             reinterpret_cast<void**>(&object)),
            S_OK);
  if (object == nullptr) return effects;
  IPropertyStore* store = nullptr;
  IMMDeviceCollection* devices = nullptr;
  EXPECT_EQ(platform::OpenAudioEndpointEffectsStore(eRender, kEndpoint, &store), S_OK);
  EXPECT_EQ(platform::CreateAudioEndpointDeviceCollection(eRender, kEndpoint, &devices), S_OK);
  APOInitSystemEffects2 init{};
  init.APOInit.cbSize = sizeof(init);
  init.APOInit.clsid = CLSID_QLM_EFX_APO;
  init.pAPOSystemEffectsProperties = store;
  init.pDeviceCollection = devices;
  init.AudioProcessingMode = mode;
  init.InitializeForDiscoveryOnly = TRUE;
  ComPtr<IAudioProcessingObject> apo = Query<IAudioProcessingObject>(object, IID_IAudioProcessingObject);
  EXPECT_EQ(apo->Initialize(sizeof(init), reinterpret_cast<BYTE*>(&init)), S_OK);
  effects = Query<IAudioSystemEffects2>(object, IID_IAudioSystemEffects2);
  object->Release();
  if (store != nullptr) store->Release();
  if (devices != nullptr) devices->Release();
  return effects;
}

// Speaker protection in the default mode, nothing in raw mode.
TEST_F(ActivationTest, EffectsListOfARenderObjectForItsEndpoint) {
  ASSERT_EQ(platform::AddAudioEndpoint(eRender, kEndpoint, DEVICE_STATE_ACTIVE), ERROR_SUCCESS);
  struct Case {
    const char* name;
    GUID mode;
    UINT expectedCount;
  };
  const Case cases[] = {{"default mode", GUID{}, 1}, {"raw mode", AUDIO_SIGNALPROCESSINGMODE_RAW, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<IAudioSystemEffects2> effects = EndpointEffectsObject(c.mode);
    ASSERT_NE(effects.Get(), nullptr);
    GUID* ids = nullptr;
    UINT count = 99;
    // The object is released with its watcher running: it is stopped first.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(effects->GetEffectsList(&ids, &count, event), S_OK);
    CloseHandle(event);
    ASSERT_EQ(count, c.expectedCount);
    if (count == 1) EXPECT_EQ(ids[0], AUDIO_EFFECT_TYPE_SPEAKER_PROTECTION);
    CoTaskMemFree(ids);
  }
}

// The engine's latest event is set when another process changes the
// settings; the one it handed over before is not.
TEST_F(ActivationTest, TheLatestEngineEventHearsOfChangesOfAnotherProcess) {
  ASSERT_EQ(platform::AddAudioEndpoint(eRender, kEndpoint, DEVICE_STATE_ACTIVE), ERROR_SUCCESS);
  ComPtr<IAudioSystemEffects2> effects = EndpointEffectsObject(GUID{});
  ASSERT_NE(effects.Get(), nullptr);
  HANDLE first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE second = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (HANDLE event : {first, second}) {
    GUID* ids = nullptr;
    UINT count = 0;
    ASSERT_EQ(effects->GetEffectsList(&ids, &count, event), S_OK);
    CoTaskMemFree(ids);
  }
  ResetEvent(first);
  apotest::ChangeAndExpectSet(second, "FromTheControlApplication");
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);
  CloseHandle(first);
  CloseHandle(second);
}

}  // namespace
