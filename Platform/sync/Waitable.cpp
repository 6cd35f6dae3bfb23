#include "Platform/sync/Waitable.h"

#include <algorithm>

#include "Platform/sync/Sync.h"
#include "Platform/sync/WaitInternal.h"

namespace platform {

void WaitableObject::AddWaiter(Waiter* waiter) {
  std::lock_guard<std::mutex> lock(waitersMutex_);
  waiters_.push_back(waiter);
  waiterCount_.fetch_add(1, std::memory_order_seq_cst);
}

void WaitableObject::RemoveWaiter(Waiter* waiter) {
  std::lock_guard<std::mutex> lock(waitersMutex_);
  auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
  if (it != waiters_.end()) {
    waiters_.erase(it);
    waiterCount_.fetch_sub(1, std::memory_order_seq_cst);
  }
}

void WaitableObject::NotifyWaiters() {
  // The signal was stored (seq_cst) before this load; a waiter registers
  // (seq_cst) before it tests the signal, so one of the two sees the other.
  if (waiterCount_.load(std::memory_order_seq_cst) == 0) return;
  std::lock_guard<std::mutex> lock(waitersMutex_);
  for (Waiter* w : waiters_) {
    std::lock_guard<std::mutex> wl(w->mutex);
    w->notified = true;
    w->cv.notify_one();
  }
}

DWORD WaitableObject::WaitSingle(DWORD timeoutMs) {
  WaitableObject* self = this;
  return WaitForObjects(&self, 1, timeoutMs);
}

}  // namespace platform
