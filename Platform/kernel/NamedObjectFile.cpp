#include "Platform/kernel/NamedObjectFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "Platform/base/PlatformRoot.h"
#include "Platform/base/WideText.h"
#include "Platform/base/WinError.h"

namespace platform::kernel {
namespace {

constexpr mode_t kObjectMode = 0660;
// Others may look names up (so an absent name is told from a refused one)
// but not list or open them.
constexpr mode_t kDirectoryMode = 0771;
constexpr size_t kMaxSafeName = 200;
constexpr size_t kShortenedPrefix = 160;

// Gives a new file or directory its mode (whatever the umask) and group.
void ApplyOwnership(int fd, mode_t mode) {
  fchmod(fd, mode);
  unsigned gid = 0;
  if (SharingGroup(&gid) && fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(gid)) != 0) {
    // Not a member of that group: the object keeps the creator's group.
  }
}

bool EnsureDirectory(const std::string& path) {
  if (mkdir(path.c_str(), kDirectoryMode) == 0) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      ApplyOwnership(fd, kDirectoryMode);
      close(fd);
    }
    return true;
  }
  return errno == EEXIST;
}

std::string KernelDirectory() { return PlatformRoot() + "/kernel"; }

DWORD FromErrno(int error) {
  if (error == EACCES || error == EPERM || error == EROFS) return ERROR_ACCESS_DENIED;
  if (error == ENOENT || error == ENOTDIR) return ERROR_FILE_NOT_FOUND;
  return ERROR_NOT_ENOUGH_MEMORY;
}

// The namespace-wide lock, held for the life of the object.
class NamespaceLock {
 public:
  NamespaceLock() {
    const std::string dir = KernelDirectory();
    if (!EnsureDirectory(dir)) {
      error_ = FromErrno(errno);
      return;
    }
    fd_ = open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kObjectMode);
    if (fd_ < 0) {
      error_ = FromErrno(errno);
      return;
    }
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~NamespaceLock() {
    if (fd_ >= 0) close(fd_);
  }
  NamespaceLock(const NamespaceLock&) = delete;
  NamespaceLock& operator=(const NamespaceLock&) = delete;
  DWORD error() const { return error_; }

 private:
  int fd_ = -1;
  DWORD error_ = ERROR_SUCCESS;
};

// True when no open file description holds a lock on the file.
bool Unheld(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free;
}

}  // namespace

std::u16string_view NameWithoutPrefix(std::u16string_view name) {
  for (std::u16string_view prefix :
       {std::u16string_view(u"Global\\"), std::u16string_view(u"Local\\")}) {
    if (name.size() >= prefix.size() && EqualsAsciiNoCase(name.substr(0, prefix.size()), prefix)) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  return name;
}

DWORD CheckObjectName(std::u16string_view name) {
  const std::u16string_view rest = NameWithoutPrefix(name);
  if (rest.empty()) return ERROR_INVALID_NAME;
  if (rest.find(u'\\') != std::u16string_view::npos) return ERROR_PATH_NOT_FOUND;
  return ERROR_SUCCESS;
}

std::string SafeObjectName(std::u16string_view name) {
  name = NameWithoutPrefix(name);
  std::string out;
  for (char16_t c : name) {
    const bool plain = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                       (c >= u'0' && c <= u'9') || c == u'_' || c == u'-';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "%%%04X", static_cast<unsigned>(c));
      out += escaped;
    }
  }
  if (out.size() > kMaxSafeName) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a over the whole escaped name
    for (unsigned char c : out) {
      h ^= c;
      h *= 1099511628211ull;
    }
    char tail[24];
    std::snprintf(tail, sizeof(tail), "#%016llx", static_cast<unsigned long long>(h));
    out = out.substr(0, kShortenedPrefix) + tail;
  }
  return out;
}

NamedObjectFile::~NamedObjectFile() {
  if (fd_ < 0) return;
  if (path_.empty()) {  // unnamed: nothing in the namespace
    close(fd_);
    return;
  }
  NamespaceLock lock;
  // Unlocked explicitly: a view mapped from this descriptor keeps it open,
  // and must not keep the name alive.
  flock(fd_, LOCK_UN);
  close(fd_);
  // The last holder removes the file, so the name is free again.
  if (lock.error() == ERROR_SUCCESS && Unheld(path_)) unlink(path_.c_str());
}

DWORD NamedObjectFile::OpenUnnamed(const Initializer& init) {
  const int fd = memfd_create("znt-kernel-object", MFD_CLOEXEC);
  if (fd < 0) return ERROR_NOT_ENOUGH_MEMORY;
  if (!init(fd)) {
    close(fd);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  fd_ = fd;
  return ERROR_SUCCESS;
}

DWORD NamedObjectFile::Open(const char* kind, std::u16string_view name, bool create,
                            const Initializer& init, bool* existed) {
  if (const DWORD r = CheckObjectName(name); r != ERROR_SUCCESS) return r;
  const std::string safe = SafeObjectName(name);
  if (safe.empty()) return ERROR_INVALID_NAME;
  const std::string dir = KernelDirectory() + "/" + kind;
  const std::string path = dir + "/" + safe;
  NamespaceLock lock;
  if (lock.error() != ERROR_SUCCESS) {
    // An account that may not use the namespace still learns whether the
    // name exists, as on the platform: a refused open says "it is there".
    struct stat st {};
    if (!create && stat(path.c_str(), &st) != 0 && errno == ENOENT) return ERROR_FILE_NOT_FOUND;
    return lock.error();
  }
  if (!EnsureDirectory(dir)) return FromErrno(errno);

  bool fresh = false;
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return FromErrno(errno);
    if (!create) return ERROR_FILE_NOT_FOUND;
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kObjectMode);
    if (fd < 0) return FromErrno(errno);
    fresh = true;
  } else if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Left behind by holders that died: the object is gone.
    if (!create) {
      close(fd);
      unlink(path.c_str());
      return ERROR_FILE_NOT_FOUND;
    }
    if (ftruncate(fd, 0) != 0) {
      close(fd);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    fresh = true;
  }
  if (fresh) {
    ApplyOwnership(fd, kObjectMode);
    if (!init(fd)) {
      close(fd);
      unlink(path.c_str());
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  while (flock(fd, LOCK_SH) != 0 && errno == EINTR) {
  }
  fd_ = fd;
  path_ = path;
  if (existed != nullptr) *existed = !fresh;
  return ERROR_SUCCESS;
}

}  // namespace platform::kernel
