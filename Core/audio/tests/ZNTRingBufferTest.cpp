// ZNT_TEST_REALTIME
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "Core/audio/ZNTAudioDataFloat.h"
#include "Core/audio/ZNTAudioDataIndexed.h"
#include "Core/audio/ZNTAudioProcessBlock.h"
#include "Core/audio/ZNTRingBuffer.h"

namespace {

// Consecutive whole numbers, which a float holds exactly at these sizes, so the tests can compare
// with equality.
std::vector<float> Count(float from, size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// Write and Read move as much as fits and return that number. Of 10 samples offered to a ring of
// 8, the first 8 are taken; after that nothing is accepted until something has been read.
TEST(ZNTRingBufferTest, FillsUpAndRefusesMore) {
  ZNTRingBuffer<float> ring;
  ring.Init(8, 1, /*fillSilence=*/false);
  EXPECT_EQ(ring.GetReadableCount(), 0u);
  EXPECT_EQ(ring.GetWritableCount(), 8u);
  const std::vector<float> in = Count(1, 10);
  EXPECT_EQ(ring.Write(in.data(), 10), 8u);
  EXPECT_EQ(ring.GetReadableCount(), 8u);
  EXPECT_EQ(ring.GetWritableCount(), 0u);
  EXPECT_EQ(ring.Write(in.data(), 1), 0u);
  // The -1 shows in out[8] that Read does not touch the target beyond the count it returns.
  std::vector<float> out(10, -1);
  EXPECT_EQ(ring.Read(out.data(), 10), 8u);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 8), Count(1, 8));
  EXPECT_EQ(out[8], -1.0f);
  EXPECT_EQ(ring.Read(out.data(), 1), 0u);
}

TEST(ZNTRingBufferTest, TransfersWrapInOrder) {
  // Operations on a ring of 8: positive counts write the next samples of a
  // counter, negative ones read and check them.
  struct Case {
    // {6, -4, 5} leaves 2 samples after the read, and the 5 new ones run past the end of the
    // storage and continue at its start, 7 in all. {8, -8, 8, ...} covers completely full and
    // completely empty at the same position, which must not be confused.
    std::vector<int> ops;
    uint32_t readableAfter;
  } cases[] = {
      {{6, -4, 5}, 7},
      {{6, -4, 5, -7}, 0},
      {{8, -8, 8, -3, 3}, 8},
      {{3, -3, 3, -3, 3, -3, 8, -8}, 0},
      {{7, -7, 7, -1}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.ops));
    ZNTRingBuffer<float> ring;
    ring.Init(8, 1, /*fillSilence=*/false);
    // The two counters run independently through all operations, so each read must continue
    // exactly where the last one ended, whatever was written in between.
    float nextIn = 0, nextOut = 0;
    for (int op : c.ops) {
      if (op > 0) {
        const std::vector<float> in = Count(nextIn, op);
        ASSERT_EQ(ring.Write(in.data(), op), static_cast<uint32_t>(op));
        nextIn += op;
      } else {
        std::vector<float> out(-op);
        ASSERT_EQ(ring.Read(out.data(), -op), static_cast<uint32_t>(-op));
        EXPECT_EQ(out, Count(nextOut, -op));
        nextOut += -op;
      }
      // Holds after each operation, not just at the end: all 8 places are usable and none is set
      // aside to tell full from empty.
      EXPECT_EQ(ring.GetReadableCount() + ring.GetWritableCount(), 8u);
    }
    EXPECT_EQ(ring.GetReadableCount(), c.readableAfter);
  }
}

TEST(ZNTRingBufferTest, ResetAndInit) {
  ZNTRingBuffer<float> ring;
  // With silence asked for, the ring starts full: all 4 places of each channel can be read at once
  // and hold zeros.
  ring.Init(4, 2, /*fillSilence=*/true);
  EXPECT_EQ(ring.GetReadableCount(), 4u);
  std::vector<float> out(4, -1);
  ring.Read(out.data(), 4);
  EXPECT_EQ(out, std::vector<float>(4, 0.0f));
  const std::vector<float> in = Count(1, 3);
  // Leaves non-zero samples in the storage, so that the Reset below has something to silence.
  ring.Write(in.data(), 3);
  ring.Reset(/*fillSilence=*/true);
  EXPECT_EQ(ring.GetReadableCount(), 4u);
  ring.Read(out.data(), 4);
  EXPECT_EQ(out, std::vector<float>(4, 0.0f));  // reset silences the storage
  ring.Reset(/*fillSilence=*/false);
  EXPECT_EQ(ring.GetReadableCount(), 0u);
  EXPECT_EQ(ring.GetWritableCount(), 4u);

  // Without capacity the ring has no channels either, although two were asked for.
  ring.Init(0, 2, /*fillSilence=*/true);
  EXPECT_EQ(ring.GetChannelCount(), 0u);
  EXPECT_EQ(ring.GetCapacity(), 0u);
  EXPECT_EQ(ring.Write(in.data(), 3), 0u);
  EXPECT_EQ(ring.Read(out.data(), 3), 0u);
  ZNTAudioDataFloat d;
  d.Init(5, 1, 48000);
  ZNTAudioDataIndexed<float> view(&d);
  view.SetPosition(1);
  // The view has 5 frames and stands at 1, so 4 remain. An empty ring reports them all as moved
  // though it stores nothing, which lets a loop that advances by the returned count come to its
  // end.
  EXPECT_EQ(ring.WriteFrom(&view), 4u);
  EXPECT_EQ(ring.ReadInto(&view), 4u);
}

// Refused calls must not move the positions: after the two failed reads, the one sample written is
// still unread.
TEST(ZNTRingBufferTest, NullAndZeroCountsMoveNothing) {
  ZNTRingBuffer<float>::RingChannel channel(4);
  float x = 1;
  EXPECT_EQ(channel.Write(nullptr, 2), 0u);
  EXPECT_EQ(channel.Write(&x, 0), 0u);
  EXPECT_EQ(channel.Write(&x, 1), 1u);
  EXPECT_EQ(channel.Read(nullptr, 1), 0u);
  EXPECT_EQ(channel.Read(&x, 0), 0u);
  EXPECT_EQ(channel.GetUnreadCount(), 1u);
}

TEST(ZNTRingBufferTest, ViewTransfersKeepExtraChannelsInStep) {
  ZNTRingBuffer<float> ring;
  ring.Init(8, 2, /*fillSilence=*/false);
  const std::vector<float> in = Count(1, 5);
  ZNTAudioDataFloat mono;
  mono.Assign(in.data(), 5, 1, /*interleaved=*/false, 48000);
  ZNTAudioDataIndexed<float> view(&mono);
  // Frames 2 to 4 of the view are left, the samples 3, 4 and 5. The ring's second channel has no
  // counterpart in the mono view and must still move on by three, or the channels would drift
  // apart.
  view.SetPosition(2);
  EXPECT_EQ(ring.WriteFrom(&view), 3u);
  EXPECT_EQ(view.GetPosition(), 2u);  // the caller advances
  EXPECT_EQ(ring.GetReadableCount(), 3u);

  // Read back into a 3-channel buffer: channel 0 gets 3, 4, 5, channel 1 the
  // ring's untouched storage (zeros), channel 2 is not fed.
  ZNTAudioDataFloat out;
  // Sevens, which neither the ring nor its silence contains, so the channel that is not fed can be
  // recognised.
  const std::vector<float> marks(9, 7.0f);
  out.Assign(marks.data(), 3, 3, /*interleaved=*/false, 48000);
  ZNTAudioDataIndexed<float> outView(&out);
  EXPECT_EQ(ring.ReadInto(&outView), 3u);
  const float* p = out.GetBuffer(/*write=*/false, /*interleaved=*/false);
  // Planar order: three samples of channel 0, then three of channel 1, then three of channel 2.
  EXPECT_EQ(std::vector<float>(p, p + 9), (std::vector<float>{3, 4, 5, 0, 0, 0, 7, 7, 7}));
  out.ReleaseBuffer();
  EXPECT_EQ(ring.GetReadableCount(), 0u);

  // A ring channel beyond a mono view's channels moves in step on reads too.
  ZNTRingBuffer<float> two;
  two.Init(4, 2, /*fillSilence=*/true);
  ZNTAudioDataFloat small;
  small.Init(3, 1, 48000);
  ZNTAudioDataIndexed<float> smallView(&small);
  EXPECT_EQ(two.ReadInto(&smallView), 3u);
  EXPECT_EQ(two.GetReadableCount(), 1u);
  // After reading 3 of the 4 silent samples both channels have room for three, so a single sample
  // must be accepted.
  const float one = 1;
  EXPECT_EQ(two.Write(&one, 1), 1u);  // channel 0 only; channel 1 has room too
}

// The adapter with an identity block that records the shape it was given.
struct IdentityBlock : ZNTAudioProcessBlock {
  // Accepts any shape. The block size and the number of ring channels are set apart from this,
  // through SetBlockSize.
  bool Init(uint32_t channels, uint32_t sampleRate) override { return true; }
  void SetBypass(bool) ZNT_REALTIME override {}
  bool IsBypassed() ZNT_REALTIME override { return false; }
  // Leaves the samples as they are, so the output of the adapter is the input with nothing but the
  // delay.
  void ProcessBlock(IZNTAudioData<float>* block) ZNT_REALTIME override {
    ++calls;
    lastFrames = block->GetFrameCount();
    lastChannels = block->GetChannelCount();
  }
  int calls = 0;
  uint32_t lastFrames = 0, lastChannels = 0;
};

TEST(ZNTAudioProcessBlockTest, UnblockedHandsTheBufferOver) {
  IdentityBlock block;
  // Block size 0 turns blocking off: the whole period reaches the hook in a single call and no
  // latency is added.
  block.SetBlockSize(0, 2);
  EXPECT_EQ(block.GetLatency(), 0u);
  ZNTAudioDataFloat d;
  d.Init(441, 2, 44100);
  block.Process(&d);
  EXPECT_EQ(block.calls, 1);
  EXPECT_EQ(block.lastFrames, 441u);
}

// Blocks and periods have the same length here, so the delay of 8 frames is exactly two calls of
// silence before 1, 2, 3, 4 comes out.
TEST(ZNTAudioProcessBlockTest, BlocksOfFourDelayByTwoBlocks) {
  IdentityBlock block;
  block.SetBlockSize(4, 1);
  EXPECT_EQ(block.GetLatency(), 8u);
  const std::vector<std::vector<float>> expected = {{0, 0, 0, 0}, {0, 0, 0, 0}, {1, 2, 3, 4}, {5, 6, 7, 8}};
  for (size_t call = 0; call < expected.size(); ++call) {
    SCOPED_TRACE(call);
    const std::vector<float> in = Count(1 + 4.0f * call, 4);
    ZNTAudioDataFloat d;
    d.Assign(in.data(), 4, 1, /*interleaved=*/true, 48000);
    block.Process(&d);
    ASSERT_EQ(d.GetFrameCount(), 4u);
    const float* p = d.GetBuffer(/*write=*/false, /*interleaved=*/true);
    EXPECT_EQ(std::vector<float>(p, p + 4), expected[call]);
  }
}

TEST(ZNTAudioProcessBlockTest, AnyPeriodComesOutDelayedByTwoBlocks) {
  // Blocks longer and shorter than the period, and lengths without a common factor such as 7 and
  // 251. In the last row 20 periods of 100 make 2000 frames, less than the delay of 2048, so the
  // output is silence throughout, though one block has been processed.
  struct Case {
    uint32_t blockFrames, periodFrames, channels;
  } cases[] = {{480, 441, 2}, {256, 480, 2}, {256, 480, 6}, {4, 1, 1}, {7, 251, 3}, {1024, 100, 1}};
  // The period arrives interleaved or planar (the adapter reads either form
  // as it is) and is read back interleaved.
  for (bool planarInput : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.blockFrames << "/" << c.periodFrames << "/" << c.channels
                                    << (planarInput ? " planar" : " interleaved"));
    IdentityBlock block;
    block.SetBlockSize(c.blockFrames, c.channels);
    const uint32_t delay = 2 * c.blockFrames;
    uint32_t frame = 0;
    for (int period = 0; period < 20; ++period) {
      std::vector<float> in(size_t{c.periodFrames} * c.channels);
      // Each value is built from frame and channel, and the added 1 keeps it apart from the
      // silence. Steps of a quarter are exact in a float, so equality can be used below.
      for (uint32_t f = 0; f < c.periodFrames; ++f)
        for (uint32_t ch = 0; ch < c.channels; ++ch) in[f * c.channels + ch] = 1.0f + frame + f + ch * 0.25f;
      ZNTAudioDataFloat d;
      d.Assign(in.data(), c.periodFrames, c.channels, /*interleaved=*/true, 48000);
      if (planarInput) {
        // Asking for the planar form with write access turns the data over to that form before
        // Process sees it.
        d.GetBuffer(/*write=*/true, /*interleaved=*/false);
        d.ReleaseBuffer();
      }
      block.Process(&d);
      ASSERT_EQ(d.GetFrameCount(), c.periodFrames);
      const float* p = d.GetBuffer(/*write=*/false, /*interleaved=*/true);
      for (uint32_t f = 0; f < c.periodFrames; ++f, ++frame) {
        for (uint32_t ch = 0; ch < c.channels; ++ch) {
          // With blocks of 480 the delay is 960, so frame 960 carries frame 0 of the input, which
          // is 1.0 on the first channel.
          const float want = frame < delay ? 0.0f : 1.0f + (frame - delay) + ch * 0.25f;
          ASSERT_EQ(p[f * c.channels + ch], want) << "frame " << frame << " channel " << ch;
        }
      }
      d.ReleaseBuffer();
    }
    EXPECT_EQ(block.lastFrames, c.blockFrames);
    EXPECT_EQ(block.lastChannels, c.channels);
  }
}

// What the hook writes reaches the output whichever form it writes in.
TEST(ZNTAudioProcessBlockTest, TheHooksResultIsWhatLeaves) {
  struct Negate : IdentityBlock {
    void ProcessBlock(IZNTAudioData<float>* block) ZNT_REALTIME override {
      // Frames times channels is the number of samples in either form, so one loop negates them
      // all whichever order they are in.
      float* p = block->GetBuffer(/*write=*/true, interleaved);
      for (uint32_t i = 0; i < block->GetFrameCount() * block->GetChannelCount(); ++i) p[i] = -p[i];
      block->ReleaseBuffer();
    }
    bool interleaved = false;
  };
  for (bool interleaved : {false, true}) {
    SCOPED_TRACE(interleaved ? "interleaved" : "planar");
    Negate block;
    block.interleaved = interleaved;
    // Blocks of two frames delay by four, exactly one period: the first period comes out silent
    // and the second is the first one negated. Should silence be negated too, it still compares
    // equal, as -0.0 equals 0.0.
    block.SetBlockSize(2, 2);
    const std::vector<float> in = {1, 10, 2, 20, 3, 30, 4, 40};
    ZNTAudioDataFloat d;
    std::vector<float> out;
    for (int period = 0; period < 2; ++period) {
      d.Assign(in.data(), 4, 2, /*interleaved=*/true, 48000);
      block.Process(&d);
      const float* p = d.GetBuffer(/*write=*/false, /*interleaved=*/true);
      out.insert(out.end(), p, p + 8);
      d.ReleaseBuffer();
    }
    EXPECT_EQ(out, (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0, -1, -10, -2, -20, -3, -30, -4, -40}));
  }
}

TEST(ZNTAudioProcessBlockTest, BlockHasTheRingsShapeWhateverTheData) {
  IdentityBlock block;
  // The rings have two channels and the data three. The hook gets blocks of the rings' shape, and
  // the third channel does not go through them.
  block.SetBlockSize(4, 2);
  const std::vector<float> in = {1, 2, 3, 4, 5, 6, 7, 8, 9};  // 3 frames of 3 channels
  ZNTAudioDataFloat d;
  for (int period = 0; period < 3; ++period) {
    d.Assign(in.data(), 3, 3, /*interleaved=*/true, 48000);
    block.Process(&d);
  }
  EXPECT_EQ(block.lastFrames, 4u);
  EXPECT_EQ(block.lastChannels, 2u);
  const float* p = d.GetBuffer(/*write=*/false, /*interleaved=*/true);
  // 9 frames in, 8 delayed: frame 8 of the stream is frame 2 of this period,
  // carrying frame 0 of the first period; channel 2 passes unchanged.
  EXPECT_EQ(p[2 * 3 + 0], 1.0f);
  EXPECT_EQ(p[2 * 3 + 1], 2.0f);
  // Channel 2 has no ring and so no delay: these are this period's own samples of frames 0 and 2.
  EXPECT_EQ(p[0 * 3 + 2], 3.0f);
  EXPECT_EQ(p[2 * 3 + 2], 9.0f);
}

// Data with fewer channels than the rings: its channel is delayed by two
// blocks and the ring channel beyond it moves in step without samples.
TEST(ZNTAudioProcessBlockTest, FewerDataChannelsThanTheRings) {
  IdentityBlock block;
  block.SetBlockSize(3, 2);
  std::vector<float> out;
  for (int period = 0; period < 4; ++period) {
    const std::vector<float> in = Count(1 + 5.0f * period, 5);
    ZNTAudioDataFloat d;
    d.Assign(in.data(), 5, 1, /*interleaved=*/true, 48000);
    block.Process(&d);
    const float* p = d.GetBuffer(/*write=*/false, /*interleaved=*/true);
    out.insert(out.end(), p, p + 5);
  }
  // Blocks of three delay by 6 frames. Four periods of 5 make 20 frames, 6 of them silent and then
  // the values 1 to 14; the last 6 inputs are still in the rings.
  std::vector<float> expected(6, 0.0f);
  for (int v = 1; v <= 14; ++v) expected.push_back(static_cast<float>(v));
  EXPECT_EQ(out, expected);
  EXPECT_EQ(block.lastChannels, 2u);
}

TEST(ZNTAudioProcessBlockTest, BuffersWithoutSamplesEndTheLoop) {
  IdentityBlock block;
  block.SetBlockSize(4, 2);
  ZNTAudioDataFloat d;
  struct Case {
    // All rows go through the same adapter and data object, in this order. Process has to return
    // for frames without channels and channels without frames, and still handle the ordinary
    // periods that follow.
    uint32_t frames, channels;
  } cases[] = {{0, 2}, {9, 0}, {9, 0}, {0, 0}, {9, 2}, {3, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frames << "x" << c.channels);
    d.Init(c.frames, c.channels, 48000);
    block.Process(&d);
    EXPECT_EQ(d.GetFrameCount(), c.frames);
  }
}

TEST(ZNTAudioProcessBlockTest, SetBlockSizeAgainPrimesAfresh) {
  IdentityBlock block;
  block.SetBlockSize(2, 1);
  const std::vector<float> in = Count(1, 4);
  ZNTAudioDataFloat d;
  d.Assign(in.data(), 4, 1, /*interleaved=*/true, 48000);
  block.Process(&d);
  // The first period's four samples are waiting in the rings by now. If they were kept, the next
  // output would be 1, 2, 3, 4 and not the silence expected below.
  block.SetBlockSize(2, 1);
  d.Assign(in.data(), 4, 1, /*interleaved=*/true, 48000);
  block.Process(&d);
  const float* p = d.GetBuffer(/*write=*/false, /*interleaved=*/true);
  EXPECT_EQ(std::vector<float>(p, p + 4), std::vector<float>(4, 0.0f));
}

}  // namespace
