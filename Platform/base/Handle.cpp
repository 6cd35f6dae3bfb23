#include "Platform/base/Handle.h"

#include <memory>
#include <mutex>
#include <vector>

#include "Platform/base/FaultInjection.h"

namespace platform {
namespace {

// A handle value is (generation << 32) | (slot index + kIndexBase): always at
// or above 2^32, so it never equals null, INVALID_HANDLE_VALUE, the current
// process pseudo-handle or a predefined registry root.
constexpr uint32_t kIndexBase = 0x100;
constexpr uint32_t kChunkSlots = 1024;
constexpr uint32_t kMaxChunks = 1024;

struct Slot {
  std::atomic<uint32_t> generation{0};  // odd while the slot holds an object
  std::atomic<KernelObject*> object{nullptr};
  std::atomic<ACCESS_MASK> access{0};
};

struct Table {
  std::mutex mutex;                                  // guards allocation and release
  std::atomic<Slot*> chunks[kMaxChunks] = {};        // written under mutex, read lock-free
  uint32_t chunkCount = 0;                           // guarded by mutex
  std::vector<uint32_t> freeSlots;                   // guarded by mutex
};

Table& GetTable() {
  static Table* table = new Table;  // never destroyed: handles close from static destructors
  return *table;
}

Slot* SlotAt(Table& t, uint32_t index) {
  const uint32_t chunk = index / kChunkSlots;
  if (chunk >= kMaxChunks) return nullptr;
  Slot* base = t.chunks[chunk].load(std::memory_order_acquire);
  return base == nullptr ? nullptr : base + (index % kChunkSlots);
}

HANDLE Encode(uint32_t generation, uint32_t index) {
  const uint64_t v = (static_cast<uint64_t>(generation) << 32) | (index + kIndexBase);
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(v));
}

bool Decode(HANDLE h, uint32_t* generation, uint32_t* index) {
  const auto v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h));
  const auto low = static_cast<uint32_t>(v & 0xFFFFFFFFu);
  *generation = static_cast<uint32_t>(v >> 32);
  if ((*generation & 1u) == 0 || low < kIndexBase) return false;
  *index = low - kIndexBase;
  return true;
}

// Takes the object out of the slot; the caller releases it. Null when not open.
KernelObject* TakeSlot(HANDLE handle) {
  uint32_t generation = 0, index = 0;
  if (!Decode(handle, &generation, &index)) return nullptr;
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  Slot* slot = SlotAt(t, index);
  if (slot == nullptr || slot->generation.load(std::memory_order_relaxed) != generation) {
    return nullptr;
  }
  KernelObject* object = slot->object.exchange(nullptr, std::memory_order_acq_rel);
  slot->generation.store(generation + 1, std::memory_order_release);  // even: free
  t.freeSlots.push_back(index);
  return object;
}

}  // namespace

HANDLE AddHandle(KernelObject* object, ACCESS_MASK access) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (t.freeSlots.empty()) {
    if (t.chunkCount == kMaxChunks || ShouldFail("AddHandle")) {
      object->Release();
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    Slot* chunk = new Slot[kChunkSlots];
    const uint32_t first = t.chunkCount * kChunkSlots;
    t.chunks[t.chunkCount].store(chunk, std::memory_order_release);
    ++t.chunkCount;
    for (uint32_t i = kChunkSlots; i > 0; --i) t.freeSlots.push_back(first + i - 1);
  }
  const uint32_t index = t.freeSlots.back();
  t.freeSlots.pop_back();
  Slot* slot = SlotAt(t, index);
  uint32_t generation = slot->generation.load(std::memory_order_relaxed) + 1;  // odd: in use
  if (generation == 0xFFFFFFFFu) generation = 1;  // keep clear of INVALID_HANDLE_VALUE
  // Release stores: a lookup that reads the new object or mask also sees the
  // generation change of the close before, and so refuses a stale handle.
  slot->object.store(object, std::memory_order_release);
  slot->access.store(access, std::memory_order_release);
  slot->generation.store(generation, std::memory_order_release);
  return Encode(generation, index);
}

KernelObject* LookupHandle(HANDLE handle, ACCESS_MASK* access) {
  uint32_t generation = 0, index = 0;
  if (Decode(handle, &generation, &index)) {
    Slot* slot = SlotAt(GetTable(), index);
    if (slot != nullptr && slot->generation.load(std::memory_order_acquire) == generation) {
      KernelObject* object = slot->object.load(std::memory_order_acquire);
      const ACCESS_MASK mask = slot->access.load(std::memory_order_acquire);
      // The handle may have been closed and the slot reused between the two
      // loads: the object and mask count only if the generation is unchanged.
      if (object != nullptr && slot->generation.load(std::memory_order_acquire) == generation) {
        if (access != nullptr) *access = mask;
        return object;
      }
    }
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

}  // namespace platform

BOOL CloseHandle(HANDLE handle) {
  platform::KernelObject* object = platform::TakeSlot(handle);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  object->OnHandleClosed();
  object->Release();
  return TRUE;
}

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target,
                     ACCESS_MASK desiredAccess, BOOL inheritHandle, DWORD options) {
  if (sourceProcess != GetCurrentProcess() || targetProcess != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (target == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (platform::ShouldFail("DuplicateHandle")) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  ACCESS_MASK access = 0;
  platform::KernelObject* object = platform::LookupHandle(source, &access);
  if (object == nullptr) return FALSE;
  object->AddRef();
  HANDLE copy = platform::AddHandle(object, (options & DUPLICATE_SAME_ACCESS) ? access : desiredAccess);
  if (copy == nullptr) return FALSE;
  if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(source);
  *target = copy;
  return TRUE;
}
