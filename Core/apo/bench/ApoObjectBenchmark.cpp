// A render APO object's APOProcess per 10 ms period at 48000 Hz, stereo and
// 5.1, as the audio engine calls it through IAudioProcessingObjectRT: with the
// process manager running a one-block chain ("ZNT Gain"), and with the
// object's bypass copy (an instance limit of 0). Heap allocations per period
// are reported beside the times.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "Core/engine/ZNTAPOEndpointProperties.h"
#include "Platform/com/PropVariant.h"
#include "Core/apo/ZNTAPOBypassCount.h"
#include "Core/apo/ZNTAPORenderClasses.h"
#include "Core/engine/ZNTAPOProcessLibrary.h"
#include "Core/settings/ZNTSystemNames.h"
#include "Platform/apo/AudioMediaType.h"
#include "Platform/heapcalls/HeapCallCounter.h"
#include "Platform/mmdevice/DeviceControl.h"
#include "Platform/module/PathTranslation.h"
#include "Platform/registry/Registry.h"
#include "Platform/testing/BenchmarkRoot.h"
#include "Platform/testing/ModuleFiles.h"

// APOProcess hands a buffer to the manager only while the object's lock index is below this limit,
// so changing it selects the path that is timed.
int32_t g_BypassCount = 4;

namespace {

// The same GUID text names the audio endpoint, its properties key and its product key, so all
// three must use this constant.
constexpr const char16_t* kGuid = u"{4B0D80C2-DDDD-4E0F-B012-DEF012345678}";
// One period: 48000 frames per second times 0.010 s is 480 frames.
constexpr UINT32 kFrames = 480;

bool AddEndpoint() {
  if (platform::AddAudioEndpoint(eRender, kGuid, DEVICE_STATE_ACTIVE) != ERROR_SUCCESS)
    return false;
  const ZNTWString config =
      platform::PlatformPathFromHost(std::string(ZNT_APO_TEST_CONFIGS) + "/gain.xml");
  const ZNTWString properties = platform::AudioEndpointKeyPath(eRender, kGuid) + u"\\Properties";
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, properties.c_str(), 0, KEY_SET_VALUE, &key) !=
      ERROR_SUCCESS)
    return false;
  const bool set =
      RegSetValueExW(key, platform::PropertyKeyToValueName(PKEY_ZNT_ConfigFile).c_str(), 0, REG_SZ,
                     reinterpret_cast<const BYTE*>(config.c_str()),
                     static_cast<DWORD>((config.size() + 1) * sizeof(WCHAR))) == ERROR_SUCCESS;
  RegCloseKey(key);
  const ZNTWString productKey = ZNTWString(znt_names::kProductKeyRoot) + u"\\" + kGuid;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, productKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                      nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return set;
}

// range(0): channels; range(1): 1 for the bypass copy, 0 for processing.
void BM_APOProcess(benchmark::State& state) {
  const auto channels = static_cast<WORD>(state.range(0));
  const bool bypass = state.range(1) != 0;
  // Lock indices start at 1. With no other object locked, 1 < 4 takes the processing path and 1 <
  // 0 fails, which takes the copy.
  g_BypassCount = bypass ? 0 : 4;

  ComPtr<IUnknown> object;
  ComPtr<IPropertyStore> store;
  ComPtr<IMMDeviceCollection> devices;
  ComPtr<IAudioMediaType> type;
  const WAVEFORMATEXTENSIBLE wave = platform::FloatFormat(channels, 48000);
  // The conditions short-circuit, so the first failure skips the remaining set-up, and the ComPtr
  // objects release whatever was already made.
  if (atl::CreateComInstance<CZNT_LFX_APO_Tovan>(
          nullptr, nullptr, IID_IUnknown,
          reinterpret_cast<void**>(object.ReleaseAndGetAddressOf())) != S_OK ||
      platform::OpenAudioEndpointEffectsStore(eRender, kGuid, store.ReleaseAndGetAddressOf()) !=
          S_OK ||
      platform::CreateAudioEndpointDeviceCollection(eRender, kGuid,
                                                    devices.ReleaseAndGetAddressOf()) != S_OK ||
      CreateAudioMediaType(&wave.Format, sizeof(wave), type.ReleaseAndGetAddressOf()) != S_OK) {
    state.SkipWithError("set-up failed");
    return;
  }
  // These raw pointers each own a reference from QueryInterface and are released by hand at the
  // end of the function. The results are ignored because the class's interface map lists all three
  // interfaces.
  IAudioProcessingObject* apo = nullptr;
  IAudioProcessingObjectRT* rt = nullptr;
  IAudioProcessingObjectConfiguration* config = nullptr;
  (void)object->QueryInterface(IID_IAudioProcessingObject, reinterpret_cast<void**>(&apo));
  (void)object->QueryInterface(IID_IAudioProcessingObjectRT, reinterpret_cast<void**>(&rt));
  (void)object->QueryInterface(IID_IAudioProcessingObjectConfiguration,
                               reinterpret_cast<void**>(&config));

  APOInitSystemEffects init{};
  init.APOInit.cbSize = sizeof(init);
  init.pAPOSystemEffectsProperties = store.Get();
  init.pDeviceCollection = devices.Get();
  // Input and output are separate buffers on purpose: CopyBypass returns at once when both are the
  // same, and the bypass runs would then time no copying.
  std::vector<float> in(size_t{kFrames} * channels);
  for (size_t i = 0; i < in.size(); ++i) in[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
  std::vector<float> out(in.size());
  // Both descriptors use the same media type and a capacity of 480 frames, so rates and channel
  // counts agree and the bypass copy has room for the whole period.
  APO_CONNECTION_DESCRIPTOR inDesc{APO_CONNECTION_BUFFER_TYPE_EXTERNAL,
                                   reinterpret_cast<UINT_PTR>(in.data()), kFrames, type.Get(), 0};
  APO_CONNECTION_DESCRIPTOR outDesc{APO_CONNECTION_BUFFER_TYPE_EXTERNAL,
                                    reinterpret_cast<UINT_PTR>(out.data()), kFrames, type.Get(), 0};
  APO_CONNECTION_DESCRIPTOR* inDescs[1] = {&inDesc};
  APO_CONNECTION_DESCRIPTOR* outDescs[1] = {&outDesc};
  // The order matters: the object is initialised, then locked, then asked whether it is enabled.
  // Without the last check, an object that is not enabled would take the copy path and the
  // processing runs would report the wrong times.
  const bool locked = apo->Initialize(sizeof(init), reinterpret_cast<BYTE*>(&init)) == S_OK &&
                      config->LockForProcess(1, inDescs, 1, outDescs) == S_OK &&
                      static_cast<CZNT_LFX_APO_Tovan_Base*>(apo)->RealTime().IsEnabled();
  if (locked) {
    APO_CONNECTION_PROPERTY inProp{inDesc.pBuffer, kFrames, BUFFER_VALID, 0};
    APO_CONNECTION_PROPERTY outProp{outDesc.pBuffer, kFrames, BUFFER_VALID, 0};
    APO_CONNECTION_PROPERTY* ins[1] = {&inProp};
    APO_CONNECTION_PROPERTY* outs[1] = {&outProp};
    // Past the crossfade that follows a lock.
    for (int i = 0; i < 100; ++i) rt->APOProcess(1, ins, 1, outs);
    // Read after the warm-up, so allocations made there are not charged to the timed periods.
    const long before = platform::ThreadAllocations();
    for (auto _ : state) {
      // The output count is both read and written by APOProcess, so it is restored for each
      // period. In the bypass copy a count other than 480 would only clear the output, not copy to
      // it.
      outProp.u32ValidFrameCount = kFrames;
      rt->APOProcess(1, ins, 1, outs);
      // Together with the memory clobber, this keeps the compiler from dropping the writes to the
      // output buffer as unused.
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
    }
    const long made = platform::ThreadAllocations() - before;
    // The average per period, so 50 allocations over 100 periods give 0.5. A value of -1 means
    // that nothing was counted, which keeps it apart from a true 0.
    state.counters["allocs_per_period"] =
        platform::HeapCallsCounted() && state.iterations() > 0
            ? static_cast<double>(made) / static_cast<double>(state.iterations())
            : -1;
    (void)config->UnlockForProcess();
  } else {
    state.SkipWithError("the object did not lock with its manager");
  }
  // Reached on both the locked and the failed path; the early return above comes before these
  // references are taken.
  config->Release();
  rt->Release();
  apo->Release();
}

}  // namespace

// Set-up runs in a fixed order: the benchmark root, the module path, the endpoint, then the
// benchmarks. The root object lives until main returns, and a failed step ends the program with 1.
int main(int argc, char** argv) {
  const znt::testing::ScopedBenchmarkRoot root;
  if (!root.Ready()) return 1;
  // Set by hand before the first object is created, since main does not call RecordModulePath.
  g_ModulePath = znt::testing::ExecutableFolder() + u"\\znt_apo.dll";
  if (!AddEndpoint()) return 1;
  benchmark::Initialize(&argc, argv);
  // Initialize removes the options it knows from argv, so whatever is left is reported and stops
  // the run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Four runs: stereo and 5.1 through the manager, then the same two through the bypass copy.
  benchmark::RegisterBenchmark("BM_APOProcess", BM_APOProcess)
      ->ArgNames({"ch", "bypass"})
      ->Args({2, 0})
      ->Args({6, 0})
      ->Args({2, 1})
      ->Args({6, 1});
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
