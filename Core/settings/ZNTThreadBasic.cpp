#include "Core/settings/ZNTThreadBasic.h"

#include <chrono>
#include <thread>

#include "Platform/sync/Sync.h"

namespace {
constexpr DWORD kDefaultStopTimeoutMs = 5000;
constexpr DWORD kExitSucceeded = 1;
constexpr DWORD kExitFailed = 0xFFFFFFFF;
}  // namespace

ZNTThreadBasic::ZNTThreadBasic() { m_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }

ZNTThreadBasic::~ZNTThreadBasic() {
  Stop(kDefaultStopTimeoutMs);
  if (m_stopEvent != nullptr) CloseHandle(m_stopEvent);
}

unsigned ZNTThreadBasic::ThreadProc(void* self) {
  auto* thread = static_cast<ZNTThreadBasic*>(self);
  return thread->m_worker->Run(thread, thread->m_stopEvent) ? kExitSucceeded : kExitFailed;
}

bool ZNTThreadBasic::Start(IZNTThreadBasicWorker* worker) {
  if (worker == nullptr) worker = m_worker;
  // A second thread on the same object would outlive Stop: end the first.
  if (m_thread != nullptr) Stop(0);
  m_worker = worker;
  if (m_worker == nullptr || m_stopEvent == nullptr) return false;
  ResetEvent(m_stopEvent);
  unsigned id = 0;
  const uintptr_t handle = _beginthreadex(nullptr, 0, &ThreadProc, this, 0, &id);
  if (handle == 0) return false;
  m_thread = reinterpret_cast<HANDLE>(handle);
  m_threadId = id;
  return true;
}

void ZNTThreadBasic::Stop(DWORD timeoutMs) {
  if (m_thread == nullptr) return;
  if (timeoutMs == 0) timeoutMs = kDefaultStopTimeoutMs;
  SetEvent(m_stopEvent);
  if (WaitForSingleObject(m_thread, timeoutMs) != WAIT_OBJECT_0) {
    // The worker did not stop in time. Threads cannot be killed safely: make
    // its blocking calls fail, then wait for it to run to its end.
    CancelSynchronousIo(m_thread);
    if (WaitForSingleObject(m_thread, INFINITE) != WAIT_OBJECT_0) {
      // This thread's own blocking calls were cancelled too: poll instead.
      while (WaitForSingleObject(m_thread, 0) != WAIT_OBJECT_0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  CloseHandle(m_thread);
  m_thread = nullptr;
  m_threadId = 0;
  m_worker = nullptr;
}
