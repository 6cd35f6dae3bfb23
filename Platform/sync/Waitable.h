// The waiting model behind WaitForSingleObject and WaitForMultipleObjects.
// A WaitableObject is a KernelObject that can be signalled. In-process objects
// (events, threads) keep their signal in an atomic, so a zero-timeout test is
// lock-free; a blocking wait registers a Waiter with every object it waits on
// and sleeps on the waiter's own condition variable, which any of them wakes.
// Objects that live outside the process (named mutexes) override WaitSingle
// and cannot take part in a wait on several objects.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "Platform/base/Handle.h"
#include "Platform/base/RealTime.h"

constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
constexpr DWORD WAIT_ABANDONED = 0x00000080;
constexpr DWORD WAIT_ABANDONED_0 = 0x00000080;
constexpr DWORD WAIT_TIMEOUT = 0x00000102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

namespace platform {

// One blocked thread's wake-up point.
struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool notified = false;  // guarded by mutex
};

class WaitableObject : public KernelObject {
 public:
  // Lock-free test: WAIT_OBJECT_0 when signalled (consuming the signal of an
  // auto-reset object), WAIT_ABANDONED for an abandoned mutex now owned, or
  // WAIT_TIMEOUT when not signalled.
  virtual DWORD TryAcquire() ZNT_REALTIME = 0;

  // False for objects that only WaitSingle can wait on.
  virtual bool SupportsMultiWait() const { return true; }

  // Waits up to timeoutMs (INFINITE allowed). The default registers a waiter
  // and sleeps until TryAcquire succeeds. Returns WAIT_OBJECT_0,
  // WAIT_ABANDONED, WAIT_TIMEOUT or WAIT_FAILED (last error set).
  virtual DWORD WaitSingle(DWORD timeoutMs);

  void AddWaiter(Waiter* waiter);
  void RemoveWaiter(Waiter* waiter);

 protected:
  // Wakes every registered waiter; call after the signal is set.
  void NotifyWaiters();

 private:
  std::mutex waitersMutex_;
  std::vector<Waiter*> waiters_;       // guarded by waitersMutex_
  std::atomic<int> waiterCount_{0};   // size of waiters_, read without the lock
};

}  // namespace platform
