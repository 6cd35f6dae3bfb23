// Internal to Platform/sync: the generic wait over in-process objects, and
// the per-thread state that cancellation reaches.
#pragma once

#include <atomic>

#include "Platform/sync/Waitable.h"

namespace platform {

// Waits for any of `objects` (all supporting multi-wait) as
// WaitForMultipleObjects does; a single object is a wait of one.
DWORD WaitForObjects(WaitableObject* const* objects, DWORD count, DWORD timeoutMs);

// State of a thread started by _beginthreadex that other threads reach.
struct ThreadControl {
  Waiter waiter;                     // the thread's own wake-up point
  std::atomic<bool> cancelled{false};
  std::atomic<int> cancelFd{-1};     // eventfd, created on first use
};

// The calling thread's control block, or null for threads of other origin.
ThreadControl* CurrentThreadControl();

}  // namespace platform
