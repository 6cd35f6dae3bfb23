// Named mutexes: a process-shared, robust, recursive pthread mutex in the
// object's file, mapped by every holder.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>

#include "Platform/base/FaultInjection.h"
#include "Platform/base/WideText.h"
#include "Platform/kernel/Kernel.h"
#include "Platform/kernel/NamedObjectFile.h"
#include "Platform/kernel/SecurityDescriptor.h"
#include "Platform/sync/Sync.h"

namespace platform::kernel {
namespace {

// Builds mutex objects that processes can share by name, on a pthread mutex at the start of a
// small file. Opening goes through NamedObjectFile, which runs InitializeBlock only for a fresh
// file, then through BlockTable, which hands out this process's single mapping of it. Waits and
// releases work straight on that memory, and Result turns lock return codes into wait results. The
// destructor gives the mapping back before the file closes, since its body runs ahead of the
// members' destructors.
constexpr size_t kBlockBytes = 4096;
// Blocking waits look at the thread's cancellation this often.
constexpr long kSliceNs = 50 * 1000 * 1000L;

struct MutexBlock {
  pthread_mutex_t mutex;
};
static_assert(sizeof(MutexBlock) <= kBlockBytes);

MutexBlock* MapBlock(int fd) {
  void* p = mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<MutexBlock*>(p);
}

// One mapping of each mutex per process, shared by all its handles, so that
// every lock and unlock of this process reaches the mutex at one address.
class BlockTable {
 public:
  static BlockTable& Instance() {
    static BlockTable* table = new BlockTable;  // mutexes may close from static destructors
    return *table;
  }
  // Maps the file on first use and afterwards only counts one more user, finding the entry by
  // device and inode whichever descriptor is passed. On null no reference is held, so there is
  // nothing to Release.
  MutexBlock* Acquire(int fd, std::pair<dev_t, ino_t>* id) {
    struct stat st {};
    // Touching a mapped page wholly beyond the end of a file raises SIGBUS, so a short file is
    // refused here.
    if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < kBlockBytes) return nullptr;
    *id = {st.st_dev, st.st_ino};
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = blocks_.find(*id);
    if (it != blocks_.end()) {
      ++it->second.refs;
      return it->second.block;
    }
    MutexBlock* block = MapBlock(fd);
    if (block != nullptr) blocks_.emplace(*id, Entry{block, 1});
    return block;
  }
  void Release(const std::pair<dev_t, ino_t>& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = blocks_.find(id);
    // With two users, the first Release takes refs from 2 to 1 and returns; the second reaches 0
    // and unmaps.
    if (it == blocks_.end() || --it->second.refs > 0) return;
    munmap(it->second.block, kBlockBytes);
    blocks_.erase(it);
  }

 private:
  struct Entry {
    MutexBlock* block;
    int refs;
  };
  std::mutex mutex_;
  std::map<std::pair<dev_t, ino_t>, Entry> blocks_;  // guarded by mutex_
};

// This mapping is temporary: the mutex state stays in the file and Acquire maps it again. For a
// named object this runs under the namespace lock, so no other process opens a half-made mutex.
bool InitializeBlock(int fd) {
  if (ftruncate(fd, kBlockBytes) != 0) return false;
  MutexBlock* block = MapBlock(fd);
  if (block == nullptr) return false;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  // Robust lets the next locker get EOWNERDEAD when a holder dies instead of waiting forever.
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  const bool ok = pthread_mutex_init(&block->mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  munmap(block, kBlockBytes);
  return ok;
}

timespec Add(timespec t, long long ns) {
  t.tv_sec += static_cast<time_t>(ns / 1000000000LL);
  t.tv_nsec += static_cast<long>(ns % 1000000000LL);
  // One carry is enough, as both parts are below a second: 980000000 + 50000000 ns becomes one
  // more second and 30000000 ns.
  if (t.tv_nsec >= 1000000000L) {
    t.tv_nsec -= 1000000000L;
    ++t.tv_sec;
  }
  return t;
}

bool Before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

class NamedMutexObject final : public WaitableObject, public SecuredObject {
 public:
  NamedMutexObject() = default;
  ~NamedMutexObject() override {
    if (block_ != nullptr) BlockTable::Instance().Release(blockId_);
  }

  // name null: a new unnamed mutex.
  DWORD Open(LPCWSTR name, bool create, const SECURITY_ATTRIBUTES* attributes, bool* existed) {
    const DWORD r =
        name == nullptr
            ? file_.OpenUnnamed(InitializeBlock)
            : file_.Open("mutex", std::u16string_view(name, WideLength(name)), create,
                         InitializeBlock, existed);
    if (r != ERROR_SUCCESS) return r;
    block_ = BlockTable::Instance().Acquire(file_.fd(), &blockId_);
    if (block_ == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    // Only the creating call records the text. OpenUnnamed never writes existed, so the caller
    // must start it at false.
    if (create && !*existed) securityText_ = SecurityTextOf(attributes);
    return ERROR_SUCCESS;
  }

  DWORD TryAcquire() ZNT_REALTIME override { return Result(TryLock()); }

  bool SupportsMultiWait() const override { return false; }

  DWORD WaitSingle(DWORD timeoutMs) override {
    if (timeoutMs == 0) return TryAcquire();
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const bool forever = timeoutMs == INFINITE;
    const timespec deadline = Add(now, static_cast<long long>(timeoutMs) * 1000000LL);
    for (;;) {
      if (CurrentThreadCancelled()) {
        SetLastError(ERROR_OPERATION_ABORTED);
        return WAIT_FAILED;
      }
      // Each try ends at the earlier of 50 ms from now and the deadline. A 120 ms wait thus tries
      // for about 50, 50 and 20 ms, looking for cancellation before each.
      timespec slice = Add(now, kSliceNs);
      if (!forever && Before(deadline, slice)) slice = deadline;
      const int rc = pthread_mutex_clocklock(&block_->mutex, CLOCK_MONOTONIC, &slice);
      if (rc != ETIMEDOUT) return Result(rc);
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (!forever && !Before(now, deadline)) return WAIT_TIMEOUT;
    }
  }

  BOOL Unlock() {
    // Only the owner may unlock; asking the mutex would be a misuse of it.
    if ((block_->mutex.__data.__owner & FUTEX_TID_MASK) != static_cast<int>(gettid())) {
      SetLastError(ERROR_NOT_OWNER);
      return FALSE;
    }
    const int rc = pthread_mutex_unlock(&block_->mutex);
    if (rc == 0) return TRUE;
    SetLastError(rc == EPERM ? ERROR_NOT_OWNER : ERROR_INVALID_HANDLE);
    return FALSE;
  }

  // Takes the mutex when free, without blocking.
  // pthread_mutex_trylock never waits; the analysis cannot see into it.
  int TryLock() ZNT_REALTIME {
    ZNT_REALTIME_UNCHECKED_BEGIN
    return pthread_mutex_trylock(&block_->mutex);
    ZNT_REALTIME_UNCHECKED_END
  }

 private:
  // A lock call's result as a wait result. A holder that died leaves the
  // mutex owned by the caller, marked consistent again.
  DWORD Result(int rc) ZNT_REALTIME {
    ZNT_REALTIME_UNCHECKED_BEGIN
    switch (rc) {
      case 0:
        return WAIT_OBJECT_0;
      case EOWNERDEAD:
        // Without this, the next full unlock would make the mutex unrecoverable, and later locks
        // would end in the default case.
        pthread_mutex_consistent(&block_->mutex);
        return WAIT_ABANDONED;
      case EBUSY:
      case ETIMEDOUT:
        return WAIT_TIMEOUT;
      default:
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    ZNT_REALTIME_UNCHECKED_END
  }

  NamedObjectFile file_;
  MutexBlock* block_ = nullptr;  // shared mapping of this process, set once in Open
  std::pair<dev_t, ino_t> blockId_{};
};

HANDLE OpenMutexObject(LPCWSTR name, bool create, BOOL initialOwner,
                       const SECURITY_ATTRIBUTES* attributes, ACCESS_MASK access) {
  auto* mutex = new NamedMutexObject;
  bool existed = false;
  if (const DWORD r = mutex->Open(name, create, attributes, &existed); r != ERROR_SUCCESS) {
    mutex->Release();
    SetLastError(r);
    return nullptr;
  }
  // An existing mutex is not taken even with initialOwner set; the caller has to wait for it.
  if (create && !existed && initialOwner) mutex->TryAcquire();
  HANDLE h = AddHandle(mutex, access);
  // Set on plain success too, so that an older error code is not taken for this call's result.
  if (h != nullptr) SetLastError(existed && create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

}  // namespace
}  // namespace platform::kernel

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name) {
  if (platform::ShouldFail("CreateMutexW")) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return platform::kernel::OpenMutexObject(name, /*create=*/true, initialOwner, attributes,
                                           MUTEX_ALL_ACCESS);
}

HANDLE OpenMutexW(ACCESS_MASK access, BOOL, LPCWSTR name) {
  if (platform::ShouldFail("OpenMutexW")) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // Only a name opens an object.
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return platform::kernel::OpenMutexObject(name, /*create=*/false, FALSE, nullptr, access);
}

// The checks go from handle to thread: another kind of object gives ERROR_INVALID_HANDLE, a handle
// without MUTEX_MODIFY_STATE gives ERROR_ACCESS_DENIED even on the owning thread, and only then
// does Unlock test the owner.
BOOL ReleaseMutex(HANDLE handle) {
  ACCESS_MASK access = 0;
  auto* mutex = platform::LookupHandleAs<platform::kernel::NamedMutexObject>(handle, &access);
  if (mutex == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if ((access & MUTEX_MODIFY_STATE) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return mutex->Unlock();
}
