// The pipe calls of the platform: argument checks, names, handles. The
// objects behind the handles are in PipeInstance.cpp and PipeClient.cpp.
#include "Platform/pipe/Pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Platform/base/FaultInjection.h"
#include "Platform/base/PlatformRoot.h"
#include "Platform/base/WideText.h"
#include "Platform/pipe/PipeInternal.h"
#include "Platform/sync/Sync.h"

namespace platform::pipe {
namespace {

constexpr std::u16string_view kPipePrefix = u"\\\\.\\pipe\\";
// Counts the prefix too: its 9 characters leave at most 247 for the name itself.
constexpr size_t kMaxNameLength = 256;
constexpr size_t kMaxDirectoryName = 100;

}  // namespace

// Server and client processes each derive the directory from the name alone, so a change here must
// reach both or they no longer meet. An empty result means not a pipe name; creating reports that
// as ERROR_INVALID_NAME, opening as ERROR_FILE_NOT_FOUND.
std::string PipeDirectory(LPCWSTR name) {
  if (name == nullptr) return {};
  const std::u16string_view full(name, WideLength(name));
  if (full.size() <= kPipePrefix.size() || full.size() > kMaxNameLength ||
      !EqualsAsciiNoCase(full.substr(0, kPipePrefix.size()), kPipePrefix)) {
    return {};
  }
  std::string escaped;
  for (WCHAR c : full.substr(kPipePrefix.size())) {
    // Folding before escaping gives "Foo" and "foo" one directory. Letters outside ASCII are not
    // folded and stay distinct by case.
    if (c >= u'A' && c <= u'Z') c = static_cast<WCHAR>(c + 32);
    if ((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'-') {
      escaped += static_cast<char>(c);
    } else {
      // Holds the percent sign, four hex digits and the null. "a.b" becomes "a%002eb", so no dot
      // or slash of a name reaches the host path.
      char code[6];
      std::snprintf(code, sizeof(code), "%%%04x", static_cast<unsigned>(c));
      escaped += code;
    }
  }
  // An escaped character takes five bytes, so 20 of them (100) are kept and 21 (105) are hashed.
  // The "%h" start cannot collide with an escaped name, as h is no hex digit.
  if (escaped.size() > kMaxDirectoryName) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : escaped) {
      h ^= c;
      h *= 1099511628211ull;
    }
    char text[20];
    std::snprintf(text, sizeof(text), "%%h%016llx", static_cast<unsigned long long>(h));
    escaped = text;
  }
  return PlatformRoot() + "/pipe/" + escaped;
}

// On failure errno is still that of open, which the callers turn into their error. After success
// the caller must bind or connect before Close, since the address may lead through directoryFd.
bool SocketAddress::Make(const std::string& directory, const std::string& file) {
  address.sun_family = AF_UNIX;
  std::string path = directory + "/" + file;
  // The terminating null must fit as well, hence >=. A longer path is replaced by a short one
  // through the open directory's descriptor.
  if (path.size() >= sizeof(address.sun_path)) {
    directoryFd = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd < 0) return false;
    path = "/proc/self/fd/" + std::to_string(directoryFd) + "/" + file;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

std::string SlotLockFile(DWORD slot) { return std::to_string(slot) + ".lock"; }
std::string SlotSocketFile(DWORD slot) { return std::to_string(slot) + ".sock"; }

// Tells whether a live instance owns the slot; a file that is missing or cannot be opened counts
// as not held.
bool SlotHeld(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct flock probe{};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  // Only asks whether a whole-file write lock would conflict and takes none, so a read-only
  // descriptor will do. The lock belongs to the open file description: closing this descriptor
  // cannot drop a lock that the same process holds through another one.
  const bool held = fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  close(fd);
  return held;
}

void SocketAddress::Close() {
  if (directoryFd >= 0) close(directoryFd);
  directoryFd = -1;
}

}  // namespace platform::pipe

using platform::pipe::PipeClient;
using platform::pipe::PipeEnd;
using platform::pipe::PipeInstance;

// Arguments are checked before the fault point, so an armed fault never hides a bad argument.
HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                        DWORD, DWORD inBufferSize, DWORD, LPSECURITY_ATTRIBUTES) {
  const std::string directory = platform::pipe::PipeDirectory(name);
  DWORD error = ERROR_SUCCESS;
  if (directory.empty()) {
    error = ERROR_INVALID_NAME;
  } else if (maxInstances == 0 || maxInstances > PIPE_UNLIMITED_INSTANCES) {
    error = ERROR_INVALID_PARAMETER;
  } else if (openMode != (PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED) || pipeMode != 0) {
    error = ERROR_NOT_SUPPORTED;
  } else if (platform::ShouldFail("CreateNamedPipeW")) {
    error = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  auto* instance = new PipeInstance;
  error = instance->Open(directory, maxInstances, inBufferSize);
  if (error != ERROR_SUCCESS) {
    // Open can fail with the slot lock already taken; the instance's destructor gives it back. The
    // error is set afterwards, so the cleanup cannot overwrite it.
    instance->Release();
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = platform::AddHandle(instance, GENERIC_READ | SYNCHRONIZE);
  if (handle == nullptr) return INVALID_HANDLE_VALUE;
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped) {
  auto instance = platform::ReferenceHandle<PipeInstance>(pipe);
  if (!instance) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Connect returns the code to report, ERROR_PIPE_CONNECTED included, so FALSE is right even when
  // a client is already there.
  SetLastError(instance->Connect(overlapped));
  return FALSE;
}

BOOL DisconnectNamedPipe(HANDLE pipe) {
  auto instance = platform::ReferenceHandle<PipeInstance>(pipe);
  if (!instance) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  instance->Disconnect();
  return TRUE;
}

namespace {

// Runs `call` on the pipe end of a handle; FALSE with ERROR_INVALID_HANDLE
// for a handle that is not one.
template <class Call>
BOOL OnPipeEnd(HANDLE file, Call call) {
  auto end = platform::ReferenceHandle<PipeEnd>(file);
  if (!end) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Both kinds of end arrive here. A call in the wrong direction is refused by the end itself with
  // ERROR_ACCESS_DENIED, not as an invalid handle.
  return call(*end.get());
}

// The client end for CreateFileW of Platform/file.
HANDLE OpenPipeClient(LPCWSTR name, DWORD desiredAccess, DWORD creationDisposition) {
  const std::string directory = platform::pipe::PipeDirectory(name);
  DWORD error = ERROR_SUCCESS;
  if (directory.empty()) {
    error = ERROR_FILE_NOT_FOUND;
  } else if (creationDisposition != OPEN_EXISTING) {
    error = ERROR_INVALID_PARAMETER;
  } else if ((desiredAccess & GENERIC_READ) != 0 || (desiredAccess & GENERIC_WRITE) == 0) {
    error = ERROR_ACCESS_DENIED;
  }
  int fd = -1;
  DWORD buffer = 0;
  if (error == ERROR_SUCCESS) fd = PipeClient::ConnectToInstance(directory, &buffer, &error);
  // Also reached when a check above failed, because fd then still is -1.
  if (fd < 0) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  // The client object owns the socket from here on and closes it in its destructor.
  HANDLE handle = platform::AddHandle(new PipeClient(fd, buffer), GENERIC_WRITE | SYNCHRONIZE);
  if (handle == nullptr) return INVALID_HANDLE_VALUE;
  SetLastError(ERROR_SUCCESS);
  return handle;
}

// Exists for its initialiser, which registers the opener during static initialisation; the comma
// expression merely yields a value to store.
[[maybe_unused]] const bool g_pipeClientOpenerInstalled =
    (platform::SetPipeClientOpener(&OpenPipeClient), true);

}  // namespace

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped) {
  // Zero before any check, as documented, so no failure leaves a stale count.
  if (bytesWritten != nullptr) *bytesWritten = 0;
  return OnPipeEnd(file, [&](PipeEnd& end) {
    return end.Write(buffer, bytesToWrite, bytesWritten, overlapped);
  });
}

// On an invalid handle *bytes keeps its old value, unlike the count of WriteFile.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytes, BOOL wait) {
  return OnPipeEnd(file, [&](PipeEnd& end) { return end.Result(overlapped, bytes, wait); });
}
