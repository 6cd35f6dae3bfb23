/*
 * Exercises events, waits, threads, critical sections and interlocked operations through their
 * public calls, using real threads and real time. Blocking behaviour is checked by letting helper
 * threads wait, signalling them from the test thread, and joining before the final result is read.
 * Routines started with _beginthreadex report what they saw through the exit code, which the test
 * reads once the thread handle is signalled. Failure paths are reached through a named fault point
 * or with bad handles and arguments.
 */
#include "Platform/sync/Sync.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/base/FaultInjection.h"

namespace {

using Clock = std::chrono::steady_clock;

// Closes a handle at the end of a scope.
struct Owned {
  HANDLE h;
  explicit Owned(HANDLE handle) : h(handle) {}
  ~Owned() {
    if (h != nullptr) CloseHandle(h);
  }
  // Lets an Owned stand wherever a HANDLE is expected, including in wait lists. Ownership stays
  // here, so such copies must not be used after the scope ends.
  operator HANDLE() const { return h; }
};

HANDLE NewEvent(bool manual, bool initial) { return CreateEventW(nullptr, manual, initial, nullptr); }

TEST(EventTest, ManualResetStaysSetAutoResetIsConsumed) {
  struct Case {
    bool manual;
    // Result of a second zero-timeout wait after one success: a manual-reset event is still set,
    // an auto-reset one was consumed by the first wait.
    DWORD secondWait;
  } cases[] = {{true, WAIT_OBJECT_0}, {false, WAIT_TIMEOUT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manual);
    Owned e(NewEvent(c.manual, /*initial=*/false));
    ASSERT_NE(e.h, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(e));
    EXPECT_TRUE(SetEvent(e));  // coalesces
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), c.secondWait);
    // In the auto-reset case the event is already unset here, and the call must still succeed.
    EXPECT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  }
  Owned initiallySet(NewEvent(/*manual=*/true, /*initial=*/true));
  EXPECT_EQ(WaitForSingleObject(initiallySet, 0), WAIT_OBJECT_0);
}

TEST(EventTest, FailuresAreReported) {
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"Named"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  {
    platform::ScopedFailure fail("CreateEventW");
    // The arguments are valid, so null can come only from the injected failure.
    EXPECT_EQ(NewEvent(false, false), nullptr);
  }
  EXPECT_FALSE(SetEvent(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  // Zero and nonzero timeouts resolve the handle on separate paths, so a null handle is tried on
  // both.
  EXPECT_EQ(WaitForSingleObject(nullptr, 10), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(WaitTest, TimeoutIsHonouredFromBelow) {
  Owned e(NewEvent(/*manual=*/false, /*initial=*/false));
  const auto start = Clock::now();
  EXPECT_EQ(WaitForSingleObject(e, 50), WAIT_TIMEOUT);
  // Only the lower bound is checked, because a busy machine may wake the thread late.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  // Two entries force the multi-object path, since a count of one is handed to WaitSingle. Naming
  // one event twice also registers the same waiter twice, and each RemoveWaiter call takes out one
  // of the entries.
  HANDLE both[] = {e, e};
  const auto start2 = Clock::now();
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 30), WAIT_TIMEOUT);
  EXPECT_GE(Clock::now() - start2, std::chrono::milliseconds(30));
}

TEST(WaitTest, MultipleReturnsLowestSignalledIndexAndAcquiresOnlyIt) {
  Owned stop(NewEvent(/*manual=*/true, /*initial=*/false));
  Owned idle(NewEvent(/*manual=*/true, /*initial=*/true));
  Owned change(NewEvent(/*manual=*/false, /*initial=*/false));
  HANDLE list[] = {stop, idle, change};
  // Index 0 is unset and index 1 is set, so the in-order test stops at 1 and never tries index 2.
  EXPECT_EQ(WaitForMultipleObjects(3, list, FALSE, 0), WAIT_OBJECT_0 + 1);
  SetEvent(change);
  SetEvent(stop);
  // All three are set now and index 0 wins. INFINITE does not block, because the objects are
  // tested once before any waiter is registered.
  EXPECT_EQ(WaitForMultipleObjects(3, list, FALSE, INFINITE), WAIT_OBJECT_0);
  // The auto-reset event that was not returned keeps its signal.
  EXPECT_EQ(WaitForSingleObject(change, 0), WAIT_OBJECT_0);
}

TEST(WaitTest, MultipleRefusesBadArguments) {
  Owned e(NewEvent(/*manual=*/true, /*initial=*/true));
  // Two entries are enough even for the oversized count, which is refused before the list is read.
  // The null second entry is reached only by the last case, with count 2.
  HANDLE list[] = {e, nullptr};
  struct Case {
    DWORD count;
    BOOL waitAll;
    DWORD error;
  } cases[] = {
      {0, FALSE, ERROR_INVALID_PARAMETER},
      {MAXIMUM_WAIT_OBJECTS + 1, FALSE, ERROR_INVALID_PARAMETER},
      {1, TRUE, ERROR_INVALID_PARAMETER},
      {2, FALSE, ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    // Several cases expect the same error, so a value left by the previous one must not satisfy
    // the check.
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.count, list, c.waitAll, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST(WaitTest, BlockedWaiterWakesOnSignal) {
  Owned stop(NewEvent(/*manual=*/true, /*initial=*/false));
  Owned work(NewEvent(/*manual=*/false, /*initial=*/false));
  // Starts at a value other than the expected index, so the check passes only if the wait stored
  // its result.
  std::atomic<DWORD> result{0xDEAD};
  std::thread t([&] {
    HANDLE list[] = {stop, work};
    result = WaitForMultipleObjects(2, list, FALSE, INFINITE);
  });
  // Gives the thread time to block, so that the signal has to wake a registered waiter. If the
  // thread is late, the event stays set and the result is the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  SetEvent(work);
  t.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForSingleObject(work, 0), WAIT_TIMEOUT);  // consumed by the waiter
}

TEST(WaitTest, AutoResetReleasesExactlyOneWaiterPerSignal) {
  constexpr int kWaiters = 6;
  Owned e(NewEvent(/*manual=*/false, /*initial=*/false));
  std::atomic<int> released{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&] {
      if (WaitForSingleObject(e, INFINITE) == WAIT_OBJECT_0) released.fetch_add(1);
    });
  }
  for (int signal = 1; signal <= kWaiters; ++signal) {
    // The next signal is sent only after the last one was counted. An auto-reset event holds at
    // most one signal, so two calls in a row could merge and leave a waiter blocked at the join.
    SetEvent(e);
    while (released.load() < signal) std::this_thread::yield();
    // A second waiter must not slip through on the same signal.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(released.load(), signal);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
}

TEST(WaitTest, ManualResetReleasesEveryWaiter) {
  constexpr int kWaiters = 8;
  Owned e(NewEvent(/*manual=*/true, /*initial=*/false));
  std::atomic<int> released{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&] {
      if (WaitForSingleObject(e, INFINITE) == WAIT_OBJECT_0) released.fetch_add(1);
    });
  }
  // Nothing resets the event, so threads that have not begun to wait yet also get through, and the
  // joins do not depend on start order.
  SetEvent(e);
  for (auto& t : threads) t.join();
  EXPECT_EQ(released.load(), kWaiters);
}

// Producers signal auto-reset events and wait for an acknowledgement; several
// consumers wait on all the events at once. Every signal is taken exactly once
// and none is lost (a lost wake-up would hang the test).
TEST(WaitTest, StressManySignallersAndWaiters) {
  constexpr int kEvents = 4;
  constexpr int kSignalsPerEvent = 2000;
  HANDLE work[kEvents], ack[kEvents];
  for (int i = 0; i < kEvents; ++i) {
    work[i] = NewEvent(/*manual=*/false, /*initial=*/false);
    ack[i] = NewEvent(/*manual=*/false, /*initial=*/false);
  }
  Owned stop(NewEvent(/*manual=*/true, /*initial=*/false));
  std::atomic<int> taken{0};
  std::atomic<int> badIndex{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < 4; ++c) {
    consumers.emplace_back([&] {
      // With stop at index 0, work[i] sits at index i + 1. A result of WAIT_OBJECT_0 + 3 therefore
      // means work[2], and the acknowledgement goes to ack[3 - 1], which is ack[2].
      HANDLE list[kEvents + 1] = {stop, work[0], work[1], work[2], work[3]};
      for (;;) {
        const DWORD r = WaitForMultipleObjects(kEvents + 1, list, FALSE, INFINITE);
        if (r == WAIT_OBJECT_0) return;
        // The upper bound also catches WAIT_TIMEOUT and WAIT_FAILED, which are both larger than
        // the last index.
        if (r < WAIT_OBJECT_0 + 1 || r > WAIT_OBJECT_0 + kEvents) {
          badIndex.fetch_add(1);
          return;
        }
        // Counted before the acknowledgement, so the total is complete once the producers have
        // received all their acknowledgements.
        taken.fetch_add(1);
        SetEvent(ack[r - WAIT_OBJECT_0 - 1]);
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kEvents; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kSignalsPerEvent; ++i) {
        SetEvent(work[p]);
        // Waiting here keeps at most one signal outstanding per event. Without it, signals would
        // merge and the total would fall below 4 * 2000 = 8000.
        WaitForSingleObject(ack[p], INFINITE);
      }
    });
  }
  for (auto& t : producers) t.join();
  // Set only after the producers have ended: stop has the lowest index and would win over work
  // still pending.
  SetEvent(stop);
  for (auto& t : consumers) t.join();
  EXPECT_EQ(badIndex.load(), 0);
  EXPECT_EQ(taken.load(), kEvents * kSignalsPerEvent);
  for (int i = 0; i < kEvents; ++i) {
    CloseHandle(work[i]);
    CloseHandle(ack[i]);
  }
}

// Hands the low 32 bits of the argument back as the exit code, so a test can choose the code it
// expects.
unsigned ReturnArgument(void* arg) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg)); }

TEST(ThreadTest, HandleIsWaitableAndKeepsTheExitCode) {
  unsigned id = 0;
  HANDLE t = reinterpret_cast<HANDLE>(
      _beginthreadex(nullptr, 0, ReturnArgument, reinterpret_cast<void*>(0xFFFFFFFFu), 0, &id));
  ASSERT_NE(t, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // stays signalled
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 0xFFFFFFFFu);
  EXPECT_TRUE(CloseHandle(t));
  // The handle is closed, so the lookup must now fail although the thread once existed.
  EXPECT_FALSE(GetExitCodeThread(t, &code));
}

// Shared by a test and its thread. It lives on the test's stack, so the test waits for the thread
// to end before leaving the scope.
struct Gate {
  HANDLE go;
  std::atomic<int> ran{0};
};

unsigned WaitForGate(void* arg) {
  auto* gate = static_cast<Gate*>(arg);
  // Set before the wait, so it shows that the routine was entered whether or not the gate is open.
  gate->ran = 1;
  return WaitForSingleObject(gate->go, INFINITE) == WAIT_OBJECT_0 ? 1u : 0u;
}

TEST(ThreadTest, StillActiveUntilItEnds) {
  Gate gate{NewEvent(/*manual=*/true, /*initial=*/false)};
  Owned t(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, WaitForGate, &gate, 0, nullptr)));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  // Holds even if the thread has not been scheduled yet, because it cannot end while the gate is
  // closed.
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(t, 10), WAIT_TIMEOUT);
  SetEvent(gate.go);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 1u);
  CloseHandle(gate.go);
}

TEST(ThreadTest, SuspendedThreadStartsOnResume) {
  // The gate is open from the start, so only the suspension can keep the thread from running.
  Gate gate{NewEvent(/*manual=*/true, /*initial=*/true)};
  Owned t(reinterpret_cast<HANDLE>(
      _beginthreadex(nullptr, 0, WaitForGate, &gate, CREATE_SUSPENDED, nullptr)));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(gate.ran.load(), 0);
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(gate.ran.load(), 1);
  // The thread is no longer suspended, so the previous count reported is 0.
  EXPECT_EQ(ResumeThread(t), 0u);
  CloseHandle(gate.go);
}

TEST(ThreadTest, InjectedStartFailure) {
  platform::ScopedFailure fail("_beginthreadex");
  EXPECT_EQ(_beginthreadex(nullptr, 0, ReturnArgument, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(_beginthreadex(nullptr, 0, nullptr, nullptr, 0, nullptr), 0u);
}

// Returns 7 only if every check held. The first wait is ended by the cancel; the second must fail
// too, because the cancelled flag stays set and is tested before blocking.
unsigned WaitWithoutEnd(void* arg) {
  HANDLE never = static_cast<HANDLE>(arg);
  HANDLE list[] = {never, never};
  const DWORD single = WaitForSingleObject(never, INFINITE);
  // Read at once, before the next wait can overwrite the last error.
  const DWORD error = GetLastError();
  const DWORD multi = WaitForMultipleObjects(2, list, FALSE, INFINITE);
  const bool fdReady = platform::CurrentThreadCancelFd() >= 0 && platform::CurrentThreadCancelled();
  return (single == WAIT_FAILED && error == ERROR_OPERATION_ABORTED && multi == WAIT_FAILED && fdReady)
             ? 7u
             : 0u;
}

TEST(ThreadTest, CancelEndsBlockingWaitsSoTheOwnerCanJoin) {
  Owned never(NewEvent(/*manual=*/true, /*initial=*/false));
  Owned t(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, WaitWithoutEnd, never.h, 0, nullptr)));
  // Lets the thread reach its first wait. A cancel that comes earlier gives the same result, since
  // the flag is tested before sleeping.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(CancelSynchronousIo(t));
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 7u);
  // The handle is valid but names an event, not a thread.
  EXPECT_FALSE(CancelSynchronousIo(never));
  EXPECT_EQ(platform::CurrentThreadCancelFd(), -1);  // the test's own thread
}

struct CancelRace {
  std::atomic<bool> cancelReturned{false};
};

// Makes its cancel descriptor while the owner cancels, then reports whether
// the descriptor shows the cancel once the owner's call has returned.
unsigned ReadCancelFdAfterCancel(void* arg) {
  auto* race = static_cast<CancelRace*>(arg);
  const int fd = platform::CurrentThreadCancelFd();
  while (!race->cancelReturned.load(std::memory_order_acquire)) std::this_thread::yield();
  // A zero poll timeout means the descriptor must already be readable, not become so later.
  pollfd p{fd, POLLIN, 0};
  return fd >= 0 && poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0 ? 1u : 0u;
}

TEST(ThreadTest, CancelAlwaysShowsOnADescriptorMadeAtTheSameTime) {
  // Repeated so that the descriptor may be made before, during or after the cancel in different
  // rounds.
  for (int round = 0; round < 200; ++round) {
    CancelRace race;
    Owned t(reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, ReadCancelFdAfterCancel, &race, 0, nullptr)));
    ASSERT_TRUE(CancelSynchronousIo(t));
    // Pairs with the acquire load in the thread, so its poll comes after the cancel call has
    // returned.
    race.cancelReturned.store(true, std::memory_order_release);
    ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    ASSERT_EQ(code, 1u) << "round " << round;
  }
}

TEST(CriticalSectionTest, RecursiveAndExclusive) {
  CRITICAL_SECTION cs;
  ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&cs, 0));
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  bool otherGot = true;
  // Tried from another thread, because the owner would succeed by recursion.
  std::thread([&] { otherGot = TryEnterCriticalSection(&cs) != FALSE; }).join();
  EXPECT_FALSE(otherGot);
  LeaveCriticalSection(&cs);
  // The second leave matches the second enter; the lock is free for others only after both.
  LeaveCriticalSection(&cs);
  std::thread([&] {
    otherGot = TryEnterCriticalSection(&cs) != FALSE;
    // Must run on the thread that took the lock, as a recursive mutex may be unlocked only by its
    // owner.
    if (otherGot) LeaveCriticalSection(&cs);
  }).join();
  EXPECT_TRUE(otherGot);
  DeleteCriticalSection(&cs);

  platform::ScopedFailure fail("InitializeCriticalSection");
  CRITICAL_SECTION failed;
  // Passes through the spin-count form, where the fault point is tested.
  EXPECT_FALSE(InitializeCriticalSectionEx(&failed, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

TEST(InterlockedTest, OperationsReturnThePlatformValues) {
  LONG v = 5;
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  EXPECT_EQ(InterlockedIncrement(&v), 10);
  EXPECT_EQ(InterlockedDecrement(&v), 9);
  // Both compare-exchange calls return the old value 9, so only v tells whether the store
  // happened: comparand 8 leaves 9, comparand 9 stores 1.
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 8), 9);
  EXPECT_EQ(v, 9);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 9), 9);
  EXPECT_EQ(v, 1);
  // Returns the value before the addition, unlike InterlockedIncrement, which returns the new one.
  EXPECT_EQ(InterlockedExchangeAdd(&v, 4), 1);
  int target = 0;
  PVOID p = nullptr;
  EXPECT_EQ(InterlockedExchangePointer(&p, &target), nullptr);
  EXPECT_EQ(p, &target);

  LONG counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // Four threads add 10000 each; a plain increment could lose updates and end below 40000.
      for (int k = 0; k < 10000; ++k) InterlockedIncrement(&counter);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
}

}  // namespace
