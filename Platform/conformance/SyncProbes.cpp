// Events, waits, handles and threads.
#include "Platform/conformance/Conformance.h"

namespace {

using probe::Check;

// The returned value becomes the thread's exit code, which Run reads back.
unsigned PROBE_THREAD EndWithSeven(void*) { return 7; }

void Run() {
  HANDLE autoReset = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  SetEvent(autoReset);
  Check("sync.auto-reset.first-wait", WaitForSingleObject(autoReset, 0), WAIT_OBJECT_0);
  // The first wait consumed the signal, so a second one finds the event reset.
  Check("sync.auto-reset.releases-one", WaitForSingleObject(autoReset, 0), WAIT_TIMEOUT);
  HANDLE manual = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  Check("sync.manual-reset.first-wait", WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  Check("sync.manual-reset.stays-set", WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  ResetEvent(manual);
  Check("sync.manual-reset.reset", WaitForSingleObject(manual, 0), WAIT_TIMEOUT);

  HANDLE second = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  SetEvent(autoReset);
  SetEvent(second);
  const HANDLE both[] = {autoReset, second};
  // Both events are set; the result is WAIT_OBJECT_0 plus the lowest signalled index, here 0. Only
  // that event is reset. The next check consumes `second`, so the last wait finds neither set.
  Check("sync.wait-any.lowest-index", WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);
  Check("sync.wait-any.other-stays-signalled", WaitForSingleObject(second, 0), WAIT_OBJECT_0);
  Check("sync.wait-any.timeout", WaitForMultipleObjects(2, both, FALSE, 10), WAIT_TIMEOUT);

  HANDLE copy = nullptr;
  Check("sync.duplicate-event",
        DuplicateHandle(GetCurrentProcess(), autoReset, GetCurrentProcess(), &copy, 0, FALSE,
                        DUPLICATE_SAME_ACCESS),
        TRUE);
  SetEvent(copy);
  Check("sync.duplicate-event.same-object", WaitForSingleObject(autoReset, 0), WAIT_OBJECT_0);
  CloseHandle(copy);

  // The stale value is used down to the wait on `waits`. No new handle may be opened in between,
  // since it could be given the same value; the thread therefore starts afterwards.
  HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  CloseHandle(closed);
  // Cleared so that the error read below comes from this failure and not an earlier one. It is
  // read after Check has run, so Check must leave the last error alone.
  SetLastError(0);
  Check("sync.wait-closed-handle", WaitForSingleObject(closed, 0), WAIT_FAILED);
  Check("sync.wait-closed-handle.error", GetLastError(), ERROR_INVALID_HANDLE);
  SetLastError(0);
  Check("sync.close-twice", CloseHandle(closed), FALSE);
  Check("sync.close-twice.error", GetLastError(), ERROR_INVALID_HANDLE);
  SetLastError(0);
  Check("sync.duplicate-closed-handle",
        DuplicateHandle(GetCurrentProcess(), closed, GetCurrentProcess(), &copy, 0, FALSE,
                        DUPLICATE_SAME_ACCESS),
        FALSE);
  Check("sync.duplicate-closed-handle.error", GetLastError(), ERROR_INVALID_HANDLE);

  SetLastError(0);
  Check("sync.set-closed-event", SetEvent(closed), FALSE);
  Check("sync.set-closed-event.error", GetLastError(), ERROR_INVALID_HANDLE);
  // `second` is valid but not set: one closed handle has to fail the whole wait rather than let it
  // time out.
  HANDLE waits[] = {second, closed};
  SetLastError(0);
  Check("sync.wait-any-with-a-closed-handle", WaitForMultipleObjects(2, waits, FALSE, 0),
        WAIT_FAILED);
  Check("sync.wait-any-with-a-closed-handle.error", GetLastError(), ERROR_INVALID_HANDLE);

  // A handle from _beginthreadex belongs to the caller, who closes it.
  const auto thread = reinterpret_cast<HANDLE>(
      _beginthreadex(nullptr, 0, &EndWithSeven, nullptr, 0, nullptr));
  Check("sync.thread.waitable", WaitForSingleObject(thread, probe::kPatienceMs), WAIT_OBJECT_0);
  DWORD code = 0;
  // Read only after the wait, because a running thread reports STILL_ACTIVE instead of its code.
  Check("sync.thread.exit-code-read", GetExitCodeThread(thread, &code), TRUE);
  Check("sync.thread.exit-code", code, 7);
  // Unlike an auto-reset event, an ended thread stays signalled after a wait.
  Check("sync.thread.still-signalled", WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
  CloseHandle(thread);

  CloseHandle(autoReset);
  CloseHandle(manual);
  CloseHandle(second);
}

const probe::Group kGroup("sync", &Run);

}  // namespace
