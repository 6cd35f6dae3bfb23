// ZNT_TEST_REALTIME
#include <algorithm>
#include <bit>
#include <iterator>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "Core/audio/ZNTAudioDataFloat.h"
#include "Core/audio/ZNTAudioProcessDownmix.h"
#include "Core/audio/testing/ZNTAudioTestData.h"

namespace {

using Downmix = ZNTAudioProcessDownmix;

// Runs one buffer through a fresh block and returns every sample of it. The block leaves the
// channel count alone, so a fold doesn't shrink the buffer: callers index the result by the
// input's channel count and find the folded-away channels in it too.
std::vector<float> Fold(uint32_t mode, bool bypass, const std::vector<float>& in, uint32_t channels) {
  Downmix block(mode);
  EXPECT_TRUE(block.Init(channels, 48000));
  block.SetBypass(bypass);
  ZNTAudioDataFloat d = znt::testing::MakeAudio(in, channels, /*interleaved=*/true, 48000);
  block.Process(&d);
  EXPECT_EQ(d.GetChannelCount(), channels);
  return znt::testing::ReadSamples(d, /*interleaved=*/true);
}

TEST(ZNTAudioProcessDownmixTest, GainIsTheWrittenConstant) {
  // Compares bits, so a gain one rounding step away would fail. These are the bits of 0.707f, the
  // literal the tests below use for their expected values; the float nearest to the square root of
  // one half has other bits.
  EXPECT_EQ(std::bit_cast<uint32_t>(Downmix::kFoldGain), 0x3F34FDF4u);
}

// A mode that needs more channels than the buffer has must leave the samples unchanged, as must
// modes 0 and 4 and a bypassed block.
TEST(ZNTAudioProcessDownmixTest, InPlaceModes) {
  const float g = 0.707f;
  // Two frames each, so the loop steps by the mode's stride.
  struct Case {
    const char* name;
    uint32_t mode;
    bool bypass;
    uint32_t channels;
    // Interleaved, and equally long. In the first case the left output is (C + Ls) x g + L = 0.75
    // x g + 1; the LFE sample 9 enters no sum, and the four channels after the stereo pair become
    // 0.
    std::vector<float> in, out;
  } cases[] = {
      {"5.1 to stereo", 1, false, 6,
       {1, 2, 0.5f, 9, 0.25f, -0.5f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f},
       {(0.5f + 0.25f) * g + 1, (0.5f + -0.5f) * g + 2, 0, 0, 0, 0, (0.3f + 0.5f) * g + 0.1f,
        (0.3f + 0.6f) * g + 0.2f, 0, 0, 0, 0}},
      {"stereo to mono", 2, false, 2, {0.5f, 0.5f, 1, -0.25f}, {0.707f, 0, (1 - 0.25f) * g, 0}},
      {"upmix", 3, false, 2, {0.3f, -0.9f, 0.1f, 0.2f}, {0.3f, 0.3f, 0.1f, 0.1f}},
      {"5.1 fold on stereo", 1, false, 2, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {"mono fold on mono", 2, false, 1, {0.5f, 0.5f}, {0.5f, 0.5f}},
      {"upmix on mono", 3, false, 1, {0.5f, 0.25f}, {0.5f, 0.25f}},
      {"mode 0", 0, false, 2, {1, 2}, {1, 2}},
      {"mode 4", 4, false, 6, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
      {"bypassed 5.1", 1, true, 6, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
      {"bypassed stereo", 2, true, 2, {1, 2}, {1, 2}},
      {"bypassed upmix", 3, true, 2, {1, 2}, {1, 2}},
      // Stride 2 over a 3-channel buffer: frames x 2 samples are walked.
      {"stereo fold on 3 channels", 2, false, 3, {1, 1, 5, 2, 2, 6}, {2 * g, 0, (5 + 2) * g, 0, 2, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> out = Fold(c.mode, c.bypass, c.in, c.channels);
    // Stops here on a length mismatch, since the loop below indexes both vectors by the size of
    // one.
    ASSERT_EQ(out.size(), c.out.size());
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], c.out[i]) << "sample " << i;
  }
  // The first 5.1 frame of the table, as the plain sums say.
  EXPECT_EQ(Fold(1, false, {1, 2, 0.5f, 9, 0.25f, -0.5f}, 6)[0], 1 + 0.707f * 0.75f);
}

TEST(ZNTAudioProcessDownmixTest, SumsComeBeforeTheMultiply) {
  // (C + Ls) x g differs from C x g + Ls x g in float for these values, and
  // (L + R) x g from L x g + R x g.
  volatile float c = 0.01f, ls = 0.17f, l = 0.5f, gain = 0.707f;
  // The volatile variables make each step round to float on its own, so the compiler can't fuse
  // the multiply and the add and shift the expected value.
  volatile float sum = c + ls, scaled = sum * gain;
  const float summed = scaled + l;
  volatile float cScaled = c * gain, lsScaled = ls * gain, parts = cScaled + lsScaled;
  // Guards the test itself: if both orders rounded to the same float, the checks below would pass
  // for either one.
  ASSERT_NE(summed, parts + l);
  volatile float monoSum = c + ls;
  const float mono = monoSum * gain;
  ASSERT_NE(mono, parts);

  // Left equals right and Ls equals Rs, so a single expected value serves both outputs.
  const float in[] = {l, l, c, 0, ls, ls};  // L, R, C, LFE, Ls, Rs
  float out[2];
  Downmix::SurroundToStereo(in, out, 1);
  EXPECT_EQ(out[0], summed);
  EXPECT_EQ(out[1], summed);
  // The in-place fold overwrites its input, so it works on a copy; the Fold call below still needs
  // the original frame.
  float inPlace[6];
  std::copy(std::begin(in), std::end(in), inPlace);
  Downmix::SurroundToStereoInPlace(inPlace, 1);
  EXPECT_EQ(inPlace[0], summed);
  EXPECT_EQ(inPlace[1], summed);
  const std::vector<float> processed = Fold(1, /*bypass=*/false, std::vector<float>(in, in + 6), 6);
  EXPECT_EQ(processed[0], summed);
  EXPECT_EQ(processed[1], summed);

  // The same two values now stand for left and right, so the unequal pair checked above covers the
  // mono fold as well.
  const float lr[] = {c, ls};
  float folded = 0;
  Downmix::StereoToMono(lr, &folded, 1);
  EXPECT_EQ(folded, mono);
  float lrInPlace[] = {c, ls};
  Downmix::StereoToMonoInPlace(lrInPlace, 1);
  EXPECT_EQ(lrInPlace[0], mono);
  EXPECT_EQ(Fold(2, false, {c, ls}, 2)[0], mono);
}

TEST(ZNTAudioProcessDownmixTest, OutOfPlaceFunctions) {
  const float g = 0.707f;
  const float surround[] = {1, 2, 0.5f, 9, 0.25f, -0.5f, -1, -2, 1, 9, 1, 1};
  // Two frames fill four elements; the fifth keeps its 7 unless the function writes past the end.
  float stereo[5] = {7, 7, 7, 7, 7};
  Downmix::SurroundToStereo(surround, stereo, 2);
  EXPECT_EQ(std::vector<float>(stereo, stereo + 5),
            (std::vector<float>{(0.5f + 0.25f) * g + 1, (0.5f - 0.5f) * g + 2, (1 + 1) * g - 1, (1 + 1) * g - 2, 7}));
  Downmix::SurroundToStereo(surround, stereo, 0);
  EXPECT_EQ(stereo[0], (0.5f + 0.25f) * g + 1);  // 0 frames write nothing

  const float lr[] = {0.5f, 0.5f, 1, 3};
  float mono[3] = {7, 7, 7};
  Downmix::StereoToMono(lr, mono, 2);
  EXPECT_EQ(std::vector<float>(mono, mono + 3), (std::vector<float>{0.707f, 4 * g, 7}));

  float both[5] = {7, 7, 7, 7, 7};
  // Takes the mono fold's output as input and expects plain copies, with no gain applied on the
  // way up.
  Downmix::MonoToStereo(mono, both, 2);
  EXPECT_EQ(std::vector<float>(both, both + 5), (std::vector<float>{0.707f, 0.707f, 4 * g, 4 * g, 7}));

  float inPlace[] = {0.5f, 0.5f, 1, 3};
  // Unlike the packed output of StereoToMono, the results stay at the stereo stride: sums at
  // indexes 0 and 2, zeros at 1 and 3.
  Downmix::StereoToMonoInPlace(inPlace, 2);
  EXPECT_EQ(std::vector<float>(inPlace, inPlace + 4), (std::vector<float>{0.707f, 0, 4 * g, 0}));
}

TEST(ZNTAudioProcessDownmixTest, RefusesEveryControlValue) {
  Downmix block(1);
  EXPECT_EQ(block.GetLatency(), 0u);
  // Starts with three entries, so that the empty check shows GetControlInfo clears the vector and
  // doesn't merely add nothing.
  std::vector<ZNTKVCControlInfo> info(3);
  EXPECT_EQ(block.GetControlInfo(info), 0);
  EXPECT_TRUE(info.empty());
  ZNTKVCValue value;
  EXPECT_FALSE(block.SetValue(value));
  EXPECT_FALSE(block.GetValue(value));
  // Repeats the call through the controller interface, where a caller that doesn't know the
  // concrete block must get the same refusal.
  IZNTKVCController* controller = &block;
  EXPECT_FALSE(controller->SetValue(value));
}

}  // namespace
