// The host's whole run against the plainest program that does its file work.
// One platform root with a render endpoint, the system's module registered
// and the signed two-block configuration ("ZNT PEQ" then "ZNT Gain"); a
// stereo file at 48000 Hz of 60 s, and one of 600 s for the memory.
//
// BM_HostAgainstPlain runs, in each iteration, the plain libsndfile
// read-gain-write program (bench/PlainGain.cpp) and then
// "apohost FILE -o OUT --quiet" as fast as possible, each as a process of
// its own, from start to exit: the iteration time is the host's; the
// counters give both wall times, their ratio and each one's peak resident
// memory. Seven repetitions; the median is the figure.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/testing/BenchmarkRoot.h"
#include "Tools/apohost/AudioClip.h"
#include "Tools/apohost/SampleSound.h"

namespace {

constexpr const char* kRender = "{6B3C1F6E-2D4A-4C8B-9E71-5A6D0C2B7F21}";

std::string Root() { return std::getenv("ZNT_PLATFORM_ROOT"); }

struct Run {
  double seconds = 0.0;
  double peakMb = 0.0;
  int code = -1;
};

// Runs a program to its end: wall time, peak resident memory, exit code.
Run RunProgram(const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  Run run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.peakMb = double(usage.ru_maxrss) / 1024.0;
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// The root as scripts/demo.sh sets it up, with the benchmark configuration.
bool SetUpRoot() {
  const std::string bin = ZNT_BIN_DIR;
  const std::string program = Root() + "/drive_c/Program Files/Orvell/APO";
  std::filesystem::create_directories(program);
  std::error_code ec;
  for (const char* file : {"ZNT_APO_Tovan.dll", "znttech64.dll"}) {
    std::filesystem::copy_file(bin + "/" + file, program + "/" + file,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return false;
  }
  std::filesystem::copy_file(ZNT_BENCH_CONFIG, program + "/znt_apo_config.xml",
                             std::filesystem::copy_options::overwrite_existing, ec);
  return !ec && Shell(bin + "/apoctl add render '" + kRender + "' --name Bench >/dev/null") &&
         Shell(bin + "/apoctl default '" + kRender + "' >/dev/null") &&
         Shell(bin + "/apohost --register '" + program + "/ZNT_APO_Tovan.dll' >/dev/null");
}

bool WriteInput(const std::string& path, double seconds) {
  apohost::SoundWriter writer;
  std::string error;
  if (!writer.Open(path, 48000, 2, error)) return false;
  apohost::SampleSoundGenerator sound(48000, 2, seconds);
  std::vector<float> block(2 * 48000);
  for (uint64_t got; (got = sound.Fill(block.data(), 48000)) > 0;) {
    if (!writer.Write(block.data(), got, error)) return false;
  }
  return writer.Commit(error);
}

void BM_HostAgainstPlain(benchmark::State& state, const char* input) {
  const std::string in = Root() + "/" + input;
  const std::string plainOut = Root() + "/plain.wav", hostOut = Root() + "/host.wav";
  Run plain, host;
  double plainTotal = 0.0, hostTotal = 0.0;
  for (auto _ : state) {
    plain = RunProgram({std::string(ZNT_BIN_DIR) + "/apohost_plain_gain", in, plainOut, "-6"});
    host = RunProgram({std::string(ZNT_BIN_DIR) + "/apohost", in, "-o", hostOut, "--quiet", "--no-progress"});
    if (plain.code != 0 || host.code != 0) {
      state.SkipWithError("a program failed");
      break;
    }
    plainTotal += plain.seconds;
    hostTotal += host.seconds;
    state.SetIterationTime(host.seconds);
  }
  state.counters["plain_ms"] = benchmark::Counter(1000.0 * plainTotal, benchmark::Counter::kAvgIterations);
  state.counters["host_ms"] = benchmark::Counter(1000.0 * hostTotal, benchmark::Counter::kAvgIterations);
  state.counters["host_over_plain"] = plainTotal > 0.0 ? hostTotal / plainTotal : 0.0;
  state.counters["plain_peak_MB"] = plain.peakMb;
  state.counters["host_peak_MB"] = host.peakMb;
}

}  // namespace

int main(int argc, char** argv) {
  znt::testing::ScopedBenchmarkRoot root;
  if (!root.Ready() || !SetUpRoot() || !WriteInput(Root() + "/in60.wav", 60.0) ||
      !WriteInput(Root() + "/in600.wav", 600.0)) {
    std::fprintf(stderr, "the benchmark's platform root cannot be set up\n");
    return 2;
  }
  benchmark::RegisterBenchmark("BM_HostAgainstPlain/stereo_60s", BM_HostAgainstPlain, "in60.wav")
      ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(7);
  benchmark::RegisterBenchmark("BM_HostAgainstPlain/stereo_600s", BM_HostAgainstPlain, "in600.wav")
      ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
