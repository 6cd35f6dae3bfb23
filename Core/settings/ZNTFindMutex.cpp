/*
 * Detects a named mutex by trying to open it, and calls the sink only when the result differs from
 * the last recorded state.
 */
#include "Core/settings/ZNTFindMutex.h"

#include <utility>

#include "Platform/kernel/Kernel.h"
#include "Platform/sync/Sync.h"

ZNTFindMutex::~ZNTFindMutex() {
  // Stopped first, because the polling thread uses the sink and the state that are reset below.
  m_thread.Stop(0);
  m_sink = nullptr;
  m_state = kStateNotPolled;
}

void ZNTFindMutex::SetMutexName(ZNTWString name) {
  m_name = std::move(name);
  m_interval = kDefaultIntervalMs;
}

int ZNTFindMutex::PollOnce() {
  HANDLE mutex = OpenMutexW(MUTANT_QUERY_STATE, FALSE, m_name.c_str());
  const DWORD error = GetLastError();
  bool present = false;
  if (mutex != nullptr) {
    CloseHandle(mutex);
    present = true;
  } else {
    // Refused means a mutex of that name is there, of an account that may
    // not open it.
    present = error == ERROR_ACCESS_DENIED;
  }
  const UINT32 state = present ? kStatePresent : kStateAbsent;
  // A first poll from kStateNotPolled differs from both results, so even an absent mutex is
  // reported once.
  if (state == m_state) return 1;
  m_state = state;
  if (m_sink != nullptr) m_sink->OnMutexStateChanged(this, present);
  return static_cast<int>(state);
}

bool ZNTFindMutex::Run(ZNTThreadBasic*, HANDLE stopEvent) {
  for (;;) {
    // This wait is both the pause and the stop check, so a stop request need not sit out the
    // interval.
    if (WaitForSingleObject(stopEvent, m_interval) == WAIT_OBJECT_0) return true;
    PollOnce();
  }
}
