// Internal to Platform/pipe: where a pipe's files live, the objects behind
// pipe handles, and the per-process service thread.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "Platform/pipe/Pipe.h"

namespace platform::pipe {

// The most instances a pipe name can have, machine-wide.
constexpr DWORD kMaxInstances = 5;

// The file names of instance slot k in a pipe's directory: the slot's lock
// file, held with an exclusive open-file-description lock (F_OFD_SETLK) by
// the instance, and the socket it listens on while it is listening.
std::string SlotLockFile(DWORD slot);
std::string SlotSocketFile(DWORD slot);

// Whether another open file description holds the lock of the slot whose
// lock file `path` is; a test that takes no lock, so it never disturbs a
// server taking the slot.
bool SlotHeld(const std::string& path);

// Buffering: a client may have at most the instance's in-buffer size of
// bytes written that the server has not yet read. The instance keeps that
// size in its slot's lock file (4 bytes, little-endian, written before it
// first listens); after each read the server sends its client one
// acknowledgement byte per up to 255 bytes taken, each byte's value the
// number of bytes it stands for. Every byte stands on its own, so a send
// the socket takes only in part loses nothing; what it does not take is
// sent with the next acknowledgement. A read that has to wait grants its
// own size as room at once, as the platform writes into a waiting read
// directly; the bytes that then fill it are not granted again.
constexpr DWORD kSlotSizeBytes = 4;
// The in-buffer size a client assumes when a slot's file holds none.
constexpr DWORD kMinimumBuffer = 1;

// The directory of a pipe name below the platform root, or "" when `name` is
// not of the form "\\.\pipe\<name>". Case-insensitive names map to one
// directory; characters outside [a-z0-9_-] are escaped, so no name reaches
// another directory.
std::string PipeDirectory(LPCWSTR name);

// A Unix socket address for `directory`/`file`. Paths longer than sun_path
// go through /proc/self/fd/<descriptor of the directory>; Close releases it.
struct SocketAddress {
  sockaddr_un address{};
  socklen_t length = 0;
  int directoryFd = -1;
  bool Make(const std::string& directory, const std::string& file);
  void Close();
};

// A handle's object that ReadFile, WriteFile and GetOverlappedResult act on.
class PipeEnd : public FileObject {
 public:
  virtual BOOL Write(const void* buffer, DWORD bytes, DWORD* bytesWritten,
                     OVERLAPPED* overlapped) = 0;
  virtual BOOL Result(OVERLAPPED* overlapped, DWORD* bytes, BOOL wait) = 0;
};

// One server instance. Its state is guarded by mutex_; the service thread
// reaches it only through the service's registry, so once the instance has
// left the registry no other thread touches it.
class PipeInstance final : public PipeEnd {
 public:
  PipeInstance() = default;
  ~PipeInstance() override;

  // Takes a free slot of the pipe in `directory`, records the in-buffer
  // size (at least 1 byte) and starts listening. Returns 0 or the Win32
  // error.
  DWORD Open(const std::string& directory, DWORD maxInstances, DWORD inBufferSize);

  DWORD Connect(OVERLAPPED* overlapped);
  void Disconnect();
  BOOL Read(void* buffer, DWORD bytes, DWORD* bytesRead, OVERLAPPED* overlapped) override;
  BOOL Write(const void* buffer, DWORD bytes, DWORD* bytesWritten,
             OVERLAPPED* overlapped) override;
  BOOL Result(OVERLAPPED* overlapped, DWORD* bytes, BOOL wait) override;

  // Service thread: a client waits on the listening socket / the client's
  // socket has data or hung up.
  void OnListenReady();
  void OnClientReady();

 private:
  enum class State { Listening, Connected, Disconnected };
  enum class Pending { None, Connect, Read };

  // The instance listens exactly while it is in State::Listening: a socket
  // with a backlog of one, so that the first client to connect is this
  // instance's client at once, without an answer from this process, and
  // any other client is refused by the system (EAGAIN) until the instance
  // takes it. Not listening, the socket is gone and connects fail.
  DWORD StartListening();                     // requires mutex_
  void StopListening();                       // requires mutex_
  // Takes the client waiting on the listening socket, if any.
  void TakeWaitingClient();                   // requires mutex_
  void Complete(DWORD status, DWORD bytes);   // requires mutex_
  // Tells the client that `bytes` more of its bytes were read / that a
  // read of `bytes` waits, whose buffer is room beyond the in-buffer (as on
  // the platform, where a write goes straight into a waiting read).
  void Acknowledge(DWORD bytes);              // requires mutex_
  void Advance(DWORD bytes);                  // requires mutex_
  void SendAcknowledgements();                // requires mutex_
  void DropClient();                          // requires mutex_
  void ArmClientWatch();                      // requires mutex_

  std::mutex mutex_;
  uint64_t serviceId_ = 0;           // key in the service's registry; 0 when not registered
  int lockFd_ = -1;                  // the slot's lock file, held with an exclusive OFD lock
  std::string directory_;            // the pipe's directory
  std::string socketFile_;           // the slot's socket, below directory_
  int listenFd_ = -1;                // guarded by mutex_; -1 while not listening
  int clientFd_ = -1;                // guarded by mutex_
  bool clientWatched_ = false;       // clientFd_ is in the service's epoll set; guarded by mutex_
  State state_ = State::Listening;   // guarded by mutex_
  bool clientLeft_ = false;          // a client connected and left before Connect; guarded by mutex_
  uint64_t unacknowledged_ = 0;      // room granted and not yet sent to the client; guarded by mutex_
  uint64_t advance_ = 0;             // room granted for a waiting read and not yet used; guarded by mutex_
  Pending pending_ = Pending::None;  // guarded by mutex_
  OVERLAPPED* pendingOverlapped_ = nullptr;  // guarded by mutex_
  char* pendingBuffer_ = nullptr;            // guarded by mutex_
  DWORD pendingBytes_ = 0;                   // guarded by mutex_
};

// The client end: a connected socket, written by one thread at a time,
// within the room the instance's in-buffer leaves. An overlapped write that
// cannot go at once keeps the rest of its bytes and goes on with each
// GetOverlappedResult.
class PipeClient final : public PipeEnd {
 public:
  PipeClient(int fd, DWORD buffer) : fd_(fd), room_(buffer) {}
  ~PipeClient() override;

  // Connects to the first listening instance in `directory`, without
  // waiting for anything. Returns the descriptor and sets *buffer to the
  // instance's in-buffer size, or returns -1 with *error set.
  static int ConnectToInstance(const std::string& directory, DWORD* buffer, DWORD* error);

  BOOL Read(void* buffer, DWORD bytes, DWORD* bytesRead, OVERLAPPED* overlapped) override;
  BOOL Write(const void* buffer, DWORD bytes, DWORD* bytesWritten,
             OVERLAPPED* overlapped) override;
  BOOL Result(OVERLAPPED* overlapped, DWORD* bytes, BOOL wait) override;

 private:
  // What stops a write from going on: nothing, the in-buffer's room (the
  // server has not read enough) or the socket's own buffer.
  enum class Stall { None, Room, Socket };
  // Takes the server's acknowledgements that have come. False when the
  // server has closed its end.
  bool TakeAcknowledgements();
  // Sends as much of `bytes` as the room and the socket take now. Returns
  // the bytes sent, or -1 when the server has gone; *stall tells why it
  // stopped short.
  ssize_t SendNow(const char* data, size_t bytes, Stall* stall);
  // Waits until a stalled write may go on; false when cancelled.
  bool WaitToGoOn(Stall stall);
  // Sends what can go now of the pending write; completes it when it is
  // all sent or failed. Returns whether it is still pending.
  bool Progress();
  void Complete(DWORD status);

  const int fd_;
  uint64_t room_;              // bytes the server lets this end send now
  Stall stall_ = Stall::None;  // why the pending write last stopped
  OVERLAPPED* pendingOverlapped_ = nullptr;  // the overlapped write under way, or null
  std::string pendingBytes_;                 // its bytes not yet sent
  DWORD pendingTotal_ = 0;                   // its size
};

// The per-process thread that accepts clients and completes pending
// operations, over one epoll set. Events carry an instance key, never a
// pointer, so an event for an instance that has gone finds nothing.
// Lock order: the service's mutex, then an instance's mutex.
class PipeService {
 public:
  static PipeService& Get();

  // Adds the instance; returns its key, 0 on failure.
  uint64_t Register(PipeInstance* instance);
  // Removes the instance; when this returns, the service thread does not and
  // will not touch it.
  void Unregister(uint64_t id);
  // Watches an instance's listening socket for a waiting client.
  bool WatchListener(uint64_t id, int fd);
  // Watches (once) an instance's client socket for data or hang-up.
  void WatchClient(uint64_t id, int fd, bool alreadyAdded);
  // Stops watching a socket.
  void Unwatch(int fd);

 private:
  PipeService();
  void Run();

  int epollFd_ = -1;
  std::mutex mutex_;
  uint64_t nextId_ = 1;  // guarded by mutex_
  std::unordered_map<uint64_t, PipeInstance*> instances_;  // guarded by mutex_
};

// Waits until `fd` has `events` or the calling thread's blocking calls are
// cancelled, at most timeoutMs (-1: no bound). Returns 1 when ready, 0 on
// time-out, -1 when cancelled.
int PollOrCancel(int fd, short events, int timeoutMs);

}  // namespace platform::pipe
