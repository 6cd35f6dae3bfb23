// Cost of the process manager's buffer road per 10 ms period: a bypassed
// chain, a two-block chain ("ZNT PEQ" then "ZNT Gain") at 48000 Hz and the
// same chain resampled (a 96000 Hz stream processed at 48000 Hz), stereo and
// 5.1, against a memcpy of the period; the bypassed road also against the
// plainest loop that does its work (the period copied, then delayed by the
// road's delay through a ring with memcpy); and one period during a
// crossfade against a steady one. Every benchmark reports its heap allocations per
// period; the ratios are printed after the table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Core/engine/ZNTAPOProcessManager.h"
#include "Core/settings/ZNTPropertySet.h"
#include "Core/settings/ZNTSystemNames.h"
#include "Platform/heapcalls/HeapCallCounter.h"
#include "Platform/module/PathTranslation.h"
#include "Platform/registry/Registry.h"
#include "Platform/testing/BenchmarkRoot.h"

namespace {

// Times the manager's Process on one tone period played over and over, and sets the results
// against each other. A Road stores the enable setting in the registry, then initialises, locks
// and warms up a manager, all before a benchmark's timed loop begins. BM_Road and BM_Crossfade
// drive such a Road, while BM_Memcpy copies the same tone as the yardstick. RatioReporter finds
// the results again by their exact names, so the names and argument labels registered in main must
// change together with its lookups.
constexpr const char16_t* kGuid = u"{3A9C7FB1-CCCC-4DEF-AF01-CDEF01234567}";

// A period of a 1 kHz tone at `rate`, interleaved, a different level per channel.
std::vector<float> Period(uint32_t channels, uint32_t rate) {
  // 10 ms of frames: 480 at 48000 Hz, 960 at 96000 Hz. Either holds ten whole cycles of the tone,
  // so the buffer can be replayed without a jump at the seam.
  const uint32_t frames = rate / 100;
  std::vector<float> v(size_t{frames} * channels);
  for (uint32_t f = 0; f < frames; ++f) {
    for (uint32_t c = 0; c < channels; ++c) {
      // Channel 0 peaks at 0.5, channel 1 at 0.25, channel 5 at about 0.083.
      v[size_t{f} * channels + c] = (0.5f / static_cast<float>(c + 1)) *
                                    std::sin(2.0f * 3.14159265f * 1000.0f * static_cast<float>(f) /
                                             static_cast<float>(rate));
    }
  }
  return v;
}

ZNTAPOEndpointInfo BenchEndpoint() {
  ZNTAPOEndpointInfo endpoint;
  (void)endpoint.endpointGuid.Parse(kGuid);
  // Built from the text of the parsed GUID, so Parse has to come first.
  endpoint.productKey = ZNTWString(znt_names::kProductKeyRoot) + u"\\" + endpoint.endpointGuid.text;
  endpoint.configFile = platform::PlatformPathFromHost(std::string(ZNT_MANAGER_CONFIGS) + "/bench.xml");
  endpoint.description = u"Bench";
  return endpoint;
}

// Stores "KAPO3-Process Enable" for the endpoint, as the control application does.
void StoreProcessEnable(const ZNTAPOEndpointInfo& endpoint, bool enabled) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, endpoint.productKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                      nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  ZNTPropertySet set;
  // The 0 is written out too: every Road uses the same key, so a 1 stored by an earlier benchmark
  // would otherwise still be there.
  set.SetLong(znt_names::kProcessEnableControlW, enabled ? 1 : 0);
  std::vector<unsigned char> bytes;
  if (set.Serialize(bytes)) {
    (void)RegSetValueExW(key, znt_names::kGlobalSettingsValue, 0, REG_BINARY, bytes.data(),
                         static_cast<DWORD>(bytes.size()));
  }
  RegCloseKey(key);
}

// A locked manager, past the crossfade that follows every lock.
class Road {
 public:
  Road(bool bypassed, uint32_t channels, uint32_t rate)
      : frames_(rate / 100), in_(Period(channels, rate)), out_(in_.size()) {
    const ZNTAPOEndpointInfo endpoint = BenchEndpoint();
    // Stored ahead of InitializeEndpoint, so the setting is already in the registry when the
    // manager starts.
    StoreProcessEnable(endpoint, !bypassed);
    ok_ = manager_.InitializeEndpoint(endpoint, 0) && manager_.LockForProcess(channels, channels, rate, 0);
    // The settings thread takes up what changed during the lock: one crossfade.
    for (int i = 0; i < 2000 && manager_.GetState() != ZNTAPOProcessManager::kStateCrossfading; ++i) {
      Run();
      benchmark::DoNotOptimize(out_.data());
    }
    while (manager_.GetState() == ZNTAPOProcessManager::kStateCrossfading) Run();
    // Another 50 periods, half a second of audio, run after the fade before anything is measured.
    for (int i = 0; i < 50; ++i) Run();
  }
  bool Ok() const { return ok_; }
  void Run() {
    // Process takes the frame counts by pointer; fresh locals for each period keep frames_ out of
    // its reach.
    UINT32 inFrames = frames_;
    UINT32 outFrames = frames_;
    manager_.Process(in_.data(), &inFrames, out_.data(), &outFrames);
    benchmark::DoNotOptimize(out_.data());
  }
  // The manager belongs to the Road, so the reference is good only as long as the Road lives.
  ZNTAPOProcessManager& Manager() { return manager_; }
  uint32_t Frames() const { return frames_; }

 private:
  ZNTAPOProcessManager manager_;
  uint32_t frames_;
  // Must stay declared before out_, whose size the constructor takes from it.
  std::vector<float> in_;
  std::vector<float> out_;
  bool ok_ = false;
};

// `before` is a ThreadAllocations reading taken after the setup, so buffers and managers built
// earlier do not count. 300 allocations over 100 periods give 3; -1 means that there is no count,
// not that there were no allocations.
void ReportAllocations(benchmark::State& state, long before, int64_t periods) {
  const long made = platform::ThreadAllocations() - before;
  state.counters["allocs_per_period"] =
      platform::HeapCallsCounted() && periods > 0
          ? static_cast<double>(made) / static_cast<double>(periods)
          : -1;
}

void BM_Memcpy(benchmark::State& state) {
  const auto channels = static_cast<uint32_t>(state.range(0));
  const auto rate = static_cast<uint32_t>(state.range(1));
  const std::vector<float> in = Period(channels, rate);
  std::vector<float> out(in.size());
  const long before = platform::ThreadAllocations();
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size() * sizeof(float));
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler treat the copied bytes as read, so it cannot drop the memcpy.
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before, state.iterations());
}

// The bypassed road's work done plainly: a copy of the period into a work
// buffer, then the delay of the bypassed chains (their latency in frames)
// through a ring, from the work buffer into the output, by memcpy.
void BM_CopyAndDelay(benchmark::State& state) {
  const auto channels = static_cast<uint32_t>(state.range(0));
  const auto rate = static_cast<uint32_t>(state.range(1));
  size_t delay = 0;
  {
    Road road(/*bypassed=*/true, channels, rate);
    if (!road.Ok()) {
      state.SkipWithError("the manager did not initialise");
      return;
    }
    delay = road.Manager().GetCurrentChain()->GetDelayFrames();
  }
  if (delay == 0) {
    state.SkipWithError("the bypassed road has no delay");
    return;
  }
  const std::vector<float> in = Period(channels, rate);
  const size_t frames = rate / 100;
  std::vector<float> work(in.size());
  std::vector<float> out(in.size());
  std::vector<float> ring(delay * channels, 0.0f);
  size_t head = 0;
  const long before = platform::ThreadAllocations();
  for (auto _ : state) {
    std::memcpy(work.data(), in.data(), in.size() * sizeof(float));
    for (size_t done = 0; done < frames;) {
      const size_t run = std::min(frames - done, delay - head);
      const size_t bytes = run * channels * sizeof(float);
      std::memcpy(out.data() + done * channels, ring.data() + head * channels, bytes);
      std::memcpy(ring.data() + head * channels, work.data() + done * channels, bytes);
      done += run;
      head = head + run == delay ? 0 : head + run;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before, state.iterations());
  state.counters["delay_frames"] = static_cast<double>(delay);
}

// Range 2: 1 bypassed, 0 processing.
void BM_Road(benchmark::State& state) {
  Road road(state.range(2) != 0, static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
  if (!road.Ok()) {
    state.SkipWithError("the manager did not initialise");
    return;
  }
  const long before = platform::ThreadAllocations();
  for (auto _ : state) road.Run();
  ReportAllocations(state, before, state.iterations());
  // One iteration is one period here, which makes items per second periods per second, the figure
  // the reporter inverts.
  state.SetItemsProcessed(state.iterations());
}

// One crossfade per iteration between two equally built chains, stereo at
// 48000 Hz; items are periods, so items per second compare with BM_Road's.
void BM_Crossfade(benchmark::State& state) {
  Road road(/*bypassed=*/false, 2, 48000);
  if (!road.Ok()) {
    state.SkipWithError("the manager did not initialise");
    return;
  }
  ZNTAPOProcessManager& manager = road.Manager();
  int64_t periods = 0;
  long allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The settings thread waits for a change; this thread plays it.
    manager.BuildChain(manager.GetNextChain());
    (void)manager.SwitchState(ZNTAPOProcessManager::kStateCrossfading);
    const long before = platform::ThreadAllocations();
    state.ResumeTiming();
    while (manager.GetState() == ZNTAPOProcessManager::kStateCrossfading) {
      road.Run();
      ++periods;
    }
    state.PauseTiming();
    allocations += platform::ThreadAllocations() - before;
    state.ResumeTiming();
  }
  state.counters["allocs_per_period"] =
      platform::HeapCallsCounted() && periods > 0
          ? static_cast<double>(allocations) / static_cast<double>(periods)
          : -1;
  state.counters["periods_per_fade"] =
      static_cast<double>(periods) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.SetItemsProcessed(periods);
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
      const auto items = run.counters.find("items_per_second");
      if (items != run.counters.end() && items->second.value > 0) {
        periodTimes_[run.benchmark_name()] = 1.0 / items->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nRatios (same run, CPU time):\n");
    const std::pair<const char*, const char*> roads[] = {
        {"bypassed", "48000/bypass:1"}, {"two blocks", "48000/bypass:0"}, {"resampled", "96000/bypass:0"}};
    for (const char* channels : {"2", "6"}) {
      for (auto [what, suffix] : roads) {
        const std::string rate = std::string(suffix).substr(0, 5);
        const auto road = times_.find(std::string("BM_Road/ch:") + channels + "/rate:" + suffix);
        const auto copy = times_.find(std::string("BM_Memcpy/ch:") + channels + "/rate:" + rate);
        if (road == times_.end() || copy == times_.end()) continue;
        std::printf("  road %-10s %s ch: %8.2f x memcpy of its period", what, channels,
                    road->second / copy->second);
        const auto plain = times_.find(std::string("BM_CopyAndDelay/ch:") + channels + "/rate:" + rate);
        if (std::string(suffix).ends_with("bypass:1") && plain != times_.end()) {
          std::printf(", %6.2f x a copy plus the same delay", road->second / plain->second);
        }
        std::printf("\n");
      }
    }
    const auto fade = periodTimes_.find("BM_Crossfade");
    const auto steady = periodTimes_.find("BM_Road/ch:2/rate:48000/bypass:0");
    if (fade != periodTimes_.end() && steady != periodTimes_.end()) {
      std::printf("  period during a crossfade: %6.2f x a steady period (stereo, 48000 Hz)\n",
                  fade->second / steady->second);
    }
  }

 private:
  std::map<std::string, double> times_;
  // Kept apart from times_ because an iteration of BM_Crossfade spans a whole fade, so only times
  // per period compare with BM_Road.
  std::map<std::string, double> periodTimes_;
};

}  // namespace

int main(int argc, char** argv) {
  const znt::testing::ScopedBenchmarkRoot root;
  if (!root.Ready()) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RegisterBenchmark("BM_Memcpy", BM_Memcpy)
      ->ArgNames({"ch", "rate"})
      ->Args({2, 48000})
      ->Args({6, 48000})
      ->Args({2, 96000})
      ->Args({6, 96000});
  benchmark::RegisterBenchmark("BM_CopyAndDelay", BM_CopyAndDelay)
      ->ArgNames({"ch", "rate"})
      ->Args({2, 48000})
      ->Args({6, 48000});
  benchmark::RegisterBenchmark("BM_Road", BM_Road)
      ->ArgNames({"ch", "rate", "bypass"})
      ->Args({2, 48000, 1})
      ->Args({6, 48000, 1})
      ->Args({2, 48000, 0})
      ->Args({6, 48000, 0})
      ->Args({2, 96000, 0})
      ->Args({6, 96000, 0});
  benchmark::RegisterBenchmark("BM_Crossfade", BM_Crossfade);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
