// Building and running process chains with the stand-in processing library
// on real signals: the blocks an entry makes, the failures, the rate choice,
// the processing and bypass roads, the padding, the state transfer and the
// side-chain hook.
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/audio/ZNTAudioDataFloat.h"
#include "Core/audio/ZNTAudioProcessDownmix.h"
#include "Core/engine/ZNTAPOProcessChain.h"
#include "Core/engine/tests/ChainTestSupport.h"
#include "Core/engine/tests/ProcessLibraryFolders.h"
#include "Platform/testing/ComApartment.h"

// The reference folds below round every product and sum to float, as the
// chain's folds do.
#pragma clang fp contract(off)

namespace {

// The test thread plays the audio engine's, which is in the multithreaded
// COM apartment.
const ::testing::Environment* const kEngineApartment =
    ::testing::AddGlobalTestEnvironment(new znt::testing::EngineApartment);

using namespace znt::testing;

// The classes are bits that can be combined: a chain entry may accept kStereo | kMono, while a
// configuration names one class for its input and one for its output.
constexpr UINT32 kMono = kChannelClassMono;
constexpr UINT32 kStereo = kChannelClassStereo;
constexpr UINT32 k51 = kChannelClassSurround51;

// The factor of "ZNT Gain" at -6 dB, computed as the library computes it.
const float kMinus6dB = std::pow(10.0f, (static_cast<float>(-600) / 100.0f) / 20.0f);

class ProcessChainTest : public ::testing::Test {
 protected:
  // A render or capture chain over one entry of the given blocks for any
  // channels, with "Gain" at -6 dB among the mode's controls.
  static ZNTAPOOperatingMode GainMode(bool render, std::vector<ZNTAPOProcessEntry> blocks) {
    // The text "-600" counts hundredths of a decibel. As a factor that is 10 to the power of -6 /
    // 20, about 0.501, the value that kMinus6dB holds.
    return Mode({Entry(kChannelClassAny, kChannelClassAny, render, std::move(blocks))}, "Music",
                "Speakers", Values({{"Gain", "-600"}}));
  }

  // As a member of the fixture this object outlives the chains, which are local to the test
  // bodies.
  ScopedModulePath module_{ModuleFileBeside(u"")};
};

// --- Building ----------------------------------------------------------------

TEST_F(ProcessChainTest, InvalidConfigurationFailsAndLeavesTheBlocks) {
  const ZNTAPOEndpointInfo render = Endpoint(/*render=*/true);
  const ZNTAPOOperatingMode mode = GainMode(/*render=*/true, {Tech("ZNT Gain")});
  // The invalid rows differ from this configuration in a single argument, so a failure can be
  // traced to that argument.
  const ZNTAPOChainConfiguration good = Config(render, mode, kStereo, kStereo, 48000);
  struct Case {
    const char* name;
    UINT32 in, out, rate;
  } cases[] = {
      {"input Any", kChannelClassAny, kStereo, 48000},
      {"input 0", 0, kStereo, 48000},
      {"output Any", kStereo, kChannelClassAny, 48000},
      {"output 0", kStereo, 0, 48000},
      {"rate 0", kStereo, kStereo, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZNTAPOProcessChain chain;
    ASSERT_TRUE(chain.Build(good));
    // The address is kept to show later that the chain still holds the same block and not an equal
    // new one.
    const IZNTAudioProcess<float>* block = chain.GetBlocks().at(0).process;

    EXPECT_FALSE(chain.Build(Config(render, mode, c.in, c.out, c.rate)));
    // After the refused call the chain is no longer built, although it still owns its block and
    // still reports the last good configuration. Code that uses the blocks must therefore ask
    // IsBuilt and not only look at the list.
    EXPECT_FALSE(chain.IsBuilt());
    ASSERT_EQ(chain.GetBlocks().size(), 1u);
    EXPECT_EQ(chain.GetBlocks()[0].process, block);
    EXPECT_TRUE(chain.GetConfiguration() == good);

    // The previous configuration only initialises the same blocks again.
    EXPECT_TRUE(chain.Build(good));
    // The good configuration equals the one the chain has kept, so this Build takes the existing
    // block again and only makes it ready.
    EXPECT_TRUE(chain.IsBuilt());
    EXPECT_EQ(chain.GetBlocks().at(0).process, block);
  }
}

TEST_F(ProcessChainTest, EqualConfigurationKeepsTheBlocksAndSendsTheValuesAgain) {
  const ZNTAPOEndpointInfo render = Endpoint(/*render=*/true);
  ZNTAPOProcessChain chain;
  ASSERT_TRUE(chain.Build(Config(render, GainMode(true, {Tech("ZNT Gain")}), kStereo, kStereo, 48000)));
  // The pointer belongs to the chain. It stays usable across the next Build only because that one
  // keeps the blocks.
  ZNTAPOProcessWrapper* wrapper = chain.GetBlocks().at(0).wrapper;
  ASSERT_NE(wrapper, nullptr);

  // A value changed on the block since is sent again; the configuration
  // compares keys only, so other controls and entries do not make it new
  // (a chain keeps the mode it was built with).
  ASSERT_TRUE(wrapper->SetValue(Value("Gain", "300")));
  const ZNTAPOOperatingMode changed =
      Mode({Entry(kChannelClassAny, kChannelClassAny, /*render=*/true, {Tech("ZNT PEQ")})}, "Music",
           "Speakers", Values({{"Gain", "900"}}));
  // The mode has the same key as before, "Music" for "Speakers", although its entry names an
  // equaliser and its gain is 900. Build treats it as the known configuration.
  ASSERT_TRUE(chain.Build(Config(render, changed, kStereo, kStereo, 48000)));
  ASSERT_EQ(chain.GetBlocks().size(), 1u);
  EXPECT_EQ(chain.GetBlocks()[0].wrapper, wrapper);
  ZNTKVCValue gain;
  gain.name = "Gain";
  ASSERT_TRUE(wrapper->GetValue(gain));
  // The three gains tell the outcomes apart: 300 would mean that the values were not sent again,
  // 900 that they came from the new mode, and -600 shows the values of the mode the chain was
  // built with.
  EXPECT_EQ(gain.GetInt(), -600);

  ZNTKVCValue frequency;
  frequency.name = "Frequency";
  EXPECT_FALSE(wrapper->GetValue(frequency));  // the gain block has none

  // Another mode key is a new build with new blocks: the entries' equaliser
  // now (told by its controls, since a new block may take the old one's
  // address).
  ASSERT_TRUE(chain.Build(Config(render, Mode(changed.GetChainDefinition().GetEntries(), "Movie"),
                                 kStereo, kStereo, 48000)));
  ASSERT_EQ(chain.GetBlocks().size(), 1u);
  ASSERT_NE(chain.GetBlocks()[0].wrapper, nullptr);
  EXPECT_TRUE(chain.GetBlocks()[0].wrapper->GetValue(frequency));
}

TEST_F(ProcessChainTest, EntriesMakeTheirBlocks) {
  // A fold is a built-in block without a wrapper. A wrapper stands for an instance from the
  // processing library.
  enum Kind { kFold, kWrapper };
  struct Case {
    const char* name;
    bool render;
    UINT32 in, out;
    std::vector<ZNTAPOProcessEntry> blocks;
    bool built;
    std::vector<Kind> made;
    // In the rows that build, this is the larger of the input and output channel counts, for
    // example 6 for mono to 5.1. After a failed build it is 0.
    UINT32 processingChannels;
  } cases[] = {
      {"downmix of stereo to mono", true, kStereo, kMono, {Tech("Downmix")}, true, {kFold}, 2},
      {"downmix of 5.1 to stereo", true, k51, kStereo, {Tech("Downmix")}, true, {kFold}, 6},
      {"downmix of mono makes nothing", true, kMono, kMono, {Tech("Downmix")}, true, {}, 1},
      {"upmix of mono to stereo", true, kMono, kStereo, {Tech("Upmix")}, true, {kFold}, 2},
      {"upmix of stereo makes nothing", true, kStereo, kStereo, {Tech("Upmix")}, true, {}, 2},
      // A stereo fold on a 6-channel layout would scramble it.
      {"upmix of mono to 5.1 makes nothing", true, kMono, k51, {Tech("Upmix")}, true, {}, 6},
      {"downmix of stereo to 5.1 makes nothing", true, kStereo, k51, {Tech("Downmix")}, true, {}, 6},
      {"built-in names are exact", true, kStereo, kMono, {Tech("downmix")}, false, {}, 0},
      {"side-chain pipe on capture makes nothing", false, kMono, kMono,
       {Tech("Sidechain Pipe"), Tech("ZNT Gain")}, true, {kWrapper}, 1},
      {"side-chain pipe on render is a technology", true, kStereo, kStereo,
       {Tech("Sidechain Pipe")}, true, {kWrapper}, 2},
      {"library instances in entry order", true, k51, k51,
       {Tech("ZNT Gain", "a"), Tech("Downmix"), Tech("ZNT PEQ", "b")}, true,
       {kWrapper, kFold, kWrapper}, 6},
      {"one refused technology fails the build", true, kStereo, kStereo,
       {Tech("ZNT Gain"), Tech("ZNT PEQ"), Tech("No Such Technology")}, false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZNTAPOProcessChain chain;
    // The entry has the same role as the endpoint, so a row fails only because of its blocks and
    // not because no entry was found. Capture rows run at 16000 Hz, the rate capture chains
    // process at.
    const bool built = chain.Build(Config(Endpoint(c.render),
                                          Mode({Entry(kChannelClassAny, kChannelClassAny, c.render, c.blocks)}),
                                          c.in, c.out, c.render ? 48000 : 16000));
    EXPECT_EQ(built, c.built);
    EXPECT_EQ(chain.IsBuilt(), c.built);
    EXPECT_EQ(chain.GetProcessingChannels(), c.processingChannels);
    // The sizes are compared before the loop indexes the list. After a refused technology the list
    // is empty: the blocks made before it in the same entry are dropped too.
    ASSERT_EQ(chain.GetBlocks().size(), c.made.size());
    for (size_t i = 0; i < c.made.size(); ++i) {
      // Whether the wrapper is null tells a built-in block from a library instance. The controller
      // is set for both kinds, so values can be sent without knowing the kind.
      EXPECT_EQ(chain.GetBlocks()[i].wrapper != nullptr, c.made[i] == kWrapper) << "block " << i;
      EXPECT_NE(chain.GetBlocks()[i].controller, nullptr);
    }
  }
}

TEST_F(ProcessChainTest, ChainEntryIsFoundByStreamClassesAndRole) {
  // Entries are tried in order, and the first whose role and both class masks fit is used. The
  // capture entry fits stereo to stereo but is passed over for a render endpoint. The last entry
  // would fit every row, so the order alone gives "first" its two rows.
  const ZNTAPOOperatingMode mode = Mode(
      {Entry(kStereo, kStereo, /*render=*/false, {Tech("ZNT Gain", "capture")}),
       Entry(kStereo | kMono, kStereo, /*render=*/true, {Tech("ZNT Gain", "first")}),
       Entry(kChannelClassAny, kChannelClassAny, /*render=*/true, {Tech("ZNT Gain", "second")})});
  struct Case {
    UINT32 in, out;
    const char* id;
  } cases[] = {{kStereo, kStereo, "first"}, {kMono, kStereo, "first"}, {k51, kStereo, "second"},
               {kStereo, kMono, "second"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in) + " to " + std::to_string(c.out));
    ZNTAPOProcessChain chain;
    ASSERT_TRUE(chain.Build(Config(Endpoint(true), mode, c.in, c.out, 48000)));
    // The rows 5.1 to stereo and stereo to mono reach "second" because one side, the input or the
    // output, lies outside the masks of the entry before it.
    EXPECT_EQ(chain.GetBlocks().at(0).wrapper->GetInstanceId(), c.id);
  }
}

TEST_F(ProcessChainTest, FailedBuildLeavesAPaddedBypassRoad) {
  struct Case {
    const char* name;
    ZNTAPOOperatingMode mode;
  } cases[] = {
      {"no chain entry", Mode({Entry(kMono, kMono, /*render=*/true, {Tech("ZNT Gain")})})},
      {"refused technology",
       Mode({Entry(kChannelClassAny, kChannelClassAny, /*render=*/true, {Tech("Nope")})})},
      {"no mode at all", ZNTAPOOperatingMode{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZNTAPOProcessChain chain;
    EXPECT_FALSE(chain.Build(Config(Endpoint(true), c.mode, kStereo, kStereo, 48000)));
    EXPECT_FALSE(chain.IsBuilt());
    EXPECT_TRUE(chain.GetBlocks().empty());
    // The stream rate is kept even though the build failed. UpdateLatency needs it to turn the
    // target latency into frames.
    EXPECT_EQ(chain.GetStreamRate(), 48000u);

    chain.SetBypass(/*bypass=*/true);
    chain.SetTargetLatency(3000000);  // 30 ms
    // The padding follows from the bypass flag, the target and the stream rate, so this call comes
    // after the setters. At 48000 Hz, 3000000 units are 1440 frames.
    chain.UpdateLatency();
    EXPECT_EQ(chain.GetLatencyFrames(), 1440u);
    // A single impulse at frame 7, 1.0 high in channel 0 and 2.0 in channel 1. The threshold of
    // 1.5 below is passed only by the higher one, so swapped channels would be noticed. 2000
    // frames leave room for the impulse to come out at frame 1447.
    ZNTAudioDataFloat in = Audio(2000, 2, 48000, [](uint32_t f, uint32_t c) { return f == 7 ? 1.0f + c : 0.0f; });
    ZNTAudioDataFloat out = Poisoned(2000, 2, 48000);
    chain.Process(&in, &out, nullptr);
    EXPECT_EQ(FirstAbove(ReadChannel(out, 0), 0.5f), 1440 + 7);
    EXPECT_EQ(FirstAbove(ReadChannel(out, 1), 1.5f), 1440 + 7);
  }
}

TEST_F(ProcessChainTest, ProcessingRateIsTheNearestOfTheEndpointsRates) {
  struct Case {
    bool render;
    UINT32 streamRate;
    // A result of 0 stands for a stream rate that is itself one of the endpoint's rates, so no
    // conversion is needed. In this table those are 32000, 44100 and 48000 Hz for render and 16000
    // Hz for capture.
    UINT32 processingRate;
  } cases[] = {
      {true, 44100, 0},      {true, 48000, 0},      {true, 32000, 0},
      {true, 192000, 48000}, {true, 96000, 48000},  {true, 16000, 32000},
      {true, 22050, 32000},  {true, 8000, 32000},
      {true, 38050, 32000},  // halfway between 32000 and 44100: the earlier wins
      {true, 38051, 44100},  {true, 46050, 44100},  // halfway between 44100 and 48000
      {true, 46051, 48000},  {false, 16000, 0},     {false, 48000, 16000},
      {false, 8000, 16000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.streamRate) + (c.render ? " render" : " capture"));
    ZNTAPOProcessChain chain;
    ASSERT_TRUE(chain.Build(Config(Endpoint(c.render), GainMode(c.render, {Tech("ZNT Gain")}), kMono,
                                   kMono, c.streamRate)));
    // 38050 lies 6050 from both 32000 and 44100, and the lower rate is taken. At 38051 the
    // distances are 6051 and 6049, so 44100 wins.
    EXPECT_EQ(chain.GetProcessingRate(), c.processingRate);
    EXPECT_EQ(chain.GetStreamRate(), c.streamRate);
  }
}

// --- Processing roads --------------------------------------------------------

TEST_F(ProcessChainTest, ProcessingRoadsConvertChannelsByPosition) {
  // Input channel numbers start at 0, so -1 cannot be mistaken for a source.
  constexpr int kSilent = -1;
  struct Case {
    const char* name;
    UINT32 inMask, outMask;
    uint32_t inChannels, outChannels;
    // When true, the chain gets one object as both input and output and has to work in place.
    bool sameObject;
    std::vector<int> sourceOf;  // per output channel: the input channel it carries, or kSilent
  } cases[] = {
      {"stereo in place", kStereo, kStereo, 2, 2, true, {0, 1}},
      {"stereo to another object", kStereo, kStereo, 2, 2, false, {0, 1}},
      {"mono", kMono, kMono, 1, 1, false, {0}},
      {"5.1", k51, k51, 6, 6, false, {0, 1, 2, 3, 4, 5}},
      {"stereo into 5.1 works in the output", kStereo, k51, 2, 6, false, {0, 1, kSilent, kSilent, kSilent, kSilent}},
      {"5.1 into stereo keeps channels 0 and 1", k51, kStereo, 6, 2, false, {0, 1}},
      {"stereo in place in a 5.1 layout", kStereo, k51, 2, 2, true, {0, 1}},
      {"mono into stereo without an upmix", kMono, kStereo, 1, 2, false, {0, kSilent}},
      {"stereo into mono without a downmix", kStereo, kMono, 2, 1, false, {0}},
      {"output without channels takes the layout", kStereo, k51, 2, 0, false,
       {0, 1, kSilent, kSilent, kSilent, kSilent}},
  };
  constexpr uint32_t kFrames = 251;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZNTAPOProcessChain chain;
    ASSERT_TRUE(chain.Build(Config(Endpoint(true), GainMode(true, {Tech("ZNT Gain")}), c.inMask,
                                   c.outMask, 48000)));
    ZNTAudioDataFloat in = Audio(kFrames, c.inChannels, 48000, Distinct);
    ZNTAudioDataFloat separate = c.outChannels == 0 ? ZNTAudioDataFloat{} : Poisoned(kFrames, c.outChannels, 48000);
    // An output with frames but no channels: the chain has to give it the channel count of its
    // output layout, 6 in that row.
    if (c.outChannels == 0) separate.Init(kFrames, 0, 48000);
    ZNTAudioDataFloat* out = c.sameObject ? &in : &separate;

    chain.Process(&in, out, nullptr);

    ASSERT_EQ(out->GetChannelCount(), c.sourceOf.size());
    ASSERT_EQ(out->GetFrameCount(), kFrames);
    EXPECT_EQ(out->GetSampleRate(), 48000u);
    const std::vector<float> got = ReadSamples(*out, /*interleaved=*/true);
    const size_t channels = c.sourceOf.size();
    for (uint32_t f = 0; f < kFrames; ++f) {
      for (size_t ch = 0; ch < channels; ++ch) {
        const int s = c.sourceOf[ch];
        // The expected sample is one float product of the same two factors the chain uses, so the
        // comparison can be exact. Channels without a source must hold 0 and not what the output
        // object contained before.
        const float want = s == kSilent ? 0.0f : Distinct(f, static_cast<uint32_t>(s)) * kMinus6dB;
        ASSERT_EQ(got[f * channels + ch], want) << "frame " << f << " channel " << ch;
      }
    }
    // With a separate output the input is only read, so it must still equal a freshly made copy of
    // the signal.
    if (!c.sameObject) {
      ZNTAudioDataFloat original = Audio(kFrames, c.inChannels, 48000, Distinct);
      EXPECT_EQ(ReadSamples(in, true), ReadSamples(original, true));
    }
  }
}

TEST_F(ProcessChainTest, MonoAndStereoReachA51OutputIntact) {
  struct Case {
    const char* name;
    UINT32 inMask;
    uint32_t inChannels;
    // With a 5.1 output neither fold makes a block, as the table of entries and blocks above
    // shows. The channels must therefore pass by position.
    const char* fold;
  } cases[] = {{"mono with an upmix entry", kMono, 1, "Upmix"},
               {"stereo with a downmix entry", kStereo, 2, "Downmix"}};
  constexpr uint32_t kFrames = 97;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZNTAPOProcessChain chain;
    ASSERT_TRUE(chain.Build(Config(Endpoint(true),
                                   Mode({Entry(kChannelClassAny, kChannelClassAny, true,
                                               {Tech(c.fold), Tech("ZNT Gain")})}),
                                   c.inMask, k51, 48000)));
    ZNTAudioDataFloat in = Audio(kFrames, c.inChannels, 48000, Distinct);
    ZNTAudioDataFloat out = Poisoned(kFrames, 6, 48000);
    chain.Process(&in, &out, nullptr);
    const std::vector<float> got = ReadSamples(out, /*interleaved=*/true);
    for (uint32_t f = 0; f < kFrames; ++f) {
      for (uint32_t ch = 0; ch < 6; ++ch) {
        // This mode sends no "Gain", and the gain block then passes the samples unchanged, so the
        // input values are expected bit for bit.
        const float want = ch < c.inChannels ? Distinct(f, ch) : 0.0f;
        ASSERT_EQ(got[f * 6 + ch], want) << "frame " << f << " channel " << ch;
      }
    }
  }
}

// --- Bypass road ---------------------------------------------------------------

TEST_F(ProcessChainTest, BypassRoadFoldsBitForBit) {
  constexpr float g = ZNTAudioProcessDownmix::kFoldGain;
  using Reference = float (*)(uint32_t f, uint32_t ch);
  struct Case {
    const char* name;
    uint32_t inChannels, outChannels;
    bool sameObject;
    Reference want;
  } cases[] = {
      {"5.1 to stereo folds down", 6, 2, false,
       [](uint32_t f, uint32_t ch) {
         // The order of the operations matters for an exact match: the two added channels are
         // summed first, scaled once and then added to the front channel. Another order may round
         // differently. Channel 3 has no part in the fold.
         return (Distinct(f, 2) + Distinct(f, ch == 0 ? 4 : 5)) * g + Distinct(f, ch);
       }},
      {"stereo to mono", 2, 1, false,
       [](uint32_t f, uint32_t) { return (Distinct(f, 0) + Distinct(f, 1)) * g; }},
      {"mono to stereo", 1, 2, false, [](uint32_t f, uint32_t) { return Distinct(f, 0); }},
      {"stereo to 5.1 copies L and R", 2, 6, false,
       [](uint32_t f, uint32_t ch) { return ch < 2 ? Distinct(f, ch) : 0.0f; }},
      {"5.1 to mono copies by position", 6, 1, false, [](uint32_t f, uint32_t) { return Distinct(f, 0); }},
      {"same object is left as it is", 6, 6, true, [](uint32_t f, uint32_t ch) { return Distinct(f, ch); }},
  };
  constexpr uint32_t kFrames = 251;
  // A chain that was never built must give the same samples as a built chain in bypass, so both
  // run through one table.
  for (bool built : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (built ? ", bypassed" : ", unbuilt"));
      ZNTAPOProcessChain chain;
      if (built) {
        ASSERT_TRUE(chain.Build(Config(Endpoint(true), GainMode(true, {Tech("ZNT Gain")}),
                                       ChannelClassForChannelCount(c.inChannels),
                                       ChannelClassForChannelCount(c.outChannels), 48000)));
        chain.SetBypass(/*bypass=*/true);
        // No target latency was set, so the padding is 0 and the output lines up with the input
        // frame by frame.
        chain.UpdateLatency();
      }
      ZNTAudioDataFloat in = Audio(kFrames, c.inChannels, 48000, Distinct);
      // The output object starts with another rate than the input, which makes it visible whether
      // the road overwrites it.
      ZNTAudioDataFloat separate = Poisoned(kFrames, c.outChannels, 44100);
      ZNTAudioDataFloat* out = c.sameObject ? &in : &separate;
      chain.Process(&in, out, nullptr);
      ASSERT_EQ(out->GetChannelCount(), c.outChannels);
      ASSERT_EQ(out->GetFrameCount(), kFrames);
      EXPECT_EQ(out->GetSampleRate(), c.sameObject ? 48000u : 44100u);  // out keeps its own rate
      const std::vector<float> got = ReadSamples(*out, /*interleaved=*/true);
      for (uint32_t f = 0; f < kFrames; ++f) {
        for (uint32_t ch = 0; ch < c.outChannels; ++ch) {
          ASSERT_EQ(got[f * c.outChannels + ch], c.want(f, ch)) << "frame " << f << " channel " << ch;
        }
      }
    }
  }
}

// The bypass road, through audio objects and between the caller's arrays,
// against a model: each frame folded or copied by channel counts, then
// delayed by the padding, over periods shorter and longer than the delay.
TEST_F(ProcessChainTest, BypassRoadOnObjectsAndArraysIsTheDelayedConversion) {
  constexpr float g = ZNTAudioProcessDownmix::kFoldGain;
  struct Case {
    uint32_t inChannels, outChannels;
  } cases[] = {{2, 2}, {6, 6}, {1, 1}, {6, 2}, {2, 1}, {1, 2}, {2, 6}, {6, 1}};
  // The lengths lie on both sides of the delay of 1440 frames: some periods fit inside it several
  // times, 1441 exceeds it by a single frame, and 2000 and 3000 run well past it.
  constexpr uint32_t kPeriods[] = {480, 7, 2000, 480, 1441, 1, 3000};
  constexpr uint32_t kDelay = 1440;
  for (bool built : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.inChannels) + " to " + std::to_string(c.outChannels) +
                   (built ? ", bypassed" : ", unbuilt"));
      // The model's output frame at stream frame f.
      auto want = [&](int64_t f, uint32_t ch) {
        if (f < 0) return 0.0f;
        auto in = [&](uint32_t from) { return Distinct(static_cast<uint32_t>(f), from); };
        // The three conversions that fold or spread come first. The other pairs, including 2 to 6
        // and 6 to 1, end in the last line, which copies by position and fills the rest with
        // silence.
        if (c.inChannels == 6 && c.outChannels == 2) return (in(2) + in(ch == 0 ? 4 : 5)) * g + in(ch);
        if (c.inChannels == 2 && c.outChannels == 1) return (in(0) + in(1)) * g;
        if (c.inChannels == 1 && c.outChannels == 2) return in(0);
        return ch < c.inChannels ? in(ch) : 0.0f;
      };
      ZNTAPOProcessChain objects;
      // A second chain, because the delay line keeps samples from one period to the next. One
      // chain serving both roads would take in each period twice.
      ZNTAPOProcessChain arrays;
      for (ZNTAPOProcessChain* chain : {&objects, &arrays}) {
        // For the unbuilt half the technology is refused, so Build returns false. It still has to
        // be called, because it gives the chain the stream rate from which the 1440 frames are
        // calculated.
        const ZNTAPOOperatingMode mode = built ? GainMode(/*render=*/true, {Tech("ZNT Gain")})
                                               : Mode({Entry(kChannelClassAny, kChannelClassAny,
                                                             /*render=*/true, {Tech("Nope")})});
        (void)chain->Build(Config(Endpoint(/*render=*/true), mode,
                                  ChannelClassForChannelCount(c.inChannels),
                                  ChannelClassForChannelCount(c.outChannels), 48000));
        ASSERT_EQ(chain->IsBuilt(), built);
        chain->SetBypass(/*bypass=*/true);
        chain->SetTargetLatency(3000000);  // 1440 frames
        chain->UpdateLatency();
        ASSERT_EQ(chain->GetDelayFrames(), kDelay);
      }
      uint32_t start = 0;
      for (const uint32_t frames : kPeriods) {
        SCOPED_TRACE("period of " + std::to_string(frames) + " frames from frame " + std::to_string(start));
        // The signal goes on across periods: start is the number of frames already sent, so a seam
        // that loses or repeats a frame shifts the samples after it.
        auto signal = [&](uint32_t f, uint32_t ch) { return Distinct(start + f, ch); };
        ZNTAudioDataFloat in = Audio(frames, c.inChannels, 48000, signal);
        ZNTAudioDataFloat out = Poisoned(frames, c.outChannels, 48000);
        objects.Process(&in, &out, nullptr);
        const std::vector<float> throughObjects = ReadSamples(out, /*interleaved=*/true);

        // The array road gets the samples of the same input object after the object road has run,
        // which relies on that road leaving its input as it was.
        const std::vector<float> samples = ReadSamples(in, /*interleaved=*/true);
        // NaN is unequal to every number, so a sample the road does not write fails the comparison
        // below.
        std::vector<float> betweenArrays(size_t{frames} * c.outChannels, std::nanf(""));
        ASSERT_TRUE(arrays.ProcessBypassedInterleaved(samples.data(), c.inChannels, betweenArrays.data(),
                                                      c.outChannels, frames, nullptr));
        ASSERT_EQ(throughObjects.size(), betweenArrays.size());
        for (uint32_t f = 0; f < frames; ++f) {
          for (uint32_t ch = 0; ch < c.outChannels; ++ch) {
            // The sum is widened to 64 signed bits before the delay is subtracted; in 32 unsigned
            // bits it would wrap. The first frame with signal is stream frame 1440: the third
            // period starts at 487, so it is that period's frame 953.
            const float expected = want(int64_t{start} + f - kDelay, ch);
            ASSERT_EQ(throughObjects[size_t{f} * c.outChannels + ch], expected) << "objects, frame " << f;
            ASSERT_EQ(betweenArrays[size_t{f} * c.outChannels + ch], expected) << "arrays, frame " << f;
          }
        }
        start += frames;
      }
    }
  }
}

// The road between arrays is only the bypass road, and never a capture
// chain's road that hands its result to a hook.
TEST_F(ProcessChainTest, BypassRoadOnArraysRefusesWhatItCannotDo) {
  // Only counts its calls. The road between arrays has no audio object to hand over, so the count
  // must still be 0 after the loop.
  struct NoHook : IZNTAPOProcessChainPipeHook {
    void OnPipeAudio(bool, IZNTAudioData<float>*) ZNT_REALTIME override { ++calls; }
    int calls = 0;
  } hook;
  struct Case {
    const char* name;
    bool render;
    bool bypass;
    bool withHook;
    // The expected return value. False means that nothing was done and the caller has to send the
    // period through Process.
    bool taken;
  } cases[] = {
      {"processing chain", true, false, false, false},
      {"bypassed render chain with a hook", true, true, true, true},
      {"bypassed capture chain with a hook", false, true, true, false},
      {"bypassed capture chain without a hook", false, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZNTAPOProcessChain chain;
    // With no target latency the taken rows have no delay, so their output must equal the input at
    // once.
    ASSERT_TRUE(chain.Build(Config(Endpoint(c.render), GainMode(c.render, {Tech("ZNT Gain")}), kStereo, kStereo,
                                   c.render ? 48000 : 16000)));
    chain.SetBypass(c.bypass);
    chain.UpdateLatency();
    std::vector<float> in(64, 0.5f);
    std::vector<float> out(64, 7.0f);
    // 32 frames of 2 channels fill the 64 samples of the arrays. The hook decides only for the
    // capture chain, whose output would have to be handed to it; a bypassed render chain has
    // nothing to hand over.
    EXPECT_EQ(chain.ProcessBypassedInterleaved(in.data(), 2, out.data(), 2, 32, c.withHook ? &hook : nullptr),
              c.taken);
    // A refusal must leave the output array untouched, here at 7.0, so the caller can still fill
    // it in another way.
    EXPECT_EQ(out, c.taken ? in : std::vector<float>(64, 7.0f));
  }
  EXPECT_EQ(hook.calls, 0);
}

// --- Latency -------------------------------------------------------------------

TEST_F(ProcessChainTest, UpdateLatencyPadsToTheTarget) {
  struct Case {
    const char* name;
    int peqBlocks;  // each delays by 512 frames (two blocks of 256)
    bool build;
    bool bypass;
    ZNTLatency target;
    // The latency of the road in use, padding included. In the first row that is 1024 frames of
    // the chain and 416 of padding, together the 1440 frames of the target.
    UINT32 latencyFrames;
    UINT32 delayFrames;
  } cases[] = {
      {"shorter chain is padded", 2, true, false, 3000000, 1440, 416},
      {"longer chain keeps its own latency", 4, true, false, 3000000, 2048, 0},
      {"no target", 2, true, false, 0, 1024, 0},
      {"bypassed chain is padded at the stream rate", 2, true, true, 3000000, 1440, 1440},
      {"bypassed chain without a stream rate", 2, false, true, 3000000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZNTAPOProcessChain chain;
    // The target is set before Build, so the rows also show that building does not reset it.
    chain.SetTargetLatency(c.target);
    if (c.build) {
      // Two equalisers delay by 1024 frames and four by 2048. The latter already exceeds the 1440
      // frames of the target, so there is no padding and the latency stays above the target.
      std::vector<ZNTAPOProcessEntry> blocks(c.peqBlocks, Tech("ZNT PEQ"));
      ASSERT_TRUE(chain.Build(Config(Endpoint(true), Mode({Entry(kChannelClassAny, kChannelClassAny, true, blocks)}),
                                     kStereo, kStereo, 48000)));
    }
    chain.SetBypass(c.bypass);
    // A bypassed chain does not run its blocks, so their 1024 frames do not count and the padding
    // has to make up the full 1440. Without a stream rate the target cannot be turned into frames,
    // and both values are 0.
    chain.UpdateLatency();
    EXPECT_EQ(chain.GetLatencyFrames(), c.latencyFrames);
    EXPECT_EQ(chain.GetDelayFrames(), c.delayFrames);
  }
}

// --- State transfer --------------------------------------------------------------

// Deterministic noise.
float Noise(uint32_t f, uint32_t c) {
  // The arithmetic is unsigned and wraps by definition, so a frame and channel give the same
  // sample on each run.
  uint32_t x = (f * 2654435761u) ^ (c * 40503u + 12345u);
  // Brings higher bits down before the multiplication, since only the low 16 bits reach the
  // result.
  x ^= x >> 13;
  x *= 1274126177u;
  // The low 16 bits over 65536 lie in 0 to just below 1, so the samples lie in -0.5 to just below
  // 0.5.
  return static_cast<float>(x & 0xFFFF) / 65536.0f - 0.5f;
}

TEST_F(ProcessChainTest, TransferStatePrefersTheSameInstanceAndUsesEachOldOneOnce) {
  // A band at 0 dB passes the signal and keeps no filter memory; a band at
  // +12 dB keeps memory that rings out when zeros follow. So the new chain
  // rings exactly when one of its +12 dB bands took an old +12 dB band's state.
  struct Band {
    std::string id;
    const char* gain;
  };
  // In the first case, pairing by position would give the new loud band the quiet state, and
  // nothing would ring. In the second, the first new band takes the quiet state and the second the
  // loud one; using the first old instance twice would stay silent. In the third, "z" matches no
  // id and takes "x", the quiet one, so "loud" state is left behind.
  struct Case {
    const char* name;
    std::vector<Band> old, fresh;
    bool rings;
  } cases[] = {
      {"the same id wins over the order", {{"quiet", "0"}, {"loud", "1200"}},
       {{"loud", "1200"}, {"quiet", "0"}}, true},
      {"without ids each old instance gives once", {{"", "0"}, {"", "1200"}}, {{"", "1200"}, {"", "1200"}},
       true},
      {"without the same id the first unused that accepts", {{"x", "0"}, {"y", "1200"}}, {{"z", "1200"}},
       false},
  };
  // Builds a chain with one equaliser per band in mono. The key only keeps the two chains' modes
  // apart.
  const auto build = [](ZNTAPOProcessChain& chain, const std::vector<Band>& bands, const char* key) {
    std::vector<ZNTAPOProcessEntry> blocks;
    for (const Band& b : bands) blocks.push_back(Tech("ZNT PEQ", b.id));
    ASSERT_TRUE(chain.Build(Config(Endpoint(true), Mode({Entry(kChannelClassAny, kChannelClassAny, true, blocks)}, key),
                                   kMono, kMono, 48000)));
    for (size_t i = 0; i < bands.size(); ++i) {
      // The gain is set on each block after the build, since the bands of one chain need different
      // gains. Index i fits because an equaliser entry makes exactly one block, in entry order.
      ASSERT_TRUE(chain.GetBlocks()[i].controller->SetValue(Value("Gain", bands[i].gain)));
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZNTAPOProcessChain old;
    ZNTAPOProcessChain fresh;
    build(old, c.old, "Old");
    build(fresh, c.fresh, "New");

    ZNTAudioDataFloat noise = Audio(4800, 1, 48000, Noise);
    // The old chain has to run first: its filters have nothing to pass on until they have seen a
    // signal.
    old.Process(&noise, &noise, nullptr);
    fresh.TransferState(&old);

    // The new chain's block rings start silent, so with zeros in only
    // ringing filter memory can come out.
    ZNTAudioDataFloat zeros = Audio(4096, 1, 48000, [](uint32_t, uint32_t) { return 0.0f; });
    // 4096 zeros are more than the 1024 frames that two bands delay by, so ringing of either band
    // has time to reach the output.
    fresh.Process(&zeros, &zeros, nullptr);
    const long ring = FirstAbove(ReadChannel(zeros, 0), 1e-6f);
    // FirstAbove gives a negative number when no sample passes the threshold, so a result of 0 or
    // more means that the chain rang.
    EXPECT_EQ(ring >= 0, c.rings) << "first ringing sample " << ring;
  }
}

TEST_F(ProcessChainTest, TransferStateSkipsBuiltInBlocksAndRefusingInstances) {
  ZNTAPOProcessChain old;
  ZNTAPOProcessChain fresh;
  // A stereo band refuses the state of a mono one; built-in blocks have none.
  ASSERT_TRUE(old.Build(Config(Endpoint(true), Mode({Entry(kChannelClassAny, kChannelClassAny, true,
                                                            {Tech("Downmix"), Tech("ZNT Gain")})}, "Old"),
                               kStereo, kMono, 48000)));
  ASSERT_TRUE(fresh.Build(Config(Endpoint(true), Mode({Entry(kChannelClassAny, kChannelClassAny, true,
                                                              {Tech("Downmix"), Tech("ZNT PEQ")})}, "New"),
                                 kStereo, kMono, 48000)));
  // The old chain's library instance is a gain and the new chain's an equaliser. The two have
  // different technologies, and the old downmix has no wrapper to take a state from.
  fresh.TransferState(&old);
  // Null, the chain itself and an unbuilt chain on either side must be accepted. Nothing is
  // compared afterwards: the calls only have to return.
  fresh.TransferState(nullptr);
  fresh.TransferState(&fresh);
  ZNTAPOProcessChain unbuilt;
  unbuilt.TransferState(&fresh);
  fresh.TransferState(&unbuilt);
}

// --- Side chain ------------------------------------------------------------------

struct PipeCall {
  bool receive;
  // Kept only to compare addresses with the object passed to Process. The samples are copied into
  // the vector below, because the object may change or end after the call.
  IZNTAudioData<float>* data;
  uint32_t frames, channels, rate, type;
  std::vector<float> samples;
};

// Plays both sides of the side chain: it records what a chain hands over, and when the chain asks
// for audio it also fills the object with a constant.
class RecordingPipeHook : public IZNTAPOProcessChainPipeHook {
 public:
  void OnPipeAudio(bool receive, IZNTAudioData<float>* data) ZNT_REALTIME override {
    const uint32_t n = data->GetFrameCount() * data->GetChannelCount();
    const float* held = data->GetBuffer(/*write=*/false, /*interleaved=*/true);
    // A null buffer gives an empty sample list instead of a read through the null pointer.
    calls.push_back({receive, data, data->GetFrameCount(), data->GetChannelCount(), data->GetSampleRate(),
                     data->GetChannelType(0), std::vector<float>(held, held + (held ? n : 0))});
    // The read access ends here, before the buffer is requested again for writing. Each GetBuffer
    // has its own ReleaseBuffer.
    data->ReleaseBuffer();
    // Audio handed over by a capture chain is only recorded. Writing to it would change the
    // chain's own output, which the tests compare with the recorded samples.
    if (!receive) return;
    float* samples = data->GetBuffer(/*write=*/true, /*interleaved=*/true);
    for (uint32_t i = 0; i < data->GetFrameCount() * data->GetChannelCount(); ++i) samples[i] = fill;
    data->ReleaseBuffer();
  }
  float fill = 0.0f;
  std::vector<PipeCall> calls;
};

TEST_F(ProcessChainTest, RenderChainAsksTheHookForSidechainAudio) {
  ZNTAPOProcessChain chain;
  // The third argument of Tech names the hook. It is what makes the chain call the hook for this
  // block; without it no calls are made, as a test below shows for capture.
  ASSERT_TRUE(chain.Build(Config(Endpoint(true),
                                 Mode({Entry(kChannelClassAny, kChannelClassAny, true,
                                             {Tech("ZNT KIRO+", "duck", "Sidechain Pipe")})}),
                                 kStereo, kStereo, 48000)));
  const auto steady = [](uint32_t, uint32_t) { return 0.5f; };

  ZNTAudioDataFloat quiet = Audio(480, 2, 48000, steady);
  chain.Process(&quiet, &quiet, nullptr);  // no hook: nothing to duck by
  // Without a hook the block gets no side-chain audio, and the steady 0.5 must come out exactly
  // unchanged.
  EXPECT_EQ(ReadChannel(quiet, 0).back(), 0.5f);

  RecordingPipeHook hook;
  hook.fill = 1.0f;  // loud side-chain audio
  ZNTAudioDataFloat ducked = Audio(4800, 2, 48000, steady);
  chain.Process(&ducked, &ducked, &hook);
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(hook.calls.empty());
  for (const PipeCall& call : hook.calls) {
    EXPECT_TRUE(call.receive);
    // The chain asks for one channel although the stream is stereo, and marks it with the
    // side-chain channel type, by which the hook can tell it from ordinary audio.
    EXPECT_EQ(call.channels, 1u);
    EXPECT_EQ(call.rate, 48000u);
    EXPECT_EQ(call.type, kZNTChannelTypeSideChain);
  }
  // The last of 4800 samples, 100 ms at 48000 Hz, is checked, so the gain has had time to fall.
  // The input was 0.5 throughout, so a value below 0.4 can only come from the ducking.
  EXPECT_LT(ReadChannel(ducked, 0).back(), 0.4f);
}

TEST_F(ProcessChainTest, CaptureChainHandsTheHookItsSidechainAudio) {
  ZNTAPOProcessChain chain;
  ASSERT_TRUE(chain.Build(Config(Endpoint(false),
                                 Mode({Entry(kChannelClassAny, kChannelClassAny, false,
                                             {Tech("ZNT AEC/NR", "gate", "Sidechain Pipe")})}),
                                 kMono, kMono, 16000)));
  RecordingPipeHook hook;
  ZNTAudioDataFloat audio = Audio(320, 1, 16000, [](uint32_t f, uint32_t) { return f % 2 ? 0.25f : -0.25f; });
  chain.Process(&audio, &audio, &hook);
  // The period of 320 frames must arrive in one call, not in several smaller ones.
  ASSERT_EQ(hook.calls.size(), 1u);
  EXPECT_FALSE(hook.calls[0].receive);
  EXPECT_EQ(hook.calls[0].channels, 1u);
  EXPECT_EQ(hook.calls[0].frames, 320u);
  // The chain worked in place, so audio now holds its output. The samples given to the hook must
  // be equal to it, not to the input.
  EXPECT_EQ(hook.calls[0].samples, ReadChannel(audio, 0));  // the gated mono mix is the output
}

TEST_F(ProcessChainTest, EntryWithoutTheHookNameMakesNoSidechainCalls) {
  ZNTAPOProcessChain chain;
  // The same technology and instance id as in the test before, without the third argument, so the
  // missing hook name is the only difference in the mode.
  ASSERT_TRUE(chain.Build(Config(Endpoint(false),
                                 Mode({Entry(kChannelClassAny, kChannelClassAny, false, {Tech("ZNT AEC/NR", "gate")})}),
                                 kMono, kMono, 16000)));
  RecordingPipeHook hook;
  ZNTAudioDataFloat audio = Audio(320, 1, 16000, Distinct);
  chain.Process(&audio, &audio, &hook);
  EXPECT_TRUE(hook.calls.empty());
}

TEST_F(ProcessChainTest, BypassedCaptureChainSendsItsOutputAndRenderNever) {
  for (bool render : {false, true}) {
    SCOPED_TRACE(render ? "render" : "capture");
    ZNTAPOProcessChain chain;
    // Stereo in and mono out, so what the hook receives can be told from the input: it has to be
    // the folded signal.
    ASSERT_TRUE(chain.Build(Config(Endpoint(render), GainMode(render, {Tech("ZNT Gain")}), kStereo, kMono,
                                   render ? 48000 : 16000)));
    chain.SetBypass(/*bypass=*/true);
    chain.UpdateLatency();
    RecordingPipeHook hook;
    // Three periods show that the chain calls the hook once per period and not only for the first
    // one after the switch to bypass.
    for (int period = 0; period < 3; ++period) {
      ZNTAudioDataFloat in = Audio(160, 2, 16000, Distinct);
      ZNTAudioDataFloat out = Poisoned(160, 1, 16000);
      chain.Process(&in, &out, &hook);
      if (render) continue;
      ASSERT_EQ(hook.calls.size(), static_cast<size_t>(period + 1));
      EXPECT_FALSE(hook.calls.back().receive);
      // The hook gets the caller's output object itself, after the conversion, and not a copy.
      EXPECT_EQ(hook.calls.back().data, &out);
      EXPECT_EQ(hook.calls.back().samples, ReadSamples(out, true));
    }
    if (render) {
      // Checked after the three periods, since the loop leaves a render period before its
      // comparisons.
      EXPECT_TRUE(hook.calls.empty());
    }
  }
}

}  // namespace
