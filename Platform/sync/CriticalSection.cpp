/*
 * Implements the critical-section calls over a heap-allocated std::recursive_mutex that the
 * section owns from initialisation until DeleteCriticalSection. The Ex form forwards to the
 * spin-count form, which passes the fault point before the plain initialiser; spin count and flags
 * have no effect. Enter, try and leave use the pointer unchecked, so initialisation must have
 * succeeded.
 */
#include "Platform/base/FaultInjection.h"
#include "Platform/sync/Sync.h"

void InitializeCriticalSection(LPCRITICAL_SECTION cs) { cs->mutex = new std::recursive_mutex; }

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD) {
  if (platform::ShouldFail("InitializeCriticalSection")) {
    // With the pointer null, DeleteCriticalSection on a section that failed here deletes nothing.
    cs->mutex = nullptr;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  InitializeCriticalSection(cs);
  return TRUE;
}

BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION cs, DWORD spinCount, DWORD) {
  return InitializeCriticalSectionAndSpinCount(cs, spinCount);
}

// The section is the capability the analysis follows; the standard mutex
// inside carries no annotations of its own.
void EnterCriticalSection(LPCRITICAL_SECTION cs) ZNT_NO_THREAD_SAFETY_ANALYSIS { cs->mutex->lock(); }
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) ZNT_NO_THREAD_SAFETY_ANALYSIS {
  return cs->mutex->try_lock() ? TRUE : FALSE;
}
void LeaveCriticalSection(LPCRITICAL_SECTION cs) ZNT_NO_THREAD_SAFETY_ANALYSIS { cs->mutex->unlock(); }

void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  delete cs->mutex;
  cs->mutex = nullptr;
}
