// ZNT_TEST_THREADED
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Platform/base/Handle.h"

namespace {

class Tagged : public platform::KernelObject {};

struct Published {
  HANDLE handle = nullptr;
  platform::KernelObject* object = nullptr;
};

// A lookup that races with the close of its handle and the reuse of the slot
// by another handle must give the object of its own handle or nothing, never
// the object that now sits in the slot.
TEST(HandleThreadTest, StaleLookupNeverReturnsTheObjectOfALaterHandle) {
  constexpr int kRounds = 1000000;
  constexpr int kReaders = 3;
  Tagged* objects[2] = {new Tagged, new Tagged};  // our own references keep both alive
  std::vector<Published> entries(kRounds);
  std::atomic<const Published*> current{nullptr};
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (!done.load(std::memory_order_acquire)) {
        const Published* p = current.load(std::memory_order_acquire);
        if (p == nullptr) continue;
        for (int k = 0; k < 64; ++k) {
          platform::KernelObject* found = platform::LookupHandle(p->handle);
          if (found != nullptr && found != p->object) wrong.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  for (int i = 0; i < kRounds; ++i) {
    Tagged* object = objects[i % 2];
    object->AddRef();
    entries[i].object = object;
    entries[i].handle = platform::AddHandle(object, GENERIC_ALL);
    ASSERT_NE(entries[i].handle, nullptr);
    current.store(&entries[i], std::memory_order_release);
    ASSERT_TRUE(CloseHandle(entries[i].handle));
  }
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  objects[0]->Release();
  objects[1]->Release();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
