// Counts heap allocations, for tests and benchmarks that check that a path
// allocates nothing. Every allocation of the process is seen, those of the C
// library and of other libraries included: through the sanitizers' allocator
// hooks in sanitizer builds (AddressSanitizer, ThreadSanitizer), otherwise by
// standing in for malloc and its kin over the C library's own allocator.
// ThreadSanitizer's hooks do not see the aligned allocations (aligned_alloc,
// memalign, posix_memalign). Under a sanitizer without hooks
// (MemorySanitizer) nothing is counted and AllocationsCounted() is false.
//
// Link the library znt_allocation_counter (every test and benchmark does).
// The counters only grow; take a reading before and after the part measured.
// All functions may be called from any thread and never allocate.
#pragma once

namespace znt::testing {

// True when this build counts allocations.
bool AllocationsCounted();

// Allocations made so far by the calling thread.
long ThreadAllocations();

// Allocations made so far by all threads of the process.
long ProcessAllocations();

}  // namespace znt::testing
