/*
 * Exercises ZNTAPOProcessWrapper from creation through Init, Process, control access and
 * side-chain hooks, mostly against a probe library whose instances report what reached them. A
 * test builds a wrapper through the fixture, calls Init with channels and rate, pushes planar
 * float buffers through Process, then checks the samples and asks the probe for counters such as
 * LastFrames or its call Log. Those questions travel through GetValue, the same path that ordinary
 * control values take. The hook classes receive side-chain audio during Process and must outlive
 * the wrappers that point to them. A few tests use the real library instead, where the audible
 * result or the control records matter.
 */
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <boost/any.hpp>
#include <gtest/gtest.h>

#include "Core/audio/ZNTAudioDataFloat.h"
#include "Core/audio/testing/ZNTAudioTestData.h"
#include "Core/engine/ZNTAPOProcessWrapper.h"
#include "Core/engine/tests/ProcessLibraryFolders.h"
#include "Platform/base/PlatformRoot.h"

namespace {

using znt::testing::ReadChannel;

using znt::testing::ModuleFileBeside;
using znt::testing::ScopedModulePath;

// One side-chain call as a hook saw it.
struct HookCall {
  ZNTAPOProcessWrapper* wrapper;
  uint32_t frames;
  uint32_t channels;
  uint32_t rate;
  // Type of channel 0 only, which is enough because the side-chain buffers checked here are mono.
  uint32_t type;
  std::vector<float> samples;
};

// Records every call; as a receiver it fills the buffer with `fill`.
class RecordingHook : public IZNTAPOProcessWrapperHook {
 public:
  // Runs for senders and receivers alike, so the incoming samples have to be copied before the
  // fill overwrites them. The sender test relies on this order: it expects the ramp 1 to 160 in
  // the record although the buffer itself ends up holding the fill value.
  void OnSidechainAudio(ZNTAPOProcessWrapper* wrapper,
                        IZNTAudioData<float>* data) ZNT_REALTIME override {
    HookCall call{wrapper, data->GetFrameCount(), data->GetChannelCount(), data->GetSampleRate(),
                  data->GetChannelType(0), {}};
    float* samples = data->GetBuffer(/*write=*/true, /*interleaved=*/false);
    call.samples.assign(samples, samples + call.frames * call.channels);
    // Writes the first `frames` samples of a planar buffer, which is channel 0; for a mono
    // side-chain buffer that is all of it.
    for (uint32_t i = 0; i < call.frames; ++i) samples[i] = fill;
    data->ReleaseBuffer();
    calls.push_back(std::move(call));
  }

  float fill = 0.0f;
  std::vector<HookCall> calls;
};

// A hook that passes what a sender gave on to a receiver, as a side-chain
// link between a capture and a render chain would.
class LoopbackHook : public IZNTAPOProcessWrapperHook {
 public:
  void OnSidechainAudio(ZNTAPOProcessWrapper* wrapper,
                        IZNTAudioData<float>* data) ZNT_REALTIME override {
    float* samples = data->GetBuffer(/*write=*/true, /*interleaved=*/false);
    // One hook object serves both ends of the link, so the instance id given to Create decides the
    // direction: "sender" stores, any other id reads.
    if (wrapper->GetInstanceId() == "sender") {
      // Replaces the previous buffer instead of queueing behind it, so a receiver sees just the
      // latest sender call.
      held.assign(samples, samples + data->GetFrameCount());
    } else {
      // A receiver that asks for more frames than are held gets zeros for the rest, and silence
      // throughout if no sender has run yet.
      for (uint32_t i = 0; i < data->GetFrameCount(); ++i) samples[i] = i < held.size() ? held[i] : 0;
    }
    data->ReleaseBuffer();
  }
  std::vector<float> held;
};

// Builds a ramp that runs on from one channel into the next, so frame i of channel c holds start +
// c * frames + i. With 441 frames and start 1, channel 0 spans 1 to 441 and channel 1 begins at
// 442, which makes swapped or shifted channels visible.
ZNTAudioDataFloat Planar(uint32_t frames, uint32_t channels, uint32_t rate, float start) {
  // Widened before multiplying so that the product is formed in size_t and not in 32 bits.
  std::vector<float> samples(size_t{frames} * channels);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = start + static_cast<float>(i);
  ZNTAudioDataFloat data;
  data.Assign(samples.data(), frames, channels, /*interleaved=*/false, rate);
  return data;
}

// Leaves the value an empty boost::any, which suits a query; callers that set a control fill it in
// afterwards.
ZNTKVCValue Named(const std::string& name) {
  ZNTKVCValue v;
  v.name = name;
  return v;
}

// Supplies ready-made wrappers and typed reads of instance values. Probe and Real differ in the
// module path that is in force while Create runs.
class ZNTAPOProcessWrapperTest : public ::testing::Test {
 protected:
  // A wrapper over a technology of the probe library.
  std::unique_ptr<ZNTAPOProcessWrapper> Probe(const std::string& tech, const std::string& id = "",
                                              const std::string& hook = "",
                                              IZNTAPOProcessWrapperHook* target = nullptr) {
    // Must be in place before Create and ends with this helper, so a test that calls Create again
    // needs a guard of its own.
    ScopedModulePath module(ModuleFileBeside(u"probe"));
    auto w = std::make_unique<ZNTAPOProcessWrapper>();
    // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns one. A failed Create is therefore reported here, and the test goes on
    // with a wrapper that has no instance.
    EXPECT_TRUE(w->Create(tech, id, hook, target)) << tech;
    return w;
  }
  // A wrapper over a technology of the real library.
  std::unique_ptr<ZNTAPOProcessWrapper> Real(const std::string& tech, const std::string& id = "",
                                             const std::string& hook = "",
                                             IZNTAPOProcessWrapperHook* target = nullptr) {
    ScopedModulePath module(ModuleFileBeside(u""));
    auto w = std::make_unique<ZNTAPOProcessWrapper>();
    EXPECT_TRUE(w->Create(tech, id, hook, target)) << tech;
    return w;
  }

  // Checks the type as well as the presence of a value: any_cast throws bad_any_cast if the
  // wrapper answered with text, or if GetValue failed and left the value empty.
  static INT32 Number(ZNTAPOProcessWrapper& w, const std::string& name) {
    ZNTKVCValue v = Named(name);
    EXPECT_TRUE(w.GetValue(v)) << name;
    return boost::any_cast<ZNTLong>(v.value);
  }
  // Counterpart of Number for texts; a value that came back as a number makes the cast throw.
  static std::string Text(ZNTAPOProcessWrapper& w, const std::string& name) {
    ZNTKVCValue v = Named(name);
    EXPECT_TRUE(w.GetValue(v)) << name;
    return boost::any_cast<std::string>(v.value);
  }
};

TEST_F(ZNTAPOProcessWrapperTest, NewWrapperHasNothing) {
  ZNTAPOProcessWrapper w;
  EXPECT_EQ(w.GetInstance(), nullptr);
  EXPECT_EQ(w.GetInstanceId(), "");
  EXPECT_EQ(w.GetLatency(), 0u);
  EXPECT_FALSE(w.IsBypassed());
  EXPECT_FALSE(w.Init(2, 48000));
  ZNTKVCValue v = Named("Gain");
  v.value = ZNTLong(1);
  EXPECT_FALSE(w.SetValue(v));
  EXPECT_FALSE(w.GetValue(v));
  // Starts with two entries so that an empty result proves the call cleared the list and did not
  // merely leave it alone.
  std::vector<ZNTKVCControlInfo> info(2);
  EXPECT_EQ(w.GetControlInfo(info), 0);
  EXPECT_TRUE(info.empty());
  ZNTAudioDataFloat data = Planar(64, 2, 48000, 1.0f);
  // Without an instance the audio passes through unchanged: the ramp's first sample is 1 before
  // the call and still 1 after it.
  w.Process(&data);
  EXPECT_EQ(ReadChannel(data, 0)[0], 1.0f);
}

TEST_F(ZNTAPOProcessWrapperTest, CreateFailuresLeaveNoInstance) {
  const std::string drive = platform::PlatformRoot() + "/drive_c";
  // Gives the first case a directory that exists but in which this test puts no library.
  ASSERT_TRUE(platform::MakeDirectories(drive + "/empty"));
  struct Case {
    ZNTWString modulePath;
    const char* tech;
  } cases[] = {
      {u"C:\\empty\\znt_apo.dll", "ZNT Gain"},
      {ModuleFileBeside(u"partial"), "ZNT Gain"},
      {ModuleFileBeside(u""), "ZNT Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tech);
    auto w = Probe("Probe", "old");  // an earlier instance is given back first
    // Comes after Probe has returned, since Probe sets its own path for its own Create. This path
    // is the one the failing Create below sees.
    ScopedModulePath module(c.modulePath);
    RecordingHook hook;
    EXPECT_FALSE(w->Create(c.tech, "new", "Sidechain Pipe", &hook));
    EXPECT_EQ(w->GetInstance(), nullptr);
    EXPECT_EQ(w->GetInstanceId(), "");
    EXPECT_FALSE(w->Init(2, 48000));
  }
  // A second wrapper does the counting because w loses its instance in a failed Create and could
  // no longer answer. The expected 2 is the observer plus w, so it also shows that the loop above
  // left no instance behind.
  auto observer = Probe("Probe");
  auto w = Probe("Probe");
  EXPECT_EQ(Number(*observer, "LiveInstances"), 2);
  {
    ScopedModulePath module(ModuleFileBeside(u"probe"));
    EXPECT_FALSE(w->Create("No Such Probe", "x", "", nullptr));
    // Down from 2 to 1: the failed Create had already given back the old instance of w and put
    // none in its place.
    EXPECT_EQ(Number(*observer, "LiveInstances"), 1);
    EXPECT_TRUE(w->Create("Probe", "x", "", nullptr));
    EXPECT_EQ(Number(*observer, "LiveInstances"), 2);
  }
  // The chain deletes a wrapper through its block face.
  std::unique_ptr<IZNTAudioProcess<float>> block(w.release());
  // Release passed ownership on, so this is the single deletion. The count falling from 2 to 1
  // shows that destroying through the base interface still reaches the wrapper's cleanup.
  block.reset();
  EXPECT_EQ(Number(*observer, "LiveInstances"), 1);
}

TEST_F(ZNTAPOProcessWrapperTest, InitSetsUpTheInstanceAndItsBlocking) {
  struct Case {
    const char* tech;
    // Twice the block size for a blocked technology, so 256 gives 512, and 0 where buffers are
    // passed on whole.
    uint32_t latency;
  } cases[] = {{"Probe", 0}, {"Probe 256", 512}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tech);
    auto w = Probe(c.tech);
    ASSERT_TRUE(w->Init(2, 44100));
    EXPECT_EQ(w->GetLatency(), c.latency);
    EXPECT_EQ(w->GetChannels(), 2u);
    EXPECT_EQ(w->GetSampleRate(), 44100u);
    ASSERT_TRUE(w->Init(1, 48000));  // again: same instance, primed again
    EXPECT_EQ(w->GetLatency(), c.latency);
    EXPECT_EQ(Text(*w, "Log"), "Init(2,44100);Init(1,48000);");
  }

  // Block sizes whose rings would wrap or be absurdly large are refused
  // like a refusing instance.
  struct Block {
    // The latency is twice this in 32 bits: 65536 gives 131072, while 1u << 31 would wrap to 0 and
    // 0xFFFFFFFF to 0xFFFFFFFE, so a limit tested only after doubling could miss the largest
    // sizes.
    uint32_t frames;
    bool accepted;
  } blocks[] = {{65536, true}, {65537, false}, {1u << 30, false}, {1u << 31, false},
                {0xFFFFFFFFu, false}};
  for (const Block& b : blocks) {
    SCOPED_TRACE(b.frames);
    // The block size travels in the technology name, as in "Probe Block 65536".
    auto w = Probe("Probe Block " + std::to_string(b.frames));
    EXPECT_EQ(w->Init(2, 48000), b.accepted);
    EXPECT_EQ(w->GetLatency(), b.accepted ? 2 * b.frames : 0u);
    EXPECT_EQ(w->GetChannels(), b.accepted ? 2u : 0u);
  }

  auto refusing = Probe("Refuse Init");
  EXPECT_FALSE(refusing->Init(2, 48000));
  EXPECT_EQ(refusing->GetLatency(), 0u);
  EXPECT_EQ(refusing->GetChannels(), 0u);
  EXPECT_EQ(refusing->GetSampleRate(), 0u);

  // A refused Init after a good one removes the blocking.
  auto blocked = Probe("Probe 256");
  ASSERT_TRUE(blocked->Init(2, 48000));
  // Zero channels make Init fail. The earlier latency of 512 must not survive, or a caller would
  // compensate for a delay that is gone.
  EXPECT_FALSE(blocked->Init(0, 48000));
  EXPECT_EQ(blocked->GetLatency(), 0u);
}

TEST_F(ZNTAPOProcessWrapperTest, UnblockedInstanceGetsEachBufferWhole) {
  auto w = Probe("Probe");
  ASSERT_TRUE(w->Init(3, 48000));
  const uint32_t sizes[] = {441, 480, 7};
  for (uint32_t frames : sizes) {
    SCOPED_TRACE(frames);
    ZNTAudioDataFloat data = Planar(frames, 3, 48000, 1.0f);
    ASSERT_TRUE(data.SetChannelType(2, kZNTChannelTypeSideChain));
    w->Process(&data);
    EXPECT_EQ(Number(*w, "LastFrames"), static_cast<INT32>(frames));
    EXPECT_EQ(Number(*w, "LastChannels"), 3);
    EXPECT_EQ(Text(*w, "Positions"), "0,1,7");  // the buffer's channel types
    EXPECT_EQ(Number(*w, "CallbackGiven"), 0);
    // Worked in place: every channel doubled.
    for (uint32_t c = 0; c < 3; ++c) {
      std::vector<float> got = ReadChannel(data, c);
      // For 441 frames and channel 1 the input runs from 442 to 882, so the doubled ends are 884
      // and 1764. Checking both ends catches a channel that was worked on only in part.
      EXPECT_EQ(got.front(), 2.0f * (1.0f + static_cast<float>(c * frames)));
      EXPECT_EQ(got.back(), 2.0f * (static_cast<float>((c + 1) * frames)));
    }
  }
  // A buffer without frames still hands the instance its channel list.
  ZNTAudioDataFloat empty;
  empty.Init(0, 3, 48000);
  w->Process(&empty);
  EXPECT_EQ(Number(*w, "LastFrames"), 0);
  EXPECT_EQ(Number(*w, "LastChannels"), 3);
  // Three sized buffers plus the empty one, which counts as a call too.
  EXPECT_EQ(Number(*w, "ProcessCalls"), 4);
}

TEST_F(ZNTAPOProcessWrapperTest, BlockedInstanceGetsBlocksOf256AndDelaysBy512) {
  auto w = Probe("Probe 256");
  ASSERT_TRUE(w->Init(2, 48000));
  ASSERT_EQ(w->GetLatency(), 512u);
  // A ramp fed in buffers of 441 frames leaves doubled and 512 frames later.
  std::vector<float> out0, out1;
  // Carries the ramp on across calls, so a frame lost or repeated at a buffer boundary shifts
  // every later value.
  uint32_t fed = 0;
  for (int call = 0; call < 8; ++call) {
    std::vector<float> samples(2 * 441);
    for (uint32_t i = 0; i < 441; ++i) {
      // The ramp starts at 1 and not 0, which keeps its first sample distinct from the zeros of
      // the delay. The second channel is negated so that a mix-up of the two would show.
      samples[i] = static_cast<float>(fed + i + 1);
      samples[441 + i] = -static_cast<float>(fed + i + 1);
    }
    fed += 441;
    ZNTAudioDataFloat data;
    data.Assign(samples.data(), 441, 2, /*interleaved=*/false, 48000);
    w->Process(&data);
    EXPECT_EQ(data.GetFrameCount(), 441u);
    std::vector<float> a = ReadChannel(data, 0), b = ReadChannel(data, 1);
    out0.insert(out0.end(), a.begin(), a.end());
    out1.insert(out1.end(), b.begin(), b.end());
  }
  for (uint32_t k = 0; k < out0.size(); ++k) {
    // Frame 511 is still 0, frame 512 is 2 * 1 = 2, and the last one, frame 3527, is 2 * 3016 =
    // 6032.
    const float expected = k < 512 ? 0.0f : 2.0f * static_cast<float>(k - 512 + 1);
    ASSERT_EQ(out0[k], expected) << k;
    ASSERT_EQ(out1[k], -expected) << k;
  }
  EXPECT_EQ(Number(*w, "LastFrames"), 256);
  EXPECT_EQ(Number(*w, "LastChannels"), 2);
  // 8 x 441 frames and the one primed block make 14 whole blocks; the
  // output ring takes 13 of them so far.
  EXPECT_EQ(Number(*w, "ProcessCalls"), 13);
}

TEST_F(ZNTAPOProcessWrapperTest, BypassIsOnlyAFlag) {
  auto w = Probe("Probe");
  ASSERT_TRUE(w->Init(1, 48000));
  w->SetBypass(/*bypass=*/true);
  EXPECT_TRUE(w->IsBypassed());
  ZNTAudioDataFloat data = Planar(16, 1, 48000, 1.0f);
  // The flag does not stop processing: the call is counted and the sample goes from 1 to 2. Code
  // that wants a real bypass has to check IsBypassed and leave Process out.
  w->Process(&data);
  EXPECT_EQ(Number(*w, "ProcessCalls"), 1);
  EXPECT_EQ(ReadChannel(data, 0)[0], 2.0f);
  w->SetBypass(/*bypass=*/false);
  EXPECT_FALSE(w->IsBypassed());
}

TEST_F(ZNTAPOProcessWrapperTest, ControlValuesAreRoutedByInstanceIdAndOfferedAsNumbersFirst) {
  auto asLong = [](const std::string& name, int32_t n) {
    ZNTKVCValue v = Named(name);
    v.value = ZNTLong(n);
    return v;
  };
  auto asText = [](const std::string& name, const std::string& text) {
    ZNTKVCValue v = Named(name);
    v.value = text;
    return v;
  };
  struct Case {
    ZNTKVCValue value;
    bool taken;
    std::string log;  // the calls that reached the instance
  } cases[] = {
      {asLong("Level", 5), true, "SetInt(Level,5);"},
      {asLong("eq1:Level", -5), true, "SetInt(Level,-5);"},
      {asLong(":Level", 6), true, "SetInt(Level,6);"},
      {asLong("eq2:Level", 5), false, ""},
      {asLong("EQ1:Level", 5), false, ""},
      {asText("Level", "7"), true, "SetInt(Level,7);"},
      {asText("Name", "Two"), true, "SetInt(Name,0);SetText(Name,Two);"},
      {asText("eq1:Name", "4x2"), true, "SetInt(Name,0);SetText(Name,4x2);"},
      {asLong("Name", 3), true, "SetInt(Name,3);SetText(Name,3);"},
      {asText("Other", "abc"), false, "SetInt(Other,0);SetText(Other,abc);"},
      {asText("eq1:a:b", "x"), false, "SetInt(a:b,0);SetText(a:b,x);"},
  };
  // The part before the first colon must equal the instance id exactly, case included, or be
  // absent or empty; "eq1:a:b" therefore addresses the control "a:b". A number goes to SetInt and,
  // if refused, to SetText as its digits. Text that is not wholly a number is offered as 0 first,
  // so "4x2" arrives as 0 and not as 4.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.name + "=" + c.value.GetString());
    auto w = Probe("Probe", "eq1");
    ASSERT_TRUE(w->Init(1, 48000));
    // The log already holds the Init entry, so each case compares against this prefix plus its own
    // calls. Reading the log must not add to it, as the cases with an empty expectation confirm.
    const std::string before = Text(*w, "Log");
    EXPECT_EQ(w->SetValue(c.value), c.taken);
    EXPECT_EQ(Text(*w, "Log"), before + c.log);
  }
}

TEST_F(ZNTAPOProcessWrapperTest, GetValueGivesANumberElseAText) {
  auto w = Probe("Probe", "eq1");
  ZNTKVCValue level = Named("Level");
  level.value = ZNTLong(42);
  // Set without a preceding Init: control values are accepted as soon as the instance exists.
  ASSERT_TRUE(w->SetValue(level));
  ZNTKVCValue name = Named("Name");
  name.value = std::string("Two");
  ASSERT_TRUE(w->SetValue(name));

  struct Case {
    std::string name;
    bool given;
    std::string text;  // the value text afterwards
    bool isLong;
  } cases[] = {
      {"Level", true, "42", true},
      {"eq1:Level", true, "42", true},
      {"eq2:Level", false, "untouched", false},
      {"Name", true, "Two", false},
      {"NullText", true, "", false},
      {"Missing", false, "untouched", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZNTKVCValue v = Named(c.name);
    // A marker that a refused GetValue has to leave in place. It also separates a null text, which
    // is given and reads as empty, from a control that is not there.
    v.value = std::string("untouched");
    EXPECT_EQ(w->GetValue(v), c.given);
    EXPECT_EQ(v.GetString(), c.text);
    // The text alone cannot tell the number 42 from the string "42", so the stored type is
    // compared as well.
    EXPECT_EQ(v.value.type() == typeid(ZNTLong), c.isLong);
    // The name keeps its "eq1:" prefix; routing must not strip it from the caller's value.
    EXPECT_EQ(v.name, c.name);
  }
}

TEST_F(ZNTAPOProcessWrapperTest, ControlInfoComesFromTheRecords) {
  auto eq = Real("ZNT PEQ");
  std::vector<ZNTKVCControlInfo> info;
  ASSERT_EQ(eq->GetControlInfo(info), 4);
  ASSERT_EQ(info.size(), 4u);
  EXPECT_EQ(info[0].name, "Frequency");
  EXPECT_EQ(info[0].type, 5u);
  EXPECT_EQ(info[0].scale, 1.0f);
  EXPECT_EQ(info[0].firstWord, 20u);
  EXPECT_EQ(info[0].secondWord, 20000u);
  EXPECT_EQ(info[1].name, "Gain");
  EXPECT_EQ(info[1].type, 2u);
  EXPECT_EQ(info[1].scale, 100.0f);
  // The word is unsigned, so -2400 is held as 4294964896 and needs the cast to read as negative.
  EXPECT_EQ(static_cast<INT32>(info[1].firstWord), -2400);
  EXPECT_EQ(info[3].name, "Type");
  EXPECT_EQ(info[3].valueNames,
            (std::vector<std::string>{"Peak", "LowShelf", "HighShelf"}));

  struct Case {
    const char* tech;
    int count;  // what the instance reports
    int result;
  } none[] = {{"No Controls", 0, 0},
              {"Negative Controls", -1, -1},
              {"Null Records", 2, 0},  // a count without records describes nothing
              // Beyond the bounds of a real list: never read.
              {"Many Controls", 0x7FFFFFFF, 0},
              {"Many Value Names", 1, 0}};
  for (const Case& c : none) {
    SCOPED_TRACE(c.tech);
    auto w = Probe(c.tech);
    std::vector<ZNTKVCControlInfo> out(3);
    // A negative count is handed on as it is, whereas a positive count whose records cannot be
    // used turns into 0. The list is emptied either way.
    EXPECT_EQ(w->GetControlInfo(out), c.result);
    EXPECT_TRUE(out.empty());
  }

  // Null texts in the records read as empty ones.
  auto odd = Probe("Null Names");
  std::vector<ZNTKVCControlInfo> out;
  ASSERT_EQ(odd->GetControlInfo(out), 3);
  EXPECT_EQ(out[0].name, "");
  EXPECT_TRUE(out[0].valueNames.empty());  // null array despite a count of 2
  EXPECT_EQ(out[0].scale, 100.0f);
  EXPECT_EQ(out[1].name, "Mode");
  // The null name in the middle keeps its place, so "C" stays at index 2; dropping it would shift
  // the names against their positions.
  EXPECT_EQ(out[1].valueNames, (std::vector<std::string>{"A", "", "C"}));
  EXPECT_EQ(out[2].name, "Plain");
  EXPECT_TRUE(out[2].valueNames.empty());
}

TEST_F(ZNTAPOProcessWrapperTest, SidechainHooksFollowTheTechnologyAndTheHookName) {
  enum Kind { kNone, kSender, kReceiver };
  struct Case {
    const char* tech;
    const char* hook;
    bool target;
    Kind kind;
  } cases[] = {
      {"ZNT AEC/NR", "Sidechain Pipe", true, kSender},
      {"ZNT KIRO+", "Sidechain Pipe", true, kReceiver},
      {"ZNT KIRO+", "sidechain pipe", true, kNone},
      {"ZNT KIRO+", "Other", true, kNone},
      {"ZNT KIRO+", "", true, kNone},
      {"ZNT KIRO+", "Sidechain Pipe", false, kNone},
      {"ZNT AEC/NR", "Sidechain Pipe ", true, kNone},
      {"Probe", "Sidechain Pipe", true, kNone},
  };
  // A callback needs three things together: one of the two side-chain technologies, a hook name
  // that matches exactly, and a target. Another case, a trailing space or a null target each
  // leaves the instance without one.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tech) + " / " + c.hook + (c.target ? "" : " / no target"));
    // Declared before the wrapper so that it is destroyed after it; the wrapper holds a plain
    // pointer to the hook.
    RecordingHook hook;
    hook.fill = 0.25f;
    auto w = Probe(c.tech, "id", c.hook, c.target ? &hook : nullptr);
    ASSERT_TRUE(w->Init(2, 16000));
    ZNTAudioDataFloat data = Planar(160, 2, 16000, 0.0f);
    // The hook runs inside this call, so its records can be checked as soon as Process returns.
    w->Process(&data);
    EXPECT_EQ(Number(*w, "CallbackGiven"), c.kind == kNone ? 0 : 1);
    if (c.kind == kNone) {
      EXPECT_TRUE(hook.calls.empty());
      continue;
    }
    // The wrong calls (two channels, position 0, null samples, 0 frames, no
    // channel) were ignored; the lone position-7 channel arrived once as a
    // mono buffer of 160 frames at the wrapper's rate.
    ASSERT_EQ(hook.calls.size(), 1u);
    const HookCall& call = hook.calls[0];
    EXPECT_EQ(call.wrapper, w.get());
    EXPECT_EQ(call.frames, 160u);
    EXPECT_EQ(call.channels, 1u);
    EXPECT_EQ(call.rate, 16000u);
    EXPECT_EQ(call.type, 7u);
    if (c.kind == kSender) {
      ASSERT_EQ(call.samples.size(), 160u);
      for (uint32_t i = 0; i < 160; ++i) ASSERT_EQ(call.samples[i], static_cast<float>(i + 1));
    } else {
      EXPECT_EQ(call.samples, std::vector<float>(160, 0.0f));  // a fresh buffer
      EXPECT_EQ(Number(*w, "Touched"), 0);
      EXPECT_EQ(Number(*w, "Received"), 40);  // 160 x 0.25 came back to the instance
    }
  }
}

// A receiver hook that leaves fewer frames than asked: only those reach the
// instance, the rest of its channel keeps what it held.
class ShrinkingHook : public IZNTAPOProcessWrapperHook {
 public:
  void OnSidechainAudio(ZNTAPOProcessWrapper*, IZNTAudioData<float>* data) ZNT_REALTIME override {
    // Cuts the buffer from the 160 frames asked for to 80. The sample pointer is fetched only
    // afterwards, so that it belongs to the resized buffer.
    data->Init(80, 1, data->GetSampleRate());
    float* samples = data->GetBuffer(/*write=*/true, /*interleaved=*/false);
    for (uint32_t i = 0; i < 80; ++i) samples[i] = 0.5f;
    data->ReleaseBuffer();
  }
};

TEST_F(ZNTAPOProcessWrapperTest, ReceiverGetsNoMoreThanTheHookLeft) {
  ShrinkingHook hook;
  auto w = Probe("ZNT KIRO+", "id", "Sidechain Pipe", &hook);
  ASSERT_TRUE(w->Init(1, 16000));
  ZNTAudioDataFloat data = Planar(160, 1, 16000, 0.0f);
  w->Process(&data);
  // 80 x 0.5 from the hook, and the probe's own -1 in the other 80 frames.
  EXPECT_EQ(Number(*w, "Received"), -40);
}

TEST_F(ZNTAPOProcessWrapperTest, CaptureNoiseGateDucksRenderThroughTheSidechain) {
  // Shared by both wrappers and declared first, so it outlives them.
  LoopbackHook link;
  auto sender = Real("ZNT AEC/NR", "sender", "Sidechain Pipe", &link);
  auto receiver = Real("ZNT KIRO+", "receiver", "Sidechain Pipe", &link);
  ASSERT_TRUE(sender->Init(1, 48000));
  ASSERT_TRUE(receiver->Init(2, 48000));

  float last = 0.0f;
  for (int period = 0; period < 50; ++period) {  // half a second of 10 ms periods
    ZNTAudioDataFloat capture;
    std::vector<float> voice(480, 0.5f);
    capture.Assign(voice.data(), 480, 1, /*interleaved=*/false, 48000);
    // The sender goes first in each period so that the receiver ducks by the voice of the same
    // period and not by the one before.
    sender->Process(&capture);
    ZNTAudioDataFloat render;
    std::vector<float> music(960, 0.8f);
    render.Assign(music.data(), 480, 2, /*interleaved=*/false, 48000);
    receiver->Process(&render);
    // Overwritten each period, so the check sees the last frame of the second channel after 50
    // periods, when the gain has had time to settle.
    last = ReadChannel(render, 1).back();
  }
  ASSERT_EQ(link.held.size(), 480u);
  EXPECT_NEAR(link.held.back(), 0.5f, 1e-6f);
  // 12 dB down is a factor of 10^(-12/20), about 0.2512, so 0.8 becomes about 0.201; the tolerance
  // is 1 % of that.
  EXPECT_NEAR(last, 0.8f * 0.2512f, 0.8f * 0.2512f * 0.01f);  // ducked by 12 dB
}

TEST_F(ZNTAPOProcessWrapperTest, InstancesTakeOverEachOthersState) {
  auto running = Real("ZNT PEQ", "a");
  auto incoming = Real("ZNT PEQ", "b");
  auto gain = Real("ZNT Gain", "c");
  auto mono = Real("ZNT PEQ", "d");
  ASSERT_TRUE(running->Init(2, 48000));
  ASSERT_TRUE(incoming->Init(2, 48000));
  ASSERT_TRUE(gain->Init(2, 48000));
  ASSERT_TRUE(mono->Init(1, 48000));
  // Called through the instance's own function table with the instance as first argument, since
  // the test goes past the wrapper here. The pointer is borrowed and valid only while its wrapper
  // keeps the instance.
  IZNTTechProcess* to = incoming->GetInstance();
  // Same technology, channels and rate, so the copy is taken. The next two differ from the target
  // in one respect each, the technology and then the channel count, and either is enough for a
  // refusal.
  EXPECT_TRUE(to->table->CopyStateFrom(to, running->GetInstance()));
  EXPECT_FALSE(to->table->CopyStateFrom(to, gain->GetInstance()));
  EXPECT_FALSE(to->table->CopyStateFrom(to, mono->GetInstance()));
}

}  // namespace
