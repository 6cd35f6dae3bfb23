// The process-wide handle table. Every HANDLE (events, threads, mutexes,
// mappings, files, pipes) and every HKEY other than the predefined roots is an
// entry of this table: a reference-counted KernelObject with the access mask
// the handle was opened with. Handle values carry a generation count, so a
// closed or made-up value fails with ERROR_INVALID_HANDLE instead of reaching
// freed memory.
//
// Threads: every function may be called from any thread. Lookup is lock-free
// (it may run on the real-time thread); creating, duplicating and closing
// handles take a table lock.
#pragma once

#include <atomic>

#include "Platform/base/WinError.h"
#include "Platform/base/WinTypes.h"

constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x00000001;
constexpr DWORD DUPLICATE_SAME_ACCESS = 0x00000002;

constexpr ACCESS_MASK DELETE = 0x00010000;
constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
constexpr ACCESS_MASK STANDARD_RIGHTS_REQUIRED = 0x000F0000;
constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;

namespace platform {

// An object a handle refers to. Reference counted: the table holds one
// reference per open handle; a blocking call holds one while it runs.
class KernelObject {
 public:
  KernelObject() = default;
  virtual ~KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;

  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Called when one handle to the object is closed (before its reference is
  // dropped); named objects use it to count their holders.
  virtual void OnHandleClosed() {}

 private:
  std::atomic<int> refs_{1};
};

// Holds one reference; moves, never copies.
template <class T>
class ObjectRef {
 public:
  ObjectRef() = default;
  explicit ObjectRef(T* adopted) : p_(adopted) {}
  ObjectRef(ObjectRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ObjectRef& operator=(ObjectRef&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~ObjectRef() { reset(); }
  void reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// Puts `object` in the table (taking over the caller's reference) and returns
// its new handle; null when the table is full (last error ERROR_NOT_ENOUGH_MEMORY).
HANDLE AddHandle(KernelObject* object, ACCESS_MASK access);

// The object of a handle without a new reference, or null (last error
// ERROR_INVALID_HANDLE) for a closed or invalid handle. Lock-free; the caller
// keeps the handle open while it uses the object.
KernelObject* LookupHandle(HANDLE handle, ACCESS_MASK* access = nullptr);

// As LookupHandle, but of the given type: null when the object is another kind.
template <class T>
T* LookupHandleAs(HANDLE handle, ACCESS_MASK* access = nullptr) {
  return dynamic_cast<T*>(LookupHandle(handle, access));
}

// A new reference to the object of a handle, or an empty ref.
template <class T>
ObjectRef<T> ReferenceHandle(HANDLE handle, ACCESS_MASK* access = nullptr) {
  T* object = LookupHandleAs<T>(handle, access);
  if (object == nullptr) return ObjectRef<T>();
  object->AddRef();
  return ObjectRef<T>(object);
}

}  // namespace platform

// Closes a handle. Results: TRUE; FALSE with ERROR_INVALID_HANDLE for a
// handle that is not open (null and INVALID_HANDLE_VALUE included).
BOOL CloseHandle(HANDLE handle);

// The pseudo-handle of the current process; only DuplicateHandle and the
// module calls take it.
HANDLE GetCurrentProcess();

// Duplicates a handle within the current process. With DUPLICATE_SAME_ACCESS
// the copy keeps the source's access mask, else it gets `desiredAccess`.
// DUPLICATE_CLOSE_SOURCE closes the source. Results: TRUE; FALSE with
// ERROR_INVALID_HANDLE (bad source, or a process other than the current one)
// or ERROR_INVALID_PARAMETER (null target).
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target,
                     ACCESS_MASK desiredAccess, BOOL inheritHandle, DWORD options);
