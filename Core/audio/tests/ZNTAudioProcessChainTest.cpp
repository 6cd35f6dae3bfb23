// ZNT_TEST_REALTIME
#include <algorithm>
#include <cmath>
#include <deque>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "Core/audio/ZNTAudioDataFloat.h"
#include "Core/audio/ZNTAudioProcessChain.h"
#include "Core/audio/ZNTAudioProcessDelay.h"
#include "Core/audio/testing/ZNTAudioTestData.h"

namespace {

using znt::testing::ReadSamples;

// A block that records its calls in a shared log and adds its id to every sample.
struct Recorder : IZNTAudioProcess<float> {
  Recorder(int id, std::vector<int>* log, bool initResult = true, uint32_t latency = 0)
      : id(id), log(log), initResult(initResult), latency(latency) {}
  bool Init(uint32_t channels, uint32_t sampleRate) override {
    log->push_back(id);
    return initResult;
  }
  void SetBypass(bool b) ZNT_REALTIME override { bypass = b; }
  bool IsBypassed() ZNT_REALTIME override { return bypass; }
  uint32_t GetLatency() ZNT_REALTIME override { return latency; }
  void Process(IZNTAudioData<float>* data) ZNT_REALTIME override {
    float* p = data->GetBuffer(/*write=*/true, /*interleaved=*/true);
    for (uint32_t i = 0; i < data->GetFrameCount() * data->GetChannelCount(); ++i) p[i] = p[i] * 10 + id;
    data->ReleaseBuffer();
  }
  int id;
  std::vector<int>* log;
  bool initResult;
  uint32_t latency;
  bool bypass = false;
};

TEST(ZNTAudioProcessChainTest, EmptyChain) {
  ZNTAudioProcessChain<float> chain;
  EXPECT_TRUE(chain.Init(2, 48000));
  EXPECT_EQ(chain.GetLatency(), 0u);
  const float in[] = {1, 2};
  ZNTAudioDataFloat d;
  d.Assign(in, 2, 1, /*interleaved=*/true, 48000);
  chain.Process(&d);
  EXPECT_EQ(ReadSamples(d, true), (std::vector<float>{1, 2}));
}

TEST(ZNTAudioProcessChainTest, InitReachesEveryChildAndReportsAFailure) {
  std::vector<int> log;
  Recorder a(1, &log), b(2, &log, /*initResult=*/false), c(3, &log);
  ZNTAudioProcessChain<float> chain;
  chain.Add(&a);
  chain.Add(&b);
  chain.Add(&c);
  EXPECT_FALSE(chain.Init(2, 48000));
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
}

TEST(ZNTAudioProcessChainTest, ProcessRunsChildrenInOrderUnlessBypassed) {
  std::vector<int> log;
  Recorder a(1, &log, /*initResult=*/true, 3), b(2, &log, /*initResult=*/true, 4);
  b.SetBypass(/*b=*/true);
  ZNTAudioProcessChain<float> chain;
  chain.Add(&a);
  chain.Add(&b);
  const float in[] = {0};
  ZNTAudioDataFloat d;
  d.Assign(in, 1, 1, /*interleaved=*/true, 48000);
  chain.Process(&d);
  EXPECT_EQ(ReadSamples(d, true), std::vector<float>{12});  // (0*10+1)*10+2
  chain.SetBypass(/*bypass=*/true);
  EXPECT_TRUE(chain.IsBypassed());
  chain.Process(&d);
  EXPECT_EQ(ReadSamples(d, true), std::vector<float>{12});
  EXPECT_EQ(chain.GetLatency(), 7u);  // bypassed chain and child still count
}

// One block may be in the chain twice. Removing it from a, b, a must leave b, a; taking the last
// entry instead would leave a, b.
TEST(ZNTAudioProcessChainTest, RemoveTakesTheFirstEntryOnly) {
  std::vector<int> log;
  Recorder a(1, &log), b(2, &log);
  ZNTAudioProcessChain<float> chain;
  chain.Add(&a);
  chain.Add(&b);
  chain.Add(&a);
  chain.Remove(&a);
  EXPECT_EQ(chain.GetCount(), 2u);
  // Init is called for its log, which shows the order of the children that remain.
  chain.Init(1, 48000);
  EXPECT_EQ(log, (std::vector<int>{2, 1}));
  Recorder absent(9, &log);
  // Removing a block that was not added leaves the chain as it is.
  chain.Remove(&absent);
  EXPECT_EQ(chain.GetCount(), 2u);
  chain.Clear();
  EXPECT_EQ(chain.GetCount(), 0u);
}

TEST(ZNTAudioProcessDelayTest, DelaysAcrossBuffers) {
  ZNTAudioProcessDelay delay;
  delay.Init(1, 48000);
  delay.SetDelay(3);
  EXPECT_EQ(delay.GetLatency(), 3u);
  struct Step {
    std::vector<float> in, out;
  } steps[] = {
      {{1, 2, 3, 4, 5}, {0, 0, 0, 1, 2}},
      {{6, 7}, {3, 4}},
      {{}, {}},
      {{8}, {5}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.in.size());
    ZNTAudioDataFloat d;
    d.Assign(s.in.data(), static_cast<uint32_t>(s.in.size()), 1, /*interleaved=*/true, 48000);
    delay.Process(&d);
    if (!s.in.empty()) EXPECT_EQ(ReadSamples(d, true), s.out);
  }
}

TEST(ZNTAudioProcessDelayTest, ZeroDelayAndBypassRules) {
  ZNTAudioProcessDelay delay;
  EXPECT_TRUE(delay.Init(1, 48000));
  const float in[] = {1, 2};
  ZNTAudioDataFloat d;
  d.Assign(in, 2, 1, /*interleaved=*/true, 48000);
  delay.Process(&d);
  EXPECT_EQ(ReadSamples(d, true), (std::vector<float>{1, 2}));

  delay.SetDelay(1);
  delay.SetBypass(/*bypass=*/true);
  EXPECT_TRUE(delay.IsBypassed());
  delay.Process(&d);  // bypass does not stop the delay
  EXPECT_EQ(ReadSamples(d, true), (std::vector<float>{0, 1}));
}

TEST(ZNTAudioProcessDelayTest, ChannelsBeyondTheFifosPassUndelayed) {
  ZNTAudioProcessDelay delay;
  delay.SetDelay(2);
  delay.Init(2, 48000);
  std::vector<float> in(3 * 6);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i + 1);
  ZNTAudioDataFloat d;
  d.Assign(in.data(), 3, 6, /*interleaved=*/true, 48000);
  delay.Process(&d);
  const std::vector<float> out = ReadSamples(d, /*interleaved=*/true);
  for (uint32_t c = 0; c < 6; ++c) {
    SCOPED_TRACE(c);
    if (c < 2) {
      EXPECT_EQ(out[0 * 6 + c], 0.0f);
      EXPECT_EQ(out[1 * 6 + c], 0.0f);
      EXPECT_EQ(out[2 * 6 + c], in[0 * 6 + c]);
    } else {
      for (uint32_t f = 0; f < 3; ++f) EXPECT_EQ(out[f * 6 + c], in[f * 6 + c]);
    }
  }
}

TEST(ZNTAudioProcessDelayTest, ChangingTheDelayKeepsHeldSamples) {
  struct Case {
    uint32_t newDelay;
    std::vector<float> out;  // for the input 4, 5, 6, 7, 8 after a, b, c = 1, 2, 3 are held
  } cases[] = {
      {5, {1, 2, 3, 0, 0}},
      {2, {1, 2, 4, 5, 6}},
      {3, {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.newDelay);
    ZNTAudioProcessDelay delay;
    delay.Init(1, 48000);
    delay.SetDelay(3);
    const float first[] = {1, 2, 3};
    ZNTAudioDataFloat d;
    d.Assign(first, 3, 1, /*interleaved=*/true, 48000);
    delay.Process(&d);
    delay.SetDelay(c.newDelay);
    const float next[] = {4, 5, 6, 7, 8};
    d.Assign(next, 5, 1, /*interleaved=*/true, 48000);
    delay.Process(&d);
    EXPECT_EQ(ReadSamples(d, true), c.out);
  }
}

// A stream of periods of changing length, the longest well beyond the 10 ms
// the FIFOs were set up for, so they wrap and grow mid-stream: every output
// sample is the input sample delay frames earlier, on every channel.
TEST(ZNTAudioProcessDelayTest, DelaysAStreamSampleExactlyAcrossWrapAndGrowth) {
  struct Case {
    uint32_t delay, channels;
    std::vector<uint32_t> periods;
  } cases[] = {
      {700, 2, {251, 480, 480, 1500, 7, 480, 3000, 1, 480, 251}},
      {5, 6, {480, 251, 4800, 480, 2, 480}},
      {1440, 1, {480, 480, 480, 480, 480, 480, 480}},  // exactly the reserved room every period
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.delay << " frames, " << c.channels << " channels");
    ZNTAudioProcessDelay delay;
    delay.Init(c.channels, 48000);
    delay.SetDelay(c.delay);
    int64_t position = 0;  // frames fed so far
    for (uint32_t frames : c.periods) {
      SCOPED_TRACE(frames);
      std::vector<float> in(size_t{frames} * c.channels);
      for (uint32_t f = 0; f < frames; ++f)
        for (uint32_t ch = 0; ch < c.channels; ++ch) in[f * c.channels + ch] = float((position + f) * 8 + ch + 1);
      ZNTAudioDataFloat d;
      d.Assign(in.data(), frames, c.channels, /*interleaved=*/true, 48000);
      delay.Process(&d);
      const std::vector<float> out = ReadSamples(d, /*interleaved=*/true);
      ASSERT_EQ(out.size(), in.size());
      for (uint32_t f = 0; f < frames; ++f) {
        const int64_t source = position + f - c.delay;
        for (uint32_t ch = 0; ch < c.channels; ++ch) {
          const float expected = source < 0 ? 0.0f : float(source * 8 + ch + 1);
          ASSERT_EQ(out[f * c.channels + ch], expected) << "frame " << position + f << " channel " << ch;
        }
      }
      position += frames;
    }
  }
}

// The delay line against a model of one double-ended queue per channel,
// over random steps: Init with another channel count, SetDelay (0 among
// them, when the FIFOs keep what they hold), and buffers of either layout
// with fewer or more channels than the FIFOs and more frames than the
// delay, through audio objects and between arrays. Channels part and meet
// again, and the store changes layout.
TEST(ZNTAudioProcessDelayTest, MatchesOneQueuePerChannel) {
  std::mt19937 random(20261227);
  ZNTAudioProcessDelay delay;
  std::vector<std::deque<float>> model;
  uint32_t modelDelay = 0;
  auto modelInit = [&](size_t channels) {
    model.resize(channels);
    if (modelDelay == 0) return;
    for (std::deque<float>& fifo : model) fifo.resize(modelDelay, 0.0f);  // zeros after, or the newest dropped
  };
  float next = 1;
  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE(step);
    const unsigned what = random() % 20;
    if (what == 0) {
      const uint32_t channels = random() % 7;
      delay.Init(channels, 48000);
      modelInit(channels);
    } else if (what == 1) {
      modelDelay = random() % 4 == 0 ? 0 : random() % 40 + 1;
      delay.SetDelay(modelDelay);
      modelInit(model.size());
    } else {
      // Mostly the FIFOs' channel count, so that the fast roads run too.
      const uint32_t channels = random() % 3 == 0 ? random() % 8 : static_cast<uint32_t>(model.size());
      const uint32_t frames = random() % 4 == 0 ? random() % 100 : 17;
      const bool interleaved = random() % 4 != 0;
      std::vector<float> in(size_t{frames} * channels);
      for (float& x : in) x = next++;
      // Interleaved audio goes through an object, or between two arrays,
      // or within one array.
      const unsigned road = interleaved ? random() % 3 : 0;
      ZNTAudioDataFloat d;
      std::vector<float> got;
      if (road == 0) {
        d.Assign(in.data(), frames, channels, /*interleaved=*/true, 48000);
        if (!interleaved) {
          d.GetBuffer(/*write=*/true, /*interleaved=*/false);  // now held planar only
          d.ReleaseBuffer();
        }
        delay.Process(&d);
        if (!in.empty()) EXPECT_EQ(d.HoldsInterleaved(), interleaved);
        got = ReadSamples(d, /*interleaved=*/true);
      } else if (road == 1) {
        got.assign(in.size(), std::nanf(""));
        delay.ProcessInterleaved(in.data(), got.data(), channels, frames);
      } else {
        got = in;
        delay.ProcessInterleaved(got.data(), got.data(), channels, frames);
      }

      std::vector<float> expected = in;  // interleaved
      if (modelDelay != 0) {
        for (size_t c = 0; c < std::min<size_t>(channels, model.size()); ++c) {
          for (uint32_t f = 0; f < frames; ++f) model[c].push_back(in[size_t{f} * channels + c]);
          for (uint32_t f = 0; f < frames; ++f) {
            expected[size_t{f} * channels + c] = model[c].front();
            model[c].pop_front();
          }
        }
      }
      ASSERT_EQ(got, expected) << "road " << road;
    }
    ASSERT_EQ(delay.GetLatency(), modelDelay);
  }
}

}  // namespace
