/*
 * Implements the file calls on top of POSIX descriptors. CreateFileW hands pipe names to the
 * installed opener, and for other names translates the path, opens it, checks that it is a regular
 * file and puts a PlainFile into the handle table. The size and information calls look for a
 * PlainFile behind the handle, while ReadFile accepts any FileObject and leaves the reading to its
 * virtual Read. Failures are reported through the last error, with errno values from opening
 * mapped by ErrorFromErrno.
 */
#include "Platform/file/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "Platform/base/WideText.h"
#include "Platform/module/PathTranslation.h"

namespace {

// Serves the open call only; reading and status calls choose their own codes. An errno without a
// case of its own is reported as access denied.
DWORD ErrorFromErrno(int error) {
  switch (error) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ELOOP:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_ACCESS_DENIED;
  }
}

// An open regular file. The descriptor is closed with the last reference.
class PlainFile final : public platform::FileObject {
 public:
  // Takes over the descriptor: whoever constructs this must not close it afterwards.
  explicit PlainFile(int fd) : fd_(fd) {}
  ~PlainFile() override { ::close(fd_); }

  BOOL Read(void* buffer, DWORD size, DWORD* bytesRead, OVERLAPPED* overlapped) override {
    if (overlapped != nullptr || bytesRead == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // A regular file may return less than asked only at its end or on a
    // signal; go on until the count is reached or the file ends.
    DWORD done = 0;
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (done < size) {
      ssize_t n = ::read(fd_, bytes + done, size - done);
      // An interrupted read has transferred nothing, so it is repeated. This test must come before
      // the general error test, or a signal would look like a read fault.
      if (n < 0 && errno == EINTR) continue;
      // Bytes that arrived before the failure are still counted, because the file position has
      // already moved past them.
      if (n < 0) {
        *bytesRead = done;
        SetLastError(ERROR_READ_FAULT);
        return FALSE;
      }
      if (n == 0) break;
      done += static_cast<DWORD>(n);
    }
    *bytesRead = done;
    return TRUE;
  }

  // The file's status; false when the host cannot give it.
  bool Status(struct statx* out) const {
    // The empty path with AT_EMPTY_PATH asks about the descriptor itself, so the answer stays
    // right if the file has been renamed or deleted since it was opened.
    return ::statx(fd_, "", AT_EMPTY_PATH,
                   STATX_BASIC_STATS | STATX_BTIME, out) == 0;
  }

  // Size in bytes, or -1.
  int64_t Size() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return -1;
    return st.st_size;
  }

 private:
  const int fd_;
};

platform::PipeClientOpener g_pipeClientOpener = nullptr;

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kFileTimeOfUnixEpoch = 116444736000000000;

// A second has 10000000 ticks of 100 ns, and what is left below 100 ns is cut off: 1 s and 500 ns
// after 1970 gives the epoch constant plus 10000005. Times before 1601 would be negative and
// become 0.
FILETIME ToFileTime(const struct statx_timestamp& t) {
  const int64_t ticks = kFileTimeOfUnixEpoch + t.tv_sec * 10000000 + t.tv_nsec / 100;
  const auto bits = static_cast<uint64_t>(ticks < 0 ? 0 : ticks);
  return FILETIME{static_cast<DWORD>(bits), static_cast<DWORD>(bits >> 32)};
}

bool IsPipeName(LPCWSTR name) {
  constexpr std::u16string_view kPrefix = u"\\\\.\\pipe\\";
  const std::u16string_view text(name, platform::WideLength(name));
  return text.size() >= kPrefix.size() &&
         platform::EqualsAsciiNoCase(text.substr(0, kPrefix.size()), kPrefix);
}

}  // namespace

void platform::SetPipeClientOpener(PipeClientOpener opener) { g_pipeClientOpener = opener; }

HANDLE CreateFileW(LPCWSTR name, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES security, DWORD creation, DWORD flagsAndAttributes,
                   HANDLE templateFile) {
  // Pipe names are sorted out before the checks below, which would refuse anything but
  // GENERIC_READ; the opener receives the access and creation mode and judges them itself.
  if (name != nullptr && IsPipeName(name)) {
    if (g_pipeClientOpener != nullptr) return g_pipeClientOpener(name, desiredAccess, creation);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (name == nullptr || desiredAccess != GENERIC_READ || creation != OPEN_EXISTING ||
      security != nullptr || templateFile != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (name[0] == 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const std::string host = platform::HostPathFromPlatform(name);
  // O_NONBLOCK: opening a FIFO for reading must not wait for a writer. It is
  // refused below anyway, as is every file that is not a regular one.
  int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    SetLastError(ErrorFromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  // The check is made on the open descriptor and not on the path, so the file that is checked is
  // the very file that will be read.
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // From here the PlainFile owns the descriptor, so this function no longer closes it. The access
  // stored with the handle is what ReadFile tests later.
  HANDLE handle = platform::AddHandle(new PlainFile(fd), desiredAccess);
  if (handle == nullptr) return INVALID_HANDLE_VALUE;  // AddHandle set the last error
  SetLastError(NO_ERROR);
  return handle;
}

DWORD GetFileSize(HANDLE file, DWORD* sizeHigh) {
  auto* plain = platform::LookupHandleAs<PlainFile>(file);
  // A handle of another kind and a failed status call both become -1 and share one error path.
  const int64_t size = plain != nullptr ? plain->Size() : -1;
  if (size < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_FILE_SIZE;
  }
  // A file of 5 GiB, 0x140000000 bytes, gives a high part of 1 and a low part of 0x40000000.
  const auto bytes = static_cast<uint64_t>(size);
  if (sizeHigh != nullptr) *sizeHigh = static_cast<DWORD>(bytes >> 32);
  SetLastError(NO_ERROR);
  return static_cast<DWORD>(bytes);
}

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
  auto plain = platform::ReferenceHandle<PlainFile>(file);
  if (!plain) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct statx st;
  if (!plain->Status(&st)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  info->dwFileAttributes = (st.stx_mode & S_IWUSR) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  // The host sets STATX_BTIME in the returned mask only when it filled in the birth time, so the
  // mask has to be tested before stx_btime is used.
  info->ftCreationTime = ToFileTime((st.stx_mask & STATX_BTIME) != 0 ? st.stx_btime : st.stx_ctime);
  info->ftLastAccessTime = ToFileTime(st.stx_atime);
  info->ftLastWriteTime = ToFileTime(st.stx_mtime);
  // Packs both device numbers into 32 bits with the minor in the low 20: device 8:1 becomes
  // 0x00800001.
  info->dwVolumeSerialNumber = static_cast<DWORD>(st.stx_dev_major << 20 | st.stx_dev_minor);
  info->nFileSizeHigh = static_cast<DWORD>(st.stx_size >> 32);
  info->nFileSizeLow = static_cast<DWORD>(st.stx_size);
  info->nNumberOfLinks = st.stx_nlink;
  info->nFileIndexHigh = static_cast<DWORD>(st.stx_ino >> 32);
  info->nFileIndexLow = static_cast<DWORD>(st.stx_ino);
  SetLastError(NO_ERROR);
  return TRUE;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
  // Zero before any check, as documented, so no failure leaves a stale count.
  if (bytesRead != nullptr) *bytesRead = 0;
  ACCESS_MASK access = 0;
  auto object = platform::ReferenceHandle<platform::FileObject>(file, &access);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if ((access & (GENERIC_READ | GENERIC_ALL)) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // A null buffer is fine with size 0. A missing count passes when an OVERLAPPED is given, since
  // the object's own Read decides whether it supports that; PlainFile refuses it.
  if ((bytesRead == nullptr && overlapped == nullptr) || (buffer == nullptr && size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return object->Read(buffer, size, bytesRead, overlapped);
}
