// Counts heap calls (allocations and frees), for tests and benchmarks that
// check that a path allocates nothing and for the host's report of what the
// real-time path allocated. Every heap call of the process is seen, those of
// the C library and of other libraries included: through the sanitizers'
// allocator hooks in sanitizer builds (AddressSanitizer, ThreadSanitizer),
// otherwise by standing in for malloc and its kin over the C library's own
// allocator. ThreadSanitizer's hooks do not see the aligned allocations
// (aligned_alloc, memalign, posix_memalign). Under a sanitizer without hooks
// (MemorySanitizer, and the real-time sanitizer, whose own interceptors of
// the allocator must see every call) nothing is counted and
// HeapCallsCounted() is false.
//
// Linking the static library znt_heap_call_counter into a program installs
// the counting (every test and benchmark links it, and the host); never link
// it into a shared library. The counters only grow: take a reading before
// and after the part measured. All functions may be called from any thread
// and never allocate.
#pragma once

namespace platform {

// True when this build counts heap calls.
bool HeapCallsCounted();

// Allocations made so far by the calling thread.
long ThreadAllocations();

// Frees of a block (not of a null pointer) made so far by the calling thread.
long ThreadFrees();

// Allocations made so far by all threads of the process.
long ProcessAllocations();

}  // namespace platform
