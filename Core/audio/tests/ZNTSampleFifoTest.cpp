// ZNT_TEST_REALTIME
#include <deque>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "Core/audio/ZNTSampleFifo.h"

namespace {

// One step of a scenario: push the values, take count samples (expecting
// the values), or resize to count; capacity is checked after the step.
struct Op {
  // For kPop, count is what is asked for and values is what must come back, so the two may differ;
  // kPush ignores count and kResize ignores values.
  enum Kind { kPush, kPop, kResize } kind;
  std::vector<float> values;
  size_t count = 0;
  size_t capacity = 0;
};

// Runs every case on a fresh fifo and compares size and capacity after each step, so a wrong
// growth shows at the step that caused it.
TEST(ZNTSampleFifoTest, Scenarios) {
  using enum Op::Kind;
  struct Case {
    const char* name;
    size_t reserve;
    // A push that does not fit is expected to grow to the larger of twice the old capacity and the
    // needed size: 4 held in 4 plus 3 more gives 8, while 1 held in 2 plus 5 more gives 6.
    std::vector<Op> ops;
  } cases[] = {
      {"capacity exactly reached, then emptied",
       4,
       {{kPush, {1, 2, 3, 4}, 0, 4}, {kPop, {1, 2, 3, 4}, 4, 4}, {kPop, {}, 1, 4}}},
      {"push wraps around the end of the store",
       4,
       {{kPush, {1, 2, 3}, 0, 4}, {kPop, {1, 2}, 2, 4}, {kPush, {4, 5, 6}, 0, 4}, {kPop, {3, 4, 5, 6}, 4, 4}}},
      {"take wraps around the end of the store",
       5,
       {{kPush, {1, 2, 3, 4}, 0, 5}, {kPop, {1, 2, 3}, 3, 5}, {kPush, {5, 6, 7}, 0, 5}, {kPop, {4, 5, 6}, 3, 5},
        {kPop, {7}, 1, 5}}},
      {"a take beyond the content gives what is held",
       4,
       {{kPush, {1, 2}, 0, 4}, {kPop, {1, 2}, 3, 4}}},
      {"growth while wrapped keeps the order",
       4,
       {{kPush, {1, 2, 3}, 0, 4}, {kPop, {1, 2}, 2, 4}, {kPush, {4, 5, 6}, 0, 4}, {kPush, {7, 8, 9}, 0, 8},
        {kPop, {3, 4, 5, 6, 7, 8, 9}, 7, 8}}},
      {"growth to a much larger shape takes the needed size",
       2,
       {{kPush, {1}, 0, 2}, {kPush, {2, 3, 4, 5, 6}, 0, 6}, {kPop, {1, 2, 3, 4, 5, 6}, 6, 6}}},
      {"growth of an empty fifo without reserve",
       0,
       {{kPush, {1, 2}, 0, 2}, {kPop, {1, 2}, 2, 2}}},
      {"resize grows with zeros after the held samples, across the end",
       4,
       {{kPush, {1, 2, 3}, 0, 4}, {kPop, {1, 2}, 2, 4}, {kResize, {}, 4, 4}, {kPop, {3, 0, 0, 0}, 4, 4}}},
      {"resize shrinks by dropping the newest, across the end",
       4,
       {{kPush, {1, 2, 3}, 0, 4}, {kPop, {1, 2}, 2, 4}, {kPush, {4, 5, 6}, 0, 4}, {kResize, {}, 2, 4},
        {kPop, {3, 4}, 4, 4}}},
      {"resize beyond the capacity grows exactly",
       2,
       {{kPush, {7}, 0, 2}, {kResize, {}, 5, 5}, {kPop, {7, 0, 0, 0, 0}, 5, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZNTSampleFifo fifo;
    fifo.Reserve(c.reserve);
    EXPECT_EQ(fifo.Capacity(), c.reserve);
    // Counted from the steps alone, so that Size() is compared with a number the fifo did not
    // supply.
    size_t held = 0;
    for (size_t i = 0; i < c.ops.size(); ++i) {
      SCOPED_TRACE(i);
      const Op& op = c.ops[i];
      switch (op.kind) {
        case kPush:
          fifo.PushBack(op.values.data(), op.values.size());
          held += op.values.size();
          break;
        case kPop: {
          // One element more than asked for, so that the slot after a full take exists. No
          // scenario pushes -1, so an untouched slot can be told from a written one.
          std::vector<float> out(op.count + 1, -1.0f);
          EXPECT_EQ(fifo.PopFront(out.data(), op.count), op.values.size());
          EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + op.values.size()), op.values);
          EXPECT_EQ(out[op.values.size()], -1.0f);  // nothing written beyond what was taken
          // Subtracts what came out, not what was asked for: asking 3 of 2 held samples would
          // otherwise wrap the unsigned count.
          held -= op.values.size();
          break;
        }
        case kResize:
          fifo.Resize(op.count);
          held = op.count;
          break;
      }
      EXPECT_EQ(fifo.Size(), held);
      EXPECT_EQ(fifo.Capacity(), op.capacity);
    }
  }
}

// Follows one fifo through Reserve, a partial take and Clear, checking that capacity never falls
// and that held samples survive a new store.
TEST(ZNTSampleFifoTest, ClearAndReserveKeepTheStore) {
  ZNTSampleFifo fifo;
  fifo.Reserve(6);
  const float in[] = {1, 2, 3, 4, 5};
  fifo.PushBack(in, 5);
  fifo.Reserve(3);  // never shrinks
  EXPECT_EQ(fifo.Capacity(), 6u);
  float out[2];
  ASSERT_EQ(fifo.PopFront(out, 2), 2u);
  // At this point 3, 4 and 5 are held and no longer start at the first sample pushed, so growth
  // has to carry them over from the middle.
  fifo.Reserve(10);  // grows with the held samples in order, unwrapped or not
  EXPECT_EQ(fifo.Size(), 3u);
  float rest[3];
  ASSERT_EQ(fifo.PopFront(rest, 3), 3u);
  EXPECT_EQ(std::vector<float>(rest, rest + 3), (std::vector<float>{3, 4, 5}));
  fifo.PushBack(in, 4);
  fifo.Clear();
  EXPECT_EQ(fifo.Size(), 0u);
  EXPECT_EQ(fifo.Capacity(), 10u);
  EXPECT_EQ(fifo.PopFront(out, 2), 0u);
}

// Random pushes, takes and resizes against a double-ended queue doing the
// same, starting from a small store so that it wraps and grows often.
TEST(ZNTSampleFifoTest, BehavesAsADoubleEndedQueue) {
  // The fixed seed gives the same steps on every run, so the step number in a failure's trace is
  // enough to repeat it.
  std::mt19937 random(20261227);
  ZNTSampleFifo fifo;
  fifo.Reserve(7);
  std::deque<float> model;
  // At most 12 values in each of 20000 steps keeps this below 240001, where a float still holds
  // every integer exactly, so all pushed values differ. Starting at 1 keeps them apart from the
  // zeros that a resize adds.
  float next = 1;
  for (int step = 0; step < 20000; ++step) {
    SCOPED_TRACE(step);
    const unsigned what = random() % 10;
    // Ranges from 0 to 12, so calls with nothing to push or take, and resizes to empty, occur as
    // well.
    const size_t count = random() % 13;
    if (what < 5) {
      std::vector<float> in(count);
      for (float& x : in) x = next++;
      fifo.PushBack(in.data(), count);
      model.insert(model.end(), in.begin(), in.end());
    } else if (what < 9) {
      std::vector<float> out(count);
      const size_t taken = fifo.PopFront(out.data(), count);
      // This has to stop the test on failure, because taken then bounds the iterators into out and
      // model.
      ASSERT_EQ(taken, std::min(count, model.size()));
      ASSERT_TRUE(std::equal(out.begin(), out.begin() + taken, model.begin()));
      model.erase(model.begin(), model.begin() + taken);
    } else {
      fifo.Resize(count);
      model.resize(count, 0.0f);
    }
    ASSERT_EQ(fifo.Size(), model.size());
    // Only a lower bound is checked here, as the model does not follow the growth rule; the
    // scenarios above pin exact capacities.
    ASSERT_GE(fifo.Capacity(), fifo.Size());
  }
}

}  // namespace
