// Cost of the audio blocks per 480-frame period at 48000 Hz, stereo and 5.1,
// against a memcpy of the period and against a plain reference loop written
// here that does the same work (suffix "Reference"), and of the resampling
// chain against the raw speexdsp resampler streaming the same audio at the
// same quality. The "Interleaved" variants run a block between interleaved
// neighbours, as the process chain meets it: the period is written
// interleaved before the block and read interleaved after it. Each
// benchmark also reports the heap allocations it makes per period in steady
// state, as the allocation counter of the tests sees them (-1 in a build
// that counts none).
// The ratios are printed after the table.
#include <benchmark/benchmark.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Core/audio/ZNTAudioDataFloat.h"
#include "Core/audio/ZNTAudioProcessBlock.h"
#include "Core/audio/ZNTAudioProcessDelay.h"
#include "Core/audio/ZNTAudioProcessDownmix.h"
#include "Core/audio/ZNTAudioProcessResampleChain.h"
#include "Core/audio/ZNTXFadeFunction.h"
#include "Platform/dmo/ResamplerMediaObject.h"
#include "Core/audio/testing/ZNTBenchmarkPeriods.h"
#include "Platform/testing/BenchmarkRoot.h"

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

// One period's work per iteration, with its allocations per period.
template <typename Body>
void Measure(benchmark::State& state, Body&& body) {
  znt::testing::MeasurePeriods(state, kPeriodFrames, body);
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

// The neighbour before a block writes the period interleaved; the one after
// reads it interleaved.
void WriteInterleaved(ZNTAudioDataFloat& d, const std::vector<float>& period, uint32_t channels) {
  if (d.GetFrameCount() != kPeriodFrames || d.GetChannelCount() != channels) d.Init(kPeriodFrames, channels, kRate);
  std::memcpy(d.GetBufferForOverwrite(/*interleaved=*/true), period.data(),
              period.size() * sizeof(float));
  d.ReleaseBuffer();
}
const float* ReadInterleaved(ZNTAudioDataFloat& d) {
  const float* p = d.GetBuffer(/*write=*/false, /*interleaved=*/true);
  d.ReleaseBuffer();
  benchmark::DoNotOptimize(p);
  return p;
}

// Plain loops with the channel count known to the compiler.
template <uint32_t kChannels>
void ReferenceToPlanar(const float* in, float* out, uint32_t frames) {
  for (uint32_t f = 0; f < frames; ++f)
    for (uint32_t c = 0; c < kChannels; ++c) out[size_t{c} * frames + f] = in[size_t{f} * kChannels + c];
}
template <uint32_t kChannels>
void ReferenceToInterleaved(const float* in, float* out, uint32_t frames) {
  for (uint32_t f = 0; f < frames; ++f)
    for (uint32_t c = 0; c < kChannels; ++c) out[size_t{f} * kChannels + c] = in[size_t{c} * frames + f];
}

template <uint32_t kChannels>
void RoundTripReference(benchmark::State& state) {
  const std::vector<float> in = Period(kChannels);
  std::vector<float> planar(in.size()), back(in.size());
  Measure(state, [&] {
    ReferenceToPlanar<kChannels>(in.data(), planar.data(), kPeriodFrames);
    ReferenceToInterleaved<kChannels>(planar.data(), back.data(), kPeriodFrames);
    benchmark::DoNotOptimize(back.data());
  });
}
void BM_InterleavedPlanarRoundTripReference(benchmark::State& state) {
  state.range(0) == 2 ? RoundTripReference<2>(state) : RoundTripReference<6>(state);
}

void BM_InterleavedPlanarRoundTrip(benchmark::State& state) {
  const uint32_t channels = static_cast<uint32_t>(state.range(0));
  const std::vector<float> in = Period(channels);
  ZNTAudioDataFloat d;
  d.Assign(in.data(), kPeriodFrames, channels, /*interleaved=*/true, kRate);
  Measure(state, [&] {
    benchmark::DoNotOptimize(
        d.GetBuffer(/*write=*/true, /*interleaved=*/false));  // to planar, interleaved dropped
    benchmark::DoNotOptimize(d.GetBuffer(/*write=*/true, /*interleaved=*/true));  // and back
  });
}

void BM_DelayLine(benchmark::State& state) {
  const uint32_t channels = static_cast<uint32_t>(state.range(0));
  const std::vector<float> in = Period(channels);
  ZNTAudioProcessDelay delay;
  delay.Init(channels, kRate);
  delay.SetDelay(1440);
  ZNTAudioDataFloat d;
  d.Assign(in.data(), kPeriodFrames, channels, /*interleaved=*/false, kRate);
  Measure(state, [&] { delay.Process(&d); });
}

// A block between interleaved neighbours, set up for the benchmark's
// channel count.
void BetweenInterleavedNeighbours(benchmark::State& state, IZNTAudioProcess<float>& block) {
  const uint32_t channels = static_cast<uint32_t>(state.range(0));
  const std::vector<float> in = Period(channels);
  ZNTAudioDataFloat d;
  Measure(state, [&] {
    WriteInterleaved(d, in, channels);
    block.Process(&d);
    ReadInterleaved(d);
  });
}

void BM_DelayLineInterleaved(benchmark::State& state) {
  ZNTAudioProcessDelay delay;
  delay.Init(static_cast<uint32_t>(state.range(0)), kRate);
  delay.SetDelay(1440);
  BetweenInterleavedNeighbours(state, delay);
}

// A delay line over interleaved frames: one circular line of delay frames.
template <uint32_t kChannels>
void DelayReference(benchmark::State& state) {
  constexpr uint32_t kDelay = 1440;
  const std::vector<float> in = Period(kChannels);
  std::vector<float> line(size_t{kDelay} * kChannels, 0.0f), buffer(in.size());
  uint32_t position = 0;
  Measure(state, [&] {
    std::memcpy(buffer.data(), in.data(), in.size() * sizeof(float));
    for (uint32_t f = 0; f < kPeriodFrames; ++f) {
      float* held = line.data() + size_t{position} * kChannels;
      float* frame = buffer.data() + size_t{f} * kChannels;
      for (uint32_t c = 0; c < kChannels; ++c) std::swap(held[c], frame[c]);
      if (++position == kDelay) position = 0;
    }
    benchmark::DoNotOptimize(buffer.data());
  });
}
void BM_DelayLineInterleavedReference(benchmark::State& state) {
  state.range(0) == 2 ? DelayReference<2>(state) : DelayReference<6>(state);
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
    d.Assign(in.data(), kPeriodFrames, channels, /*interleaved=*/true, kRate);
    downmix.Process(&d);
  });
}

// The same work plainly: a copy of the period, then the fold in place.
void BM_DownmixReference(benchmark::State& state) {
  const std::vector<float> in = Period(6);
  std::vector<float> d(in.size());
  constexpr float g = ZNTAudioProcessDownmix::kFoldGain;
  Measure(state, [&] {
    std::memcpy(d.data(), in.data(), in.size() * sizeof(float));
    for (uint32_t f = 0; f < kPeriodFrames; ++f) {
      float* frame = d.data() + size_t{f} * 6;
      const float left = (frame[2] + frame[4]) * g + frame[0];
      const float right = (frame[2] + frame[5]) * g + frame[1];
      frame[0] = left;
      frame[1] = right;
      frame[2] = frame[3] = frame[4] = frame[5] = 0.0f;
    }
    benchmark::DoNotOptimize(d.data());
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
  d.Assign(in.data(), kPeriodFrames, channels, /*interleaved=*/true, kRate);
  Measure(state, [&] { block.Process(&d); });
}

void BM_BlockAdapter256Interleaved(benchmark::State& state) {
  IdentityBlock block;
  block.Init(static_cast<uint32_t>(state.range(0)), kRate);
  BetweenInterleavedNeighbours(state, block);
}

// Re-blocking written plainly: interleaved frames go into a planar input
// ring, each full block is copied out, handed to the (identity) algorithm and
// copied into a planar output ring, from which the period is interleaved
// back; two blocks of delay, as the adapter.
template <uint32_t kChannels>
void AdapterReference(benchmark::State& state) {
  constexpr uint32_t kBlock = 256;
  constexpr uint32_t kCapacity = 2 * kBlock;
  const std::vector<float> in = Period(kChannels);
  std::vector<float> inputRing(size_t{kCapacity} * kChannels, 0.0f), outputRing(size_t{kCapacity} * kChannels, 0.0f);
  std::vector<float> block(size_t{kBlock} * kChannels), buffer(in.size());
  uint32_t inWrite = kBlock, inRead = 0, inCount = kBlock;     // one block of silence waiting
  uint32_t outWrite = kBlock, outRead = 0;  // and one ready
  Measure(state, [&] {
    std::memcpy(buffer.data(), in.data(), in.size() * sizeof(float));
    for (uint32_t f = 0; f < kPeriodFrames; ++f) {
      for (uint32_t c = 0; c < kChannels; ++c) {
        inputRing[size_t{c} * kCapacity + inWrite] = buffer[size_t{f} * kChannels + c];
      }
      inWrite = (inWrite + 1) % kCapacity;
      if (++inCount == 2 * kBlock) {
        for (uint32_t c = 0; c < kChannels; ++c) {
          for (uint32_t i = 0; i < kBlock; ++i) block[size_t{c} * kBlock + i] = inputRing[size_t{c} * kCapacity + (inRead + i) % kCapacity];
        }
        inRead = (inRead + kBlock) % kCapacity;
        inCount -= kBlock;
        benchmark::DoNotOptimize(block.data());
        for (uint32_t c = 0; c < kChannels; ++c) {
          for (uint32_t i = 0; i < kBlock; ++i) outputRing[size_t{c} * kCapacity + (outWrite + i) % kCapacity] = block[size_t{c} * kBlock + i];
        }
        outWrite = (outWrite + kBlock) % kCapacity;
      }
      for (uint32_t c = 0; c < kChannels; ++c) {
        buffer[size_t{f} * kChannels + c] = outputRing[size_t{c} * kCapacity + outRead];
      }
      outRead = (outRead + 1) % kCapacity;
    }
    benchmark::DoNotOptimize(buffer.data());
  });
}
void BM_BlockAdapter256InterleavedReference(benchmark::State& state) {
  state.range(0) == 2 ? AdapterReference<2>(state) : AdapterReference<6>(state);
}

void BM_Crossfade(benchmark::State& state) {
  const uint32_t channels = static_cast<uint32_t>(state.range(0));
  const std::vector<float> in = Period(channels);
  ZNTXFadeFunction fade;
  fade.SetFormat(kRate);
  ZNTAudioDataFloat outgoing, incoming;
  outgoing.Assign(in.data(), kPeriodFrames, channels, /*interleaved=*/true, kRate);
  incoming.Assign(in.data(), kPeriodFrames, channels, /*interleaved=*/true, kRate);
  // Every period on the ramp: start again once it is done.
  Measure(state, [&] {
    if (fade.GetPosition() >= fade.GetHoldLength() + fade.GetFadeLength()) fade.Init(kRate, 0);
    fade.Process(&outgoing, &incoming);
  });
}

// The ramp as a plain loop over a gain table, restarted like the block's.
template <uint32_t kChannels>
void CrossfadeReference(benchmark::State& state) {
  const std::vector<float> in = Period(kChannels);
  const uint32_t fadeLength = kRate * 3 / 100;
  std::vector<float> gains(fadeLength);
  for (uint32_t i = 0; i < fadeLength; ++i) gains[i] = powf(10.0f, (static_cast<float>(i) * (120.0f / fadeLength) - 120.0f) / 20.0f);
  std::vector<float> incoming(in.size());
  uint32_t position = 0;
  std::memcpy(incoming.data(), in.data(), in.size() * sizeof(float));
  Measure(state, [&] {
    if (position >= fadeLength) position = 0;
    const uint32_t end = std::min(fadeLength, position + kPeriodFrames);
    const float* out = in.data();
    float* to = incoming.data();
    for (uint32_t p = position; p < end; ++p, out += kChannels, to += kChannels) {
      const float g = gains[p];
      for (uint32_t c = 0; c < kChannels; ++c) to[c] = g * to[c] + (1.0f - g) * out[c];
    }
    position = end;
    benchmark::DoNotOptimize(incoming.data());
  });
}
void BM_CrossfadeReference(benchmark::State& state) {
  state.range(0) == 2 ? CrossfadeReference<2>(state) : CrossfadeReference<6>(state);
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
    d.Assign(in.data(), kPeriodFrames, channels, /*interleaved=*/true, kRate);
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
    // One time per benchmark and argument: the median of repeated runs
    // (--benchmark_repetitions), otherwise the single run.
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.function_name + "/" + run.run_name.args;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times_[name] = run.GetAdjustedRealTime();
        medians_.insert(name);
      } else if (run.run_type == Run::RT_Iteration && medians_.count(name) == 0) {
        times_[name] = run.GetAdjustedRealTime();
      }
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
      const size_t slash = name.find('/');
      const auto plain = times_.find(name.substr(0, slash) + "Reference" + name.substr(slash));
      if (plain != times_.end()) {
        std::printf("  %-44s %8.2f x memcpy %8.2f x reference loop\n", name.c_str(), time / reference->second,
                    time / plain->second);
      } else {
        std::printf("  %-44s %8.2f x memcpy\n", name.c_str(), time / reference->second);
      }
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
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  // A root of its own, and the main thread in the multithreaded apartment as
  // the engine's threads are (COM objects are created only there).
  const znt::testing::ScopedBenchmarkRoot root;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  using Function = void (*)(benchmark::State&);
  const std::pair<const char*, Function> perChannels[] = {
      {"BM_Memcpy", BM_Memcpy},
      {"BM_InterleavedPlanarRoundTrip", BM_InterleavedPlanarRoundTrip},
      {"BM_InterleavedPlanarRoundTripReference", BM_InterleavedPlanarRoundTripReference},
      {"BM_DelayLine", BM_DelayLine},
      {"BM_DelayLineInterleaved", BM_DelayLineInterleaved},
      {"BM_DelayLineInterleavedReference", BM_DelayLineInterleavedReference},
      {"BM_BlockAdapter256", BM_BlockAdapter256},
      {"BM_BlockAdapter256Interleaved", BM_BlockAdapter256Interleaved},
      {"BM_BlockAdapter256InterleavedReference", BM_BlockAdapter256InterleavedReference},
      {"BM_Crossfade", BM_Crossfade},
      {"BM_CrossfadeReference", BM_CrossfadeReference},
      {"BM_ResampleChain48kVia44k1", BM_ResampleChain48kVia44k1},
      {"BM_SpeexRaw48kVia44k1", BM_SpeexRaw48kVia44k1},
  };
  for (auto [name, fn] : perChannels) {
    benchmark::RegisterBenchmark(name, fn)->ArgName("ch")->Arg(2)->Arg(6);
  }
  benchmark::RegisterBenchmark("BM_Downmix", BM_Downmix)->ArgNames({"mode", "ch"})->Args({1, 6})->Args({2, 2})->Args({3, 2});
  benchmark::RegisterBenchmark("BM_DownmixReference", BM_DownmixReference)->ArgNames({"mode", "ch"})->Args({1, 6});
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
