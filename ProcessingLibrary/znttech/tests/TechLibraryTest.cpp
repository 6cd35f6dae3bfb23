#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ZNTTechProcess.h>

#include "Platform/module/Module.h"
#include "ProcessingLibrary/znttech/tests/LoadedTechLibrary.h"

namespace {

// Gives the tests short names for the loaded library's functions; library_ owns the instances and
// gives them back before it unloads the module.
class TechLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, which would otherwise call
    // null function pointers.
    ASSERT_TRUE(library_.Loaded());
    create_ = library_.create;
    destroy_ = library_.destroy;
  }
  IZNTTechProcess* Make(const char* tech) { return library_.Make(tech); }
  IZNTTechProcess* MakeInit(const char* tech, UINT32 channels, UINT32 rate) {
    return library_.MakeInit(tech, channels, rate);
  }

  znt::testing::LoadedTechLibrary library_;
  // Direct access to the exports, for tests that pass arguments which Make would report as a
  // failure.
  ZNTTechCreateProcessFn create_ = nullptr;
  ZNTTechDestroyProcessFn destroy_ = nullptr;
};

// Planar test audio with its TechChannel list.
struct Audio {
  Audio(UINT32 channelCount, UINT32 frameCount) : frames(frameCount) {
    data.assign(channelCount, std::vector<float>(frameCount, 0.0f));
    // Sized before any link is made, because the list holds pointers to its own elements; a later
    // resize could leave them dangling. The same goes for the sample buffers in data.
    list.resize(channelCount);
    for (UINT32 c = 0; c < channelCount; ++c) {
      list[c] = {.samples = data[c].data(), .position = c, .padding = 0,
                 .next = c + 1 < channelCount ? &list[c + 1] : nullptr};
    }
  }
  void Fill(float value) {
    // Assigning the same number of frames keeps the buffer, so the samples pointers in list stay
    // valid.
    for (auto& channel : data) channel.assign(frames, value);
  }
  // Takes the phase from startFrame, so blocks filled with 0, 256, 512 and so on join into one
  // continuous wave.
  void Sine(float frequency, UINT32 rate, UINT32 startFrame) {
    for (auto& channel : data) {
      for (UINT32 i = 0; i < frames; ++i) {
        channel[i] = std::sin(2.0f * std::numbers::pi_v<float> * frequency *
                              static_cast<float>(startFrame + i) / static_cast<float>(rate));
      }
    }
  }
  void Run(IZNTTechProcess* instance, TechSidechainCallback* callback = nullptr) {
    // Input and output are the same list, so the result replaces the test signal; a test that
    // needs the original must save or measure it first.
    instance->table->Process(instance, list.data(), list.data(), frames, callback);
  }

  UINT32 frames;
  std::vector<std::vector<float>> data;
  std::vector<TechChannel> list;
};

// Records the side-chain calls of an instance; as a receiver it fills the
// channel with `fill`.
struct SidechainRecorder {
  static void Call(TechChannel* channel, UINT32 frames, void* context) {
    auto* self = static_cast<SidechainRecorder*>(context);
    self->frames.push_back(frames);
    self->lone.push_back(channel->next == nullptr);
    self->position.push_back(channel->position);
    // The samples are stored before the fill below overwrites them, so the record shows what the
    // instance handed over.
    self->samples.insert(self->samples.end(), channel->samples, channel->samples + frames);
    for (UINT32 i = 0; i < frames; ++i) channel->samples[i] = self->fill;
  }
  // The callback points at this recorder, which must outlive each Run that uses it and must not be
  // moved.
  TechSidechainCallback Callback() { return {.function = Call, .context = this}; }

  float fill = 0.0f;
  std::vector<UINT32> frames;
  std::vector<bool> lone;
  std::vector<UINT32> position;
  std::vector<float> samples;
};

// The unknown names are near misses: another case, a trailing space, a bare prefix and an empty
// text. A block size of 0 means that blocks of any size are taken.
TEST_F(TechLibraryTest, CreatesKnownTechnologiesOnlyByExactName) {
  struct Case {
    const char* name;
    bool known;
    UINT32 blockFrames;
  } cases[] = {
      {"ZNT Gain", true, 0},         {"ZNT PEQ", true, 256},    {"ZNT AEC/NR", true, 0},
      {"ZNT KIRO+", true, 0},        {"Sidechain Pipe", true, 0}, {"znt gain", false, 0},
      {"ZNT Gain ", false, 0},       {"ZNT", false, 0},         {"", false, 0},
      {"Unknown", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A made-up address that is never dereferenced; finding it unchanged proves that a refused
    // creation left the output alone.
    auto* poison = reinterpret_cast<IZNTTechProcess*>(0x1234);
    IZNTTechProcess* instance = poison;
    EXPECT_EQ(create_(c.name, &instance) != 0, c.known);
    if (!c.known) {
      EXPECT_EQ(instance, poison);
      continue;
    }
    ASSERT_NE(instance, poison);
    // Handed over before the remaining checks, so the instance is given back whatever they find.
    library_.Keep(instance);
    EXPECT_EQ(instance->table->GetBlockSize(instance), c.blockFrames);
    // Zero channels and a zero rate are refused, and the refusals must not spoil the valid Init
    // that follows on the same instance.
    EXPECT_FALSE(instance->table->Init(instance, 0, 48000));
    EXPECT_FALSE(instance->table->Init(instance, 2, 0));
    EXPECT_TRUE(instance->table->Init(instance, 2, 48000));
  }
  IZNTTechProcess* instance = nullptr;
  EXPECT_FALSE(create_(nullptr, &instance));
  EXPECT_FALSE(create_("ZNT Gain", nullptr));
  // Has no result to compare; the test only needs to survive the call.
  destroy_(nullptr);
}

TEST_F(TechLibraryTest, ControlRecordsDescribeEveryControl) {
  struct Control {
    std::string name;
    // Written as plain numbers to pin the values that callers of the table see: 1 switch, 2 level,
    // 3 choice, 5 number.
    UINT32 type;
    INT32 minimum;
    INT32 maximum;
    std::vector<std::string> valueNames;
  };
  struct Case {
    const char* tech;
    std::vector<Control> controls;
  } cases[] = {
      {"ZNT Gain", {{"Gain", 2, -6000, 2400, {}}, {"Mute", 1, 0, 1, {}}}},
      {"ZNT PEQ",
       {{"Frequency", 5, 20, 20000, {}},
        {"Gain", 2, -2400, 2400, {}},
        {"Q", 2, 10, 2000, {}},
        {"Type", 3, 0, 0, {"Peak", "LowShelf", "HighShelf"}}}},
      {"ZNT AEC/NR", {{"Threshold", 2, -9600, 0, {}}, {"Mode", 3, 0, 0, {"Off", "Gate"}}}},
      {"ZNT KIRO+",
       {{"Threshold", 2, -9600, 0, {}},
        {"Depth", 2, -6000, 0, {}},
        {"Mode", 3, 0, 0, {"Off", "Duck"}}}},
      {"Sidechain Pipe", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tech);
    IZNTTechProcess* instance = Make(c.tech);
    ASSERT_NE(instance, nullptr);
    // Starts as an invalid pointer, so GetControls has to replace it before a record is read; with
    // a count of 0 nothing reads it.
    TechControlRecord* records = reinterpret_cast<TechControlRecord*>(0x1);
    // Fatal on a mismatch, because the loop below indexes the records by the expected count.
    ASSERT_EQ(instance->table->GetControls(instance, &records),
              static_cast<INT32>(c.controls.size()));
    for (size_t i = 0; i < c.controls.size(); ++i) {
      const Control& expected = c.controls[i];
      const TechControlRecord& r = records[i];
      SCOPED_TRACE(expected.name);
      EXPECT_EQ(r.name, expected.name);
      EXPECT_EQ(r.type, expected.type);
      // Cast to signed so that limits such as -6000 compare as negative numbers.
      EXPECT_EQ(static_cast<INT32>(r.firstWord), expected.minimum);
      EXPECT_EQ(static_cast<INT32>(r.secondWord), expected.maximum);
      // Levels are in hundredths, so a scale of 100 turns 2400 into 24 dB; the other types use
      // their numbers as they are.
      EXPECT_EQ(r.scale, expected.type == 2 ? 100.0f : 1.0f);
      ASSERT_EQ(r.valueNameCount, expected.valueNames.size());
      EXPECT_EQ(r.valueNames == nullptr, expected.valueNames.empty());
      for (size_t v = 0; v < expected.valueNames.size(); ++v) {
        EXPECT_EQ(r.valueNames[v], expected.valueNames[v]);
      }
    }
  }
}

// Each row tries a number and then a text on one control. The refused numbers include values one
// step outside the range, such as 2401 and -6001 for a gain of -6000 to 2400.
TEST_F(TechLibraryTest, NumericControlsTakeNumbersAndChoicesTakeTheirNames) {
  struct Case {
    const char* tech;
    const char* control;
    INT32 number;
    bool numberTaken;
    const char* text;
    bool textTaken;
  } cases[] = {
      {"ZNT Gain", "Gain", -600, true, "-600", false},
      {"ZNT Gain", "Gain", 2401, false, "Loud", false},
      {"ZNT Gain", "Gain", -6001, false, "", false},
      {"ZNT Gain", "Mute", 1, true, "On", false},
      {"ZNT Gain", "Mute", 2, false, "1", false},
      {"ZNT Gain", "gain", 0, false, "0", false},
      {"ZNT Gain", "Missing", 0, false, "0", false},
      {"ZNT PEQ", "Type", 0, false, "LowShelf", true},
      {"ZNT PEQ", "Type", 1, false, "lowshelf", false},
      {"ZNT PEQ", "Frequency", 20000, true, "Peak", false},
      {"ZNT PEQ", "Q", 9, false, "1", false},
      {"ZNT AEC/NR", "Mode", 0, false, "Off", true},
      {"ZNT AEC/NR", "Threshold", 1, false, "Gate", false},
      {"ZNT KIRO+", "Mode", 1, false, "Duck", true},
      {"ZNT KIRO+", "Depth", -6000, true, "Off", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tech) + " " + c.control + " " + std::to_string(c.number) + " " +
                 c.text);
    IZNTTechProcess* p = Make(c.tech);
    ASSERT_NE(p, nullptr);
    INT32 before = 99;
    // Read before the set, to have a value for comparison after a refusal. It is false for choices
    // and for names that do not exist, where no number can be compared.
    const bool hadNumber = p->table->GetIntValue(p, c.control, &before);
    EXPECT_EQ(p->table->SetIntValue(p, c.control, c.number), c.numberTaken);
    INT32 number = 99;
    if (c.numberTaken) {
      ASSERT_TRUE(p->table->GetIntValue(p, c.control, &number));
      EXPECT_EQ(number, c.number);
    } else if (hadNumber) {
      ASSERT_TRUE(p->table->GetIntValue(p, c.control, &number));
      EXPECT_EQ(number, before);  // a refused number changes nothing
    }
    // Comes after the number checks, since an accepted text changes the control.
    EXPECT_EQ(p->table->SetTextValue(p, c.control, c.text), c.textTaken);
    const char* text = nullptr;
    if (c.textTaken) {
      ASSERT_TRUE(p->table->GetTextValue(p, c.control, &text));
      EXPECT_STREQ(text, c.text);
      EXPECT_FALSE(p->table->GetIntValue(p, c.control, &number));  // a choice gives no number
    } else if (hadNumber) {
      EXPECT_FALSE(p->table->GetTextValue(p, c.control, &text));  // a number gives no text
    }
  }
}

// The factors are 10 to the power of gain / 2000: -600 gives 0.501187 and 2400 gives 15.848932.
// The last row shows that mute silences even a gain of 0 dB.
TEST_F(TechLibraryTest, GainScalesEveryChannel) {
  struct Case {
    INT32 gain;
    INT32 mute;
    float factor;
  } cases[] = {
      {0, 0, 1.0f}, {-600, 0, 0.501187f}, {2400, 0, 15.848932f}, {-6000, 0, 0.001f}, {0, 1, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gain);
    // A new instance per row, so no setting carries over from the row before.
    IZNTTechProcess* p = MakeInit("ZNT Gain", 2, 48000);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->table->SetIntValue(p, "Gain", c.gain));
    ASSERT_TRUE(p->table->SetIntValue(p, "Mute", c.mute));
    // An odd length, as this effect takes blocks of any size.
    Audio audio(2, 251);
    audio.Fill(0.5f);
    // A different value and sign in the second channel reveals channels that are mixed or swapped.
    audio.data[1].assign(251, -0.25f);
    audio.Run(p);
    for (UINT32 i = 0; i < audio.frames; ++i) {
      ASSERT_NEAR(audio.data[0][i], 0.5f * c.factor, 1e-5f);
      ASSERT_NEAR(audio.data[1][i], -0.25f * c.factor, 1e-5f);
    }
  }
}

TEST_F(TechLibraryTest, EqualiserBandShapesTheResponse) {
  // Steady-state gain of a sine through the band.
  struct Case {
    const char* type;
    INT32 frequency;
    INT32 gain;
    float probe;
    float amplitude;  // gain
  } cases[] = {
      {"Peak", 1000, 1200, 1000.0f, 3.981f},      // +12 dB at the centre
      {"Peak", 1000, 1200, 10000.0f, 1.02f},      // far from it, nearly flat
      {"Peak", 1000, -1200, 1000.0f, 0.2512f},    // -12 dB at the centre
      {"Peak", 1000, 0, 3000.0f, 1.0f},           // 0 dB: unchanged
      {"LowShelf", 200, 600, 30.0f, 1.995f},      // +6 dB below the shelf
      {"LowShelf", 200, 600, 8000.0f, 1.0f},      // flat above it
      {"HighShelf", 4000, -600, 15000.0f, 0.501f},
      {"HighShelf", 4000, -600, 100.0f, 1.0f},
  };
  constexpr UINT32 kRate = 48000;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.probe));
    IZNTTechProcess* p = MakeInit("ZNT PEQ", 1, kRate);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->table->SetTextValue(p, "Type", c.type));
    ASSERT_TRUE(p->table->SetIntValue(p, "Frequency", c.frequency));
    ASSERT_TRUE(p->table->SetIntValue(p, "Gain", c.gain));
    // One block of the size the band reports; the loop refills it, while the filter memory carries
    // on inside the instance.
    Audio block(1, 256);
    double inEnergy = 0.0, outEnergy = 0.0;
    // The first 180 blocks, 46080 frames or 0.96 s, let the filter's start-up transient die away
    // before measuring.
    for (UINT32 n = 0; n < 200; ++n) {  // about a second; the last 20 blocks are measured
      block.Sine(c.probe, kRate, n * 256);
      // The input energy must be summed before Run, which overwrites the block.
      if (n >= 180) {
        for (float s : block.data[0]) inEnergy += s * s;
      }
      block.Run(p);
      if (n >= 180) {
        for (float s : block.data[0]) outEnergy += s * s;
      }
    }
    // The root of the energy ratio is the amplitude gain. The tolerance is relative, 3 percent:
    // 3.981 may be off by about 0.12.
    EXPECT_NEAR(std::sqrt(outEnergy / inEnergy), c.amplitude, c.amplitude * 0.03f);
  }
}

// The band filters channels side by side; each channel still gets exactly
// the samples a band of its own gives it: any channel count, a channel
// without samples among them, and two channels on one buffer (filtered one
// after the other, as two bands in a row would).
TEST_F(TechLibraryTest, EqualiserGivesEveryChannelWhatABandOfItsOwnGivesIt) {
  constexpr UINT32 kFrames = 256;
  auto makeBand = [&](UINT32 channels) {
    IZNTTechProcess* p = MakeInit("ZNT PEQ", channels, 48000);
    EXPECT_TRUE(p->table->SetIntValue(p, "Gain", 900));
    EXPECT_TRUE(p->table->SetIntValue(p, "Frequency", 700));
    return p;
  };
  // Distinct material per channel, over several blocks so the memory counts.
  auto material = [](UINT32 channel, UINT32 block, std::vector<float>& out) {
    for (UINT32 i = 0; i < kFrames; ++i) {
      const float t = static_cast<float>(block * kFrames + i);
      out[i] = 0.6f * std::sin(0.013f * (channel + 1) * t) + 0.3f * std::sin(0.41f * t + channel);
    }
  };
  struct Case {
    UINT32 channels;
    int withoutSamples;  // index of a channel with null samples; -1: none
  } cases[] = {{1, -1}, {2, -1}, {3, -1}, {5, -1}, {6, -1}, {4, 1}, {6, 0}, {3, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels, without samples: " + std::to_string(c.withoutSamples));
    IZNTTechProcess* band = makeBand(c.channels);
    std::vector<IZNTTechProcess*> alone;
    for (UINT32 ch = 0; ch < c.channels; ++ch) alone.push_back(makeBand(1));
    Audio many(c.channels, kFrames);
    if (c.withoutSamples >= 0) many.list[size_t(c.withoutSamples)].samples = nullptr;
    for (UINT32 block = 0; block < 6; ++block) {
      for (UINT32 ch = 0; ch < c.channels; ++ch) material(ch, block, many.data[ch]);
      many.Run(band);
      for (UINT32 ch = 0; ch < c.channels; ++ch) {
        Audio one(1, kFrames);
        material(ch, block, one.data[0]);
        if (int(ch) != c.withoutSamples) one.Run(alone[ch]);
        ASSERT_EQ(many.data[ch], one.data[0]) << "channel " << ch << ", block " << block;
      }
    }
  }

  // Two channels on one buffer: the second filters the first one's output.
  IZNTTechProcess* band = makeBand(2);
  IZNTTechProcess* first = makeBand(1);
  IZNTTechProcess* second = makeBand(1);
  Audio shared(2, kFrames), chained(1, kFrames);
  shared.list[1].samples = shared.data[0].data();
  for (UINT32 block = 0; block < 4; ++block) {
    material(0, block, shared.data[0]);
    material(0, block, chained.data[0]);
    shared.Run(band);
    chained.Run(first);
    chained.Run(second);
    ASSERT_EQ(shared.data[0], chained.data[0]) << "block " << block;
  }
}

TEST_F(TechLibraryTest, EqualiserTakesOverTheFilterMemoryOfAnotherBand) {
  // Every band gets the same settings, so outputs can differ only through filter memory.
  auto makeBand = [&](UINT32 channels) {
    IZNTTechProcess* p = MakeInit("ZNT PEQ", channels, 48000);
    EXPECT_TRUE(p->table->SetIntValue(p, "Gain", 1800));
    EXPECT_TRUE(p->table->SetIntValue(p, "Frequency", 300));
    return p;
  };
  IZNTTechProcess* running = makeBand(2);
  IZNTTechProcess* taker = makeBand(2);
  IZNTTechProcess* fresh = makeBand(2);
  Audio warmUp(2, 256);
  warmUp.Sine(250.0f, 48000, 0);
  // Leaves running with non-zero memory, while taker and fresh have processed nothing yet.
  warmUp.Run(running);

  ASSERT_TRUE(taker->table->CopyStateFrom(taker, running));
  Audio next(2, 256), nextTaker(2, 256), nextFresh(2, 256);
  // The same second block for all three, starting at frame 256 where the warm-up ended.
  next.Sine(250.0f, 48000, 256);
  nextTaker.Sine(250.0f, 48000, 256);
  nextFresh.Sine(250.0f, 48000, 256);
  next.Run(running);
  nextTaker.Run(taker);
  nextFresh.Run(fresh);
  // Exact equality is justified: equal coefficients, memory and input go through the same
  // arithmetic.
  EXPECT_EQ(nextTaker.data, next.data);  // continues exactly where the other stood
  EXPECT_NE(nextFresh.data, next.data);  // a band without the memory starts from rest

  // Refused: another kind, another channel count, itself, no instance, an
  // instance of another library, an instance before Init.
  IZNTTechProcess* gain = MakeInit("ZNT Gain", 2, 48000);
  IZNTTechProcess* mono = makeBand(1);
  IZNTTechProcess* uninitialised = Make("ZNT PEQ");
  // A zeroed table that is not the library's own: the instance has to be refused without a call
  // through its table.
  ZNTTechProcessTable foreignTable{};
  IZNTTechProcess foreign{&foreignTable};
  struct Case {
    IZNTTechProcess* self;
    IZNTTechProcess* other;
  } refused[] = {
      {taker, gain},  {gain, running}, {mono, running},          {taker, taker},
      {taker, nullptr}, {taker, &foreign}, {uninitialised, running}, {running, uninitialised},
  };
  // Both sides of the mismatch are covered, with the uninitialised band once as the taker and once
  // as the source.
  for (const Case& c : refused) {
    EXPECT_FALSE(c.self->table->CopyStateFrom(c.self, c.other));
  }
}

TEST_F(TechLibraryTest, NoiseGateSendsItsMonoMixInPieces) {
  IZNTTechProcess* p = MakeInit("ZNT AEC/NR", 2, 16000);
  ASSERT_NE(p, nullptr);
  // With the gate off the samples stay as they are, so the expected mix depends only on the input.
  ASSERT_TRUE(p->table->SetTextValue(p, "Mode", "Off"));
  SidechainRecorder recorder;
  recorder.fill = 9.0f;  // a sender's channel is not read back
  TechSidechainCallback callback = recorder.Callback();
  Audio audio(2, 2500);
  audio.data[0].assign(2500, 0.2f);
  audio.data[1].assign(2500, 0.4f);
  audio.Run(p, &callback);

  // 2500 frames split into two full pieces of 1024 and the remaining 452.
  EXPECT_EQ(recorder.frames, (std::vector<UINT32>{1024, 1024, 452}));
  EXPECT_EQ(recorder.lone, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(recorder.position, (std::vector<UINT32>{7, 7, 7}));
  ASSERT_EQ(recorder.samples.size(), 2500u);
  // The mix is the mean of the channels, (0.2 + 0.4) / 2 = 0.3, not their sum.
  for (float s : recorder.samples) ASSERT_NEAR(s, 0.3f, 1e-6f);
  EXPECT_EQ(audio.data[0], std::vector<float>(2500, 0.2f));  // "Off" passes the input
  audio.Run(p);  // without a callback nothing is sent
  EXPECT_EQ(recorder.frames.size(), 3u);
}

// Relies on the initial settings, mode "Gate" and a threshold of -60 dB, which is 0.001 in
// amplitude. A constant signal has its own value as its level.
TEST_F(TechLibraryTest, NoiseGateClosesBelowItsThreshold) {
  struct Case {
    float input;
    float output;  // after half a second
  } cases[] = {
      {0.0001f, 0.0f},  // -80 dB, below the -60 dB threshold
      {0.1f, 0.1f},     // -20 dB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    IZNTTechProcess* p = MakeInit("ZNT AEC/NR", 1, 16000);
    ASSERT_NE(p, nullptr);
    SidechainRecorder recorder;
    TechSidechainCallback callback = recorder.Callback();
    // 8000 frames at 16000 Hz are half a second, many times the gate's 5 ms, so the last sample
    // shows the settled gain.
    Audio audio(1, 8000);
    audio.Fill(c.input);
    audio.Run(p, &callback);
    // The tolerance is a hundredth of the quieter input, so a gate left open would fail the first
    // row.
    EXPECT_NEAR(audio.data[0].back(), c.output, 1e-6f);
    EXPECT_NEAR(recorder.samples.back(), c.output, 1e-6f);  // the side chain is gated too
  }
}

// Threshold and depth stay at their initial values. A depth of 12 dB gives the factor 10^(-12/20)
// = 0.2512, so 0.8 falls to about 0.2.
TEST_F(TechLibraryTest, DuckerFollowsTheSidechainLevel) {
  struct Case {
    const char* mode;
    bool withCallback;
    float sidechain;
    float gain;  // of the render signal after half a second
  } cases[] = {
      {"Duck", true, 0.5f, 0.2512f},   // -6 dBFS side chain: ducked by the 12 dB depth
      {"Duck", true, 0.001f, 1.0f},    // -60 dBFS: below the -40 dB threshold
      {"Duck", true, 0.0f, 1.0f},      // silence
      {"Duck", false, 0.5f, 1.0f},     // no callback, nothing to follow
      {"Off", true, 0.5f, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.sidechain));
    IZNTTechProcess* p = MakeInit("ZNT KIRO+", 2, 48000);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->table->SetTextValue(p, "Mode", c.mode));
    SidechainRecorder recorder;
    // The recorder plays the sender here: its constant answer is the side-chain level that the
    // ducker measures.
    recorder.fill = c.sidechain;
    TechSidechainCallback callback = recorder.Callback();
    Audio audio(2, 24000);
    audio.Fill(0.8f);
    audio.Run(p, c.withCallback ? &callback : nullptr);
    EXPECT_NEAR(audio.data[0].back(), 0.8f * c.gain, 0.8f * c.gain * 0.01f);
    // Both channels must get the identical gain, so the comparison is exact.
    EXPECT_EQ(audio.data[1].back(), audio.data[0].back());
    if (c.withCallback) {
      // Asked in pieces, each a lone zeroed channel of position 7.
      ASSERT_EQ(recorder.frames.size(), 24u);
      // 23 full pieces cover 23552 frames, which leaves 448 for the last. The count holds in mode
      // "Off" too, so the ducker asks even when it does not duck.
      EXPECT_EQ(recorder.frames.back(), 24000u - 23 * 1024);
      EXPECT_EQ(recorder.position.front(), 7u);
      EXPECT_TRUE(recorder.lone.front());
      // The recorder stores samples before filling them, so this shows the buffer as the ducker
      // offered it.
      EXPECT_EQ(recorder.samples.front(), 0.0f);
    }
  }
}

TEST_F(TechLibraryTest, SidechainPipePassesAudioUnchanged) {
  IZNTTechProcess* p = MakeInit("Sidechain Pipe", 2, 48000);
  ASSERT_NE(p, nullptr);
  Audio audio(2, 480);
  audio.Sine(440.0f, 48000, 0);
  // A copy, because Run works in place; the comparison is exact since no arithmetic may touch the
  // samples.
  const auto before = audio.data;
  SidechainRecorder recorder;
  TechSidechainCallback callback = recorder.Callback();
  audio.Run(p, &callback);
  EXPECT_EQ(audio.data, before);
  // The callback is offered but must stay unused.
  EXPECT_TRUE(recorder.frames.empty());
}

}  // namespace
