// ZNT_TEST_REALTIME
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "Core/audio/ZNTAudioDataFloat.h"
#include "Core/audio/ZNTXFadeFunction.h"

namespace {

#pragma clang fp contract(off)

// The fade is 3 percent of the rate in frames, so 48000 gives 1440. The hold is rate times
// holdTime over 100,000,000, so 48000 with 1000000 gives 480, and 44100 with 1 gives 0.
TEST(ZNTXFadeFunctionTest, LengthsFromRateAndHoldTime) {
  struct Case {
    uint32_t rate;
    int64_t holdTime;
    uint32_t fade, hold;
  } cases[] = {
      {16000, 0, 480, 0},          {44100, 0, 1323, 0},       {48000, 1000000, 1440, 480},
      {192000, 0, 5760, 0},        {0, 1000000, 0, 0},        {44100, 1, 1323, 0},
      {44100, 2267573, 1323, 999},  // 999.9996 frames, truncated
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " " << c.holdTime);
    ZNTXFadeFunction x;
    x.Init(c.rate, c.holdTime);
    EXPECT_EQ(x.GetFadeLength(), c.fade);
    EXPECT_EQ(x.GetHoldLength(), c.hold);
    EXPECT_EQ(x.GetPosition(), 0u);
  }
}

// The blend of stream frame p as a plain loop would compute it.
float Expected(uint32_t p, uint32_t hold, uint32_t fade, float out, float in) {
  if (p < hold) return out;
  // Also keeps a fade of 0 away from the division below, since every frame past the hold returns
  // here.
  if (p >= hold + fade) return in;
  // The step per frame is computed first and then multiplied. Another grouping could round
  // differently, and the results are compared exactly. With a fade of 1440, frame 720 of the ramp
  // gives 720 / 12 - 120 = -60 dB.
  const float level = static_cast<float>(p - hold) * (120.0f / static_cast<float>(fade)) - 120.0f;
  const float g = powf(10.0f, level / 20.0f);
  // The two gains add up to one, so equal inputs pass at about their own level. With contraction
  // off, each product is rounded before the sum; a fused multiply-add would give other low bits.
  return g * in + (1.0f - g) * out;
}

TEST(ZNTXFadeFunctionTest, HoldThenRampThenIncomingAlone) {
  // 48000 Hz, 10 ms hold: 480 frames held, 1440 ramped, done after 1920.
  // The same bits whether the gains come from a table filled for this rate,
  // from none, or the table was filled for another rate; for every channel
  // count the kernels know and one they do not.
  struct Case {
    const char* name;
    std::vector<uint32_t> buffers;
  } cases[] = {
      {"10 ms periods", {480, 480, 480, 480, 480}},
      {"odd periods", {251, 251, 251, 251, 251, 251, 251, 251, 251}},
      {"one long buffer", {2500}},
      {"ends inside the hold, then straddles", {100, 300, 500, 1300, 100}},
      {"empty buffers", {0, 480, 0, 1440, 0, 10}},
  };
  const uint32_t tableRates[] = {0, 48000, 44100};
  for (uint32_t tableRate : tableRates)
  for (uint32_t channels : {1u, 2u, 3u, 6u})
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << ", " << channels << " channels, table for " << tableRate);
    ZNTXFadeFunction x;
    if (tableRate != 0) x.SetFormat(tableRate);
    x.Init(48000, 1000000);
    uint32_t frame = 0;
    for (uint32_t frames : c.buffers) {
      std::vector<float> out(size_t{frames} * channels), in(out.size());
      for (uint32_t f = 0; f < frames; ++f) {
        for (uint32_t ch = 0; ch < channels; ++ch) {
          out[f * channels + ch] = 0.5f + 0.01f * ch;
          in[f * channels + ch] = -0.25f + 0.001f * ((frame + f) % 7);
        }
      }
      ZNTAudioDataFloat outgoing, incoming;
      outgoing.Assign(out.data(), frames, channels, /*interleaved=*/true, 48000);
      incoming.Assign(in.data(), frames, channels, /*interleaved=*/true, 48000);
      x.Process(&outgoing, &incoming);
      const float* result = incoming.GetBuffer(/*write=*/false, /*interleaved=*/true);
      for (uint32_t f = 0; f < frames; ++f) {
        for (uint32_t ch = 0; ch < channels; ++ch) {
          const size_t i = size_t{f} * channels + ch;
          ASSERT_EQ(result[i], Expected(frame + f, 480, 1440, out[i], in[i])) << "frame " << frame + f;
        }
      }
      incoming.ReleaseBuffer();
      // The outgoing block is only read.
      if (const float* kept = outgoing.GetBuffer(/*write=*/false, /*interleaved=*/true))
        EXPECT_EQ(std::vector<float>(kept, kept + out.size()), out);
      frame += frames;
      EXPECT_EQ(x.GetPosition(), std::min(frame, 1920u));
    }
  }
}

TEST(ZNTXFadeFunctionTest, GainLandmarks) {
  // Outgoing 0 and incoming 1: the result is the gain itself.
  ZNTXFadeFunction x;
  x.Init(48000, 0);
  ZNTAudioDataFloat outgoing, incoming;
  outgoing.Init(1440, 1, 48000);
  std::vector<float> ones(1440, 1.0f);
  incoming.Assign(ones.data(), 1440, 1, /*interleaved=*/true, 48000);
  x.Process(&outgoing, &incoming);
  const float* g = incoming.GetBuffer(/*write=*/false, /*interleaved=*/true);
  EXPECT_EQ(g[0], powf(10.0f, -6.0f));          // -120 dB on the first frame
  EXPECT_NEAR(g[720], 0.001f, 0.001f * 1e-4f);  // -60 dB halfway
  EXPECT_NEAR(20 * std::log10(g[1439]), -120.0 / 1440, 1e-4);  // about -0.083 dB on the last
  for (int i = 1; i < 1440; ++i) ASSERT_GT(g[i], g[i - 1]);
  EXPECT_EQ(x.GetPosition(), 1440u);

  // After the end nothing changes.
  incoming.Assign(ones.data(), 100, 1, /*interleaved=*/true, 48000);
  outgoing.Init(100, 1, 48000);
  x.Process(&outgoing, &incoming);
  EXPECT_EQ(incoming.GetBuffer(false, true)[0], 1.0f);
  EXPECT_EQ(x.GetPosition(), 1440u);
}

TEST(ZNTXFadeFunctionTest, DegenerateInput) {
  struct Case {
    const char* name;
    uint32_t rate, frames, channels;
    uint32_t positionAfter;
  } cases[] = {
      {"rate 0: nothing to fade", 0, 480, 2, 0},
      {"no channels: position moves", 48000, 480, 0, 480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZNTXFadeFunction x;
    x.Init(c.rate, 1000000);
    std::vector<float> in(size_t{c.frames} * c.channels, 0.75f);
    ZNTAudioDataFloat outgoing, incoming;
    outgoing.Init(c.frames, c.channels, c.rate);
    incoming.Assign(in.data(), c.frames, c.channels, /*interleaved=*/true, c.rate);
    x.Process(&outgoing, &incoming);
    EXPECT_EQ(x.GetPosition(), c.positionAfter);
    const float* p = incoming.GetBuffer(/*write=*/false, /*interleaved=*/true);
    if (p != nullptr) EXPECT_EQ(std::vector<float>(p, p + in.size()), in);
  }
}

}  // namespace
