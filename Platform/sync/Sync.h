// Events, waits, threads, critical sections and interlocked operations of the
// platform, process-local. One header for the whole facility.
//
// Threads: every call may come from any thread. Zero-timeout waits on events
// and SetEvent are lock-free and allowed on the real-time thread.
#pragma once

#include <atomic>
#include <mutex>

#include "Platform/base/Handle.h"
#include "Platform/base/RealTime.h"
#include "Platform/base/ThreadSafety.h"
#include "Platform/base/WinError.h"
#include "Platform/base/WinTypes.h"
#include "Platform/sync/Waitable.h"

constexpr ACCESS_MASK EVENT_MODIFY_STATE = 0x0002;
constexpr ACCESS_MASK EVENT_ALL_ACCESS = 0x001F0003;
constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x001FFFFF;
constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD CREATE_SUSPENDED = 0x00000004;

// ---- Events -------------------------------------------------------------

// Creates an unnamed event. Named events are not offered (the system uses
// none): a name fails with ERROR_NOT_SUPPORTED. Fault point "CreateEventW".
// Returns the handle (access EVENT_ALL_ACCESS) or null with last error set.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCWSTR name);
// Results: TRUE; FALSE with ERROR_INVALID_HANDLE (not an event) or
// ERROR_ACCESS_DENIED (handle without EVENT_MODIFY_STATE). Lock-free when no
// thread is blocked on the event; a blocked waiter is woken under the
// waiter's lock, so SetEvent is not real-time code: the real-time thread
// signals through a named helper of its own.
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event) ZNT_REALTIME;

// ---- Waits --------------------------------------------------------------

// Waits for one object. Returns WAIT_OBJECT_0, WAIT_ABANDONED (mutex now
// owned), WAIT_TIMEOUT, or WAIT_FAILED with last error ERROR_INVALID_HANDLE,
// ERROR_ACCESS_DENIED (handle without SYNCHRONIZE) or ERROR_OPERATION_ABORTED
// (the thread's blocking calls were cancelled, see CancelSynchronousIo). A
// zero timeout never blocks and, on events and threads, never locks. Not
// real-time code: the real-time thread tests objects with
// TryWaitForSingleObject.
DWORD WaitForSingleObject(HANDLE handle, DWORD timeoutMs);

// The zero-timeout test of one object, for the real-time thread:
// WaitForSingleObject(handle, 0). It never blocks; on events and threads it
// is an atomic load or exchange, on a named mutex a try-lock (owned on
// WAIT_OBJECT_0 or WAIT_ABANDONED, then released with ReleaseMutex).
DWORD TryWaitForSingleObject(HANDLE handle) ZNT_REALTIME;

// Waits until any one of the objects is signalled (waitAll must be FALSE,
// else WAIT_FAILED with ERROR_INVALID_PARAMETER). Returns WAIT_OBJECT_0 + i
// for the lowest signalled index i, acquiring only that object;
// WAIT_ABANDONED_0 + i; WAIT_TIMEOUT; or WAIT_FAILED as above.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs);

// ---- Threads ------------------------------------------------------------

using ThreadStartRoutine = unsigned (*)(void*);

// Starts a thread running start(arg). The handle is waitable (signalled when
// the thread ends) and keeps the exit code until closed; closing it does not
// stop the thread. Fault point "_beginthreadex". Returns the handle, or 0
// with last error set. initFlag may be 0 or CREATE_SUSPENDED.
uintptr_t _beginthreadex(void* security, unsigned stackSize, ThreadStartRoutine start, void* arg,
                         unsigned initFlag, unsigned* threadId);
// Starts a thread created with CREATE_SUSPENDED. Returns the previous suspend
// count (1), 0 for a running thread, or (DWORD)-1 on an invalid handle.
DWORD ResumeThread(HANDLE thread);
// Results: TRUE with the exit code (STILL_ACTIVE while running); FALSE with
// ERROR_INVALID_HANDLE.
BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode);
DWORD GetCurrentThreadId();

// Threads cannot be killed safely here. In place of terminating a thread, its
// owner cancels the thread's blocking calls: from this call on, every blocking
// wait (timeout above zero) and blocking pipe call of that thread fails at
// once with ERROR_OPERATION_ABORTED, so a worker loop that treats a failed
// wait as the end runs to its end, and the owner then waits for the thread
// without a bound. Results: TRUE; FALSE with ERROR_INVALID_HANDLE (not a
// thread of _beginthreadex).
BOOL CancelSynchronousIo(HANDLE thread);

namespace platform {
// True when the calling thread's blocking calls were cancelled.
bool CurrentThreadCancelled();
// A descriptor that becomes readable when the calling thread's blocking calls
// are cancelled, for layer calls that block in poll(); -1 for threads not
// started by _beginthreadex. Owned by the thread; do not close.
int CurrentThreadCancelFd();
}  // namespace platform

// ---- Critical sections --------------------------------------------------

// A recursive lock. Enter/Leave are allowed on the real-time thread only
// where the system names them. A capability of the thread-safety analysis:
// fields may name a critical section as their guard.
struct ZNT_CAPABILITY("critical section") ZNT_REENTRANT CRITICAL_SECTION {
  std::recursive_mutex* mutex = nullptr;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(LPCRITICAL_SECTION cs);
// Results: TRUE; FALSE with ERROR_NOT_ENOUGH_MEMORY (fault point
// "InitializeCriticalSection").
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spinCount);
BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION cs, DWORD spinCount, DWORD flags);
void EnterCriticalSection(LPCRITICAL_SECTION cs) ZNT_ACQUIRE(cs);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) ZNT_TRY_ACQUIRE(TRUE, cs);
void LeaveCriticalSection(LPCRITICAL_SECTION cs) ZNT_RELEASE(cs);
void DeleteCriticalSection(LPCRITICAL_SECTION cs);

// ---- Interlocked operations (sequentially consistent) -------------------

inline LONG InterlockedExchange(LONG volatile* target, LONG value) ZNT_REALTIME {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedIncrement(LONG volatile* target) ZNT_REALTIME {
  return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* target) ZNT_REALTIME {
  return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange,
                                       LONG comparand) ZNT_REALTIME {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}
inline LONG InterlockedExchangeAdd(LONG volatile* target, LONG value) ZNT_REALTIME {
  return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) ZNT_REALTIME {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange,
                                               PVOID comparand) ZNT_REALTIME {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}
