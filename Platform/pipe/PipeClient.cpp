// The client end of a pipe: connecting to a listening instance, synchronous
// writes that a cancellation can interrupt, and overlapped writes that never
// block; both within the room the instance's in-buffer leaves.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Platform/pipe/PipeInternal.h"
#include "Platform/sync/Sync.h"

namespace platform::pipe {

// Claims a connection by trying the numbered instance sockets from 0 upward, then sends bytes with
// non-blocking calls. Waiting happens in PollOrCancel, which watches the thread's cancel
// descriptor beside the socket, so a cancel can end it. A plain Write loops until its bytes are
// sent or an error stops it; an overlapped Write stores its record and bytes, and Progress sends
// what fits. No background thread helps: a stored write moves on when Result calls Progress again.
// Complete clears the stored write and publishes its status, so the next Write is refused until
// that has happened.
int PollOrCancel(int fd, short events, int timeoutMs) {
  if (CurrentThreadCancelled()) return -1;
  const int cancelFd = CurrentThreadCancelFd();
  pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
  const nfds_t count = cancelFd >= 0 ? 2 : 1;
  for (;;) {
    const int n = poll(fds, count, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    // Cancellation wins over readiness: when both descriptors fire in the same poll, the caller
    // gets -1 and does not touch fd.
    if (count == 2 && fds[1].revents != 0) return -1;
    if (n == 0) return 0;
    return 1;  // ready, or hung up / failed: the next call on fd tells which
  }
}

PipeClient::~PipeClient() { close(fd_); }

namespace {

// The in-buffer size that the instance of a slot recorded in its lock file.
DWORD RecordedBuffer(const std::string& lockPath) {
  unsigned char size[kSlotSizeBytes] = {};
  const int fd = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return kMinimumBuffer;
  const bool read = pread(fd, size, sizeof(size), 0) == static_cast<ssize_t>(sizeof(size));
  close(fd);
  const DWORD buffer = DWORD{size[0]} | DWORD{size[1]} << 8 | DWORD{size[2]} << 16 |
                       DWORD{size[3]} << 24;
  return read && buffer >= kMinimumBuffer ? buffer : kMinimumBuffer;
}

}  // namespace

int PipeClient::ConnectToInstance(const std::string& directory, DWORD* buffer, DWORD* error) {
  // Nothing here waits: a listening instance's socket takes its one client
  // into its backlog at once, whether or not the server's process runs, and
  // refuses any other (EAGAIN); an instance that is not listening has no
  // socket. So a frozen or slow server costs its clients no time.
  bool busy = false;
  bool denied = false;
  for (DWORD k = 0; k < kMaxInstances; ++k) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *error = ERROR_NOT_ENOUGH_MEMORY;
      return -1;
    }
    SocketAddress address;
    int connected = -1;
    int connectError = ENOENT;
    if (address.Make(directory, SlotSocketFile(k))) {
      connected = connect(fd, reinterpret_cast<const sockaddr*>(&address.address),
                          address.length);
      connectError = errno;
      address.Close();
    } else {
      connectError = errno;
    }
    if (connected == 0) {
      *buffer = RecordedBuffer(directory + "/" + SlotLockFile(k));
      return fd;
    }
    close(fd);
    if (connectError == EACCES || connectError == EPERM) {
      denied = true;
    } else if (connectError == EAGAIN) {
      busy = true;  // another client waits for this instance
    } else {
      // ENOENT, ECONNREFUSED: not listening. The instance exists (busy)
      // while its slot is held; otherwise its holder died or it never was.
      busy = busy || SlotHeld(directory + "/" + SlotLockFile(k));
    }
  }
  *error = busy ? ERROR_PIPE_BUSY : denied ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  return -1;
}

BOOL PipeClient::Read(void*, DWORD, DWORD* bytesRead, OVERLAPPED*) {
  if (bytesRead != nullptr) *bytesRead = 0;
  SetLastError(ERROR_ACCESS_DENIED);  // the client of an inbound pipe only writes
  return FALSE;
}

BOOL PipeClient::Write(const void* buffer, DWORD bytes, DWORD* bytesWritten,
                       OVERLAPPED* overlapped) {
  if (bytesWritten != nullptr) *bytesWritten = 0;
  if ((buffer == nullptr && bytes != 0) || pendingOverlapped_ != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const char* data = static_cast<const char*>(buffer);
  if (overlapped != nullptr) {
    // Started, then sent as far as there is room now; the rest waits
    // for GetOverlappedResult. Nothing here blocks.
    if (overlapped->hEvent != nullptr) ResetEvent(overlapped->hEvent);
    overlapped->Internal = STATUS_PENDING;
    overlapped->InternalHigh = 0;
    pendingOverlapped_ = overlapped;
    pendingBytes_.assign(data, bytes);
    pendingTotal_ = bytes;
    if (Progress()) {
      SetLastError(ERROR_IO_PENDING);
      return FALSE;
    }
    if (overlapped->Internal != 0) {
      SetLastError(static_cast<DWORD>(overlapped->Internal));
      return FALSE;
    }
    if (bytesWritten != nullptr) *bytesWritten = bytes;
    return TRUE;
  }
  DWORD done = 0;
  DWORD error = ERROR_SUCCESS;
  while (done < bytes) {
    Stall stall = Stall::None;
    const ssize_t n = SendNow(data + done, bytes - done, &stall);
    if (n < 0) {
      error = ERROR_NO_DATA;  // the server has gone
      break;
    }
    done += static_cast<DWORD>(n);
    if (done < bytes && !WaitToGoOn(stall)) {
      error = ERROR_OPERATION_ABORTED;
      break;
    }
  }
  if (bytesWritten != nullptr) *bytesWritten = done;
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

bool PipeClient::TakeAcknowledgements() {
  unsigned char acks[256];
  for (;;) {
    const ssize_t n = recv(fd_, acks, sizeof(acks), MSG_DONTWAIT);
    if (n > 0) {
      for (ssize_t i = 0; i < n; ++i) room_ += acks[i];
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // End of file or a reset: the server has closed its end.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

ssize_t PipeClient::SendNow(const char* data, size_t bytes, Stall* stall) {
  const bool serverThere = TakeAcknowledgements();
  size_t done = 0;
  *stall = Stall::None;
  while (done < bytes) {
    if (room_ == 0) {
      if (!serverThere) return -1;  // nothing more will be read
      *stall = Stall::Room;
      break;
    }
    const size_t now = static_cast<size_t>(std::min<uint64_t>(room_, bytes - done));
    const ssize_t n = send(fd_, data + done, now, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      room_ -= static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      *stall = Stall::Socket;
      break;
    }
    return -1;  // EPIPE, ECONNRESET, ECONNREFUSED: the server has gone
  }
  return static_cast<ssize_t>(done);
}

bool PipeClient::WaitToGoOn(Stall stall) {
  // Room comes with the server's acknowledgements (or its hang-up, which
  // the next send reports); the socket's own buffer with POLLOUT.
  return PollOrCancel(fd_, stall == Stall::Room ? POLLIN : POLLOUT, -1) >= 0;
}

void PipeClient::Complete(DWORD status) {
  OVERLAPPED* done = pendingOverlapped_;
  pendingOverlapped_ = nullptr;
  // Must come before the clear: with 1928 bytes in total and 428 unsent, the record reports 1500.
  done->InternalHigh = pendingTotal_ - static_cast<DWORD>(pendingBytes_.size());
  done->Internal = status;
  pendingBytes_.clear();
  if (done->hEvent != nullptr) SetEvent(done->hEvent);
}

bool PipeClient::Progress() {
  const ssize_t n = SendNow(pendingBytes_.data(), pendingBytes_.size(), &stall_);
  if (n < 0) {
    Complete(ERROR_NO_DATA);  // the server has gone
    return false;
  }
  pendingBytes_.erase(0, static_cast<size_t>(n));
  if (!pendingBytes_.empty()) return true;
  Complete(ERROR_SUCCESS);
  return false;
}

BOOL PipeClient::Result(OVERLAPPED* overlapped, DWORD* bytes, BOOL wait) {
  if (bytes != nullptr) *bytes = 0;
  if (overlapped == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (overlapped == pendingOverlapped_) {
    while (Progress()) {
      if (!wait) {
        SetLastError(ERROR_IO_INCOMPLETE);
        return FALSE;
      }
      if (!WaitToGoOn(stall_)) {
        SetLastError(ERROR_OPERATION_ABORTED);
        return FALSE;
      }
    }
  } else if (overlapped->Internal == STATUS_PENDING) {
    SetLastError(ERROR_INVALID_PARAMETER);  // no write of this handle
    return FALSE;
  }
  if (bytes != nullptr) *bytes = static_cast<DWORD>(overlapped->InternalHigh);
  if (overlapped->Internal != 0) {
    SetLastError(static_cast<DWORD>(overlapped->Internal));
    return FALSE;
  }
  return TRUE;
}

}  // namespace platform::pipe
