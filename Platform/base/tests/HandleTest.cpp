/*
 * Checks the handle table by adding, duplicating, looking up and closing handles, with probe
 * objects and with real events. An object lives as long as one handle to it is open, and the value
 * of a closed handle is refused even when its slot is in use again. The access mask belongs to the
 * handle and not to the object, so two handles to one event may allow different things.
 */
#include "Platform/base/Handle.h"

#include <gtest/gtest.h>

#include "Platform/sync/Sync.h"

namespace {

// Counts its live instances in an int of the test, which shows when the last close destroys the
// object. The int must outlive the probe, since the destructor writes to it.
class Probe : public platform::KernelObject {
 public:
  explicit Probe(int* alive) : alive_(alive) { ++*alive_; }
  ~Probe() override { --*alive_; }

 private:
  int* alive_;
};

TEST(HandleTest, ObjectLivesUntilItsLastHandleCloses) {
  int alive = 0;
  // The handle takes over the reference the object is created with: the test calls no Release, yet
  // alive falls to 0 with the last close.
  HANDLE first = platform::AddHandle(new Probe(&alive), GENERIC_ALL);
  ASSERT_NE(first, nullptr);
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), first, GetCurrentProcess(), &copy, 0, TRUE,
                              DUPLICATE_SAME_ACCESS));
  EXPECT_NE(copy, first);
  EXPECT_TRUE(CloseHandle(first));
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(platform::LookupHandle(first), nullptr);
  EXPECT_NE(platform::LookupHandle(copy), nullptr);
  EXPECT_TRUE(CloseHandle(copy));
  EXPECT_EQ(alive, 0);
}

TEST(HandleTest, StaleAndMadeUpHandlesFailCleanly) {
  int alive = 0;
  HANDLE h = platform::AddHandle(new Probe(&alive), GENERIC_ALL);
  ASSERT_TRUE(CloseHandle(h));
  // The slot is reused by the next handle, with another generation.
  HANDLE next = platform::AddHandle(new Probe(&alive), GENERIC_ALL);
  HANDLE bogus[] = {h, nullptr, INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(0x80000002),
                    reinterpret_cast<HANDLE>(0x1234567812345678)};
  for (HANDLE b : bogus) {
    SCOPED_TRACE(testing::Message() << b);
    // Cleared so that an error left by the round before cannot pass for this one.
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(b));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    HANDLE out = nullptr;
    EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), b, GetCurrentProcess(), &out, 0, FALSE,
                                 DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  // Closing next still works, so the attempts with the stale h did not touch the object now in its
  // slot.
  EXPECT_TRUE(CloseHandle(next));
  EXPECT_EQ(alive, 0);
}

TEST(HandleTest, DuplicateKeepsOrReplacesTheAccessMask) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  HANDLE same = nullptr, modifyOnly = nullptr;
  // With DUPLICATE_SAME_ACCESS the mask of 0 is ignored and the source's mask is kept. The second
  // call lacks the flag, so its own mask applies.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &same, 0, TRUE,
                              DUPLICATE_SAME_ACCESS));
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &modifyOnly,
                              EVENT_MODIFY_STATE, FALSE, 0));
  ACCESS_MASK access = 0;
  ASSERT_NE(platform::LookupHandle(same, &access), nullptr);
  EXPECT_EQ(access, EVENT_ALL_ACCESS);
  ASSERT_NE(platform::LookupHandle(modifyOnly, &access), nullptr);
  EXPECT_EQ(access, EVENT_MODIFY_STATE);

  // The copy keeps the event alive and signals it after the original is closed.
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_TRUE(SetEvent(modifyOnly));
  // Both copies refer to one event, so a signal set through one is seen through the other. The
  // zero timeout only polls.
  EXPECT_EQ(WaitForSingleObject(same, 0), WAIT_OBJECT_0);
  // Without SYNCHRONIZE the copy cannot be waited on.
  EXPECT_EQ(WaitForSingleObject(modifyOnly, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(CloseHandle(same));
  EXPECT_TRUE(CloseHandle(modifyOnly));
}

TEST(HandleTest, DuplicateRefusesOtherProcessesAndNullTarget) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE out = nullptr;
  // 42 is not the handle of the current process, and a source from elsewhere is refused.
  EXPECT_FALSE(DuplicateHandle(reinterpret_cast<HANDLE>(42), event, GetCurrentProcess(), &out, 0,
                               FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), nullptr, 0, FALSE,
                               DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  HANDLE moved = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &moved, 0, FALSE,
                              DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
  // The flag closed the source during the call, so moved is the one handle left to close.
  EXPECT_EQ(platform::LookupHandle(event), nullptr);
  EXPECT_TRUE(CloseHandle(moved));
}

}  // namespace
