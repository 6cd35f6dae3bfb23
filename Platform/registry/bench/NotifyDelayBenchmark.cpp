// Delay from a registry write in one process to the signalled notification
// event in another. The benchmark process arms a watch and asks a writer
// process (this binary started again) for one write; the writer takes the
// monotonic clock (shared by all processes) just before it writes and sends
// that time back. The iteration time is the signal time minus that time.
// Reported: median and worst delay in milliseconds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/base/PlatformRoot.h"
#include "Platform/registry/Registry.h"
#include "Platform/sync/Sync.h"
#include "Platform/testing/BenchmarkRoot.h"

extern char** environ;

namespace {

constexpr const char* kWriterVariable = "ZNT_BENCH_REGISTRY_WRITER";
constexpr const char16_t* kKeyPath = u"Software\\NotifyDelay";

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool ReadAll(int fd, void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The writer: one write per byte read from stdin, its start time to stdout.
int RunWriter() {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return 1;
  }
  char command = 0;
  DWORD counter = 0;
  while (read(0, &command, 1) == 1) {
    ++counter;
    const int64_t start = NowNs();
    if (RegSetValueExW(key, u"Tick", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&counter),
                       sizeof(counter)) != ERROR_SUCCESS) {
      return 2;
    }
    if (write(1, &start, sizeof(start)) != sizeof(start)) return 3;
  }
  RegCloseKey(key);
  return 0;
}

void BM_CrossProcessNotifyDelay(benchmark::State& state) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    state.SkipWithError("cannot create the key");
    return;
  }
  int toWriter[2];
  int fromWriter[2];
  if (pipe2(toWriter, O_CLOEXEC) != 0 || pipe2(fromWriter, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toWriter[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromWriter[1], 1);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kWriterVariable) + "=1");
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data()) != 0) {
    state.SkipWithError("cannot start the writer");
    return;
  }
  posix_spawn_file_actions_destroy(&actions);
  close(toWriter[0]);
  close(fromWriter[1]);

  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::vector<double> delaysMs;
  for (auto _ : state) {
    if (RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE) !=
        ERROR_SUCCESS) {
      state.SkipWithError("cannot arm");
      break;
    }
    const char go = 1;
    int64_t start = 0;
    if (write(toWriter[1], &go, 1) != 1 || WaitForSingleObject(event, 10000) != WAIT_OBJECT_0) {
      state.SkipWithError("no notification within 10 s");
      break;
    }
    const int64_t signalled = NowNs();
    if (!ReadAll(fromWriter[0], &start, sizeof(start))) {
      state.SkipWithError("writer failed");
      break;
    }
    const double seconds = static_cast<double>(signalled - start) / 1e9;
    state.SetIterationTime(seconds);
    delaysMs.push_back(seconds * 1000.0);
  }
  close(toWriter[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  close(fromWriter[0]);
  CloseHandle(event);
  RegCloseKey(key);
  if (!delaysMs.empty()) {
    std::sort(delaysMs.begin(), delaysMs.end());
    state.counters["median_ms"] = delaysMs[delaysMs.size() / 2];
    state.counters["worst_ms"] = delaysMs.back();
    state.counters["samples"] = static_cast<double>(delaysMs.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A root of its own, and the main thread in the multithreaded apartment as
  // the engine's threads are (COM objects are created only there).
  const znt::testing::ScopedBenchmarkRoot root;
  if (std::getenv(kWriterVariable) != nullptr) return RunWriter();
  // A root of its own unless one is given, removed afterwards.
  std::string made;
  if (std::getenv("ZNT_PLATFORM_ROOT") == nullptr) {
    std::string pattern = "/tmp/znt-bench.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return 2;
    made = pattern;
    setenv("ZNT_PLATFORM_ROOT", made.c_str(), 1);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("BM_CrossProcessNotifyDelay", BM_CrossProcessNotifyDelay)
      ->UseManualTime()
      ->Iterations(500)
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!made.empty()) {
    const std::string cleanup = "rm -rf '" + made + "'";
    [[maybe_unused]] int r = std::system(cleanup.c_str());
  }
  return 0;
}
