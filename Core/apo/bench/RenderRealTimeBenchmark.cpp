// The render real-time entry per 10 ms period at 48000 Hz: the bypass copy
// (stereo and 5.1), and the period right after a silent one (with the fade-in).
#include <benchmark/benchmark.h>

#include <vector>

#include "Core/apo/ZNTAPOBypassCount.h"
#include "Core/apo/ZNTAPORenderRealTime.h"
#include "Platform/apo/AudioMediaType.h"
#include "Platform/testing/BenchmarkRoot.h"

// The instance limit is a plain constant here, in place of the ReadBypassCount() initialiser that
// the module uses, so this program's limit does not depend on the registry.
int32_t g_BypassCount = 4;

namespace {

constexpr UINT32 kPeriodFrames = 480;

// Hands the frame count through and writes no sample, so a call to it adds next to nothing to a
// measured time.
class NullProcessor final : public ZNTAPOProcessManager {
 public:
  void Process(const float*, UINT32* inFrames, float*, UINT32* outFrames) ZNT_REALTIME override {
    *outFrames = *inFrames;
  }
};

// Input and output get the same format, so one descriptor serves for both. With 6 channels each
// buffer holds 480 * 6 = 2880 floats.
void RunPeriods(benchmark::State& state, bool afterSilence) {
  const WORD channels = static_cast<WORD>(state.range(0));
  NullProcessor processor;
  ZNTAPORenderRealTime path(&processor);
  const WAVEFORMATEXTENSIBLE wave = platform::FloatFormat(channels, 48000);
  IAudioMediaType* type = nullptr;
  if (CreateAudioMediaType(&wave.Format, sizeof(wave), &type) != S_OK) {
    state.SkipWithError("no media type");
    return;
  }
  APO_CONNECTION_DESCRIPTOR desc{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, 0, kPeriodFrames, type, 0};
  path.CacheFormats(desc, desc);
  std::vector<float> in(size_t{kPeriodFrames} * channels, 0.5f);
  std::vector<float> out(in.size());
  APO_CONNECTION_PROPERTY inProp{reinterpret_cast<UINT_PTR>(in.data()), kPeriodFrames, BUFFER_VALID,
                                 0};
  APO_CONNECTION_PROPERTY outProp{reinterpret_cast<UINT_PTR>(out.data()), kPeriodFrames,
                                  BUFFER_VALID, 0};
  // A copy that differs only in its flag: it still points at the 0.5 samples of the normal input.
  APO_CONNECTION_PROPERTY silent = inProp;
  silent.u32BufferFlags = BUFFER_SILENT;
  APO_CONNECTION_PROPERTY* ins[1] = {&inProp};
  APO_CONNECTION_PROPERTY* silents[1] = {&silent};
  APO_CONNECTION_PROPERTY* outs[1] = {&outProp};
  for (auto _ : state) {
    // Each timed period needs its own silent one before it; pausing keeps that call out of the
    // result.
    if (afterSilence) {
      state.PauseTiming();
      path.APOProcess(1, silents, 1, outs);
      state.ResumeTiming();
    }
    // Both calls share outProp, so the count is set afresh before the timed one.
    outProp.u32ValidFrameCount = kPeriodFrames;
    path.APOProcess(1, ins, 1, outs);
    benchmark::DoNotOptimize(out.data());
  }
  type->Release();
}

void BM_BypassPeriod(benchmark::State& state) { RunPeriods(state, /*afterSilence=*/false); }
void BM_FadeInPeriod(benchmark::State& state) { RunPeriods(state, /*afterSilence=*/true); }

}  // namespace

int main(int argc, char** argv) {
  // A root of its own, and the main thread in the multithreaded apartment as
  // the engine's threads are (COM objects are created only there).
  const znt::testing::ScopedBenchmarkRoot root;
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("BM_BypassPeriod", BM_BypassPeriod)->ArgName("ch")->Arg(2)->Arg(6);
  benchmark::RegisterBenchmark("BM_FadeInPeriod", BM_FadeInPeriod)->ArgName("ch")->Arg(2)->Arg(6);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
