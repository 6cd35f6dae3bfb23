// The file behind one named object in this process, and the rules that make
// the object live exactly as long as some process holds it. Internal to
// Platform/kernel.
//
// The file lives in PlatformRoot()/kernel/<kind>/ under the escaped name.
// While a NamedObjectFile is open it keeps a shared flock on its own open
// file description; the kernel drops the lock when the process dies. Opening
// and the last close take the namespace lock (an exclusive flock on
// PlatformRoot()/kernel/.lock). A file that exists but that nobody holds
// (its holders died) counts as absent and is started afresh.
//
// Threads: an instance is used by one object; Open and the destructor may
// run on any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "Platform/base/WinTypes.h"

namespace platform::kernel {

// Whether `name` may name an object: ERROR_SUCCESS; ERROR_INVALID_NAME when
// nothing is left after the "Global\" or "Local\" prefix; ERROR_PATH_NOT_FOUND
// when the rest holds a backslash (it may hold any other character).
DWORD CheckObjectName(std::u16string_view name);

// The safe file name of an object name: the "Global\" or "Local\" prefix
// removed, every code unit outside [A-Za-z0-9_-] written as %XXXX, and a name
// longer than 200 bytes cut to 160 plus '#' and a 64-bit hash of the whole.
// Empty when nothing is left of the name.
std::string SafeObjectName(std::u16string_view name);

class NamedObjectFile {
 public:
  // Prepares a fresh file (size 0) as a new object; false fails the create.
  using Initializer = std::function<bool(int fd)>;

  NamedObjectFile() = default;
  ~NamedObjectFile();
  NamedObjectFile(const NamedObjectFile&) = delete;
  NamedObjectFile& operator=(const NamedObjectFile&) = delete;

  // Opens the object `name` of `kind` ("mutex", "mapping"). With `create`,
  // makes it when absent (running `init`) and sets *existed; without, an
  // absent object is ERROR_FILE_NOT_FOUND. Results: ERROR_SUCCESS;
  // ERROR_FILE_NOT_FOUND; ERROR_ACCESS_DENIED; ERROR_INVALID_NAME and
  // ERROR_PATH_NOT_FOUND (CheckObjectName); ERROR_NOT_ENOUGH_MEMORY (the file
  // could not be made or prepared).
  DWORD Open(const char* kind, std::u16string_view name, bool create, const Initializer& init,
             bool* existed);
  // Makes a new unnamed object: an anonymous memory file (running `init`)
  // that no name reaches and that goes with this instance. Results:
  // ERROR_SUCCESS; ERROR_NOT_ENOUGH_MEMORY.
  DWORD OpenUnnamed(const Initializer& init);

  int fd() const { return fd_; }

 private:
  std::string path_;  // empty for an unnamed object
  int fd_ = -1;       // holds the shared lock while open (named objects)
};

}  // namespace platform::kernel
