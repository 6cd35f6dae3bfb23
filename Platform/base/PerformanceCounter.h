// The performance counter: a monotonic count at a constant 10 MHz, so that
// `delta * 1000` stays far from overflow. Tests can replace the clock and make
// either call fail. Both calls are lock-free and safe on the real-time thread.
#pragma once

#include "Platform/base/RealTime.h"
#include "Platform/base/WinTypes.h"

// Results: TRUE with the counter; FALSE for a null pointer or an injected failure.
BOOL QueryPerformanceCounter(LARGE_INTEGER* counter) ZNT_REALTIME;
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) ZNT_REALTIME;

namespace platform {

constexpr LONGLONG kPerformanceFrequency = 10'000'000;

// For tests: while a manual counter is set, QueryPerformanceCounter returns
// it instead of the clock. Pass nothing to return to the clock.
void SetManualPerformanceCounter(LONGLONG counter);
void ClearManualPerformanceCounter();
// For tests: the next `count` calls of the counter or the frequency fail.
void FailPerformanceCounter(int count);
void FailPerformanceFrequency(int count);

}  // namespace platform
