// The hooks stand in for the C library's allocator functions in builds
// without a sanitizer; keep them free of anything that allocates itself.
#include "Tools/apohost/HeapHooks.h"

#include <cerrno>
#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define APOHOST_HOOKS_BY_SANITIZER 1
#elif __has_feature(memory_sanitizer)
#define APOHOST_HOOKS_NONE 1
#endif
#endif

#ifdef APOHOST_HOOKS_BY_SANITIZER
#include <sanitizer/allocator_interface.h>
#endif

namespace {

// Plain thread-locals of the initial-exec kind: reading them never allocates.
thread_local bool t_watched = false;
// Runs on for the life of the thread and is not reset by WatchHeapCalls. To measure a stretch,
// subtract two readings: 3 before and 5 after mean 2 calls.
thread_local long t_calls = 0;

// Counts before the allocator runs, so a request that fails is counted as well.
inline void OnHeapCall() {
  if (t_watched) ++t_calls;
}

#ifdef APOHOST_HOOKS_BY_SANITIZER
void OnMalloc(const volatile void*, size_t) { OnHeapCall(); }
// Freeing null does nothing, so it is not counted as a heap call; free below applies the same
// rule.
void OnFree(const volatile void* block) {
  if (block != nullptr) OnHeapCall();
}
// Installed during static initialisation, so calls made before that go unseen. A result of 0 means
// the sanitizer did not accept the hooks.
const bool g_counted = __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree) != 0;
#elif defined(APOHOST_HOOKS_NONE)
const bool g_counted = false;
#else
const bool g_counted = true;
#endif

}  // namespace

#if !defined(APOHOST_HOOKS_BY_SANITIZER) && !defined(APOHOST_HOOKS_NONE)
extern "C" {
// glibc's own entry points. Calling malloc by its public name from the functions below would come
// back to them and recurse without end.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t size) {
  OnHeapCall();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  OnHeapCall();
  return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size) {
  OnHeapCall();
  return __libc_realloc(block, size);
}
void* memalign(size_t alignment, size_t size) {
  OnHeapCall();
  return __libc_memalign(alignment, size);
}
// Goes through memalign, which does the counting, so one request counts once.
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
  *out = memalign(alignment, size);
  // posix_memalign reports failure by its return value, not through errno.
  return *out != nullptr ? 0 : ENOMEM;
}
void free(void* block) {
  if (block != nullptr) OnHeapCall();
  __libc_free(block);
}
}
#endif

namespace apohost {

bool HeapCallsCounted() { return g_counted; }
void WatchHeapCalls(bool watch) { t_watched = watch; }
long WatchedHeapCalls() { return t_calls; }

}  // namespace apohost
