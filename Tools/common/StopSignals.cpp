#include "Tools/common/StopSignals.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

namespace tools {
namespace {

// Set by the stop signals; lock-free, so the handler may store them.
std::atomic<int> g_signal{0};
std::atomic<pid_t> g_parent{0};  // 0: the parent is not watched
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<pid_t>::is_always_lock_free);

extern "C" void OnStopSignal(int number) { g_signal = number; }

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_old[3] = {};

}  // namespace

StopSignals::StopSignals() {
  g_signal = 0;
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < 3; ++i) sigaction(kStopSignals[i], &action, &g_old[i]);
}

StopSignals::~StopSignals() {
  for (int i = 0; i < 3; ++i) sigaction(kStopSignals[i], &g_old[i], nullptr);
}

bool StopRequested() {
  if (g_signal != 0) return true;
  const pid_t parent = g_parent;
  return parent != 0 && getppid() != parent;
}

int StopSignalNumber() { return g_signal; }

void EndWithParent() {
  // The parent as it is now; a parent that already died has left this
  // process to another (init or a subreaper), which the check then sees.
  g_parent = getppid();
  (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
}

bool SleepUnlessStopped(int ms) {
  for (int left = ms; left > 0 && !StopRequested(); left -= 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(left < 20 ? left : 20));
  }
  return !StopRequested();
}

}  // namespace tools
