// The per-process pipe service thread: one epoll set over the listening
// sockets of this process's listening instances and the client sockets of
// their pending reads. Started with the first instance; never stopped, and never
// destroyed, so instances may still close from static destructors.
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "Platform/pipe/PipeInternal.h"

namespace platform::pipe {
namespace {

constexpr uint64_t kClientBit = 1;

}  // namespace

PipeService& PipeService::Get() {
  static PipeService* service = new PipeService;
  return *service;
}

PipeService::PipeService() : epollFd_(epoll_create1(EPOLL_CLOEXEC)) {
  if (epollFd_ >= 0) std::thread([this] { Run(); }).detach();
}

uint64_t PipeService::Register(PipeInstance* instance) {
  if (epollFd_ < 0) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t id = nextId_++;
  instances_[id] = instance;
  return id;
}

void PipeService::Unregister(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  instances_.erase(id);
}

bool PipeService::WatchListener(uint64_t id, int fd) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = id << 1;
  return epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) == 0;
}

void PipeService::WatchClient(uint64_t id, int fd, bool alreadyAdded) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.u64 = (id << 1) | kClientBit;
  epoll_ctl(epollFd_, alreadyAdded ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event);
}

void PipeService::Unwatch(int fd) { epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr); }

void PipeService::Run() {
  epoll_event events[16];
  for (;;) {
    const int n = epoll_wait(epollFd_, events, 16, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t key = events[i].data.u64;
      // An event is only a hint: the instance re-checks its state, and one
      // that has closed meanwhile is no longer found.
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = instances_.find(key >> 1);
      if (it == instances_.end()) continue;
      if (key & kClientBit) {
        it->second->OnClientReady();
      } else {
        it->second->OnListenReady();
      }
    }
  }
}

}  // namespace platform::pipe
