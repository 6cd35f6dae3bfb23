// The host's own allocation hooks: count the heap calls (allocations and
// frees) that one thread makes while it is marked as watched, so that the
// report can say what the system's real-time path allocated. Every heap call
// of the process passes the hooks: through the sanitizers' allocator hooks in
// sanitizer builds, otherwise by standing in for malloc, free and their kin
// over the C library's allocator. Under a sanitizer without hooks nothing is
// counted and HeapCallsCounted() is false.
//
// Linking HeapHooks.cpp into a program installs the hooks. Any thread; the
// functions never allocate.
#pragma once

namespace apohost {

// True when this build counts heap calls.
bool HeapCallsCounted();

// Marks the calling thread as watched (or not); only watched threads count.
void WatchHeapCalls(bool watch);

// Heap calls made so far by the calling thread while watched.
long WatchedHeapCalls();

}  // namespace apohost
