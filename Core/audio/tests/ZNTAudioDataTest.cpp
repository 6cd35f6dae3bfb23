// ZNT_TEST_REALTIME
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/audio/ZNTAudioDataFloat.h"
#include "Core/audio/ZNTAudioDataIndexed.h"
#include "Core/audio/ZNTChannelBox.h"
#include "Core/audio/testing/ZNTAudioTestData.h"

namespace {

using znt::testing::ReadSamples;

// Interleaved samples whose value tells frame and channel apart: f + c / 10.
std::vector<float> Ramp(uint32_t frames, uint32_t channels) {
  // Frame 7 of channel 1 holds 7.1, so a sample that lands in the wrong place compares unequal.
  // The values stay distinct for up to 10 channels; channel 10 of one frame would equal channel 0
  // of the next.
  std::vector<float> v(size_t{frames} * channels);
  for (uint32_t f = 0; f < frames; ++f)
    for (uint32_t c = 0; c < channels; ++c) v[size_t{f} * channels + c] = f + c / 10.0f;
  return v;
}

TEST(ZNTAudioDataFloatTest, NewBufferIsEmpty) {
  ZNTAudioDataFloat d;
  EXPECT_EQ(d.GetFrameCount(), 0u);
  EXPECT_EQ(d.GetChannelCount(), 0u);
  EXPECT_EQ(d.GetSampleRate(), 0xFFFFFFFFu);
  EXPECT_EQ(d.GetTag(), 0u);
  EXPECT_EQ(d.GetBuffer(false, true), nullptr);
  // With no channels, index 0 is already out of range, and 8 is the answer for such an index. A
  // real channel past the eighth also has type 8, so the value alone does not tell the two apart.
  EXPECT_EQ(d.GetChannelType(0), 8u);
}

TEST(ZNTAudioDataFloatTest, NoSamplesGiveNullBuffersAndNullViewPointers) {
  // One zero dimension is enough to leave no samples, so a shape of 480 frames and 0 channels must
  // behave like one with no frames.
  struct Case {
    uint32_t frames, channels;
  } cases[] = {{0, 2}, {480, 0}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frames << "x" << c.channels);
    ZNTAudioDataFloat d;
    d.Init(c.frames, c.channels, 48000);
    for (bool write : {false, true})
      for (bool interleaved : {false, true}) EXPECT_EQ(d.GetBuffer(write, interleaved), nullptr);
    // The view has to pass the null on: a channel offset added to it would give a pointer that
    // looks usable.
    ZNTAudioDataIndexed<float> view(&d);
    EXPECT_EQ(view.GetChannelPointer(false, 0), nullptr);
    EXPECT_EQ(d.GetByteCount(), 0u);
  }
}

TEST(ZNTAudioDataFloatTest, FormsConvertOnDemandAndAgree) {
  const uint32_t frames = 251, channels = 3;
  const std::vector<float> in = Ramp(frames, channels);
  ZNTAudioDataFloat d;
  ASSERT_TRUE(d.Assign(in.data(), frames, channels, true, 44100));
  EXPECT_EQ(d.GetSampleRate(), 44100u);
  EXPECT_EQ(d.GetByteCount(), uint64_t{frames} * channels * 4);

  const float* planar = d.GetBuffer(/*write=*/false, /*interleaved=*/false);
  // The same sample sits at c * frames + f in planar form and at f * channels + c in interleaved
  // form: frame 7 of channel 1 is planar index 251 + 7 = 258 and interleaved index 7 * 3 + 1 = 22.
  for (uint32_t c = 0; c < channels; ++c)
    for (uint32_t f = 0; f < frames; ++f) ASSERT_EQ(planar[c * frames + f], in[f * channels + c]);
  d.ReleaseBuffer();
  // A second read hands out the same store without converting.
  EXPECT_EQ(d.GetBuffer(false, false), planar);
  EXPECT_EQ(ReadSamples(d, true), in);

  // Writing planar drops the interleaved form; reading it converts back.
  float* w = d.GetBuffer(/*write=*/true, /*interleaved=*/false);
  w[1 * frames + 7] = -5.0f;
  d.ReleaseBuffer();
  std::vector<float> expected = in;
  expected[7 * channels + 1] = -5.0f;
  EXPECT_EQ(ReadSamples(d, true), expected);
}

// Both conversions against plain loops, bit for bit, for the channel counts
// with kernels of their own and others, at frame counts that do not fill a
// vector register.
TEST(ZNTAudioDataFloatTest, ConversionsMatchPlainLoops) {
  for (uint32_t channels : {1u, 2u, 3u, 5u, 6u, 8u})
    for (uint32_t frames : {1u, 7u, 480u, 1029u}) {
      SCOPED_TRACE(testing::Message() << frames << "x" << channels);
      std::vector<float> in(size_t{frames} * channels);
      // The factor i % 11 varies the size of neighbouring samples, so a swapped pair is unlikely
      // to go unnoticed.
      for (size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.37f * static_cast<float>(i)) * 1e-3f * (i % 11);
      std::vector<float> planar(in.size()), back(in.size());
      for (uint32_t f = 0; f < frames; ++f)
        for (uint32_t c = 0; c < channels; ++c) planar[size_t{c} * frames + f] = in[size_t{f} * channels + c];
      for (uint32_t c = 0; c < channels; ++c)
        for (uint32_t f = 0; f < frames; ++f) back[size_t{f} * channels + c] = planar[size_t{c} * frames + f];

      ZNTAudioDataFloat d;
      d.Assign(in.data(), frames, channels, /*interleaved=*/true, 48000);
      // Only the interleaved form was assigned, so this read has to run the interleaved-to-planar
      // conversion. The second Assign below reverses the roles.
      ASSERT_EQ(ReadSamples(d, false), planar);
      // From planar only: the interleaved form is rebuilt from the written samples.
      d.Assign(planar.data(), frames, channels, /*interleaved=*/false, 48000);
      ASSERT_EQ(ReadSamples(d, true), back);
      // Checks the two plain loops against each other: going to planar and back must give the
      // input, or the expected values above would prove nothing.
      ASSERT_EQ(back, in);
    }
}

TEST(ZNTAudioDataFloatTest, OverwriteAccessNeitherConvertsNorKeepsTheOtherForm) {
  const uint32_t frames = 5, channels = 2;
  const std::vector<float> in = Ramp(frames, channels);
  ZNTAudioDataFloat d;
  d.Assign(in.data(), frames, channels, /*interleaved=*/true, 48000);
  // Planar for overwriting: the interleaved samples are dropped, not
  // converted; what the writer puts there is what both forms then give.
  float* w = d.GetBufferForOverwrite(/*interleaved=*/false);
  ASSERT_NE(w, nullptr);
  // The drop takes effect when the pointer is handed out, before anything is written or released.
  EXPECT_FALSE(d.HoldsInterleaved());
  // All ten samples are written, since nothing is promised about what the store holds before.
  // Planar order puts -1 to -5 in channel 0 and -6 to -10 in channel 1, which interleaves to -1,
  // -6, -2, -7 and so on.
  for (uint32_t i = 0; i < frames * channels; ++i) w[i] = -1.0f - i;
  d.ReleaseBuffer();
  EXPECT_EQ(ReadSamples(d, true), (std::vector<float>{-1, -6, -2, -7, -3, -8, -4, -9, -5, -10}));
  // A current form is handed out with its samples.
  EXPECT_EQ(d.GetBufferForOverwrite(true)[1], -6.0f);
  // The caller may have changed the interleaved samples through the pointer, so the planar form no
  // longer counts as current even though nothing was converted.
  EXPECT_FALSE(d.HoldsPlanar());

  ZNTAudioDataFloat empty;
  empty.Init(0, 2, 48000);
  EXPECT_EQ(empty.GetBufferForOverwrite(true), nullptr);
}

TEST(ZNTAudioDataFloatTest, MoveSamplesHandsOverShapeAndSamplesWithoutCopying) {
  const std::vector<float> in = Ramp(4, 3);
  ZNTAudioDataFloat from, to;
  from.Assign(in.data(), 4, 3, /*interleaved=*/true, 44100);
  from.SetChannelType(0, kZNTChannelTypeSideChain);
  const float* samples = from.GetBuffer(/*write=*/false, /*interleaved=*/true);
  // The target starts with another frame count, channel count and rate, so each value checked
  // below must have come from the source.
  to.Init(9, 1, 16000);
  from.MoveSamplesTo(to);
  EXPECT_EQ(to.GetFrameCount(), 4u);
  EXPECT_EQ(to.GetChannelCount(), 3u);
  EXPECT_EQ(to.GetSampleRate(), 44100u);
  // An equal address shows that the store itself changed hands; equal samples alone would also
  // pass after a copy.
  EXPECT_EQ(to.GetBuffer(false, true), samples);
  EXPECT_EQ(ReadSamples(to, true), in);
  // The source keeps its shape and types, with no current samples.
  EXPECT_EQ(from.GetFrameCount(), 4u);
  EXPECT_EQ(from.GetChannelType(0), kZNTChannelTypeSideChain);
  EXPECT_FALSE(from.HoldsInterleaved());
  EXPECT_FALSE(from.HoldsPlanar());
  // The source still has a shape of 4 x 3, so it reads as 12 samples of silence and not as an
  // empty buffer.
  EXPECT_EQ(ReadSamples(from, true), std::vector<float>(12, 0.0f));
}

TEST(ZNTAudioDataFloatTest, FreshShapeReadsAsSilence) {
  ZNTAudioDataFloat d;
  d.Init(5, 2, 48000);
  d.Zero();  // both stores empty: they stay empty
  EXPECT_EQ(ReadSamples(d, false), std::vector<float>(10, 0.0f));
  const std::vector<float> in = Ramp(5, 2);
  d.Assign(in.data(), 5, 2, /*interleaved=*/false, 48000);
  d.Zero();
  // The ramp was assigned as planar, so this first asks for the form that was not held; ramp
  // values left in either form would show in one of the two reads.
  EXPECT_EQ(ReadSamples(d, true), std::vector<float>(10, 0.0f));
  EXPECT_EQ(ReadSamples(d, false), std::vector<float>(10, 0.0f));
}

TEST(ZNTAudioDataFloatTest, ReuseWithTheSameShapeKeepsItsMemory) {
  const std::vector<float> in = Ramp(480, 2);
  ZNTAudioDataFloat d;
  d.Assign(in.data(), 480, 2, /*interleaved=*/true, 48000);
  const float* interleaved = d.GetBuffer(/*write=*/false, /*interleaved=*/true);
  // Write access drops the interleaved form, but its memory must stay for the next fill. Each
  // round of the loop goes through the same change of forms and expects both addresses again.
  const float* planar = d.GetBuffer(/*write=*/true, /*interleaved=*/false);
  d.ReleaseBuffer();
  for (int period = 0; period < 3; ++period) {
    d.Assign(in.data(), 480, 2, /*interleaved=*/true, 48000);
    EXPECT_EQ(d.GetBuffer(false, true), interleaved);
    EXPECT_EQ(d.GetBuffer(true, false), planar);
  }
}

TEST(ZNTAudioDataFloatTest, DefaultChannelTypes) {
  struct Case {
    uint32_t channels;
    std::vector<uint32_t> types;
  } cases[] = {
      {2, {0, 1}},
      {8, {0, 1, 2, 3, 4, 5, 6, 7}},
      {10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    ZNTAudioDataFloat d;
    d.Init(4, c.channels, 48000);
    for (uint32_t i = 0; i < c.channels; ++i) EXPECT_EQ(d.GetChannelType(i), c.types[i]);
    // The index one past the last channel reads as 8 and cannot be set; a refused SetChannelType
    // returns false.
    EXPECT_EQ(d.GetChannelType(c.channels), 8u);
    EXPECT_FALSE(d.SetChannelType(c.channels, 7));
    EXPECT_TRUE(d.SetChannelType(0, 7));
    EXPECT_EQ(d.GetChannelType(0), 7u);
    d.ResetChannelTypes();
    EXPECT_EQ(d.GetChannelType(0), 0u);
  }
}

TEST(ZNTAudioDataFloatTest, InitToFewerChannelsForgetsTheirTypes) {
  ZNTAudioDataFloat d;
  d.Init(4, 6, 48000);
  d.Init(4, 2, 48000);
  // Channel 2 existed in the old shape of six. It must be refused now, and channel 5 must answer 8
  // and not its former default of 5.
  EXPECT_FALSE(d.SetChannelType(2, 7));
  EXPECT_EQ(d.GetChannelType(5), 8u);
}

TEST(ZNTAudioDataFloatTest, AddChannelsKeepsSamplesAndAddsSilence) {
  const std::vector<float> in = Ramp(7, 2);
  for (bool interleaved : {true, false}) {
    SCOPED_TRACE(interleaved);
    ZNTAudioDataFloat d;
    d.Assign(in.data(), 7, 2, /*interleaved=*/true, 48000);
    // Called for its side effect: the planar read builds the second form, so AddChannels has to
    // cope with both being held.
    if (!interleaved) ReadSamples(d, /*interleaved=*/false);  // both forms held
    d.SetChannelType(1, 7);
    d.AddChannels(2);
    EXPECT_EQ(d.GetChannelCount(), 4u);
    // Existing channels keep their types, including the 7 set above. The added ones get 8, not the
    // defaults 2 and 3 that a new four-channel shape would have.
    const std::vector<uint32_t> types = {0, 7, 8, 8};
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(d.GetChannelType(i), types[i]);
    const std::vector<float> out = ReadSamples(d, /*interleaved=*/true);
    // Widening moves the samples: frame 3 of channel 1 goes from index 3 * 2 + 1 = 7 to 3 * 4 + 1
    // = 13.
    for (uint32_t f = 0; f < 7; ++f) {
      EXPECT_EQ(out[f * 4 + 0], in[f * 2 + 0]);
      EXPECT_EQ(out[f * 4 + 1], in[f * 2 + 1]);
      EXPECT_EQ(out[f * 4 + 2], 0.0f);
      EXPECT_EQ(out[f * 4 + 3], 0.0f);
    }
  }
}

TEST(ZNTAudioDataFloatTest, AddChannelsWithoutSamplesResetsTypes) {
  ZNTAudioDataFloat d;
  d.Init(3, 2, 48000);
  d.SetChannelType(0, 7);
  // Adding no channels changes nothing, so the 7 survives. Adding one to a buffer without samples
  // gives the whole shape its default types 0, 1, 2, and the 7 is lost.
  d.AddChannels(0);
  EXPECT_EQ(d.GetChannelType(0), 7u);
  d.AddChannels(1);
  EXPECT_EQ(d.GetChannelCount(), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(d.GetChannelType(i), i);
}

// Through the interface and from a float buffer directly, whatever form the
// source holds; a source without samples, or with fewer than its shape
// after a grown frame count, copies as silence there.
TEST(ZNTAudioDataFloatTest, CopyFromCopiesShapeSamplesAndTypes) {
  const std::vector<float> in = Ramp(9, 6);
  enum Source { kInterleaved, kPlanar, kNoSamples, kGrownFrameCount };
  for (const Source kind : {kInterleaved, kPlanar, kNoSamples, kGrownFrameCount}) {
    for (const bool direct : {false, true}) {
      SCOPED_TRACE(std::to_string(kind) + (direct ? " direct" : " through the interface"));
      ZNTAudioDataFloat source;
      if (kind == kNoSamples) {
        source.Init(9, 6, 96000);
      } else {
        // The grown case stores 7 of the 9 frames, 42 samples; after SetFrameCount(9) the last 2
        // frames, 12 samples, have nothing behind them and must read as silence.
        source.Assign(in.data(), kind == kGrownFrameCount ? 7 : 9, 6, /*interleaved=*/true, 96000);
      }
      // Write access leaves planar as the only form held, so the copy cannot rely on interleaved
      // samples.
      if (kind == kPlanar) source.GetBuffer(/*write=*/true, /*interleaved=*/false);
      if (kind == kGrownFrameCount) source.SetFrameCount(9);
      source.SetChannelType(0, 7);
      // Reading converts forms inside a buffer, so the expected samples are read from this twin
      // and the source reaches CopyFrom in the state set up above.
      ZNTAudioDataFloat untouched = source;
      ZNTAudioDataFloat copy;
      copy.Init(100, 1, 8000);
      if (direct) {
        copy.CopyFrom(source);
      } else {
        copy.CopyFrom(&source);
      }
      EXPECT_EQ(copy.GetFrameCount(), 9u);
      EXPECT_EQ(copy.GetChannelCount(), 6u);
      EXPECT_EQ(copy.GetSampleRate(), 96000u);
      EXPECT_EQ(copy.GetChannelType(0), 7u);
      EXPECT_EQ(copy.GetChannelType(5), 5u);
      const std::vector<float> want = ReadSamples(untouched, /*interleaved=*/true);
      ASSERT_EQ(want.size(), 54u);
      // The other two kinds hold silence in whole or in part, so they cannot equal the full ramp.
      if (kind == kInterleaved || kind == kPlanar) EXPECT_EQ(want, in);
      EXPECT_EQ(ReadSamples(copy, true), want);
      EXPECT_EQ(ReadSamples(copy, false), ReadSamples(untouched, false));
    }
  }
}

// Assign copies exactly the samples given, into the form named, whatever the
// buffer held before; the other form is built from it.
TEST(ZNTAudioDataFloatTest, AssignReplacesTheSamples) {
  ZNTAudioDataFloat d;
  const std::vector<float> first = Ramp(12, 2);
  d.Assign(first.data(), 12, 2, /*interleaved=*/false, 48000);
  EXPECT_FALSE(d.HoldsInterleaved());
  const std::vector<float> second = Ramp(5, 6);
  d.Assign(second.data(), 5, 6, /*interleaved=*/true, 44100);
  EXPECT_TRUE(d.HoldsInterleaved());
  // If the planar form still counted as current, the planar read below would return samples of the
  // first, 12 x 2 assignment.
  EXPECT_FALSE(d.HoldsPlanar());
  EXPECT_EQ(d.GetSampleRate(), 44100u);
  EXPECT_EQ(ReadSamples(d, true), second);
  const std::vector<float> planar = ReadSamples(d, /*interleaved=*/false);
  for (uint32_t c = 0; c < 6; ++c) {
    for (uint32_t f = 0; f < 5; ++f) EXPECT_EQ(planar[size_t{c} * 5 + f], second[size_t{f} * 6 + c]);
  }
}

TEST(ZNTAudioDataFloatTest, GrownFrameCountNeverReachesBeyondTheStore) {
  const std::vector<float> in = Ramp(4, 2);
  ZNTAudioDataFloat d;
  d.Assign(in.data(), 4, 2, /*interleaved=*/true, 48000);
  d.SetFrameCount(6);
  // The sample count follows the shape, 6 x 2 = 12, while 8 samples were stored. ReadSamples
  // copies that many from the pointer, so the store must have grown before the pointer is handed
  // out.
  EXPECT_EQ(d.GetSampleCount(), 12u);
  std::vector<float> out = ReadSamples(d, /*interleaved=*/true);  // reads all 12 samples
  std::vector<float> expected = in;
  // In interleaved order the two new frames come last, so the expected silence is simply four
  // zeros at the end.
  expected.resize(12, 0.0f);
  EXPECT_EQ(out, expected);
  float* p = d.GetBuffer(/*write=*/true, /*interleaved=*/false);
  for (int i = 0; i < 12; ++i) p[i] = 1.0f;  // the whole shape is writable
  d.ReleaseBuffer();
  EXPECT_EQ(ReadSamples(d, true), std::vector<float>(12, 1.0f));
}

TEST(ZNTAudioDataIndexedTest, CursorOverPlanarChannels) {
  const std::vector<float> in = Ramp(10, 2);
  ZNTAudioDataFloat d;
  d.Assign(in.data(), 10, 2, /*interleaved=*/true, 32000);
  d.SetTag(42);
  ZNTAudioDataIndexed<float> view(&d);
  EXPECT_EQ(view.GetPosition(), 0u);
  EXPECT_EQ(view.GetSampleRate(), 32000u);
  EXPECT_EQ(view.GetTag(), 42u);
  EXPECT_EQ(view.GetChannelCount(), 2u);
  view.Advance(3);
  EXPECT_EQ(view.GetRemainingFrames(), 7u);
  // Channel pointers start at the cursor, not at frame 0: after Advance(3), channel 1 points at
  // frame 3, whose value is 3.1.
  EXPECT_EQ(*view.GetChannelPointer(false, 1), in[3 * 2 + 1]);
  view.ReleaseBuffer();
  *view.GetChannelPointer(/*write=*/true, 0) = 9.0f;
  view.ReleaseBuffer();
  EXPECT_EQ(ReadSamples(d, true)[3 * 2], 9.0f);

  // A position equal to the frame count is valid and means that nothing is left.
  view.SetPosition(10);
  EXPECT_EQ(view.GetRemainingFrames(), 0u);
  view.SetPosition(15);
  // ClampPosition both returns the limited position and stores it, as the next line checks.
  EXPECT_EQ(view.ClampPosition(), 10u);
  EXPECT_EQ(view.GetPosition(), 10u);
  // The cursor stands at the end here, yet all 20 samples must be cleared: Zero works on the whole
  // buffer, not on what remains after the cursor.
  view.Zero();
  EXPECT_EQ(ReadSamples(d, false), std::vector<float>(20, 0.0f));
}

TEST(ZNTChannelBoxTest, StridedAccess) {
  std::vector<float> in = Ramp(4, 6);
  // The stride comes before the frame count, the reverse of Ramp's argument order. At(3, 5) is
  // then index 3 * 6 + 5 = 23, the last of the 24 samples.
  ZNTChannelBox<float> box(in.data(), 6, 4);
  EXPECT_EQ(box.At(3, 5), in[3 * 6 + 5]);
  // The box refers to the vector's memory and holds no samples of its own, so the write shows up
  // in `in` at index 13.
  box.At(2, 1) = -1.0f;
  EXPECT_EQ(in[2 * 6 + 1], -1.0f);
  EXPECT_EQ(box.GetStride(), 6u);
  EXPECT_EQ(box.GetFrameCount(), 4u);
}

}  // namespace
