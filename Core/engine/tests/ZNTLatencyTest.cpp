#include "Core/engine/ZNTLatency.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(ZNTLatencyTest, FrameConversionsTruncateTowardZero) {
  struct Case {
    ZNTLatency latency;
    UINT32 rate;
    int64_t frames;
  } cases[] = {
      {.latency = 3000000, .rate = 48000, .frames = 1440},   // 30 ms
      {.latency = 3000000, .rate = 44100, .frames = 1323},
      {.latency = 1000000, .rate = 16000, .frames = 160},    // 10 ms
      {.latency = 2083, .rate = 48000, .frames = 0},         // under one frame
      {.latency = 2084, .rate = 48000, .frames = 1},         // 1.00032 frames
      {.latency = 250000000, .rate = 44100, .frames = 110250},  // whole and part seconds
      {.latency = -3000000, .rate = 44100, .frames = -1323},
      {.latency = -2084, .rate = 48000, .frames = -1},
      {.latency = 3000000, .rate = 0, .frames = 0},
      {.latency = 0, .rate = 192000, .frames = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.latency << " at " << c.rate);
    EXPECT_EQ(LatencyToFrames(c.latency, c.rate), c.frames);
    // Against the plain formula where it cannot overflow.
    EXPECT_EQ(LatencyToFrames(c.latency, c.rate), c.latency * c.rate / 100000000);
  }
}

TEST(ZNTLatencyTest, FramesToLatencyTruncatesTowardZero) {
  struct Case {
    int64_t frames;
    UINT32 rate;
    ZNTLatency latency;
  } cases[] = {
      {.frames = 1440, .rate = 48000, .latency = 3000000},
      {.frames = 1, .rate = 44100, .latency = 2267},   // 2267.57 truncated
      {.frames = 1, .rate = 48000, .latency = 2083},
      {.frames = 66150, .rate = 44100, .latency = 150000000},
      {.frames = -1, .rate = 44100, .latency = -2267},
      {.frames = 480, .rate = 0, .latency = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frames << " at " << c.rate);
    EXPECT_EQ(FramesToLatency(c.frames, c.rate), c.latency);
    if (c.rate != 0) EXPECT_EQ(FramesToLatency(c.frames, c.rate), c.frames * 100000000 / c.rate);
  }
}

TEST(ZNTLatencyTest, LargeValuesDoNotOverflow) {
  // A day of latency at the largest rate: latency × rate alone would leave
  // 64 bits (8.64e12 × 4.29e9).
  constexpr UINT32 kRate = std::numeric_limits<UINT32>::max();
  constexpr ZNTLatency kDay = 86400LL * kLatencyUnitsPerSecond;
  EXPECT_EQ(LatencyToFrames(kDay, kRate), 86400LL * kRate);
  // 1e10 s of frames at 384 kHz back to latency: frames × 1e8 alone would
  // leave 64 bits (3.84e15 × 1e8).
  constexpr int64_t kFrames = 10000000000LL * 384000;
  EXPECT_EQ(FramesToLatency(kFrames, 384000), 10000000000LL * kLatencyUnitsPerSecond);
}

TEST(ZNTLatencyTest, HundredNanosecondUnitIsOneTenth) {
  EXPECT_EQ(LatencyToHns(1000000), 100000);  // 10 ms
  EXPECT_EQ(LatencyToHns(19), 1);
  EXPECT_EQ(LatencyToHns(-19), -1);
  EXPECT_EQ(LatencyToHns(0), 0);
}

}  // namespace
