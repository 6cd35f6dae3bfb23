// The resampler stand-in's speexdsp quality settings side by side: each
// quality from 4 to 10 on the round trip the system makes most often,
// 48000 -> 44100 -> 48000 Hz in 10 ms periods. The benchmark times the CPU
// of one stereo period there and back; after the table it prints, per
// quality:
//   level     gain of a 997 Hz and a 20 kHz tone through the round trip (dB)
//   THD+N     residual of the round trip of a 997 Hz tone at -6 dBFS after
//             the best-fitting sine is taken away, against that sine (dB)
//   alias     what is left of a 23 kHz tone (above the 22050 Hz limit)
//             after 48000 -> 44100, against the tone (dB)
//   delay     the round trip's filter delay (ms)
#include <benchmark/benchmark.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include "Platform/dmo/ResamplerMediaObject.h"
#include "Platform/testing/BenchmarkRoot.h"

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kMiddleRate = 44100;
constexpr uint32_t kPeriod = kRate / 100;
constexpr double kPi = 3.14159265358979323846;

std::vector<float> Tone(double hz, double amplitude, uint32_t rate, uint32_t frames) {
  std::vector<float> v(frames);
  for (uint32_t i = 0; i < frames; ++i) v[i] = static_cast<float>(amplitude * std::sin(2 * kPi * hz * i / rate));
  return v;
}

// Mono audio through one resampler in 10 ms periods of the input rate.
std::vector<float> Convert(const std::vector<float>& in, uint32_t from, uint32_t to, int quality) {
  int error = 0;
  SpeexResamplerState* state = speex_resampler_init(1, from, to, quality, &error);
  std::vector<float> out;
  const uint32_t period = from / 100;
  std::vector<float> room(size_t{period} * to / from + 16);
  for (size_t start = 0; start + period <= in.size(); start += period) {
    spx_uint32_t inFrames = period;
    spx_uint32_t outFrames = static_cast<spx_uint32_t>(room.size());
    speex_resampler_process_float(state, 0, in.data() + start, &inFrames, room.data(), &outFrames);
    out.insert(out.end(), room.begin(), room.begin() + outFrames);
  }
  speex_resampler_destroy(state);
  return out;
}

struct Fit {
  double amplitude;  // of the best-fitting sine
  double residual;   // RMS of what is left
};

// Least-squares fit of a sine of a known frequency (with an offset) over
// samples [skip, end).
Fit FitSine(const std::vector<float>& x, double hz, uint32_t rate, size_t skip) {
  double ss = 0, sc = 0, cc = 0, s1 = 0, c1 = 0, xs = 0, xc = 0, x1 = 0;
  const size_t n = x.size() - skip;
  for (size_t i = skip; i < x.size(); ++i) {
    const double s = std::sin(2 * kPi * hz * i / rate), c = std::cos(2 * kPi * hz * i / rate);
    ss += s * s, sc += s * c, cc += c * c, s1 += s, c1 += c;
    xs += x[i] * s, xc += x[i] * c, x1 += x[i];
  }
  // Solve the 3x3 normal equations by Cramer's rule.
  const double m[3][3] = {{ss, sc, s1}, {sc, cc, c1}, {s1, c1, static_cast<double>(n)}};
  const double r[3] = {xs, xc, x1};
  auto det = [](const double a[3][3]) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  const double d = det(m);
  double k[3];
  for (int j = 0; j < 3; ++j) {
    double t[3][3];
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) t[a][b] = b == j ? r[a] : m[a][b];
    k[j] = det(t) / d;
  }
  double residual = 0;
  for (size_t i = skip; i < x.size(); ++i) {
    const double e = x[i] - (k[0] * std::sin(2 * kPi * hz * i / rate) + k[1] * std::cos(2 * kPi * hz * i / rate) + k[2]);
    residual += e * e;
  }
  return {std::hypot(k[0], k[1]), std::sqrt(residual / n)};
}

double Db(double ratio) { return 20 * std::log10(ratio); }

struct Quality {
  double level997, level20k, thdn, alias, delayMs;
};

Quality Measure(int quality) {
  const uint32_t frames = kRate;  // one second
  const size_t skip = kRate / 5;  // past the start
  Quality q{};
  for (double hz : {997.0, 20000.0}) {
    const double amplitude = 0.5;
    const std::vector<float> back = Convert(Convert(Tone(hz, amplitude, kRate, frames), kRate, kMiddleRate, quality),
                                            kMiddleRate, kRate, quality);
    const Fit fit = FitSine(back, hz, kRate, skip);
    if (hz == 997.0) {
      q.level997 = Db(fit.amplitude / amplitude);
      q.thdn = Db(fit.residual / (fit.amplitude / std::sqrt(2.0)));
    } else {
      q.level20k = Db(fit.amplitude / amplitude);
    }
  }
  const std::vector<float> aliased = Convert(Tone(23000, 0.5, kRate, frames), kRate, kMiddleRate, quality);
  double power = 0;
  for (size_t i = kMiddleRate / 5; i < aliased.size(); ++i) power += double{aliased[i]} * aliased[i];
  q.alias = Db(std::sqrt(power / (aliased.size() - kMiddleRate / 5)) / (0.5 / std::sqrt(2.0)));
  int error = 0;
  SpeexResamplerState* there = speex_resampler_init(1, kRate, kMiddleRate, quality, &error);
  SpeexResamplerState* home = speex_resampler_init(1, kMiddleRate, kRate, quality, &error);
  q.delayMs = 1000.0 * speex_resampler_get_input_latency(there) / kRate +
              1000.0 * speex_resampler_get_input_latency(home) / kMiddleRate;
  speex_resampler_destroy(there);
  speex_resampler_destroy(home);
  return q;
}

std::map<int, double> g_cpu;  // ns per period, by quality

void BM_RoundTripPeriod(benchmark::State& state) {
  const int quality = static_cast<int>(state.range(0));
  constexpr uint32_t kChannels = 2;
  int error = 0;
  SpeexResamplerState* there = speex_resampler_init(kChannels, kRate, kMiddleRate, quality, &error);
  SpeexResamplerState* home = speex_resampler_init(kChannels, kMiddleRate, kRate, quality, &error);
  std::vector<float> in(size_t{kPeriod} * kChannels);
  for (uint32_t f = 0; f < kPeriod; ++f)
    for (uint32_t c = 0; c < kChannels; ++c) in[f * kChannels + c] = 0.5f * std::sin(2.0f * 3.14159265f * 997.0f * f / kRate);
  std::vector<float> middle((kPeriod + 16) * kChannels), out((kPeriod + 32) * kChannels);
  for (auto _ : state) {
    spx_uint32_t inFrames = kPeriod, midFrames = kPeriod + 16;
    speex_resampler_process_interleaved_float(there, in.data(), &inFrames, middle.data(), &midFrames);
    spx_uint32_t outFrames = kPeriod + 32;
    speex_resampler_process_interleaved_float(home, middle.data(), &midFrames, out.data(), &outFrames);
    benchmark::DoNotOptimize(out.data());
  }
  speex_resampler_destroy(there);
  speex_resampler_destroy(home);
}

class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        g_cpu[static_cast<int>(std::stoi(run.benchmark_name().substr(run.benchmark_name().rfind(':') + 1)))] =
            run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n48000 -> 44100 -> 48000 Hz, 10 ms periods (stand-in runs quality %d)\n",
                platform::kResamplerQuality);
    std::printf("quality  level 997 Hz  level 20 kHz   THD+N   alias 23 kHz  delay ms  CPU/period  vs q%d\n",
                platform::kResamplerQuality);
    const auto current = g_cpu.find(platform::kResamplerQuality);
    for (const auto& [quality, cpu] : g_cpu) {
      const Quality q = Measure(quality);
      std::printf("%7d  %9.3f dB  %9.3f dB  %6.1f dB  %9.1f dB  %8.3f  %8.0f ns  %5.2fx\n", quality, q.level997,
                  q.level20k, q.thdn, q.alias, q.delayMs, cpu, current != g_cpu.end() ? cpu / current->second : 0.0);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // A root of its own, and the main thread in the multithreaded apartment as
  // the engine's threads are (COM objects are created only there).
  const znt::testing::ScopedBenchmarkRoot root;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RegisterBenchmark("BM_RoundTripPeriod", BM_RoundTripPeriod)->ArgName("q")->DenseRange(4, 10);
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
