// How many render endpoints one core carries. N process managers, one per
// render endpoint of the device stand-in, each with the signed two-block
// configuration ("ZNT PEQ" then "ZNT Gain", the stand-in processing library)
// and processing enabled, are driven on one thread, one 10 ms period each in
// turn, as one real-time thread would serve them all: stereo at 48000 Hz,
// and stereo at 96000 Hz resampled to 48000 for the chain.
//
// The managers are driven directly, not through render APO objects: the
// instance limit lets at most BypassCount - 1 render objects of a process
// process (the others copy), so a process of APO objects could not show the
// load of more endpoints than that.
//
// BM_Period reports, for N endpoints, the CPU of one period over all of them
// against the period's length ("load_pct", 100 = the whole 10 ms). From the CPU
// per endpoint at the largest N, main works out how many endpoints one core
// carries; BM_AtCapacity then runs that many (at most kLargestFleet) and
// reports the p99 of a period's time at that load, wall clock and the
// thread's CPU, and the endpoints that fill the core at the load measured. The summary follows the table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core/engine/ZNTAPOEndpointProperties.h"
#include "Platform/com/PropVariant.h"
#include "Core/engine/ZNTAPOProcessManager.h"
#include "Core/settings/ZNTPropertySet.h"
#include "Core/settings/ZNTSystemNames.h"
#include "Platform/mmdevice/DeviceControl.h"
#include "Platform/module/PathTranslation.h"
#include "Platform/registry/Registry.h"
#include "Platform/testing/BenchmarkRoot.h"

namespace {

constexpr double kPeriodSeconds = 0.010;
// The largest fleet set up: a capacity beyond this runs this many and scales
// by the load measured.
constexpr int kLargestFleet = 1000;
constexpr int kRates[] = {48000, 96000};

// The GUID text of endpoint `index`.
ZNTWString EndpointGuid(int index) {
  char text[64];
  std::snprintf(text, sizeof text, "{5C1E0A77-0D2B-4E6F-9A31-%012X}", index);
  return ZNTWString(text, text + std::char_traits<char>::length(text));
}

// An active render endpoint of the device stand-in that names the signed
// benchmark configuration, with its product key holding "KAPO3-Process
// Enable" as the control application stores it.
bool AddEndpoint(const ZNTWString& guid) {
  const ZNTWString config =
      platform::PlatformPathFromHost(std::string(ZNT_MANAGER_CONFIGS) + "/bench.xml");
  (void)platform::RemoveAudioEndpoint(eRender, guid);  // left by an earlier fleet
  if (platform::AddAudioEndpoint(eRender, guid, DEVICE_STATE_ACTIVE) != ERROR_SUCCESS) return false;
  HKEY key = nullptr;
  const ZNTWString properties = platform::AudioEndpointKeyPath(eRender, guid) + u"\\Properties";
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, properties.c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return false;
  const LSTATUS named = RegSetValueExW(key, platform::PropertyKeyToValueName(PKEY_ZNT_ConfigFile).c_str(), 0, REG_SZ,
                                       reinterpret_cast<const BYTE*>(config.c_str()),
                                       static_cast<DWORD>((config.size() + 1) * sizeof(WCHAR)));
  RegCloseKey(key);
  if (named != ERROR_SUCCESS) return false;

  const ZNTWString product = ZNTWString(znt_names::kProductKeyRoot) + u"\\" + guid;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, product.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }
  ZNTPropertySet set;
  set.SetLong(znt_names::kProcessEnableControlW, 1);
  std::vector<unsigned char> bytes;
  const bool stored = set.Serialize(bytes) &&
                      RegSetValueExW(key, znt_names::kGlobalSettingsValue, 0, REG_BINARY, bytes.data(),
                                     static_cast<DWORD>(bytes.size())) == ERROR_SUCCESS;
  RegCloseKey(key);
  return stored;
}

// A period of a 1 kHz tone, stereo, interleaved.
std::vector<float> Tone(uint32_t rate) {
  const uint32_t frames = rate / 100;
  std::vector<float> v(size_t{frames} * 2);
  for (uint32_t f = 0; f < frames; ++f) {
    const float x = 0.5f * std::sin(2.0f * 3.14159265f * 1000.0f * static_cast<float>(f) / static_cast<float>(rate));
    v[size_t{f} * 2] = x;
    v[size_t{f} * 2 + 1] = 0.5f * x;
  }
  return v;
}

// N locked managers past the crossfade that follows every lock, each with
// buffers of its own, as each endpoint's engine has.
class Fleet {
 public:
  Fleet(int count, uint32_t rate) : frames_(rate / 100) {
    const std::vector<float> tone = Tone(rate);
    for (int i = 0; i < count; ++i) {
      const ZNTWString guid = EndpointGuid(i);
      if (!AddEndpoint(guid)) return;
      ComPtr<IPropertyStore> store;
      if (platform::OpenAudioEndpointEffectsStore(eRender, guid, store.ReleaseAndGetAddressOf()) != S_OK) return;
      auto& member = members_.emplace_back();
      member.manager = std::make_unique<ZNTAPOProcessManager>();
      IPropertyStore* raw = store.Get();
      if (!member.manager->Initialize(nullptr, &raw, 0) || !member.manager->HasEndpoint() ||
          !member.manager->LockForProcess(2, 2, rate, 0)) {
        return;
      }
      member.in = tone;
      member.out.resize(tone.size());
    }
    ok_ = Settle();
  }
  bool Ok() const { return ok_; }

  // One period of every endpoint, in turn.
  void Run() {
    for (Member& m : members_) {
      UINT32 inFrames = frames_;
      UINT32 outFrames = frames_;
      m.manager->Process(m.in.data(), &inFrames, m.out.data(), &outFrames);
      benchmark::DoNotOptimize(m.out.data());
    }
  }

 private:
  struct Member {
    std::unique_ptr<ZNTAPOProcessManager> manager;
    std::vector<float> in;
    std::vector<float> out;
  };

  // Periods, a millisecond apart, until every settings thread has taken up
  // what changed during its lock and every crossfade has ended.
  bool Settle() {
    for (int round = 0; round < 30000; ++round) {
      bool settled = true;
      for (Member& m : members_) {
        settled = settled && m.manager->GetRebuildCount() >= 1 &&
                  m.manager->GetState() == ZNTAPOProcessManager::kStateIdle;
      }
      if (settled) {
        for (int i = 0; i < 20; ++i) Run();
        return true;
      }
      Run();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  uint32_t frames_;
  std::vector<Member> members_;
  bool ok_ = false;
};

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Registers render endpoints 0 to count - 1 and opens their effects
// property stores; false when one could not be.
bool RegisterEndpoints(int count, std::vector<ComPtr<IPropertyStore>>& stores) {
  for (int i = 0; i < count; ++i) {
    const ZNTWString guid = EndpointGuid(i);
    ComPtr<IPropertyStore> store;
    if (!AddEndpoint(guid) ||
        platform::OpenAudioEndpointEffectsStore(eRender, guid, store.ReleaseAndGetAddressOf()) != S_OK) {
      return false;
    }
    stores.push_back(store);
  }
  return true;
}

// The mean of values[from, to), in ms; 0 when the range is empty.
double MeanMs(const std::vector<double>& values, size_t from, size_t to) {
  to = std::min(to, values.size());
  if (from >= to) return 0;
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += values[i];
  return 1e3 * sum / static_cast<double>(to - from);
}

// The set-up of many endpoints: `endpoints` render endpoints are registered
// first, then one manager per endpoint is initialised and locked in turn, as
// an engine that opens every endpoint of a large machine does. Reported: the
// mean time of one Initialize among the first ten and among the last ten
// managers (both with every endpoint registered), and the whole set-up of all
// managers. Initialize should cost the same whatever the number of
// endpoints registered.
//
// The first Initialize after the endpoints were registered also loads every
// endpoint this process has not seen (for their product keys), so it is
// reported on its own (init_first_ms), and the later_* counters leave it
// out: later_first10_ms is managers 2 to 11, later_last10_ms the last ten
// but never the first, later_mean_ms every manager but the first. With
// every earlier manager still alive, later_last10_ms against
// later_first10_ms shows what the live managers add; BM_InitAlone shows
// what the endpoints registered add. The *_cpu_ms counters are the calling
// thread's own CPU: on one core, the wall time also holds what the live
// managers' threads take meanwhile.
void BM_Setup(benchmark::State& state) {
  const int endpoints = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const auto registerStart = std::chrono::steady_clock::now();
    std::vector<ComPtr<IPropertyStore>> stores;
    if (!RegisterEndpoints(endpoints, stores)) {
      state.SkipWithError("the endpoints could not be registered");
      return;
    }
    const double registerSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - registerStart).count();
    std::vector<std::unique_ptr<ZNTAPOProcessManager>> managers;
    std::vector<double> initSeconds;
    std::vector<double> initCpuSeconds;  // the calling thread's CPU only
    const auto setupStart = std::chrono::steady_clock::now();
    for (int i = 0; i < endpoints; ++i) {
      auto manager = std::make_unique<ZNTAPOProcessManager>();
      IPropertyStore* raw = stores[static_cast<size_t>(i)].Get();
      const auto start = std::chrono::steady_clock::now();
      const double cpuStart = ThreadCpuSeconds();
      const bool initialized = manager->Initialize(nullptr, &raw, 0) && manager->HasEndpoint();
      initCpuSeconds.push_back(ThreadCpuSeconds() - cpuStart);
      initSeconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (!initialized || !manager->LockForProcess(2, 2, 48000, 0)) {
        state.SkipWithError("a manager did not initialise");
        return;
      }
      managers.push_back(std::move(manager));
    }
    const double setupSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - setupStart).count();
    const auto mean = [&](size_t from) {
      double sum = 0;
      const size_t n = std::min<size_t>(10, initSeconds.size() - from);
      for (size_t i = from; i < from + n; ++i) sum += initSeconds[i];
      return n == 0 ? 0.0 : sum / static_cast<double>(n);
    };
    state.counters["register_s"] = registerSeconds;
    state.counters["init_first10_ms"] = 1e3 * mean(0);
    state.counters["init_last10_ms"] = 1e3 * mean(initSeconds.size() - std::min<size_t>(10, initSeconds.size()));
    state.counters["setup_s"] = setupSeconds;
    const size_t n = initSeconds.size();
    state.counters["init_first_ms"] = MeanMs(initSeconds, 0, 1);
    state.counters["later_first10_ms"] = MeanMs(initSeconds, 1, 11);
    state.counters["later_last10_ms"] = MeanMs(initSeconds, std::max<size_t>(1, n - std::min<size_t>(10, n)), n);
    state.counters["later_mean_ms"] = MeanMs(initSeconds, 1, n);
    state.counters["later_first10_cpu_ms"] = MeanMs(initCpuSeconds, 1, 11);
    state.counters["later_last10_cpu_ms"] = MeanMs(initCpuSeconds, std::max<size_t>(1, n - std::min<size_t>(10, n)), n);
    managers.clear();
    for (int i = 0; i < endpoints; ++i) (void)platform::RemoveAudioEndpoint(eRender, EndpointGuid(i));
  }
}

// Initialize with `endpoints` render endpoints registered and no other
// manager alive: after one Initialize that primes the process (it loads the
// endpoints this process has not seen), kInitAloneCalls managers for
// endpoints spread over the whole list are each initialised (timed) and
// destroyed in turn. init_mean_ms and init_median_ms grow only with the
// endpoints registered.
constexpr int kInitAloneCalls = 100;

void BM_InitAlone(benchmark::State& state) {
  const int endpoints = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<ComPtr<IPropertyStore>> stores;
    if (!RegisterEndpoints(endpoints, stores)) {
      state.SkipWithError("the endpoints could not be registered");
      return;
    }
    const auto initialize = [&](int index, double* seconds) {
      ZNTAPOProcessManager manager;
      IPropertyStore* raw = stores[static_cast<size_t>(index)].Get();
      const auto start = std::chrono::steady_clock::now();
      const bool initialized = manager.Initialize(nullptr, &raw, 0) && manager.HasEndpoint();
      if (seconds != nullptr) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      return initialized;
    };
    if (!initialize(0, nullptr)) {
      state.SkipWithError("a manager did not initialise");
      return;
    }
    std::vector<double> initSeconds;
    for (int call = 0; call < kInitAloneCalls; ++call) {
      double seconds = 0;
      if (!initialize(static_cast<int>((int64_t{call} * endpoints) / kInitAloneCalls), &seconds)) {
        state.SkipWithError("a manager did not initialise");
        return;
      }
      initSeconds.push_back(seconds);
    }
    state.counters["init_mean_ms"] = MeanMs(initSeconds, 0, initSeconds.size());
    std::sort(initSeconds.begin(), initSeconds.end());
    state.counters["init_median_ms"] = 1e3 * initSeconds[initSeconds.size() / 2];
    for (int i = 0; i < endpoints; ++i) (void)platform::RemoveAudioEndpoint(eRender, EndpointGuid(i));
  }
}

// Range 0: the stream rate; range 1: the endpoints.
void BM_Period(benchmark::State& state) {
  const int endpoints = static_cast<int>(state.range(1));
  Fleet fleet(endpoints, static_cast<uint32_t>(state.range(0)));
  if (!fleet.Ok()) {
    state.SkipWithError("the managers did not initialise");
    return;
  }
  const double cpu0 = ThreadCpuSeconds();
  for (auto _ : state) fleet.Run();
  const double cpu = (ThreadCpuSeconds() - cpu0) / static_cast<double>(state.iterations());
  state.counters["load_pct"] = 100.0 * cpu / kPeriodSeconds;
  state.counters["us_per_endpoint"] = 1e6 * cpu / endpoints;
}

// Range 0: the stream rate; range 1: the endpoints one core carries. Every
// period's wall time and thread CPU time are kept for the percentiles: the
// wall time includes what other work on the machine takes from the thread,
// the CPU time only the period's own.
void BM_AtCapacity(benchmark::State& state) {
  Fleet fleet(static_cast<int>(state.range(1)), static_cast<uint32_t>(state.range(0)));
  if (!fleet.Ok()) {
    state.SkipWithError("the managers did not initialise");
    return;
  }
  std::vector<double> walls;
  std::vector<double> cpus;
  walls.reserve(100000);
  cpus.reserve(100000);
  const double cpu0 = ThreadCpuSeconds();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = ThreadCpuSeconds();
    fleet.Run();
    cpus.push_back(ThreadCpuSeconds() - cpuStart);
    walls.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  const double cpu = (ThreadCpuSeconds() - cpu0) / static_cast<double>(state.iterations());
  const auto percentile = [](std::vector<double>& v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
  };
  state.counters["load_pct"] = 100.0 * cpu / kPeriodSeconds;
  state.counters["p50_ms"] = 1e3 * percentile(walls, 0.5);
  state.counters["p99_ms"] = 1e3 * percentile(walls, 0.99);
  state.counters["p99_cpu_ms"] = 1e3 * percentile(cpus, 0.99);
}

// The CPU of one endpoint's period, from a fleet of `endpoints` run for a
// while: what the capacity is worked out from.
double CalibrateCpuPerEndpoint(int endpoints, uint32_t rate) {
  Fleet fleet(endpoints, rate);
  if (!fleet.Ok()) return 0;
  for (int i = 0; i < 50; ++i) fleet.Run();
  const int periods = 300;
  const double cpu0 = ThreadCpuSeconds();
  for (int i = 0; i < periods; ++i) fleet.Run();
  return (ThreadCpuSeconds() - cpu0) / periods / endpoints;
}

class ScaleReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      std::map<std::string, double> counters;
      for (const auto& [name, counter] : run.counters) counters[name] = counter.value;
      results_[run.benchmark_name()] = counters;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nEndpoints per core (stereo, 10 ms periods, one thread):\n");
    for (const auto& [name, counters] : results_) {
      if (name.rfind("BM_AtCapacity", 0) != 0) continue;
      std::printf("  %-40s CPU %.0f %% of the period; wall p50 %.2f ms, p99 %.2f ms; CPU p99 %.2f ms (of 10 ms)\n",
                  name.c_str(), counters.at("load_pct"), counters.at("p50_ms"), counters.at("p99_ms"),
                  counters.at("p99_cpu_ms"));
      // The estimate from 64 endpoints leaves out what more endpoints cost
      // in caches; the load measured with the fleet run corrects it.
      const size_t at = name.find("endpoints:");
      const double estimate = at == std::string::npos ? 0 : std::atof(name.c_str() + at + 10);
      if (estimate > 0 && counters.at("load_pct") > 0) {
        std::printf("  %-40s -> %.0f endpoints fill one core at that load\n", "",
                    std::floor(estimate * 100.0 / counters.at("load_pct")));
      }
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> results_;
};

}  // namespace

int main(int argc, char** argv) {
  const znt::testing::ScopedBenchmarkRoot root;
  if (!root.Ready()) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (const int rate : kRates) {
    auto* b = benchmark::RegisterBenchmark("BM_Period", BM_Period)->ArgNames({"rate", "endpoints"});
    for (const int endpoints : {1, 4, 16, 64}) b->Args({rate, endpoints});
    b->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("BM_Setup", BM_Setup)
      ->ArgNames({"endpoints"})
      ->Arg(10)
      ->Arg(100)
      ->Arg(kLargestFleet)
      ->Iterations(1)
      ->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("BM_InitAlone", BM_InitAlone)
      ->ArgNames({"endpoints"})
      ->Arg(10)
      ->Arg(kLargestFleet)
      ->Iterations(1)
      ->Unit(benchmark::kSecond);
  // The endpoints one core carries: as many whole endpoints as fit their
  // CPU per period into the period, measured over 64 of them.
  std::printf("Capacity from 64 endpoints per rate:\n");
  for (const int rate : kRates) {
    const double perEndpoint = CalibrateCpuPerEndpoint(64, static_cast<uint32_t>(rate));
    if (perEndpoint <= 0) {
      std::printf("  %d Hz: the managers did not initialise\n", rate);
      continue;
    }
    const int capacity = std::max(1, static_cast<int>(kPeriodSeconds / perEndpoint));
    std::printf("  %d Hz: %.2f us of CPU per endpoint and period -> %d endpoints per core%s\n", rate,
                1e6 * perEndpoint, capacity, capacity > kLargestFleet ? " (run with fewer)" : "");
    benchmark::RegisterBenchmark("BM_AtCapacity", BM_AtCapacity)
        ->ArgNames({"rate", "endpoints"})
        ->Args({rate, std::min(capacity, kLargestFleet)})
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
  }
  ScaleReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
