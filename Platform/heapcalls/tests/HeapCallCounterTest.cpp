// ZNT_TEST_THREADED
#include "Platform/heapcalls/HeapCallCounter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace {

using platform::HeapCallsCounted;
using platform::ProcessAllocations;
using platform::ThreadAllocations;
using platform::ThreadFrees;

// Allocations go through here so that the compiler cannot drop them.
void* volatile g_sink = nullptr;

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZNT_ALIGNED_UNSEEN 1  // its hooks miss the aligned allocations
#endif
#endif

// A zero count proves nothing unless the counter sees allocations at all.
TEST(HeapCallCounterTest, SeesTheAllocationsAndFreesOfEachKind) {
  if (!HeapCallsCounted()) GTEST_SKIP() << "this build counts no allocations";
  struct Case {
    const char* what;
    void (*allocate)();
  } cases[] = {
      {"new", [] { g_sink = new int(7); delete static_cast<int*>(g_sink); }},
      {"malloc", [] { g_sink = std::malloc(24); std::free(g_sink); }},
      {"calloc", [] { g_sink = std::calloc(3, 8); std::free(g_sink); }},
#ifndef ZNT_ALIGNED_UNSEEN
      {"aligned_alloc", [] { g_sink = std::aligned_alloc(64, 64); std::free(g_sink); }},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const long before = ThreadAllocations();
    const long freesBefore = ThreadFrees();
    const long processBefore = ProcessAllocations();
    c.allocate();
    EXPECT_GE(ThreadAllocations() - before, 1);
    EXPECT_GE(ThreadFrees() - freesBefore, 1);
    EXPECT_GE(ProcessAllocations() - processBefore, 1);
  }
}

TEST(HeapCallCounterTest, FreeingNullIsNoHeapCall) {
  if (!HeapCallsCounted()) GTEST_SKIP() << "this build counts no allocations";
  const long before = ThreadFrees();
  g_sink = nullptr;
  std::free(g_sink);
  EXPECT_EQ(ThreadFrees(), before);
}

TEST(HeapCallCounterTest, OtherThreadsCountForTheProcessOnly) {
  if (!HeapCallsCounted()) GTEST_SKIP() << "this build counts no allocations";
  long otherBefore = 0;
  long otherAfter = 0;
  std::thread other([&] {
    otherBefore = ThreadAllocations();
    g_sink = new int(1);
    delete static_cast<int*>(g_sink);
    otherAfter = ThreadAllocations();
  });
  other.join();  // the thread's own start-up allocations happen before this
  const long mine = ThreadAllocations();
  const long process = ProcessAllocations();
  std::thread quiet([] {
    int* p = new int(2);
    g_sink = p;
    delete p;
  });
  const long afterStart = ThreadAllocations();
  quiet.join();
  EXPECT_GE(otherAfter - otherBefore, 1);
  EXPECT_GT(ProcessAllocations(), process);
  // Starting a thread may allocate on this one; the thread's own allocation
  // never counts here.
  EXPECT_EQ(ThreadAllocations(), afterStart);
  EXPECT_GE(afterStart, mine);
}

}  // namespace
