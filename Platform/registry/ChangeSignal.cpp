#include "Platform/registry/ChangeSignal.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>

namespace platform::registry {

bool ChangeSignal::Open(const std::string& path) {
  Close();
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  // A process that may only read the registry still follows its changes.
  const bool writable = fd >= 0;
  if (!writable && (errno == EACCES || errno == EROFS)) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A file made by another process may still be empty; growing it to the
  // count's size keeps any count already there. One that cannot be grown
  // here is used once a writer has grown it.
  struct stat st {};
  bool sized = false;
  if (fstat(fd, &st) == 0) {
    sized = st.st_size >= off_t(sizeof(uint32_t)) || (writable && ftruncate(fd, sizeof(uint32_t)) == 0);
    if (!sized && !writable) errno = EAGAIN;
  }
  void* p = sized ? mmap(nullptr, sizeof(uint32_t), writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0)
                  : MAP_FAILED;
  const int cause = errno;
  close(fd);
  if (p == MAP_FAILED) {
    errno = cause;
    return false;
  }
  count_ = static_cast<uint32_t*>(p);
  writable_ = writable;
  return true;
}

void ChangeSignal::Close() {
  if (count_ != nullptr) munmap(count_, sizeof(uint32_t));
  count_ = nullptr;
}

uint32_t ChangeSignal::Count() const {
  return count_ == nullptr ? 0 : std::atomic_ref<uint32_t>(*count_).load(std::memory_order_acquire);
}

void ChangeSignal::Bump() {
  if (count_ == nullptr || !writable_) return;
  std::atomic_ref<uint32_t>(*count_).fetch_add(1, std::memory_order_acq_rel);
  syscall(SYS_futex, count_, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void ChangeSignal::WaitWhile(uint32_t seen, int timeoutMs) const {
  if (count_ == nullptr) return;
  timespec limit{timeoutMs / 1000, long(timeoutMs % 1000) * 1000000L};
  // Returns at once when the count has moved already (EAGAIN).
  syscall(SYS_futex, count_, FUTEX_WAIT, seen, timeoutMs < 0 ? nullptr : &limit, nullptr, 0);
}

}  // namespace platform::registry
