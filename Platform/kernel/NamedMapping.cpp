// Named paging-file mappings: the object's file holds the data, sized once by
// its creator; views are shared mappings of that file.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "Platform/base/FaultInjection.h"
#include "Platform/base/WideText.h"
#include "Platform/kernel/Kernel.h"
#include "Platform/kernel/NamedObjectFile.h"
#include "Platform/kernel/SecurityDescriptor.h"

namespace platform::kernel {
namespace {

class NamedMappingObject final : public KernelObject, public SecuredObject {
 public:
  // name null: a new unnamed mapping.
  DWORD Open(LPCWSTR name, uint64_t size, const SECURITY_ATTRIBUTES* attributes, bool* existed) {
    const auto init = [size](int fd) { return ftruncate(fd, static_cast<off_t>(size)) == 0; };
    const DWORD r = name == nullptr
                        ? file_.OpenUnnamed(init)
                        : file_.Open("mapping", std::u16string_view(name, WideLength(name)),
                                     /*create=*/true, init, existed);
    if (r == ERROR_SUCCESS && !*existed) securityText_ = SecurityTextOf(attributes);
    return r;
  }
  // Opens an existing mapping only; never makes one.
  DWORD OpenExisting(std::u16string_view name) {
    bool existed = true;
    return file_.Open("mapping", name, /*create=*/false, nullptr, &existed);
  }
  // The real size: the creator's, whatever later openers asked for.
  uint64_t Size() const {
    struct stat st {};
    return fstat(file_.fd(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }
  int fd() const { return file_.fd(); }

 private:
  NamedObjectFile file_;
};

// The views of this process. A view keeps its memory (the host mapping
// outlives the object's file), but not the object's name: that goes with the
// last handle, as on the platform.
struct View {
  // The length passed to mmap, needed again for munmap and reported by ViewSize.
  size_t size;
};
// Keyed by the address mmap returned, so a pointer into the middle of a view is not found.
struct ViewTable {
  std::mutex mutex;
  std::map<const void*, View> views;  // guarded by mutex
};
ViewTable& Views() {
  static ViewTable* table = new ViewTable;  // views may be unmapped from static destructors
  return *table;
}

}  // namespace
}  // namespace platform::kernel

using platform::kernel::NamedMappingObject;

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect,
                          DWORD sizeHigh, DWORD sizeLow, LPCWSTR name) {
  const uint64_t size = (static_cast<uint64_t>(sizeHigh) << 32) | sizeLow;
  if (file != INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (protect != PAGE_READWRITE || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (platform::ShouldFail("CreateFileMappingW")) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* mapping = new NamedMappingObject;
  bool existed = false;
  if (const DWORD r = mapping->Open(name, size, attributes, &existed); r != ERROR_SUCCESS) {
    mapping->Release();
    SetLastError(r);
    return nullptr;
  }
  HANDLE h = platform::AddHandle(mapping, FILE_MAP_ALL_ACCESS);
  if (h != nullptr) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

HANDLE OpenFileMappingW(ACCESS_MASK access, BOOL, LPCWSTR name) {
  if (platform::ShouldFail("OpenFileMappingW")) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // Only a name opens an object.
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* mapping = new NamedMappingObject;
  const std::u16string_view text(name, platform::WideLength(name));
  if (const DWORD r = mapping->OpenExisting(text); r != ERROR_SUCCESS) {
    mapping->Release();
    SetLastError(r);
    return nullptr;
  }
  HANDLE h = platform::AddHandle(mapping, access);
  if (h != nullptr) SetLastError(ERROR_SUCCESS);
  return h;
}

LPVOID MapViewOfFile(HANDLE handle, ACCESS_MASK access, DWORD offsetHigh, DWORD offsetLow,
                     SIZE_T bytes) {
  ACCESS_MASK rights = 0;
  auto mapping = platform::ReferenceHandle<NamedMappingObject>(handle, &rights);
  if (!mapping) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const ACCESS_MASK wanted = access & (FILE_MAP_READ | FILE_MAP_WRITE);
  if (wanted == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if ((rights & wanted) != wanted) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (platform::ShouldFail("MapViewOfFile")) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  const uint64_t offset = (static_cast<uint64_t>(offsetHigh) << 32) | offsetLow;
  const uint64_t real = mapping->Size();
  const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  if (offset % page != 0 || offset >= real || bytes > real - offset) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const size_t length = bytes == 0 ? static_cast<size_t>(real - offset) : bytes;
  const int prot = (wanted & FILE_MAP_WRITE) ? PROT_READ | PROT_WRITE : PROT_READ;
  void* view = mmap(nullptr, length, prot, MAP_SHARED, mapping->fd(), static_cast<off_t>(offset));
  if (view == MAP_FAILED) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto& table = platform::kernel::Views();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.views.emplace(view, platform::kernel::View{length});
  return view;
}

BOOL UnmapViewOfFile(LPCVOID view) {
  auto& table = platform::kernel::Views();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.views.find(view);
  if (it == table.views.end()) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  munmap(const_cast<void*>(view), it->second.size);
  table.views.erase(it);
  return TRUE;
}

namespace platform {

SIZE_T ViewSize(LPCVOID view) {
  auto& table = kernel::Views();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.views.find(view);
  return it == table.views.end() ? 0 : it->second.size;
}

bool NamedObjectSecurity(HANDLE handle, ZNTWString* text) {
  // Casting to SecuredObject serves mutexes and mappings alike. A handle to any other kind of
  // object yields null, and so does a null pointer.
  auto* object = dynamic_cast<kernel::SecuredObject*>(LookupHandle(handle));
  if (object == nullptr || text == nullptr) return false;
  *text = object->SecurityText();
  return true;
}

}  // namespace platform
