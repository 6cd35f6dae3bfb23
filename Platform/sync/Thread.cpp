/*
 * Runs threads behind waitable handles on top of std::thread. _beginthreadex makes a
 * reference-counted ThreadObject, puts it in the handle table and starts a detached thread that
 * publishes its id, calls Run and then drops its own reference, so the object lasts until both the
 * thread and its handles are done with it. Calls on a handle look the object up again to resume
 * it, read its exit code or cancel it. The thread reaches the same object through t_current, which
 * is how blocking code finds the cancel flag, the waiter and the descriptor that Cancel touches.
 */
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "Platform/base/FaultInjection.h"
#include "Platform/sync/Sync.h"
#include "Platform/sync/WaitInternal.h"

namespace platform {
namespace {

class ThreadObject final : public WaitableObject {
 public:
  ThreadObject(ThreadStartRoutine start, void* arg, bool suspended)
      : start_(start), arg_(arg), suspended_(suspended) {}
  ~ThreadObject() override {
    const int fd = control_.cancelFd.load();
    if (fd >= 0) close(fd);
  }

  DWORD TryAcquire() ZNT_REALTIME override {
    return finished_.load(std::memory_order_acquire) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  }

  // Runs on the new thread; `this` is kept alive by the thread's reference.
  void Run() {
    t_current = this;
    if (suspended_) {
      std::unique_lock<std::mutex> lock(resumeMutex_);
      resumeCv_.wait(lock, [this] { return !suspended_; });
    }
    const unsigned code = start_(arg_);
    exitCode_.store(code, std::memory_order_release);
    // Stored after exitCode_, so a reader that sees true also gets the code. It must come before
    // NotifyWaiters: a waiter that registers too late to be counted there then finds the thread
    // finished when it tests.
    finished_.store(true, std::memory_order_seq_cst);
    NotifyWaiters();
    // Cleared while the object still exists: the Release that follows Run may delete it, and
    // thread-local destructors that run later must not reach it through this pointer.
    t_current = nullptr;
  }

  DWORD Resume() {
    std::lock_guard<std::mutex> lock(resumeMutex_);
    if (!suspended_) return 0;
    suspended_ = false;
    resumeCv_.notify_one();
    return 1;
  }

  DWORD ExitCode() const {
    return finished_.load(std::memory_order_acquire) ? exitCode_.load(std::memory_order_acquire)
                                                     : STILL_ACTIVE;
  }

  void Cancel() {
    // Sequentially consistent, as the descriptor's creation: either it sees
    // this flag or this sees the descriptor, so the cancel always shows on it.
    control_.cancelled.store(true, std::memory_order_seq_cst);
    const int fd = control_.cancelFd.load(std::memory_order_seq_cst);
    if (fd >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(fd, &one, sizeof(one));
    }
    // WaitForObjects tests the flag while holding this mutex and gives it up only by sleeping or
    // finishing, so a wait under way either sees the flag or is asleep and gets this wake-up.
    std::lock_guard<std::mutex> lock(control_.waiter.mutex);
    control_.waiter.notified = true;
    control_.waiter.cv.notify_all();
  }

  ThreadControl& Control() { return control_; }
  std::atomic<DWORD>& Id() { return id_; }

  static thread_local ThreadObject* t_current;

 private:
  const ThreadStartRoutine start_;
  void* const arg_;
  std::mutex resumeMutex_;
  std::condition_variable resumeCv_;
  bool suspended_;  // guarded by resumeMutex_
  std::atomic<bool> finished_{false};
  std::atomic<DWORD> exitCode_{STILL_ACTIVE};
  std::atomic<DWORD> id_{0};
  ThreadControl control_;
};

thread_local ThreadObject* ThreadObject::t_current = nullptr;

}  // namespace

ThreadControl* CurrentThreadControl() {
  ThreadObject* t = ThreadObject::t_current;
  return t == nullptr ? nullptr : &t->Control();
}

bool CurrentThreadCancelled() {
  ThreadControl* c = CurrentThreadControl();
  return c != nullptr && c->cancelled.load(std::memory_order_acquire);
}

int CurrentThreadCancelFd() {
  ThreadControl* c = CurrentThreadControl();
  if (c == nullptr) return -1;
  int fd = c->cancelFd.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  const int created = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (created < 0) return -1;
  int expected = -1;
  // On a lost exchange, expected holds the descriptor already installed, so this one is closed and
  // that one returned.
  if (!c->cancelFd.compare_exchange_strong(expected, created)) {
    close(created);
    return expected;
  }
  // A cancel that came before the descriptor existed must still show on it.
  if (c->cancelled.load(std::memory_order_seq_cst)) {
    // Cancel may write as well; the count is then 2 instead of 1, and the descriptor is readable
    // either way.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(created, &one, sizeof(one));
  }
  return created;
}

}  // namespace platform

uintptr_t _beginthreadex(void*, unsigned, ThreadStartRoutine start, void* arg, unsigned initFlag,
                         unsigned* threadId) {
  if (start == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (platform::ShouldFail("_beginthreadex")) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  auto* thread = new platform::ThreadObject(start, arg, (initFlag & CREATE_SUSPENDED) != 0);
  thread->AddRef();  // the running thread's own reference
  HANDLE h = platform::AddHandle(thread, THREAD_ALL_ACCESS);
  if (h == nullptr) {
    thread->Release();
    return 0;
  }
  std::mutex idMutex;
  std::condition_variable idCv;
  bool idKnown = false;
  try {
    std::thread([thread, &idMutex, &idCv, &idKnown] {
      thread->Id().store(static_cast<DWORD>(syscall(SYS_gettid)));
      {
        std::lock_guard<std::mutex> lock(idMutex);
        idKnown = true;
        // Notified under the lock: the creator cannot return from its wait, and destroy these
        // locals, until notify_one is done.
        idCv.notify_one();
      }
      thread->Run();
      thread->Release();
    }).detach();
  } catch (const std::system_error&) {
    thread->Release();
    CloseHandle(h);
    // Set last, so that nothing CloseHandle does can replace it.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  {
    std::unique_lock<std::mutex> lock(idMutex);
    // Does not hang on a suspended thread, which stores its id before Run blocks.
    idCv.wait(lock, [&] { return idKnown; });
  }
  if (threadId != nullptr) *threadId = thread->Id().load();
  return reinterpret_cast<uintptr_t>(h);
}

DWORD ResumeThread(HANDLE handle) {
  auto* thread = platform::LookupHandleAs<platform::ThreadObject>(handle);
  if (thread == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<DWORD>(-1);
  }
  return thread->Resume();
}

BOOL GetExitCodeThread(HANDLE handle, DWORD* exitCode) {
  auto* thread = platform::LookupHandleAs<platform::ThreadObject>(handle);
  if (thread == nullptr || exitCode == nullptr) {
    SetLastError(thread == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *exitCode = thread->ExitCode();
  return TRUE;
}

DWORD GetCurrentThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

BOOL CancelSynchronousIo(HANDLE handle) {
  auto* thread = platform::LookupHandleAs<platform::ThreadObject>(handle);
  if (thread == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  thread->Cancel();
  return TRUE;
}
