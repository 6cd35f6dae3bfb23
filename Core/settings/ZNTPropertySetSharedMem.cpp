#include "Core/settings/ZNTPropertySetSharedMem.h"

#include <atomic>
#include <cstring>

#include "Core/settings/ZNTSystemNames.h"
#include "Platform/kernel/Kernel.h"
#include "Platform/sync/Sync.h"

namespace {
constexpr size_t kCountBytes = 4;
}  // namespace

ZNTPropertySetSharedMem::~ZNTPropertySetSharedMem() {
  if (m_view != nullptr) {
    UnmapViewOfFile(m_view);
    m_view = nullptr;
  }
  if (m_mutex != nullptr) CloseHandle(m_mutex);
  // The base closes the mapping.
}

void ZNTPropertySetSharedMem::SetPropertySet(ZNTPropertySet* set) { m_set = set; }

bool ZNTPropertySetSharedMem::Open(const WCHAR* name, DWORD size) {
  if (size == 0) size = kDefaultSize;
  m_name.clear();
  Close();
  if (!Create(name, size, /*probeOnly=*/false)) return false;
  if (MapView() == nullptr) {
    Close();
    return false;
  }
  m_name = name;
  if (m_mutex != nullptr) {
    CloseHandle(m_mutex);
    m_mutex = nullptr;
  }
  const ZNTWString mutexName = m_name + znt_names::kTunedMutexSuffix;
  m_mutex = CreateMutexW(SharedObjectAttributes(), FALSE, mutexName.c_str());
  if (m_mutex == nullptr && GetLastError() == ERROR_ACCESS_DENIED) {
    m_mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, mutexName.c_str());
  }
  return true;
}

const ZNTWString& ZNTPropertySetSharedMem::GetName() { return m_name; }

bool ZNTPropertySetSharedMem::IsOpen() { return m_view != nullptr; }

bool ZNTPropertySetSharedMem::Lock() {
  const DWORD r = WaitForSingleObject(m_mutex, kLockTimeoutMs);
  if (r == WAIT_ABANDONED) {
    // The holder died holding the mutex, which is now ours. Store writes the
    // count 0 before the records and the real count after them, so a holder
    // that died while Store wrote left a count of 0; one that died while
    // reading left the block whole. A count whose records do not parse to
    // exactly that count was left by a writer of another order that died
    // half-way: that block is emptied, so nothing torn is ever loaded.
    if (!BlockIsWhole()) WriteCount(0);
    return true;
  }
  return r == WAIT_OBJECT_0;
}

bool ZNTPropertySetSharedMem::BlockIsWhole() {
  if (m_view == nullptr) return true;
  const SIZE_T viewBytes = platform::ViewSize(m_view);
  if (viewBytes < kCountBytes) return true;
  const auto* block = static_cast<const unsigned char*>(m_view);
  uint32_t count = 0;
  std::memcpy(&count, block, kCountBytes);
  if (count == 0) return true;
  if (count > viewBytes - kCountBytes) return false;
  ZNTPropertySet parser;
  size_t pos = 0;
  while (pos < count) {
    PropertyEntry entry;
    uint32_t consumed = 0;
    if (!parser.ParseRecord(block + kCountBytes + pos, count - pos, entry, consumed)) return false;
    pos += consumed;
  }
  return pos == count;
}

void ZNTPropertySetSharedMem::WriteCount(uint32_t count) {
  if (m_view == nullptr || platform::ViewSize(m_view) < kCountBytes) return;
  // The view starts on a page, so the count is aligned for an atomic store,
  // which the compiler neither drops nor moves across the fences of Store.
  std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(m_view)).store(count);
}

UINT32 ZNTPropertySetSharedMem::Load(bool merge, bool overwriteExisting, bool addMissing) {
  if (!Lock()) return SHAREDPS_E_LOCK_TIMEOUT;
  UINT32 code = SHAREDPS_OK;
  const SIZE_T viewBytes = m_view == nullptr ? 0 : platform::ViewSize(m_view);
  if (m_view == nullptr) {
    code = SHAREDPS_E_NOT_MAPPED;
  } else if (viewBytes < kCountBytes) {
    code = SHAREDPS_E_REJECTED;
  } else {
    const auto* block = static_cast<const unsigned char*>(m_view);
    uint32_t count = 0;
    std::memcpy(&count, block, kCountBytes);
    if (count > viewBytes - kCountBytes) {
      code = SHAREDPS_E_REJECTED;
    } else if (count > 0 && m_set != nullptr) {
      const std::vector<unsigned char> bytes(block + kCountBytes, block + kCountBytes + count);
      if (merge) {
        m_set->DeserializeMerge(bytes, overwriteExisting, addMissing);
      } else {
        m_set->Clear();
        if (!m_set->Deserialize(bytes)) code = SHAREDPS_E_REJECTED;
      }
    }
  }
  ReleaseMutex(m_mutex);
  return code;
}

UINT32 ZNTPropertySetSharedMem::Store() {
  if (!Lock()) return SHAREDPS_E_LOCK_TIMEOUT;
  std::vector<unsigned char> bytes;
  if (m_set != nullptr) m_set->Serialize(bytes);  // partial records are stored too
  const size_t capacity = m_size > kCountBytes ? m_size - kCountBytes : 0;
  UINT32 code = SHAREDPS_OK;
  if (bytes.size() > capacity) {
    code = SHAREDPS_E_TOO_LARGE;
  } else if (m_view == nullptr) {
    code = SHAREDPS_E_NOT_MAPPED;
  } else if (kCountBytes + bytes.size() > platform::ViewSize(m_view)) {
    code = SHAREDPS_E_TOO_LARGE;  // another process made the block smaller
  } else {
    // Count 0 first, the records, the count last: a Store that dies on the
    // way leaves count 0, never a count over records of two versions (see
    // Lock). The fences keep the three writes in this order.
    auto* block = static_cast<unsigned char*>(m_view);
    const auto count = static_cast<uint32_t>(bytes.size());
    WriteCount(0);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (count > 0) std::memcpy(block + kCountBytes, bytes.data(), count);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    WriteCount(count);
  }
  ReleaseMutex(m_mutex);
  return code;
}
