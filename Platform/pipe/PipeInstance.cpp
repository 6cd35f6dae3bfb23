// Server instances: one slot lock file and one listening socket each. The
// service thread accepts the instance's client and completes its pending
// operations; the caller's thread starts them.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Platform/base/FaultInjection.h"
#include "Platform/base/PlatformRoot.h"
#include "Platform/pipe/PipeInternal.h"
#include "Platform/sync/Sync.h"

namespace platform::pipe {
namespace {

DWORD ErrorFromErrno(int error) {
  return (error == EACCES || error == EPERM) ? ERROR_ACCESS_DENIED : ERROR_NOT_ENOUGH_MEMORY;
}

// Owner and sharing group only, whatever the umask. A file of another
// account keeps its modes; a group this process is not in leaves its own.
// The group is the layer's sharing group (ZNT_SHARED_GROUP), as for the
// other named objects.
void Share(const std::string& path, mode_t mode) {
  chmod(path.c_str(), mode);
  unsigned gid = 0;
  // An owner of -1 leaves the owner as it is, so this changes the group alone.
  if (SharingGroup(&gid) && chown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(gid)) != 0) {
    // Not a member of that group: the file keeps the creator's group.
  }
}

bool PeerHungUp(int fd) {
  // POLLRDHUP has to be asked for, while POLLHUP and POLLERR are reported regardless. A zero
  // time-out makes this a snapshot, and a peer that wrote and then closed counts as hung up even
  // with bytes unread.
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

PipeInstance::~PipeInstance() {
  if (serviceId_ != 0) PipeService::Get().Unregister(serviceId_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_ != Pending::None) Complete(ERROR_OPERATION_ABORTED, 0);
    DropClient();
    // The socket file goes while the slot lock is still held, so it never
    // removes the socket of the slot's next owner.
    StopListening();
  }
  if (lockFd_ >= 0) close(lockFd_);
}

DWORD PipeInstance::Open(const std::string& directory, DWORD maxInstances, DWORD inBufferSize) {
  const std::string parent = directory.substr(0, directory.rfind('/'));
  if (!MakeDirectories(directory)) return ErrorFromErrno(errno);
  Share(parent, 0770);
  Share(directory, 0770);

  const DWORD limit = maxInstances < kMaxInstances ? maxInstances : kMaxInstances;
  bool busy = false;
  bool denied = false;
  DWORD slot = limit;
  for (DWORD k = 0; k < limit; ++k) {
    const std::string lockPath = directory + "/" + SlotLockFile(k);
    const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (fd < 0) {
      denied = denied || errno == EACCES || errno == EPERM;
      continue;
    }
    Share(lockPath, 0660);
    struct flock whole{};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &whole) != 0) {
      close(fd);
      busy = true;
      continue;
    }
    lockFd_ = fd;
    slot = k;
    break;
  }
  if (slot == limit) return (denied && !busy) ? ERROR_ACCESS_DENIED : ERROR_PIPE_BUSY;

  const DWORD buffer = inBufferSize < kMinimumBuffer ? kMinimumBuffer : inBufferSize;
  const unsigned char size[kSlotSizeBytes] = {
      static_cast<unsigned char>(buffer), static_cast<unsigned char>(buffer >> 8),
      static_cast<unsigned char>(buffer >> 16), static_cast<unsigned char>(buffer >> 24)};
  if (pwrite(lockFd_, size, sizeof(size), 0) != static_cast<ssize_t>(sizeof(size))) {
    return ErrorFromErrno(errno);
  }
  directory_ = directory;
  socketFile_ = SlotSocketFile(slot);
  serviceId_ = PipeService::Get().Register(this);
  if (serviceId_ == 0) return ERROR_NOT_ENOUGH_MEMORY;
  std::lock_guard<std::mutex> lock(mutex_);
  return StartListening();
}

DWORD PipeInstance::StartListening() {
  const std::string path = directory_ + "/" + socketFile_;
  unlink(path.c_str());  // left by an earlier listener of the slot, or a holder that died
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return ERROR_NOT_ENOUGH_MEMORY;
  SocketAddress address;
  if (!address.Make(directory_, socketFile_)) {
    const int error = errno;
    close(fd);
    return ErrorFromErrno(error);
  }
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length);
  const int bindError = errno;
  address.Close();
  if (bound != 0) {
    close(fd);
    return ErrorFromErrno(bindError);
  }
  Share(path, 0660);
  // A backlog of 0 keeps exactly one connection waiting: the system refuses
  // the next client with EAGAIN until this instance takes the first.
  if (listen(fd, 0) != 0 || !PipeService::Get().WatchListener(serviceId_, fd)) {
    const int error = errno;
    close(fd);
    unlink(path.c_str());
    return ErrorFromErrno(error);
  }
  listenFd_ = fd;
  return ERROR_SUCCESS;
}

void PipeInstance::StopListening() {
  if (listenFd_ < 0) return;
  PipeService::Get().Unwatch(listenFd_);
  // A client still waiting in the backlog sees its connection reset, as a
  // client whose server disconnected.
  close(listenFd_);
  listenFd_ = -1;
  unlink((directory_ + "/" + socketFile_).c_str());
}

void PipeInstance::TakeWaitingClient() {
  if (state_ != State::Listening || listenFd_ < 0 || clientFd_ >= 0) return;
  pollfd waiting{listenFd_, POLLIN, 0};
  if (poll(&waiting, 1, 0) <= 0 || (waiting.revents & POLLIN) == 0) return;
  // From the shutdown on, new clients are refused at once; the waiting one
  // is still taken by the accept.
  shutdown(listenFd_, SHUT_RD);
  int fd;
  do {
    fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  StopListening();
  if (fd < 0) {
    StartListening();  // nobody was there after all: listen again
    return;
  }
  clientFd_ = fd;
  state_ = State::Connected;
  clientLeft_ = false;
  if (pending_ == Pending::Connect) Complete(ERROR_SUCCESS, 0);
}

DWORD PipeInstance::Connect(OVERLAPPED* overlapped) {
  if (overlapped == nullptr) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_ != Pending::None) return ERROR_INVALID_PARAMETER;
  if (ShouldFail("ConnectNamedPipe")) {
    DropClient();
    StopListening();
    state_ = State::Connected;
    clientLeft_ = true;
  }
  ResetEvent(overlapped->hEvent);
  overlapped->InternalHigh = 0;
  TakeWaitingClient();  // a client that connected before this call
  if (state_ == State::Connected) {
    if (clientLeft_ || clientFd_ < 0 || PeerHungUp(clientFd_)) {
      overlapped->Internal = ERROR_NO_DATA;
      return ERROR_NO_DATA;
    }
    overlapped->Internal = ERROR_SUCCESS;
    SetEvent(overlapped->hEvent);
    return ERROR_PIPE_CONNECTED;
  }
  // Listening from here on: the service thread takes the next client.
  if (listenFd_ < 0) {
    const DWORD error = StartListening();
    if (error != ERROR_SUCCESS) {
      overlapped->Internal = error;
      return error;
    }
  }
  overlapped->Internal = STATUS_PENDING;
  state_ = State::Listening;
  pending_ = Pending::Connect;
  pendingOverlapped_ = overlapped;
  return ERROR_IO_PENDING;
}

void PipeInstance::Disconnect() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_ != Pending::None) Complete(ERROR_PIPE_NOT_CONNECTED, 0);
  DropClient();
  StopListening();
  state_ = State::Disconnected;
}

BOOL PipeInstance::Read(void* buffer, DWORD bytes, DWORD* bytesRead, OVERLAPPED* overlapped) {
  if (overlapped == nullptr || (buffer == nullptr && bytes != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_ != Pending::None) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ResetEvent(overlapped->hEvent);
  overlapped->InternalHigh = 0;
  DWORD error = ERROR_SUCCESS;
  ssize_t got = 0;
  if (state_ != State::Connected || clientFd_ < 0) {
    error = clientLeft_ ? ERROR_BROKEN_PIPE : ERROR_PIPE_NOT_CONNECTED;
  } else if (bytes != 0) {
    do {
      got = recv(clientFd_, buffer, bytes, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      overlapped->Internal = STATUS_PENDING;
      pending_ = Pending::Read;
      pendingOverlapped_ = overlapped;
      pendingBuffer_ = static_cast<char*>(buffer);
      pendingBytes_ = bytes;
      Advance(bytes);
      ArmClientWatch();
      SetLastError(ERROR_IO_PENDING);
      return FALSE;
    }
    if (got <= 0) error = ERROR_BROKEN_PIPE;  // end of file: the client closed its end
  }
  overlapped->Internal = error;
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  overlapped->InternalHigh = static_cast<ULONG_PTR>(got);
  if (bytesRead != nullptr) *bytesRead = static_cast<DWORD>(got);
  Acknowledge(static_cast<DWORD>(got));
  SetEvent(overlapped->hEvent);
  return TRUE;
}

BOOL PipeInstance::Write(const void*, DWORD, DWORD* bytesWritten, OVERLAPPED*) {
  if (bytesWritten != nullptr) *bytesWritten = 0;
  SetLastError(ERROR_ACCESS_DENIED);  // an inbound pipe's server only reads
  return FALSE;
}

BOOL PipeInstance::Result(OVERLAPPED* overlapped, DWORD* bytes, BOOL wait) {
  if (overlapped == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  while (overlapped->Internal == STATUS_PENDING) {
    if (!wait) {
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    const HANDLE event = overlapped->hEvent;
    // Complete runs under mutex_, so waiting with it held would deadlock. The loop then checks
    // Internal again rather than trusting the event.
    lock.unlock();
    if (WaitForSingleObject(event, INFINITE) == WAIT_FAILED) return FALSE;
    lock.lock();
  }
  if (bytes != nullptr) *bytes = static_cast<DWORD>(overlapped->InternalHigh);
  const auto status = static_cast<DWORD>(overlapped->Internal);
  if (status != ERROR_SUCCESS) {
    SetLastError(status);
    return FALSE;
  }
  return TRUE;
}

void PipeInstance::OnListenReady() {
  std::lock_guard<std::mutex> lock(mutex_);
  TakeWaitingClient();
}

void PipeInstance::OnClientReady() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_ != Pending::Read || clientFd_ < 0) return;
  ssize_t got;
  do {
    got = recv(clientFd_, pendingBuffer_, pendingBytes_, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    ArmClientWatch();
    return;
  }
  if (got <= 0) {
    Complete(ERROR_BROKEN_PIPE, 0);
  } else {
    Acknowledge(static_cast<DWORD>(got));
    Complete(ERROR_SUCCESS, static_cast<DWORD>(got));
  }
}

void PipeInstance::Acknowledge(DWORD bytes) {
  const uint64_t covered = std::min<uint64_t>(advance_, bytes);
  advance_ -= covered;
  unacknowledged_ += bytes - covered;
  SendAcknowledgements();
}

void PipeInstance::Advance(DWORD bytes) {
  if (bytes <= advance_) return;
  unacknowledged_ += bytes - advance_;
  advance_ = bytes;
  SendAcknowledgements();
}

void PipeInstance::SendAcknowledgements() {
  unsigned char acks[64];
  while (unacknowledged_ != 0 && clientFd_ >= 0) {
    size_t count = 0;
    uint64_t worth = 0;
    while (count < sizeof(acks) && worth < unacknowledged_) {
      const auto value = static_cast<unsigned char>(std::min<uint64_t>(255, unacknowledged_ - worth));
      acks[count++] = value;
      worth += value;
    }
    ssize_t sent;
    do {
      sent = send(clientFd_, acks, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent <= 0) return;  // full (the rest goes with the next) or the client has gone
    for (ssize_t i = 0; i < sent; ++i) unacknowledged_ -= acks[i];
    if (static_cast<size_t>(sent) < count) return;
  }
}

void PipeInstance::Complete(DWORD status, DWORD bytes) {
  OVERLAPPED* overlapped = pendingOverlapped_;
  pending_ = Pending::None;
  pendingOverlapped_ = nullptr;
  pendingBuffer_ = nullptr;
  pendingBytes_ = 0;
  overlapped->InternalHigh = bytes;
  overlapped->Internal = status;
  // Comes last, since a thread woken by the event must find the finished result in the record.
  SetEvent(overlapped->hEvent);
}

void PipeInstance::DropClient() {
  if (clientFd_ >= 0) {
    if (clientWatched_) PipeService::Get().Unwatch(clientFd_);
    close(clientFd_);
  }
  clientFd_ = -1;
  clientWatched_ = false;
  clientLeft_ = false;
  unacknowledged_ = 0;
  advance_ = 0;
}

void PipeInstance::ArmClientWatch() {
  // The first pending read on a client adds the descriptor; later ones modify the entry, since
  // adding it twice would fail.
  PipeService::Get().WatchClient(serviceId_, clientFd_, clientWatched_);
  clientWatched_ = true;
}

}  // namespace platform::pipe
