#include "Core/settings/ZNTSharedMemory.h"

#include <algorithm>
#include <cstring>

#include "Platform/file/LocalMemory.h"
#include "Platform/kernel/Kernel.h"

namespace {

// The audio service account (LS) and the interactive users (IU) may query and
// map the mappings for reading and writing (0x7) and wait for and release
// the mutexes (SYNCHRONIZE | MUTEX_MODIFY_STATE); the protected DACL inherits
// nothing, so nobody else has access, and only the owner may change it.
constexpr const WCHAR* kSharedObjectSecurity = u"D:P(A;;0x00100007;;;LS)(A;;0x00100007;;;IU)";

}  // namespace

// The attributes with their descriptor block, one per module. They are freed
// with the module's other statics, so a module that the audio engine loads
// and frees again leaves nothing behind.
struct SharedObjectSecurity {
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  SharedObjectSecurity() {
    // Without a descriptor (no memory) the objects get the default security.
    ConvertStringSecurityDescriptorToSecurityDescriptorW(kSharedObjectSecurity, SDDL_REVISION_1,
                                                         &attributes.lpSecurityDescriptor, nullptr);
  }
  ~SharedObjectSecurity() {
    if (attributes.lpSecurityDescriptor != nullptr) LocalFree(attributes.lpSecurityDescriptor);
  }
};

SECURITY_ATTRIBUTES* ZNTSharedMemory::SharedObjectAttributes() {
  static SharedObjectSecurity security;
  return &security.attributes;
}

ZNTSharedMemory::~ZNTSharedMemory() {
  if (m_view != nullptr) UnmapViewOfFile(m_view);
  if (m_mapping != nullptr) CloseHandle(m_mapping);
}

bool ZNTSharedMemory::Create(const WCHAR* name, DWORD size, bool probeOnly) {
  if (m_mapping != nullptr) return true;
  m_size = size;
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, SharedObjectAttributes(),
                                      PAGE_READWRITE, 0, size, name);
  if (mapping == nullptr) return false;
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  if (probeOnly) {
    CloseHandle(mapping);
    return existed;
  }
  m_mapping = mapping;
  if (!existed) {
    if (void* view = MapViewOfFile(m_mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0)) {
      std::memset(view, 0, std::min<SIZE_T>(size, platform::ViewSize(view)));
      UnmapViewOfFile(view);
    }
  }
  return true;
}

bool ZNTSharedMemory::Close() {
  if (m_view != nullptr) {
    UnmapViewOfFile(m_view);
    m_view = nullptr;
  }
  if (m_mapping != nullptr) {
    CloseHandle(m_mapping);
    m_mapping = nullptr;
  }
  return true;
}

bool ZNTSharedMemory::Exists(const WCHAR* name) {
  // Opened, never created: a probe that made the mapping, even for a moment,
  // would hand its own small mapping to a process creating the real one.
  HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, name);
  if (mapping == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;  // exists, not ours
  CloseHandle(mapping);
  return true;
}

void* ZNTSharedMemory::MapView() {
  if (m_mapping == nullptr) return nullptr;
  if (m_view == nullptr) m_view = MapViewOfFile(m_mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
  return m_view;
}
