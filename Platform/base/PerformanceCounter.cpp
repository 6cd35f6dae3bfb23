/*
 * Serves a tick count from the monotonic clock, or a fixed value while a manual one is set, and a
 * constant frequency. Armed failures are used up one per call, ahead of either source. The shared
 * state is atomic, so no lock is taken here.
 */
#include "Platform/base/PerformanceCounter.h"

#include <atomic>
#include <ctime>

namespace {
std::atomic<bool> g_manual{false};
std::atomic<LONGLONG> g_manualValue{0};
std::atomic<int> g_failCounter{0};
std::atomic<int> g_failFrequency{0};

// Consumes one armed failure; lock-free.
bool TakeFailure(std::atomic<int>& armed) {
  int n = armed.load(std::memory_order_relaxed);
  // A failed exchange reloads n and the loop tests it again, so two racing calls cannot both take
  // the last failure.
  while (n > 0) {
    if (armed.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}
}  // namespace

BOOL QueryPerformanceCounter(LARGE_INTEGER* counter) ZNT_REALTIME {
  // The null test comes first, so a null pointer does not use up an armed failure.
  if (counter == nullptr || TakeFailure(g_failCounter)) return FALSE;
  if (g_manual.load(std::memory_order_acquire)) {
    counter->QuadPart = g_manualValue.load(std::memory_order_acquire);
    return TRUE;
  }
  // Two seconds and 500 ns become 2 * 10,000,000 + 500 / 100 = 20,000,005 ticks.
  timespec ts{};
  // The monotonic clock is the one system call the counter makes, as the
  // platform's counter does; the analysis cannot see into libc.
  ZNT_REALTIME_UNCHECKED_BEGIN
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ZNT_REALTIME_UNCHECKED_END
  counter->QuadPart = static_cast<LONGLONG>(ts.tv_sec) * platform::kPerformanceFrequency +
                      ts.tv_nsec / (1'000'000'000 / platform::kPerformanceFrequency);
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) ZNT_REALTIME {
  if (frequency == nullptr || TakeFailure(g_failFrequency)) return FALSE;
  frequency->QuadPart = platform::kPerformanceFrequency;
  return TRUE;
}

namespace platform {
void SetManualPerformanceCounter(LONGLONG counter) {
  // Value before flag: a reader that sees the flag set then also sees this value.
  g_manualValue.store(counter, std::memory_order_release);
  g_manual.store(true, std::memory_order_release);
}
void ClearManualPerformanceCounter() { g_manual.store(false, std::memory_order_release); }
void FailPerformanceCounter(int count) { g_failCounter.store(count, std::memory_order_relaxed); }
void FailPerformanceFrequency(int count) { g_failFrequency.store(count, std::memory_order_relaxed); }
}  // namespace platform
