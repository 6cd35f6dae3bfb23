// The counting stands in for the C library's allocator functions in builds
// without a sanitizer; keep it free of anything that allocates itself.
#include "Platform/heapcalls/HeapCallCounter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZNT_COUNT_BY_HOOKS 1
#elif __has_feature(memory_sanitizer) || __has_feature(realtime_sanitizer)
// The real-time sanitizer intercepts malloc and its kin to report heap calls
// made in real-time functions; standing in for them here would hide every one
// of those calls from it, and it has no allocator hooks to count through.
#define ZNT_COUNT_NOTHING 1
#endif
#endif

#ifdef ZNT_COUNT_BY_HOOKS
#include <sanitizer/allocator_interface.h>
#endif

namespace {

// Plain thread-locals of the initial-exec kind: reading them never allocates.
std::atomic<long> g_processAllocations{0};
thread_local long t_threadAllocations = 0;
thread_local long t_threadFrees = 0;

#ifndef ZNT_COUNT_NOTHING
void Count() {
  ++t_threadAllocations;
  g_processAllocations.fetch_add(1, std::memory_order_relaxed);
}

void CountFree(const volatile void* block) {
  if (block != nullptr) ++t_threadFrees;
}
#endif

#ifdef ZNT_COUNT_BY_HOOKS
void OnAllocation(const volatile void*, size_t) { Count(); }
void OnFree(const volatile void* block) { CountFree(block); }
const bool g_counting = __sanitizer_install_malloc_and_free_hooks(&OnAllocation, &OnFree) != 0;
#elif defined(ZNT_COUNT_NOTHING)
const bool g_counting = false;
#else
const bool g_counting = true;
#endif

}  // namespace

#if !defined(ZNT_COUNT_BY_HOOKS) && !defined(ZNT_COUNT_NOTHING)
// The process's allocator, counted on its way to the C library's.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t size) {
  Count();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  Count();
  return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size) {
  Count();
  return __libc_realloc(block, size);
}
void* memalign(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
  *out = memalign(alignment, size);
  return *out != nullptr ? 0 : ENOMEM;
}
void free(void* block) {
  CountFree(block);
  __libc_free(block);
}
}
#endif

namespace platform {

bool HeapCallsCounted() { return g_counting; }

long ThreadAllocations() { return t_threadAllocations; }

long ThreadFrees() { return t_threadFrees; }

long ProcessAllocations() { return g_processAllocations.load(std::memory_order_relaxed); }

}  // namespace platform
