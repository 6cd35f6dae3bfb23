// Cost of the audio blocks per 480-frame period at 48000 Hz, stereo and 5.1,
// against a memcpy of the period, and of the resampling chain against the
// raw speexdsp resampler streaming the same audio at the same quality. Each
// benchmark also reports the heap allocations it makes per period in steady
// state, as the allocation counter of the tests sees them (-1 in a build
// that counts none).
// The ratios are printed after the table.
#include <benchmark/benchmark.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Core/audio/ZNTAudioDataFloat.h"
#include "Core/audio/ZNTAudioProcessBlock.h"
#include "Core/audio/ZNTAudioProcessDelay.h"
#include "Core/audio/ZNTAudioProcessDownmix.h"
#include "Core/audio/ZNTAudioProcessResampleChain.h"
#include "Core/audio/ZNTXFadeFunction.h"
#include "Platform/dmo/ResamplerMediaObject.h"
#include "Platform/testing/AllocationCounter.h"

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kPeriodFrames = 480;

// A period of a 1 kHz tone, interleaved, with a different level per channel.
std::vector<float> Period(uint32_t channels) {
  std::vector<float> v(size_t{kPeriodFrames} * channels);
  for (uint32_t f = 0; f < kPeriodFrames; ++f)
    for (uint32_t c = 0; c < channels; ++c)
      v[size_t{f} * channels + c] = (0.5f / (c + 1)) * std::sin(2.0f * 3.14159265f * 1000.0f * f / kRate);
  return v;
}

// Runs body once per iteration after a few warm-up periods, and reports the
// allocations per period of the timed part.
template <typename Body>
void Measure(benchmark::State& state, Body&& body) {
  for (int i = 0; i < 50; ++i) body();
  const long before = znt::testing::ThreadAllocations();
  for (auto _ : state) {
    body();
    benchmark::ClobberMemory();
  }
  const long made = znt::testing::ThreadAllocations() - before;
  state.counters["allocs_per_period"] =
      znt::testing::AllocationsCounted()
          ? static_cast<double>(made) / static_cast<double>(state.iterations())
          : -1;
  state.SetItemsProcessed(state.iterations() * kPeriodFrames);
}

void BM_Memcpy(benchmark::State& state) {
  const uint32_t channels = static_cast<uint32_t>(state.range(0));
  const std::vector<float> in = Period(channels);
  std::vector<float> out(in.size());
  Measure(state, [&] {
    std::memcpy(out.data(), in.data(), in.size() * sizeof(float));
    benchmark::DoNotOptimize(out.data());
  });
}

void BM_InterleavedPlanarRoundTrip(benchmark::State& state) {
  const uint32_t channels = static_cast<uint32_t>(state.range(0));
  const std::vector<float> in = Period(channels);
  ZNTAudioDataFloat d;
  d.Assign(in.data(), kPeriodFrames, channels, true, kRate);
  Measure(state, [&] {
    benchmark::DoNotOptimize(d.GetBuffer(true, false));  // to planar, interleaved dropped
    benchmark::DoNotOptimize(d.GetBuffer(true, true));   // and back
  });
}

void BM_DelayLine(benchmark::State& state) {
  const uint32_t channels = static_cast<uint32_t>(state.range(0));
  const std::vector<float> in = Period(channels);
  ZNTAudioProcessDelay delay;
  delay.Init(channels, kRate);
  delay.SetDelay(1440);
  ZNTAudioDataFloat d;
  d.Assign(in.data(), kPeriodFrames, channels, false, kRate);
  Measure(state, [&] { delay.Process(&d); });
}

void BM_Downmix(benchmark::State& state) {
  const uint32_t mode = static_cast<uint32_t>(state.range(0));
  const uint32_t channels = static_cast<uint32_t>(state.range(1));
  const std::vector<float> in = Period(channels);
  ZNTAudioProcessDownmix downmix(mode);
  ZNTAudioDataFloat d;
  // A fresh period each time (folding the same one again would decay it
  // into denormals): the figure includes one copy of the period.
  Measure(state, [&] {
    d.Assign(in.data(), kPeriodFrames, channels, true, kRate);
    downmix.Process(&d);
  });
}

struct IdentityBlock : ZNTAudioProcessBlock {
  bool Init(uint32_t channels, uint32_t sampleRate) override {
    SetBlockSize(0, channels);
    SetBlockSize(256, channels);
    return true;
  }
  void SetBypass(bool) ZNT_REALTIME override {}
  bool IsBypassed() ZNT_REALTIME override { return false; }
  void ProcessBlock(IZNTAudioData<float>*) ZNT_REALTIME override {}
};

void BM_BlockAdapter256(benchmark::State& state) {
  const uint32_t channels = static_cast<uint32_t>(state.range(0));
  const std::vector<float> in = Period(channels);
  IdentityBlock block;
  block.Init(channels, kRate);
  ZNTAudioDataFloat d;
  d.Assign(in.data(), kPeriodFrames, channels, true, kRate);
  Measure(state, [&] { block.Process(&d); });
}

void BM_Crossfade(benchmark::State& state) {
  const uint32_t channels = static_cast<uint32_t>(state.range(0));
  const std::vector<float> in = Period(channels);
  ZNTXFadeFunction fade;
  ZNTAudioDataFloat outgoing, incoming;
  outgoing.Assign(in.data(), kPeriodFrames, channels, true, kRate);
  incoming.Assign(in.data(), kPeriodFrames, channels, true, kRate);
  // Every period on the ramp: start again once it is done.
  Measure(state, [&] {
    if (fade.GetPosition() >= fade.GetHoldLength() + fade.GetFadeLength()) fade.Init(kRate, 0);
    fade.Process(&outgoing, &incoming);
  });
}

struct NullBlock : IZNTAudioProcess<float> {
  bool Init(uint32_t, uint32_t) override { return true; }
  void SetBypass(bool) ZNT_REALTIME override {}
  bool IsBypassed() ZNT_REALTIME override { return false; }
  uint32_t GetLatency() ZNT_REALTIME override { return 0; }
  void Process(IZNTAudioData<float>*) ZNT_REALTIME override {}
};

void BM_ResampleChain48kVia44k1(benchmark::State& state) {
  const uint32_t channels = static_cast<uint32_t>(state.range(0));
  const std::vector<float> in = Period(channels);
  NullBlock child;
  ZNTAudioProcessResampleChain chain;
  chain.Add(&child);
  chain.SetInternalRate(44100);
  if (!chain.Init(channels, kRate)) {
    state.SkipWithError("resampling chain did not initialise");
    return;
  }
  ZNTAudioDataFloat d;
  Measure(state, [&] {
    d.Assign(in.data(), kPeriodFrames, channels, true, kRate);
    chain.Process(&d);
  });
}

// The library alone: 48000 to 44100 and back, same quality, same periods.
void BM_SpeexRaw48kVia44k1(benchmark::State& state) {
  const uint32_t channels = static_cast<uint32_t>(state.range(0));
  const std::vector<float> in = Period(channels);
  int error = 0;
  SpeexResamplerState* there = speex_resampler_init(channels, kRate, 44100, platform::kResamplerQuality, &error);
  SpeexResamplerState* back = speex_resampler_init(channels, 44100, kRate, platform::kResamplerQuality, &error);
  std::vector<float> middle((kPeriodFrames + 16) * channels), out((kPeriodFrames + 32) * channels);
  std::vector<float> copy(in.size());
  Measure(state, [&] {
    std::memcpy(copy.data(), in.data(), in.size() * sizeof(float));
    spx_uint32_t inFrames = kPeriodFrames, midFrames = kPeriodFrames + 16;
    speex_resampler_process_interleaved_float(there, copy.data(), &inFrames, middle.data(), &midFrames);
    spx_uint32_t outFrames = kPeriodFrames + 32;
    speex_resampler_process_interleaved_float(back, middle.data(), &midFrames, out.data(), &outFrames);
    benchmark::DoNotOptimize(out.data());
  });
  speex_resampler_destroy(there);
  speex_resampler_destroy(back);
}

// The console table, then every figure as a ratio: to the memcpy of the
// same channel count, and the resampling chain to the raw library.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nRatios (same run):\n");
    for (const auto& [name, time] : times_) {
      const std::string channels = name.substr(name.rfind("ch:"));
      const auto reference = times_.find("BM_Memcpy/" + channels);
      if (reference == times_.end()) continue;
      std::printf("  %-44s %8.2f x memcpy\n", name.c_str(), time / reference->second);
    }
    for (const char* channels : {"ch:2", "ch:6"}) {
      const auto chain = times_.find(std::string("BM_ResampleChain48kVia44k1/") + channels);
      const auto raw = times_.find(std::string("BM_SpeexRaw48kVia44k1/") + channels);
      if (chain != times_.end() && raw != times_.end()) {
        std::printf("  resampling chain / raw speexdsp, %s       %8.2f\n", channels, chain->second / raw->second);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  using Function = void (*)(benchmark::State&);
  const std::pair<const char*, Function> perChannels[] = {
      {"BM_Memcpy", BM_Memcpy},
      {"BM_InterleavedPlanarRoundTrip", BM_InterleavedPlanarRoundTrip},
      {"BM_DelayLine", BM_DelayLine},
      {"BM_BlockAdapter256", BM_BlockAdapter256},
      {"BM_Crossfade", BM_Crossfade},
      {"BM_ResampleChain48kVia44k1", BM_ResampleChain48kVia44k1},
      {"BM_SpeexRaw48kVia44k1", BM_SpeexRaw48kVia44k1},
  };
  for (auto [name, fn] : perChannels) {
    benchmark::RegisterBenchmark(name, fn)->ArgName("ch")->Arg(2)->Arg(6);
  }
  benchmark::RegisterBenchmark("BM_Downmix", BM_Downmix)->ArgNames({"mode", "ch"})->Args({1, 6})->Args({2, 2})->Args({3, 2});
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
