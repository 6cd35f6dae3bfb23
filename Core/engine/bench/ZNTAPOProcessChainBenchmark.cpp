// Cost of a process chain per 10 ms period with two blocks of the stand-in
// processing library ("ZNT PEQ", which works in blocks of 256 frames, then
// "ZNT Gain"), stereo and 5.1, at 48000 Hz and at 96000 Hz (resampled to
// 48000 inside the chain), against a memcpy of the period and against the
// two blocks run alone on the same period at the processing rate. The
// chain runs as the process manager drives it: another object for the
// output, padded to a target latency. Each benchmark reports its heap
// allocations per period in steady state. The ratios are printed after the
// table.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Core/audio/ZNTAudioDataFloat.h"
#include "Core/engine/ZNTAPOProcessChain.h"
#include "Core/engine/ZNTAPOProcessWrapper.h"
#include "Core/audio/testing/ZNTBenchmarkPeriods.h"
#include "Platform/testing/BenchmarkRoot.h"

namespace {

constexpr UINT32 kProcessingRate = 48000;

// A period of a 1 kHz tone at `rate`, interleaved, a different level per channel.
std::vector<float> Period(uint32_t channels, uint32_t rate) {
  const uint32_t frames = rate / 100;
  std::vector<float> v(size_t{frames} * channels);
  for (uint32_t f = 0; f < frames; ++f) {
    for (uint32_t c = 0; c < channels; ++c) {
      v[size_t{f} * channels + c] =
          (0.5f / static_cast<float>(c + 1)) * std::sin(2.0f * 3.14159265f * 1000.0f * static_cast<float>(f) / static_cast<float>(rate));
    }
  }
  return v;
}

void BM_Memcpy(benchmark::State& state) {
  const uint32_t channels = static_cast<uint32_t>(state.range(0));
  const uint32_t rate = static_cast<uint32_t>(state.range(1));
  const std::vector<float> in = Period(channels, rate);
  std::vector<float> out(in.size());
  znt::testing::MeasurePeriods(state, rate / 100, [&] {
    std::memcpy(out.data(), in.data(), in.size() * sizeof(float));
    benchmark::DoNotOptimize(out.data());
  });
}

// The chain's two blocks alone, one after the other on a period at the
// processing rate.
void BM_BlocksAlone(benchmark::State& state) {
  const uint32_t channels = static_cast<uint32_t>(state.range(0));
  const std::vector<float> in = Period(channels, kProcessingRate);
  ZNTAPOProcessWrapper band;
  ZNTAPOProcessWrapper gain;
  if (!band.Create("ZNT PEQ", "", "", nullptr) || !gain.Create("ZNT Gain", "", "", nullptr) ||
      !band.Init(channels, kProcessingRate) || !gain.Init(channels, kProcessingRate)) {
    state.SkipWithError("the processing library is not available");
    return;
  }
  ZNTAudioDataFloat d;
  znt::testing::MeasurePeriods(state, kProcessingRate / 100, [&] {
    d.Assign(in.data(), kProcessingRate / 100, channels, /*interleaved=*/true, kProcessingRate);
    band.Process(&d);
    gain.Process(&d);
  });
}

void BM_Chain(benchmark::State& state) {
  const uint32_t channels = static_cast<uint32_t>(state.range(0));
  const uint32_t rate = static_cast<uint32_t>(state.range(1));
  const std::vector<float> in = Period(channels, rate);
  const UINT32 mask = channels == 6 ? kChannelClassSurround51 : kChannelClassStereo;

  ZNTAPOChainConfiguration config;
  (void)config.endpoint.endpointGuid.Parse(u"{1E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}");
  config.endpoint.isRender = true;
  ZNTAPOChainEntry entry;
  entry.processes = {{.tech_id = "ZNT PEQ", .instance_id = "", .hook = ""},
                     {.tech_id = "ZNT Gain", .instance_id = "", .hook = ""}};
  config.mode.GetChainDefinition().Append(entry);
  config.inMask = mask;
  config.outMask = mask;
  config.sampleRate = rate;

  ZNTAPOProcessChain chain;
  chain.SetTargetLatency(3000000);  // padded, as every chain of an endpoint is
  if (!chain.Build(config)) {
    state.SkipWithError("the chain did not build");
    return;
  }
  ZNTAudioDataFloat input;
  ZNTAudioDataFloat output;
  const uint32_t frames = rate / 100;
  znt::testing::MeasurePeriods(state, frames, [&] {
    input.Assign(in.data(), frames, channels, /*interleaved=*/true, rate);
    output.Init(frames, channels, rate);
    chain.Process(&input, &output, nullptr);
    benchmark::DoNotOptimize(output.GetBuffer(/*write=*/false, /*interleaved=*/true));
  });
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nRatios (same run):\n");
    for (const char* channels : {"2", "6"}) {
      const std::string blocks = std::string("BM_BlocksAlone/ch:") + channels;
      for (const char* rate : {"48000", "96000"}) {
        const std::string suffix = std::string("/ch:") + channels + "/rate:" + rate;
        const auto chain = times_.find("BM_Chain" + suffix);
        const auto copy = times_.find("BM_Memcpy" + suffix);
        const auto alone = times_.find(blocks);
        if (chain == times_.end() || copy == times_.end() || alone == times_.end()) continue;
        std::printf("  chain %s ch at %s Hz: %8.2f x memcpy of its period, %6.2f x its blocks alone\n",
                    channels, rate, chain->second / copy->second, chain->second / alone->second);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // A root of its own, and the main thread in the multithreaded apartment as
  // the engine's threads are (COM objects are created only there).
  const znt::testing::ScopedBenchmarkRoot root;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  using Function = void (*)(benchmark::State&);
  const std::pair<const char*, Function> perFormat[] = {{"BM_Memcpy", BM_Memcpy}, {"BM_Chain", BM_Chain}};
  for (auto [name, fn] : perFormat) {
    benchmark::RegisterBenchmark(name, fn)
        ->ArgNames({"ch", "rate"})
        ->Args({2, 48000})
        ->Args({6, 48000})
        ->Args({2, 96000})
        ->Args({6, 96000});
  }
  benchmark::RegisterBenchmark("BM_BlocksAlone", BM_BlocksAlone)->ArgName("ch")->Arg(2)->Arg(6);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
