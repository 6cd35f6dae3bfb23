#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

#include "Platform/sync/Sync.h"
#include "Platform/sync/WaitInternal.h"

namespace platform {
namespace {

thread_local Waiter t_foreignWaiter;  // wake-up point of threads not started here

// Tests the objects in index order; returns the first result that is not a
// timeout, offset by its index.
DWORD TestInOrder(WaitableObject* const* objects, DWORD count) {
  for (DWORD i = 0; i < count; ++i) {
    const DWORD r = objects[i]->TryAcquire();
    if (r != WAIT_TIMEOUT) return r + i;
  }
  return WAIT_TIMEOUT;
}

DWORD Aborted() {
  SetLastError(ERROR_OPERATION_ABORTED);
  return WAIT_FAILED;
}

}  // namespace

DWORD WaitForObjects(WaitableObject* const* objects, DWORD count, DWORD timeoutMs) {
  const DWORD first = TestInOrder(objects, count);
  if (first != WAIT_TIMEOUT || timeoutMs == 0) return first;

  ThreadControl* control = CurrentThreadControl();
  if (control != nullptr && control->cancelled.load(std::memory_order_acquire)) return Aborted();
  Waiter& waiter = control != nullptr ? control->waiter : t_foreignWaiter;

  for (DWORD i = 0; i < count; ++i) objects[i]->AddWaiter(&waiter);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  DWORD result = WAIT_TIMEOUT;
  {
    std::unique_lock<std::mutex> lock(waiter.mutex);
    for (;;) {
      result = TestInOrder(objects, count);
      if (result != WAIT_TIMEOUT) break;
      if (control != nullptr && control->cancelled.load(std::memory_order_acquire)) {
        result = WAIT_FAILED;
        break;
      }
      if (!waiter.notified) {
        if (timeoutMs == INFINITE) {
          waiter.cv.wait(lock);
        } else if (waiter.cv.wait_until(lock, deadline) == std::cv_status::timeout &&
                   !waiter.notified) {
          result = TestInOrder(objects, count);
          break;
        }
      }
      waiter.notified = false;
    }
    waiter.notified = false;
  }
  for (DWORD i = 0; i < count; ++i) objects[i]->RemoveWaiter(&waiter);
  if (result == WAIT_FAILED) return Aborted();
  return result;
}

}  // namespace platform

namespace {

// Resolves the handles to waitable objects with SYNCHRONIZE access, holding
// a reference to each for the length of the wait.
bool ResolveAll(DWORD count, const HANDLE* handles, platform::ObjectRef<platform::WaitableObject>* refs,
                platform::WaitableObject** objects) {
  for (DWORD i = 0; i < count; ++i) {
    ACCESS_MASK access = 0;
    refs[i] = platform::ReferenceHandle<platform::WaitableObject>(handles[i], &access);
    if (!refs[i]) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    if ((access & SYNCHRONIZE) == 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    objects[i] = refs[i].get();
  }
  return true;
}

}  // namespace

DWORD TryWaitForSingleObject(HANDLE handle) ZNT_REALTIME {
  // Lock-free test, no reference taken: the caller keeps the handle open.
  // The handle table's lookup, the last error and each object's try are the
  // layer's own lock-free code, which the analysis cannot follow through the
  // table; the real-time sanitizer checks them at run time.
  ZNT_REALTIME_UNCHECKED_BEGIN
  ACCESS_MASK access = 0;
  auto* object = platform::LookupHandleAs<platform::WaitableObject>(handle, &access);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  if ((access & SYNCHRONIZE) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return WAIT_FAILED;
  }
  return object->TryAcquire();
  ZNT_REALTIME_UNCHECKED_END
}

DWORD WaitForSingleObject(HANDLE handle, DWORD timeoutMs) {
  if (timeoutMs == 0) return TryWaitForSingleObject(handle);
  platform::ObjectRef<platform::WaitableObject> ref;
  platform::WaitableObject* object = nullptr;
  if (!ResolveAll(1, &handle, &ref, &object)) return WAIT_FAILED;
  return object->WaitSingle(timeoutMs);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr || waitAll) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  platform::ObjectRef<platform::WaitableObject> refs[MAXIMUM_WAIT_OBJECTS];
  platform::WaitableObject* objects[MAXIMUM_WAIT_OBJECTS] = {};
  if (!ResolveAll(count, handles, refs, objects)) return WAIT_FAILED;
  if (count == 1) return objects[0]->WaitSingle(timeoutMs);
  for (DWORD i = 0; i < count; ++i) {
    if (!objects[i]->SupportsMultiWait()) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return WAIT_FAILED;
    }
  }
  return platform::WaitForObjects(objects, count, timeoutMs);
}
