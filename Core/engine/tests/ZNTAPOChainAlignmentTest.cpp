// Every chain of an endpoint, processing in any operating mode or bypassed,
// puts a given input sample out at the same frame, and that frame is the
// latency the endpoint reports: an impulse through each chain, padded to the
// target the latency calculator finds for the modes, at rates processed
// directly and at rates resampled on a render endpoint.
//
// The blocks are real library instances at settings that pass the signal
// unchanged (0 dB), so the impulse keeps its shape and its peak marks the
// frame. At resampled rates the padding is in whole frames of two rates (the
// processing rate inside the chain, the stream rate on the bypass road) and
// the resampler's delay is fractional, so there the peak may move by one
// stream frame either way.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/engine/ZNTAPOLatencyCalculator.h"
#include "Core/engine/ZNTAPOProcessChain.h"
#include "Core/engine/ZNTLatency.h"
#include "Core/engine/tests/ChainTestSupport.h"
#include "Core/engine/tests/ProcessLibraryFolders.h"
#include "Platform/testing/ComApartment.h"

namespace {

// The test thread plays the audio engine's, which is in the multithreaded
// COM apartment.
const ::testing::Environment* const kEngineApartment =
    ::testing::AddGlobalTestEnvironment(new znt::testing::EngineApartment);

using namespace znt::testing;

struct RateCase {
  UINT32 streamRate;
  long tolerance;  // stream frames either way
};

class ChainAlignmentTest : public ::testing::TestWithParam<RateCase> {
 protected:
  ScopedModulePath module_{ModuleFileBeside(u"")};
};

// Index of the largest magnitude.
long Peak(const std::vector<float>& samples) {
  long best = 0;
  for (size_t i = 1; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) > std::fabs(samples[static_cast<size_t>(best)])) best = static_cast<long>(i);
  }
  return best;
}

// The impulse through the chain in 10 ms periods; channel 0 of the output.
std::vector<float> ImpulseResponse(ZNTAPOProcessChain& chain, UINT32 rate, uint32_t impulseAt,
                                   uint32_t periods) {
  const uint32_t period = rate / 100;
  std::vector<float> response;
  for (uint32_t p = 0; p < periods; ++p) {
    ZNTAudioDataFloat in = Audio(period, 2, rate, [&](uint32_t f, uint32_t) {
      return p * period + f == impulseAt ? 1.0f : 0.0f;
    });
    ZNTAudioDataFloat out = Poisoned(period, 2, rate);
    chain.Process(&in, &out, nullptr);
    const std::vector<float> channel = ReadChannel(out, 0);
    response.insert(response.end(), channel.begin(), channel.end());
  }
  return response;
}

TEST_P(ChainAlignmentTest, ImpulseLeavesEveryChainAtTheReportedLatency) {
  const RateCase& param = GetParam();
  const ZNTAPOEndpointInfo endpoint = Endpoint(/*render=*/true);
  const auto modeOf = [](const char* name, std::vector<ZNTAPOProcessEntry> blocks) {
    return Mode({Entry(kChannelClassAny, kChannelClassAny, /*render=*/true, std::move(blocks))},
                name);
  };
  const std::vector<ZNTAPOOperatingMode> modes = {
      modeOf("Gain only", {Tech("ZNT Gain")}),
      modeOf("Two bands", {Tech("ZNT PEQ"), Tech("ZNT Gain"), Tech("ZNT PEQ")}),
      modeOf("Three bands", {Tech("ZNT PEQ"), Tech("ZNT PEQ"), Tech("ZNT KIRO+"), Tech("ZNT PEQ")}),
  };

  ZNTAPOLatencyCalculator calculator;
  ASSERT_TRUE(calculator.Calculate(endpoint, modes, 0, param.streamRate, 0));
  const ZNTLatency target = calculator.GetLatency();
  const long reported = static_cast<long>(LatencyToFrames(target, param.streamRate));
  ASSERT_GT(reported, 0);

  constexpr uint32_t kImpulseAt = 123;
  const uint32_t periods = static_cast<uint32_t>(reported / (param.streamRate / 100)) + 4;
  struct Road {
    std::string name;
    const ZNTAPOOperatingMode* mode;
    bool bypass;
  };
  std::vector<Road> roads;
  for (const ZNTAPOOperatingMode& mode : modes) {
    roads.push_back({mode.GetModeKey().GetOperatingMode().GetString(), &mode, false});
  }
  roads.push_back({"bypassed", &modes[1], true});
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    ZNTAPOProcessChain chain;
    chain.SetTargetLatency(target);
    ASSERT_TRUE(chain.Build(
        Config(endpoint, *road.mode, kChannelClassStereo, kChannelClassStereo, param.streamRate)));
    chain.SetBypass(road.bypass);
    chain.UpdateLatency();

    const std::vector<float> response = ImpulseResponse(chain, param.streamRate, kImpulseAt, periods);
    const long at = Peak(response) - static_cast<long>(kImpulseAt);
    EXPECT_NEAR(at, reported, param.tolerance);
    // Through a conversion to half the rate the impulse keeps half its peak.
    EXPECT_GT(std::fabs(response[static_cast<size_t>(at + kImpulseAt)]), 0.4f);
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, ChainAlignmentTest,
                         ::testing::Values(RateCase{48000, 0}, RateCase{44100, 0},
                                           RateCase{96000, 1}, RateCase{22050, 1}),
                         [](const ::testing::TestParamInfo<RateCase>& info) {
                           return std::to_string(info.param.streamRate);
                         });

}  // namespace
