// ZNTThreadBasic: a background thread with a stop event that runs one worker
// (IZNTThreadBasicWorker). Every background thread of the system is one.
//
// The owner starts and stops the thread from its own thread; the worker's
// Run executes on the new thread and returns once the stop event is
// signalled. The stop event is manual-reset: once signalled it stays so until
// the next Start, however often the worker waits on it.
//
// Stop and the destructor block until the thread has ended. A worker that
// does not end within Stop's time-out cannot be killed: Stop then cancels the
// thread's blocking calls (its waits with a time-out and its pipe calls fail
// with ERROR_OPERATION_ABORTED from then on) and waits for it without a
// bound, so the owner never goes on while its worker may still touch it.
#pragma once

#include "Platform/base/WinTypes.h"

class ZNTThreadBasic;

class IZNTThreadBasicWorker {
 public:
  virtual ~IZNTThreadBasicWorker() = default;
  // The body of the thread; returns when stopEvent is signalled. True makes
  // the thread's exit code 1, false 0xFFFFFFFF.
  virtual bool Run(ZNTThreadBasic* thread, HANDLE stopEvent) = 0;
};

class ZNTThreadBasic {
 public:
  // Creates the stop event (manual reset, not signalled). Without it, Start
  // fails.
  ZNTThreadBasic();
  // Stop(5000), then closes the stop event.
  virtual ~ZNTThreadBasic();
  ZNTThreadBasic(const ZNTThreadBasic&) = delete;
  ZNTThreadBasic& operator=(const ZNTThreadBasic&) = delete;

  // Starts a thread running worker (null: the worker recorded before), after
  // resetting the stop event. A thread that is still running is stopped
  // first (Stop(0)), so that one thread at a time runs the worker. Returns
  // true when a thread was created; false when it could not be, with the
  // worker kept, or when there is no worker at all.
  virtual bool Start(IZNTThreadBasicWorker* worker);

  // With a thread: signals the stop event and waits up to timeoutMs (0 means
  // 5000) for the thread to end; when it has not, cancels its blocking calls
  // and waits until it ends. Then closes its handle and forgets thread, id and
  // worker. Without a thread: nothing.
  virtual void Stop(DWORD timeoutMs);

 protected:
  HANDLE m_stopEvent = nullptr;               // owned
  HANDLE m_thread = nullptr;                  // the running thread, null when none
  UINT32 m_threadId = 0;                      // 0 when none
  IZNTThreadBasicWorker* m_worker = nullptr;  // not owned

 private:
  static unsigned ThreadProc(void* self);
};
