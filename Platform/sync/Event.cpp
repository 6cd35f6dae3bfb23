/*
 * Implements events as one atomic flag behind a handle. TryAcquire tests the flag for waiters,
 * while SetEvent and ResetEvent first resolve the handle through LookupEvent, which also checks
 * its access rights. The reset mode is fixed at creation and decides whether a successful test
 * consumes the signal.
 */
#include <atomic>

#include "Platform/base/FaultInjection.h"
#include "Platform/sync/Sync.h"

namespace platform {
namespace {

class EventObject final : public WaitableObject {
 public:
  EventObject(bool manualReset, bool initialState) : manualReset_(manualReset), signalled_(initialState) {}

  DWORD TryAcquire() ZNT_REALTIME override {
    if (manualReset_) return signalled_.load(std::memory_order_seq_cst) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    // Test and clear must be one step: if two threads race for one signal, one swaps true to false
    // and gets WAIT_OBJECT_0, the other gets WAIT_TIMEOUT.
    bool expected = true;
    return signalled_.compare_exchange_strong(expected, false, std::memory_order_seq_cst)
               ? WAIT_OBJECT_0
               : WAIT_TIMEOUT;
  }

  void Set() {
    // The flag is set before the wake-up so that a woken waiter finds it. Signals do not add up:
    // two sets before a wait leave one true.
    signalled_.store(true, std::memory_order_seq_cst);
    NotifyWaiters();
  }
  void Reset() { signalled_.store(false, std::memory_order_seq_cst); }

 private:
  const bool manualReset_;
  std::atomic<bool> signalled_;
};

EventObject* LookupEvent(HANDLE event) {
  ACCESS_MASK access = 0;
  auto* e = LookupHandleAs<EventObject>(event, &access);
  if (e == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if ((access & EVENT_MODIFY_STATE) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return e;
}

}  // namespace
}  // namespace platform

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  if (name != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (platform::ShouldFail("CreateEventW")) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* event = new platform::EventObject(manualReset != FALSE, initialState != FALSE);
  HANDLE h = platform::AddHandle(event, EVENT_ALL_ACCESS);
  // A new event clears the last error because callers may check it for ERROR_ALREADY_EXISTS even
  // on success.
  if (h != nullptr) SetLastError(ERROR_SUCCESS);
  return h;
}

BOOL SetEvent(HANDLE event) {
  platform::EventObject* e = platform::LookupEvent(event);
  if (e == nullptr) return FALSE;
  e->Set();
  return TRUE;
}

// The handle lookup and the flag are lock-free layer code that the analysis
// cannot follow through the handle table; the real-time sanitizer checks
// them at run time.
BOOL ResetEvent(HANDLE event) ZNT_REALTIME {
  ZNT_REALTIME_UNCHECKED_BEGIN
  platform::EventObject* e = platform::LookupEvent(event);
  if (e == nullptr) return FALSE;
  e->Reset();
  return TRUE;
  ZNT_REALTIME_UNCHECKED_END
}
