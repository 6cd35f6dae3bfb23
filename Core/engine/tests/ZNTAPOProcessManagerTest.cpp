// ZNT_TEST_THREADED
// ZNT_TEST_REALTIME
// The process manager end to end, with real stores: configurations signed at
// build time, the processing library (or the probe library) loaded from
// beside the test, settings written by a child process playing the control
// application, and the test thread playing the audio engine's real-time
// thread. The performance counter is held still unless a case moves it, so
// that only the cases about pauses see one.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Core/audio/ZNTAudioProcessDownmix.h"
#include "Core/audio/ZNTXFadeFunction.h"
#include "Core/engine/ZNTAPOProcessManager.h"
#include "Core/engine/ZNTAPOSharedMeter.h"
#include "Core/engine/ZNTAPOTunedSettings.h"
#include "Core/settings/ZNTPropertySetSharedMem.h"
#include "Core/engine/tests/EndpointSettingsFixture.h"
#include "Core/engine/tests/ManagerTestSupport.h"
#include "Core/engine/tests/ProcessLibraryFolders.h"
#include "Platform/base/FaultInjection.h"
#include "Platform/base/PerformanceCounter.h"
#include "Platform/heapcalls/HeapCallCounter.h"
#include "Platform/testing/ChildProcess.h"
#include "Platform/testing/ComApartment.h"

// The reference mixes below are computed as the crossfade computes them.
#pragma clang fp contract(off)

namespace {

// The test thread plays the audio engine's, which is in the multithreaded
// COM apartment.
const ::testing::Environment* const kEngineApartment =
    ::testing::AddGlobalTestEnvironment(new znt::testing::EngineApartment);

using namespace znt::testing;
using Manager = ZNTAPOProcessManager;

constexpr LONGLONG kClockStart = 1'000'000'000;
constexpr LONGLONG kTicksPerMs = platform::kPerformanceFrequency / 1000;

// The control application: args[0] the product key, then one write per
// argument ("<value>|<name>=<L|S|W><value>...").
ZNT_CHILD_ROLE(ControlApp) { return settings_test::RunWriter(args); }

// The control panel: stores args[1] (a number, as C reads it: "0x" for hex)
// as the system-effects switch of render endpoint args[0]; 1 turns the
// system effects off, 0 on.
ZNT_CHILD_ROLE(SystemEffectsSwitch) {
  if (args.size() != 2) return 2;
  const ZNTWString guid(args[0].begin(), args[0].end());
  PROPVARIANT value;
  PropVariantInit(&value);
  value.vt = VT_UI4;
  value.ulVal = static_cast<ULONG>(std::stoul(args[1], nullptr, 0));
  return platform::SetAudioEndpointFxProperty(eRender, guid, PKEY_AudioEndpoint_Disable_SysFx, value) ==
                 ERROR_SUCCESS
             ? 0
             : 3;
}

// The tuning tool: keeps tuned values for Music/Speakers of the render
// endpoint, the tuned "gain:Gain" over the stored one (tuning mode 2), says
// "ready" and holds the block; on "change" it stores -1500, says "changed"
// and holds the block until "end".
ZNT_CHILD_ROLE(TuningTool) {
  ZNTPropertySet set;
  set.SetString(u"gain:Gain", std::string("-900"));
  set.SetString(u"KAPO3-Tuning Mode", std::string("2"));
  ZNTPropertySetSharedMem block;
  block.SetPropertySet(&set);
  const ZNTWString name = ZNTAPOTunedSettings::MakeSharedMemoryName(Endpoint(/*render=*/true),
                                                                    Mode({}, "Music", "Speakers"));
  if (!block.Open(name.c_str(), 0) || block.Store() != 0) return 3;
  TouchFile(MarkerPath("ready"));
  if (!WaitForFile(MarkerPath("change"), kWaitGuardMs)) return 4;
  set.SetString(u"gain:Gain", std::string("-1500"));
  if (block.Store() != 0) return 5;
  TouchFile(MarkerPath("changed"));
  return WaitForFile(MarkerPath("end"), kWaitGuardMs) ? 0 : 6;
}

// A tuning session on Music/Speakers of the render endpoint, as a tuning
// tool holds one: each argument is a step, run in order while the tool holds
// the block: "@<path>" waits for that file, "!<path>" creates it, anything
// else is entries ("name=<L|S|W>value", separated by '|') stored in the
// block, which the first store creates.
ZNT_CHILD_ROLE(TuningSession) {
  ZNTPropertySet set;
  ZNTPropertySetSharedMem block;
  const ZNTWString name = ZNTAPOTunedSettings::MakeSharedMemoryName(Endpoint(/*render=*/true),
                                                                    Mode({}, "Music", "Speakers"));
  for (const std::string& step : args) {
    if (step[0] == '@') {
      if (!WaitForFile(step.substr(1), kWaitGuardMs)) return 2;
    } else if (step[0] == '!') {
      TouchFile(step.substr(1));
    } else {
      std::vector<std::string> entries;
      for (size_t start = 0, bar = 0; bar != std::string::npos; start = bar + 1) {
        bar = step.find('|', start);
        entries.push_back(step.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
      }
      if (!settings_test::StoreTuned(block, set, name, entries)) return 3;
    }
  }
  return 0;
}

std::string Narrow(const ZNTWString& text) { return std::string(text.begin(), text.end()); }

// Writes from another process and waits for it.
void WriteFromChild(const ZNTAPOEndpointInfo& endpoint, const std::vector<std::string>& writes) {
  std::vector<std::string> args{Narrow(endpoint.productKey)};
  args.insert(args.end(), writes.begin(), writes.end());
  EXPECT_EQ(ChildProcess::Start("ControlApp", args).Wait(), 0);
}

class ProcessManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ForgetEndpoints();
    platform::SetManualPerformanceCounter(kClockStart);
  }
  void TearDown() override { platform::ClearManualPerformanceCounter(); }

  // A manager initialised for a description of `config` and locked.
  void Lock(Manager& manager, const ZNTAPOEndpointInfo& endpoint, UINT32 in, UINT32 out,
            UINT32 rate = 48000) {
    ASSERT_TRUE(manager.InitializeEndpoint(endpoint, 0));
    ASSERT_TRUE(manager.LockForProcess(in, out, rate, 0));
  }

  ScopedModulePath module_{ModuleFileBeside(u"")};
};

// Every sample of `got` is `want` within float rounding.
void ExpectSamples(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], 2e-6f) << what << " at sample " << i;
  }
}

std::vector<float> Scaled(const std::vector<float>& samples, float factor) {
  std::vector<float> out(samples);
  for (float& s : out) s *= factor;
  return out;
}

// --- The switch measured --------------------------------------------------

TEST_F(ProcessManagerTest, PublicGainChangeFadesAlongTheCrossfadeCurve) {
  const ZNTAPOEndpointInfo endpoint = ManagedEndpoint(/*render=*/true, ManagerConfig("gain"));
  Manager manager;
  Lock(manager, endpoint, 2, 2);
  ASSERT_EQ(manager.GetLatency(), 0);
  Engine engine(manager, 2, 2, Sine);
  ASSERT_TRUE(engine.SettleAfterLock());
  engine.Forget();

  const float before = GainFactor(-600);
  const float after = GainFactor(-1200);
  engine.Periods(2);
  for (size_t p = 0; p < 2; ++p) ExpectSamples(engine.Outputs()[p], Scaled(engine.Inputs()[p], before), "steady");
  engine.Forget();

  WriteFromChild(endpoint, {"ApoOpMode:Music/Speakers|gain:Gain=S-1200"});
  const int periods = engine.NextCrossfade();
  // 30 ms of fade at 48000 Hz in periods of 480 frames, no hold.
  EXPECT_EQ(periods, 3);

  // The reference: both chains' outputs mixed by a crossfade of its own.
  ZNTXFadeFunction reference;
  reference.SetFormat(48000);
  reference.Init(48000, manager.GetLatency());
  for (int p = 0; p < periods; ++p) {
    const std::vector<float>& in = engine.Inputs()[p];
    ZNTAudioDataFloat outgoing;
    ZNTAudioDataFloat incoming;
    outgoing.Assign(Scaled(in, before).data(), 480, 2, /*interleaved=*/true, 48000);
    incoming.Assign(Scaled(in, after).data(), 480, 2, /*interleaved=*/true, 48000);
    reference.Process(&outgoing, &incoming);
    const float* mixed = incoming.GetBuffer(/*write=*/false, /*interleaved=*/true);
    ExpectSamples(engine.Outputs()[p], std::vector<float>(mixed, mixed + 960), "crossfade");
    incoming.ReleaseBuffer();
  }
  engine.Forget();
  engine.Periods(2);
  for (size_t p = 0; p < 2; ++p) ExpectSamples(engine.Outputs()[p], Scaled(engine.Inputs()[p], after), "after");
}

TEST_F(ProcessManagerTest, ModeSwitchLosesAndRepeatsNoSample) {
  ScopedModulePath probe(ModuleFileBeside(u"probe"));
  const ZNTAPOEndpointInfo endpoint = ManagedEndpoint(/*render=*/true, ManagerConfig("probe"));
  Manager manager;
  Lock(manager, endpoint, 2, 2);
  const int64_t delay = LatencyToFrames(manager.GetLatency(), 48000);
  ASSERT_GT(delay, 0);
  auto ramp = [](uint64_t frame, uint32_t) { return 1e-5f * static_cast<float>(frame); };
  Engine engine(manager, 2, 2, ramp);
  ASSERT_TRUE(engine.SettleAfterLock());

  WriteFromChild(endpoint, {"ZntApoCurrOpMode|KAPO3-Operating Mode=SMovie|KAPO3-Speaker Type=SSpeakers"});
  ASSERT_GT(engine.NextCrossfade([&] {
    return manager.GetCurrentChain()->GetMode().GetModeKey().GetOperatingMode().GetString() == "Movie";
  }), 0);
  engine.Periods(2);
  EXPECT_EQ(manager.GetCurrentChain()->GetMode().GetModeKey().GetOperatingMode().GetString(), "Movie");

  // Every chain doubles its input: the output is the ramp, doubled and
  // shifted by the reported latency, before, during and after the switch.
  uint64_t frame = 0;
  for (const std::vector<float>& out : engine.Outputs()) {
    for (size_t i = 0; i < out.size(); ++i, frame += (i % 2 == 0)) {
      const int64_t source = static_cast<int64_t>(frame) - delay;
      const float want = source < 0 ? 0.0f : 2 * ramp(static_cast<uint64_t>(source), 0);
      ASSERT_NEAR(out[i], want, 1e-6f) << "frame " << frame;
    }
  }
}

// A manager that meets the crossfade event in the middle of its current
// chain's period: the settings thread's switch, made from the side-chain
// request of the current chain's first block once armed.
class MidPeriodSwitchManager : public Manager {
 public:
  void OnPipeAudio(bool receive, IZNTAudioData<float>* data) ZNT_REALTIME override {
    if (armed_ && receive) {
      armed_ = false;
      ZNT_REALTIME_EXEMPT_BEGIN
      switched_ = SwitchState(kStateCrossfading);
      ZNT_REALTIME_EXEMPT_END
    }
    Manager::OnPipeAudio(receive, data);
  }
  bool armed_ = false;
  bool switched_ = false;
};

// Whenever in a period the crossfade begins, the incoming chain reads that
// period's input as the caller gave it: two equal chains then give the
// steady output all through the fade.
TEST_F(ProcessManagerTest, CrossfadeEventInTheMiddleOfAPeriodFadesOnTheUnprocessedInput) {
  const ZNTAPOEndpointInfo endpoint = ManagedEndpoint(/*render=*/true, ManagerConfig("sidegain"));
  MidPeriodSwitchManager manager;
  Lock(manager, endpoint, 2, 2);
  const int64_t delay = LatencyToFrames(manager.GetLatency(), 48000);
  Engine engine(manager, 2, 2, Sine);
  ASSERT_TRUE(engine.SettleAfterLock());
  engine.Periods(3);
  const size_t steadyPeriods = engine.Outputs().size();

  manager.armed_ = true;
  engine.Period();
  ASSERT_TRUE(manager.switched_);
  ASSERT_GT(engine.ThroughCrossfade(), 0);
  engine.Periods(2);
  EXPECT_EQ(manager.GetState(), Manager::kStateIdle);

  const float factor = GainFactor(-600);
  for (size_t p = 0; p < engine.Outputs().size(); ++p) {
    const std::vector<float>& out = engine.Outputs()[p];
    const uint64_t first = uint64_t{p} * engine.PeriodFrames();
    for (size_t i = 0; i < out.size(); ++i) {
      const int64_t source = static_cast<int64_t>(first + i / 2) - delay;
      const float want = source < 0 ? 0.0f : factor * Sine(static_cast<uint64_t>(source), i % 2);
      ASSERT_NEAR(out[i], want, 2e-6f) << (p < steadyPeriods ? "steady" : "crossfade") << " period " << p
                                       << " sample " << i;
    }
  }
}

TEST_F(ProcessManagerTest, TunedValuesFromAnotherProcessArePolled) {
  ChildProcess tool = ChildProcess::Start("TuningTool");
  ASSERT_TRUE(WaitForFile(MarkerPath("ready"), kWaitGuardMs));
  const ZNTAPOEndpointInfo endpoint = ManagedEndpoint(/*render=*/true, ManagerConfig("gain"));
  Manager manager;
  Lock(manager, endpoint, 2, 2);
  ASSERT_TRUE(manager.GetCurrentChain()->IsTunedLoaded());
  Engine engine(manager, 2, 2, Sine);
  ASSERT_TRUE(engine.SettleAfterLock());
  engine.Forget();
  engine.Period();
  ExpectSamples(engine.Outputs()[0], Scaled(engine.Inputs()[0], GainFactor(-900)), "tuned");

  // No notification tells of a tuned change: the settings thread polls.
  TouchFile(MarkerPath("change"));
  ASSERT_TRUE(WaitForFile(MarkerPath("changed"), kWaitGuardMs));
  ASSERT_GT(engine.NextCrossfade(), 0);
  engine.Forget();
  engine.Period();
  ExpectSamples(engine.Outputs()[0], Scaled(engine.Inputs()[0], GainFactor(-1500)), "tuned again");
  TouchFile(MarkerPath("end"));
  EXPECT_EQ(tool.Wait(), 0);
}

// Tuning sessions one after another while the stream runs, the first block
// created after the lock: every stretch between two changes, with equal
// rebuilds in it that bring each of the three chains in turn, has the level
// that the tuning mode and the values say. A session ends as the control
// tool ends its hold: tuning mode 0, the public level again, although the
// block lives on through the engine's handles.
TEST_F(ProcessManagerTest, TuningSessionsWhileTheStreamRunsGiveEveryStretchItsLevel) {
  const ZNTAPOEndpointInfo endpoint = ManagedEndpoint(/*render=*/true, ManagerConfig("gain"));
  ASSERT_TRUE(settings_test::WriteRecords(endpoint.productKey, u"ApoOpMode:Music/Speakers", {"gain:Gain=S-450"}));
  Manager manager;
  Lock(manager, endpoint, 2, 2);
  Engine engine(manager, 2, 2, Sine);
  ASSERT_TRUE(engine.SettleAfterLock());

  // Paced periods until `done`; every period that starts and ends with the
  // manager idle is steady. Once a steady period is at `gain`, every later
  // steady one must be too. False when the level never came.
  int rebuildWrites = 0;
  auto run = [&](float gain, const std::function<bool()>& done, bool& reached) {
    for (int period = 0; period < kWaitGuardMs / 5; ++period) {
      if (reached && done()) return;
      const bool idleBefore = manager.GetState() == Manager::kStateIdle;
      const std::vector<float> out = engine.Period();
      const bool steady = idleBefore && manager.GetState() == Manager::kStateIdle;
      if (steady) {
        const std::vector<float> want = Scaled(engine.Inputs().back(), gain);
        bool at = true;
        for (size_t i = 0; i < out.size() && at; ++i) at = std::fabs(out[i] - want[i]) <= 2e-6f;
        if (reached) ASSERT_TRUE(at) << "a steady period left the level, period " << period;
        reached = reached || at;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "the level never came";
  };
  auto stretchAt = [&](int centibels) {
    SCOPED_TRACE(centibels);
    const float gain = GainFactor(centibels);
    bool reached = false;
    ASSERT_NO_FATAL_FAILURE(run(gain, [] { return true; }, reached));
    // Three equal rebuilds (another mode's value changes) rotate the chains.
    for (int r = 0; r < 3; ++r) {
      const UINT32 before = manager.GetRebuildCount();
      WriteFromChild(endpoint, {"ApoOpMode:Movie/Speakers|gain:Gain=S" + std::to_string(-100 - ++rebuildWrites)});
      int after = 0;
      ASSERT_NO_FATAL_FAILURE(run(gain, [&] {
        if (manager.GetRebuildCount() > before && manager.GetState() == Manager::kStateIdle) ++after;
        return after > 10;
      }, reached));
    }
  };

  struct Step {
    std::string tuned;  // entries the session stores
    int centibels;      // the level they give
  };
  const std::vector<std::vector<Step>> sessions = {
      // Tuning mode 2: the tuned value over the public one.
      {{"KAPO3-Tuning Mode=L2|gain:Gain=S-900", -900}, {"gain:Gain=S-1500", -1500}, {"KAPO3-Tuning Mode=L0", -450}},
      // Tuning mode 1: the public value wins; the mode's own with 3.
      {{"KAPO3-Tuning Mode=L1|gain:Gain=S-1200", -450}, {"KAPO3-Tuning Mode=L2", -1200},
       {"KAPO3-Tuning Mode=L3", -600}, {"KAPO3-Tuning Mode=L0", -450}},
      {{"KAPO3-Tuning Mode=L2|gain:Gain=S-300", -300}, {"KAPO3-Tuning Mode=L0", -450}},
  };
  ASSERT_NO_FATAL_FAILURE(stretchAt(-450));
  for (size_t s = 0; s < sessions.size(); ++s) {
    SCOPED_TRACE("session " + std::to_string(s));
    std::vector<std::string> steps;
    for (size_t i = 0; i < sessions[s].size(); ++i) {
      const std::string marker = MarkerPath("s" + std::to_string(s) + "-" + std::to_string(i));
      steps.insert(steps.end(), {sessions[s][i].tuned, "!" + marker + "-stored", "@" + marker + "-go"});
    }
    ChildProcess session = ChildProcess::Start("TuningSession", steps);
    for (size_t i = 0; i < sessions[s].size(); ++i) {
      const std::string marker = MarkerPath("s" + std::to_string(s) + "-" + std::to_string(i));
      ASSERT_TRUE(WaitForFile(marker + "-stored", kWaitGuardMs));
      ASSERT_NO_FATAL_FAILURE(stretchAt(sessions[s][i].centibels));
      TouchFile(marker + "-go");
    }
    EXPECT_EQ(session.Wait(), 0);
    // The tool is gone; the public level stays.
    ASSERT_NO_FATAL_FAILURE(stretchAt(-450));
  }
}

// A manager that notes when each build of the settings thread began and
// ended.
class TimedManager : public Manager {
 public:
  using Clock = std::chrono::steady_clock;
  struct Build {
    Clock::time_point start;
    Clock::time_point end;
  };
  // The settings thread calls BuildChain: it ends (InitializeEndpoint stops
  // it) before this object's part goes.
  ~TimedManager() override { (void)InitializeEndpoint(GetEndpoint(), 0); }
  void BuildChain(ZNTAPOProcessChain* chain) override {
    const Clock::time_point start = Clock::now();
    Manager::BuildChain(chain);
    if (std::this_thread::get_id() == lockThread_) return;  // StartChains
    std::lock_guard<std::mutex> guard(mutex_);
    builds_.push_back({start, Clock::now()});
  }
  std::vector<Build> Builds() {
    std::lock_guard<std::mutex> guard(mutex_);
    return builds_;
  }

 private:
  std::thread::id lockThread_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::vector<Build> builds_;
};

// Two changes 20 ms apart: the second rebuild begins at least 100 ms after
// the first has ended, measured on the real counter.
TEST_F(ProcessManagerTest, RebuildsAreAtLeast100MsApart) {
  platform::ClearManualPerformanceCounter();
  const ZNTAPOEndpointInfo endpoint = ManagedEndpoint(/*render=*/true, ManagerConfig("gain"));
  TimedManager manager;
  Lock(manager, endpoint, 2, 2);
  Engine engine(manager, 2, 2, Sine);
  ASSERT_TRUE(engine.SettleAfterLock());
  const size_t settled = manager.Builds().size();
  ASSERT_EQ(settled % 2, 0u);  // a rebuild builds two chains

  const std::string second = MarkerPath("second");
  ChildProcess writer = ChildProcess::Start(
      "ControlApp", {Narrow(endpoint.productKey), "ApoOpMode:Music/Speakers|gain:Gain=S-900", "@" + second,
                     "ApoOpMode:Music/Speakers|gain:Gain=S-1000"});
  auto runUntil = [&](const std::function<bool()>& done) {
    for (int period = 0; period < kWaitGuardMs && !done(); ++period) {
      engine.Period();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  };
  ASSERT_TRUE(runUntil([&] { return manager.Builds().size() > settled; }));
  const auto first = TimedManager::Clock::now();
  ASSERT_TRUE(runUntil([&] { return TimedManager::Clock::now() - first >= std::chrono::milliseconds(20); }));
  TouchFile(second);
  EXPECT_EQ(writer.Wait(), 0);
  ASSERT_TRUE(runUntil([&] { return manager.Builds().size() >= settled + 4; }));
  engine.ThroughCrossfade();

  const std::vector<TimedManager::Build> builds = manager.Builds();
  for (size_t next = settled; next + 1 < builds.size(); next += 2) {
    SCOPED_TRACE("rebuild " + std::to_string(next / 2));
    // From the end of one rebuild's second build to the start of the next.
    EXPECT_GE(builds[next].start - builds[next - 1].end, std::chrono::milliseconds(100));
  }
}

// The 200 ms poll of tuned values goes on after every rebuild: the one that
// took up a block created after the lock, and one that something else asked
// for.
TEST_F(ProcessManagerTest, TunedPollGoesOnAfterARebuild) {
  const ZNTAPOEndpointInfo endpoint = ManagedEndpoint(/*render=*/true, ManagerConfig("gain"));
  Manager manager;
  Lock(manager, endpoint, 2, 2);
  Engine engine(manager, 2, 2, Sine);
  ASSERT_TRUE(engine.SettleAfterLock());
  ChildProcess tool = ChildProcess::Start(
      "TuningSession", {"KAPO3-Tuning Mode=L2|gain:Gain=S-900", "!" + MarkerPath("ready"),
                        "@" + MarkerPath("change"), "gain:Gain=S-1500", "!" + MarkerPath("changed"),
                        "@" + MarkerPath("end")});
  ASSERT_TRUE(WaitForFile(MarkerPath("ready"), kWaitGuardMs));
  // The last period of a crossfade run through is at `centibels`.
  auto at = [&](int centibels) {
    const std::vector<float> want = Scaled(engine.Inputs().back(), GainFactor(centibels));
    const std::vector<float>& got = engine.Outputs().back();
    for (size_t i = 0; i < got.size(); ++i) {
      if (std::fabs(got[i] - want[i]) > 2e-6f) return false;
    }
    return true;
  };
  ASSERT_GT(engine.NextCrossfade([&] { return engine.Period(), at(-900); }), 0);
  // A rebuild for a change of another mode's value.
  WriteFromChild(endpoint, {"ApoOpMode:Movie/Speakers|gain:Gain=S-100"});
  ASSERT_GT(engine.NextCrossfade(), 0);
  engine.Period();
  ASSERT_TRUE(at(-900));

  TouchFile(MarkerPath("change"));
  ASSERT_TRUE(WaitForFile(MarkerPath("changed"), kWaitGuardMs));
  ASSERT_GT(engine.NextCrossfade([&] { return engine.Period(), at(-1500); }), 0);
  TouchFile(MarkerPath("end"));
  EXPECT_EQ(tool.Wait(), 0);
}

// A tuned block that exists but does not open here (another account's) makes
// one rebuild, not one at every poll; the next rebuild for another reason
// looks again.
TEST_F(ProcessManagerTest, TunedBlockThatDoesNotOpenIsNotRebuiltForAtEveryPoll) {
  const ZNTAPOEndpointInfo endpoint = ManagedEndpoint(/*render=*/true, ManagerConfig("gain"));
  Manager manager;
  Lock(manager, endpoint, 2, 2);
  Engine engine(manager, 2, 2, Sine);
  ASSERT_TRUE(engine.SettleAfterLock());
  const UINT32 settled = manager.GetRebuildCount();
  platform::ScopedFailure refused("CreateFileMappingW", 1 << 30);  // in this process only
  ChildProcess tool = ChildProcess::Start(
      "TuningSession", {"KAPO3-Tuning Mode=L2|gain:Gain=S-900", "!" + MarkerPath("ready"), "@" + MarkerPath("end")});
  ASSERT_TRUE(WaitForFile(MarkerPath("ready"), kWaitGuardMs));
  ASSERT_TRUE(WaitUntil([&] { return manager.GetRebuildCount() > settled; }));
  engine.ThroughCrossfade();
  // Five polls later: no further rebuild, the public level.
  engine.PacedPeriods(200);
  EXPECT_EQ(manager.GetRebuildCount(), settled + 1);
  engine.Forget();
  engine.Period();
  ExpectSamples(engine.Outputs()[0], Scaled(engine.Inputs()[0], GainFactor(-600)), "public");

  platform::InjectFailure("CreateFileMappingW", 0);
  WriteFromChild(endpoint, {"ApoOpMode:Movie/Speakers|gain:Gain=S-100"});
  ASSERT_GT(engine.NextCrossfade([&] { return manager.GetCurrentChain()->IsTunedLoaded(); }), 0);
  engine.Forget();
  engine.Period();
  ExpectSamples(engine.Outputs()[0], Scaled(engine.Inputs()[0], GainFactor(-900)), "tuned");
  TouchFile(MarkerPath("end"));
  EXPECT_EQ(tool.Wait(), 0);
}

TEST_F(ProcessManagerTest, LockedManagerWithoutChangesStopsRebuilding) {
  const ZNTAPOEndpointInfo endpoint = ManagedEndpoint(/*render=*/true, ManagerConfig("gain"));
  Manager manager;
  Lock(manager, endpoint, 2, 2);
  Engine engine(manager, 2, 2, Sine);
  ASSERT_TRUE(engine.SettleAfterLock());
  EXPECT_EQ(manager.GetRebuildCount(), 1u);
  engine.PacedPeriods(50);
  EXPECT_EQ(manager.GetRebuildCount(), 1u);
  EXPECT_EQ(manager.GetState(), Manager::kStateIdle);
}

TEST_F(ProcessManagerTest, BurstOfChangesGivesOneRebuild) {
  const ZNTAPOEndpointInfo endpoint = ManagedEndpoint(/*render=*/true, ManagerConfig("gain"));
  Manager manager;
  Lock(manager, endpoint, 2, 2);
  Engine engine(manager, 2, 2, Sine);
  ASSERT_TRUE(engine.SettleAfterLock());
  // One child writes three values in a row, well within the 100 ms that the
  // settings thread keeps between rebuilds.
  WriteFromChild(endpoint, {"ApoOpMode:Music/Speakers|gain:Gain=S-900", "ApoOpMode:Music/Speakers|gain:Gain=S-1000",
                            "ApoOpMode:Music/Speakers|gain:Gain=S-1100"});
  ASSERT_GT(engine.NextCrossfade(), 0);
  engine.PacedPeriods(40);
  // The one after the lock, and one for the burst.
  EXPECT_EQ(manager.GetRebuildCount(), 2u);
  engine.Forget();
  engine.Period();
  ExpectSamples(engine.Outputs()[0], Scaled(engine.Inputs()[0], GainFactor(-1100)), "last value");
}

// --- Switches that bypass ---------------------------------------------------

TEST_F(ProcessManagerTest, ProcessEnableFromAnotherProcessBypassesAndComesBack) {
  const ZNTAPOEndpointInfo endpoint = ManagedEndpoint(/*render=*/true, ManagerConfig("gain"));
  Manager manager;
  Lock(manager, endpoint, 2, 2);
  Engine engine(manager, 2, 2, Sine);
  ASSERT_TRUE(engine.SettleAfterLock());

  struct Step {
    const char* write;
    bool disabled;
    float factor;
  };
  const Step steps[] = {{"ZntApoGlobal|KAPO3-Process Enable=L0", true, 1.0f},
                        {"ZntApoGlobal|KAPO3-Process Enable=L1", false, GainFactor(-600)}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.write);
    WriteFromChild(endpoint, {step.write});
    ASSERT_GT(engine.NextCrossfade([&] { return manager.GetCurrentChain()->IsBypassed() == step.disabled; }), 0);
    EXPECT_EQ(manager.IsProcessDisabled(), step.disabled);
    EXPECT_EQ(manager.GetCurrentChain()->IsBypassed(), step.disabled);
    engine.Forget();
    engine.Period();
    ExpectSamples(engine.Outputs()[0], Scaled(engine.Inputs()[0], step.factor), "after the switch");
  }
}

TEST_F(ProcessManagerTest, SystemEffectsSwitchFromAnotherProcessBypassesAndComesBack) {
  const ZNTWString guid = kRenderGuid;
  AddDeviceEndpoint(eRender, guid, ManagerConfig("gain"));
  ComPtr<IPropertyStore> store;
  ASSERT_EQ(platform::OpenAudioEndpointEffectsStore(eRender, guid, store.ReleaseAndGetAddressOf()), S_OK);
  Manager manager;
  IPropertyStore* raw = store.Get();
  ASSERT_TRUE(manager.Initialize(nullptr, &raw, 0));
  ASSERT_TRUE(manager.HasEndpoint());
  ASSERT_TRUE(manager.LockForProcess(2, 2, 48000, 0));
  Engine engine(manager, 2, 2, Sine);
  ASSERT_TRUE(engine.SettleAfterLock());

  // Only the low 16 bits of the stored value count: 1 there turns them off.
  struct Step {
    const char* stored;
    bool disabled;
    float factor;
  };
  for (const Step& step : {Step{"1", true, 1.0f}, Step{"0", false, GainFactor(-600)},
                           Step{"0x00010001", true, 1.0f}, Step{"0x00010000", false, GainFactor(-600)}}) {
    SCOPED_TRACE(step.stored);
    EXPECT_EQ(ChildProcess::Start("SystemEffectsSwitch", {Narrow(guid), step.stored}).Wait(), 0);
    const bool disabled = step.disabled;
    ASSERT_GT(engine.NextCrossfade([&] { return manager.GetCurrentChain()->IsBypassed() == disabled; }), 0);
    EXPECT_EQ(manager.IsSystemEffectsDisabled(), step.disabled);
    engine.Forget();
    engine.Period();
    ExpectSamples(engine.Outputs()[0], Scaled(engine.Inputs()[0], step.factor), "after the switch");
  }
}

// Bypassed periods: every frame the caller gave comes out delayed (folded or
// copied by channel counts), the rest of the room is silence and the output
// count is the frames given; a call whose output buffer is its input buffer
// reads silence (the output is cleared first).
TEST_F(ProcessManagerTest, BypassedPeriodsFillTheRoomAndReadOneBufferAsSilence) {
  ScopedModulePath probe(ModuleFileBeside(u"probe"));
  constexpr float g = ZNTAudioProcessDownmix::kFoldGain;
  struct Case {
    const char* name;
    UINT32 in, out;
    bool oneBuffer;
  } cases[] = {{"stereo", 2, 2, false},
               {"5.1 folded to stereo", 6, 2, false},
               {"stereo to 5.1", 2, 6, false},
               {"one buffer", 2, 2, true}};
  constexpr UINT32 kFrames = 480;
  constexpr UINT32 kRoom = 496;
  constexpr int kPeriods = 12;
  auto ramp = [](int64_t frame, uint32_t ch) {
    return frame < 0 ? 0.0f : 1e-5f * static_cast<float>(frame + 1) * static_cast<float>(ch + 1);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ZNTAPOEndpointInfo endpoint = ManagedEndpoint(/*render=*/true, ManagerConfig("nomode"));
    Manager manager;
    Lock(manager, endpoint, c.in, c.out);
    ASSERT_TRUE(manager.GetCurrentChain()->IsBypassed());
    const int64_t delay = LatencyToFrames(manager.GetLatency(), 48000);
    ASSERT_GT(delay, 0);
    ASSERT_LT(delay, int64_t{kFrames} * (kPeriods - 1));
    Engine silence(manager, c.in, c.out, [](uint64_t, uint32_t) { return 0.0f; });
    ASSERT_TRUE(silence.SettleAfterLock());

    for (int p = 0; p < kPeriods; ++p) {
      const int64_t first = int64_t{p} * kFrames;
      std::vector<float> in(size_t{kFrames} * c.in);
      for (UINT32 f = 0; f < kFrames; ++f) {
        for (UINT32 ch = 0; ch < c.in; ++ch) in[size_t{f} * c.in + ch] = ramp(first + f, ch);
      }
      std::vector<float> buffer(size_t{kRoom} * std::max(c.in, c.out), -9.0f);
      std::copy(in.begin(), in.end(), buffer.begin());
      std::vector<float> separate(size_t{kRoom} * c.out, -9.0f);
      std::vector<float>& out = c.oneBuffer ? buffer : separate;
      UINT32 inFrames = kFrames;
      UINT32 outFrames = kRoom;
      manager.Process(buffer.data(), &inFrames, out.data(), &outFrames);
      ASSERT_EQ(outFrames, kFrames);
      for (UINT32 f = 0; f < kRoom; ++f) {
        const int64_t source = first + f - delay;
        for (UINT32 ch = 0; ch < c.out; ++ch) {
          float want = 0.0f;
          if (f >= kFrames || c.oneBuffer) {
            want = 0.0f;
          } else if (c.in == 6 && c.out == 2) {
            want = (ramp(source, 2) + ramp(source, ch == 0 ? 4 : 5)) * g + ramp(source, ch);
          } else if (ch < c.in) {
            want = ramp(source, ch);
          }
          ASSERT_NEAR(out[size_t{f} * c.out + ch], want, 1e-6f) << "period " << p << " frame " << f << " channel " << ch;
        }
      }
    }
  }
}

// A capture endpoint without a pipe link whose chain is bypassed passes its
// audio on: side-chain blocks are silenced only where audio is received.
TEST_F(ProcessManagerTest, BypassedCaptureChainWithoutPipePassesAudio) {
  const ZNTAPOEndpointInfo endpoint = ManagedEndpoint(/*render=*/false, ManagerConfig("gain"));
  ASSERT_TRUE(settings_test::WriteRecords(endpoint.productKey, u"ZntApoGlobal", {"KAPO3-Process Enable=L0"}));
  Manager manager;
  // At the capture chains' own rate: no resampling, no latency.
  Lock(manager, endpoint, 1, 1, 16000);
  EXPECT_FALSE(manager.IsPipeNeeded());
  Engine engine(manager, 1, 1, Sine, 160);
  engine.Period();
  ExpectSamples(engine.Outputs()[0], engine.Inputs()[0], "bypassed capture");
}

TEST(ProcessManagerPipeHookTest, WithoutPipeOnlyReceivingSilences) {
  Manager manager;
  for (bool receive : {false, true}) {
    SCOPED_TRACE(receive);
    ZNTAudioDataFloat data = Audio(64, 1, 16000, Distinct);
    ZNTAudioDataFloat before = data;
    manager.OnPipeAudio(receive, &data);
    const float* samples = data.GetBuffer(/*write=*/false, /*interleaved=*/true);
    const float* given = before.GetBuffer(/*write=*/false, /*interleaved=*/true);
    for (uint32_t f = 0; f < 64; ++f) EXPECT_EQ(samples[f], receive ? 0.0f : given[f]) << f;
    data.ReleaseBuffer();
    before.ReleaseBuffer();
  }
}

// --- Configurations that must not run ----------------------------------------

TEST_F(ProcessManagerTest, UnsignedConfigurationRunsNoModeInEitherRole) {
  for (bool render : {true, false}) {
    SCOPED_TRACE(render ? "render" : "capture");
    const ZNTAPOEndpointInfo endpoint = ManagedEndpoint(render, UnsignedManagerConfig("gain"));
    Manager manager;
    EXPECT_FALSE(manager.InitializeEndpoint(endpoint, 0));
    // The capture object locks whatever Initialize said.
    const UINT32 channels = render ? 2 : 1;
    ASSERT_TRUE(manager.LockForProcess(channels, channels, 48000, render ? 0 : 0xFFFFFFFF));
    EXPECT_TRUE(manager.GetCurrentChain()->IsBypassed());
    EXPECT_FALSE(manager.GetCurrentChain()->IsBuilt());
    Engine engine(manager, channels, channels, Sine);
    engine.Period();
    ExpectSamples(engine.Outputs()[0], engine.Inputs()[0], "bypassed");
  }
}

// A chain without a mode leaves at the latency of the others: the switch from
// it to a processing chain keeps the ramp in place.
TEST_F(ProcessManagerTest, ChainWithoutModeIsPaddedToTheLatency) {
  ScopedModulePath probe(ModuleFileBeside(u"probe"));
  // The default key of "nomode" names a mode the file does not hold.
  const ZNTAPOEndpointInfo endpoint = ManagedEndpoint(/*render=*/true, ManagerConfig("nomode"));
  Manager manager;
  Lock(manager, endpoint, 2, 2);
  ASSERT_TRUE(manager.GetCurrentChain()->IsBypassed());
  const int64_t delay = LatencyToFrames(manager.GetLatency(), 48000);
  ASSERT_GT(delay, 0);
  auto ramp = [](uint64_t frame, uint32_t) { return 1e-5f * static_cast<float>(frame); };
  Engine engine(manager, 2, 2, ramp);
  ASSERT_TRUE(engine.SettleAfterLock());
  const size_t bypassedPeriods = engine.Outputs().size();
  WriteFromChild(endpoint, {"ZntApoCurrOpMode|KAPO3-Operating Mode=SMusic|KAPO3-Speaker Type=SSpeakers"});
  ASSERT_GT(engine.NextCrossfade([&] { return !manager.GetCurrentChain()->IsBypassed(); }), 0);
  engine.Periods(2);
  ASSERT_FALSE(manager.GetCurrentChain()->IsBypassed());

  uint64_t frame = 0;
  for (size_t p = 0; p < engine.Outputs().size(); ++p) {
    const std::vector<float>& out = engine.Outputs()[p];
    for (size_t i = 0; i < out.size(); i += 2, ++frame) {
      const int64_t source = static_cast<int64_t>(frame) - delay;
      const float value = source < 0 ? 0.0f : ramp(static_cast<uint64_t>(source), 0);
      if (p < bypassedPeriods) {
        ASSERT_NEAR(out[i], value, 1e-6f) << "bypassed, frame " << frame;
      } else if (p >= engine.Outputs().size() - 2) {
        ASSERT_NEAR(out[i], 2 * value, 1e-6f) << "processing, frame " << frame;
      } else {
        // The fade: between the two chains' outputs, which are in step.
        ASSERT_GE(out[i], value - 1e-6f) << "fading, frame " << frame;
        ASSERT_LE(out[i], 2 * value + 1e-6f) << "fading, frame " << frame;
      }
    }
  }
}

// A crossfade at a rate of 0 has no frames; it ends in its first period.
TEST_F(ProcessManagerTest, CrossfadeOfNoFramesEnds) {
  const ZNTAPOEndpointInfo endpoint = ManagedEndpoint(/*render=*/true, ManagerConfig("gain"));
  Manager manager;
  Lock(manager, endpoint, 2, 2, 0);
  ASSERT_TRUE(WaitUntil([&] { return manager.GetState() == Manager::kStateCrossfading; }));
  Engine engine(manager, 2, 2, Sine);
  engine.Period();
  EXPECT_EQ(manager.GetState(), Manager::kStateIdle);
}

// --- The pause rule -------------------------------------------------------------

TEST_F(ProcessManagerTest, CallAfterAPausePrimesTheChainsWithSilence) {
  ScopedModulePath probe(ModuleFileBeside(u"probe"));
  struct Case {
    const char* name;
    LONGLONG pauseMs;
    bool failCounter;
    bool failFrequency;
    bool primes;
  };
  const Case cases[] = {
      {"300 ms is no pause", 300, false, false, false},
      {"301 ms is one", 301, false, false, true},
      {"a failed counter read skips the rule", 301, true, false, false},
      {"a failed frequency read skips the rule", 301, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::SetManualPerformanceCounter(kClockStart);
    const ZNTAPOEndpointInfo endpoint = ManagedEndpoint(/*render=*/true, ManagerConfig("probe"));
    Manager manager;
    Lock(manager, endpoint, 2, 2);
    const int64_t delay = LatencyToFrames(manager.GetLatency(), 48000);
    ASSERT_GT(delay, 0);
    ASSERT_LT(delay, 960);
    auto ramp = [](uint64_t frame, uint32_t) { return 1.0f + 1e-5f * static_cast<float>(frame); };
    Engine engine(manager, 2, 2, ramp, 960);
    ASSERT_TRUE(engine.SettleAfterLock());

    platform::SetManualPerformanceCounter(kClockStart + c.pauseMs * kTicksPerMs);
    if (c.failCounter) platform::FailPerformanceCounter(1);
    if (c.failFrequency) platform::FailPerformanceFrequency(1);
    const uint64_t first = engine.Frame();
    const std::vector<float> out = engine.Period();
    // Primed, the first `delay` frames come from the silence; otherwise from
    // the periods before the pause.
    for (int64_t f = 0; f < 960; ++f) {
      const int64_t source = static_cast<int64_t>(first) + f - delay;
      const float want = (c.primes && f < delay) ? 0.0f : 2 * ramp(static_cast<uint64_t>(source), 0);
      ASSERT_NEAR(out[static_cast<size_t>(f) * 2], want, 1e-5f) << "frame " << f;
    }
  }
}

// --- Metering ---------------------------------------------------------------------

TEST_F(ProcessManagerTest, MeteringModesPublishTheirMeters) {
  struct Case {
    UINT8 mode;
    bool input;
    bool output;
  };
  const Case cases[] = {{0, false, false}, {1, true, false}, {2, false, true}, {3, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    const ZNTAPOEndpointInfo endpoint = ManagedEndpoint(/*render=*/true, ManagerConfig("gain"));
    Manager manager;
    ASSERT_TRUE(manager.InitializeEndpoint(endpoint, 0));
    manager.SetMeteringMode(c.mode);
    ASSERT_TRUE(manager.LockForProcess(2, 2, 48000, 0));
    // Channel 0 peaks at 0.5, channel 1 at -0.25.
    Engine engine(manager, 2, 2, [](uint64_t frame, uint32_t channel) {
      return frame == 7 ? (channel == 0 ? 0.5f : -0.25f) : 0.0f;
    });
    engine.Period();

    ZNTAPOSharedMeter reader[2];
    std::vector<float> levels[2];
    for (UINT32 index = 0; index < 2; ++index) {
      ASSERT_TRUE(reader[index].Open(endpoint, index));
      ASSERT_TRUE(reader[index].Exchange(levels[index], true));
    }
    const float g = GainFactor(-600);
    EXPECT_EQ(levels[0][0], c.input ? 0.5f : 0.0f);
    EXPECT_EQ(levels[0][1], c.input ? 0.25f : 0.0f);
    EXPECT_EQ(levels[1][0], c.output ? 0.5f * g : 0.0f);
    EXPECT_EQ(levels[1][1], c.output ? 0.25f * g : 0.0f);
  }
}

TEST_F(ProcessManagerTest, MeteringModeFromTheConfiguration) {
  struct Case {
    const char* config;
    bool render;
    UINT8 before;
    UINT8 expected;
  };
  const Case cases[] = {
      {"gain", true, 1, 1},      // no metering property: unchanged
      {"probe", true, 0, 2},     // "KAPO3-Output"
      {"pipe", true, 0, 3},      // "KAPO3-Both"
      {"metering", true, 3, 0},  // "KAPO3-both": other letter case is no mode
      {"pipe", false, 3, 0},     // a capture manager meters nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.config) + (c.render ? " render" : " capture"));
    Manager manager;
    manager.SetMeteringMode(c.before);
    ASSERT_TRUE(manager.InitializeEndpoint(ManagedEndpoint(c.render, ManagerConfig(c.config)), 0));
    EXPECT_EQ(manager.GetMeteringMode(), c.expected);
  }
}

TEST(ProcessManagerPeaksTest, SideChainChannelsKeepZero) {
  ZNTAudioDataFloat data = Audio(16, 3, 48000, [](uint32_t f, uint32_t c) {
    return f == 3 ? -0.75f + 0.25f * static_cast<float>(c) : 0.125f;
  });
  ASSERT_TRUE(data.SetChannelType(1, kZNTChannelTypeSideChain));
  std::vector<float> peaks;
  Manager::MeasurePeaks(&data, peaks);
  EXPECT_EQ(peaks, (std::vector<float>{0.75f, 0.0f, 0.25f}));
  ZNTAudioDataFloat empty;
  Manager::MeasurePeaks(&empty, peaks);
  EXPECT_TRUE(peaks.empty());
}

// --- Set-up ---------------------------------------------------------------------

TEST_F(ProcessManagerTest, InitializeFindsTheEndpointOfTheStore) {
  AddDeviceEndpoint(eRender, kRenderGuid, ManagerConfig("gain"));
  ASSERT_EQ(platform::AddAudioEndpoint(eCapture, kCaptureGuid, DEVICE_STATE_DISABLED), ERROR_SUCCESS);
  struct Case {
    const char* name;
    EDataFlow flow;
    const char16_t* guid;
    bool failRead;
    bool result;
    bool endpoint;
  };
  const Case cases[] = {
      {"active endpoint", eRender, kRenderGuid, false, true, true},
      {"no endpoint GUID", eRender, kRenderGuid, true, false, false},
      {"no active endpoint of that GUID", eCapture, kCaptureGuid, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<IPropertyStore> store;
    ASSERT_EQ(platform::OpenAudioEndpointEffectsStore(c.flow, c.guid, store.ReleaseAndGetAddressOf()), S_OK);
    Manager manager;
    IPropertyStore* raw = store.Get();
    if (c.failRead) platform::FailDeviceCall(platform::DeviceCall::GetValue);
    EXPECT_EQ(manager.Initialize(nullptr, &raw, 0), c.result);
    platform::FailDeviceCall(platform::DeviceCall::GetValue, 0);
    EXPECT_EQ(manager.HasEndpoint(), c.endpoint);
    ASSERT_TRUE(manager.LockForProcess(2, 2, 48000, 0));
    Engine engine(manager, 2, 2, Sine);
    engine.Period();
    ExpectSamples(engine.Outputs()[0], Scaled(engine.Inputs()[0], c.endpoint ? GainFactor(-600) : 1.0f),
                  "first period");
  }
}

// Two locks in a process: the library's path is recorded at the first; the
// init count grows only until then. args[0] is "found" or "missing" (the
// library beside the module or not), args[1] "key" or "nokey".
ZNT_CHILD_ROLE(LockTwice) {
  if (args.size() != 2) return 2;
  ScopedModulePath module(args[0] == "found" ? ModuleFileBeside(u"") : ModuleFileBeside(u"nowhere"));
  ZNTAPOEndpointInfo endpoint = Endpoint(/*render=*/true, ManagerConfig("gain"));
  if (args[1] == "nokey") endpoint.productKey.clear();
  Manager manager;
  if (!manager.InitializeEndpoint(endpoint, 0)) return 3;
  for (int i = 0; i < 2; ++i) (void)manager.LockForProcess(2, 2, 48000, 0);
  return 0;
}

TEST_F(ProcessManagerTest, TechDllPathIsRecordedOncePerProcess) {
  struct Case {
    const char* library;
    const char* key;
    DWORD count;  // 0: no value
    bool path;
  };
  const Case cases[] = {
      {"found", "key", 1, true},
      {"missing", "key", 2, false},
      // Without a product key nothing is written, not even into HKLM itself.
      {"found", "nokey", 0, false},
  };
  const ZNTAPOEndpointInfo endpoint = Endpoint(/*render=*/true);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.library) + " " + c.key);
    (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, endpoint.productKey.c_str());
    CreateProductKey(endpoint.productKey);
    ASSERT_EQ(ChildProcess::Start("LockTwice", {c.library, c.key}).Wait(), 0);
    for (const ZNTWString& where : {endpoint.productKey, ZNTWString()}) {
      HKEY key = nullptr;
      ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, where.c_str(), 0, KEY_QUERY_VALUE, &key),
                ERROR_SUCCESS);
      const bool own = !where.empty();
      DWORD count = 0;
      DWORD size = sizeof(count);
      const bool hasCount =
          RegQueryValueExW(key, u"ZntApoInitCount", nullptr, nullptr, reinterpret_cast<BYTE*>(&count), &size) ==
          ERROR_SUCCESS;
      EXPECT_EQ(hasCount, own && c.count != 0) << (own ? "product key" : "HKLM");
      if (hasCount) EXPECT_EQ(count, c.count);
      size = 0;
      const bool hasPath = RegQueryValueExW(key, u"ZntApoTechDllPath", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
      EXPECT_EQ(hasPath, own && c.path) << (own ? "product key" : "HKLM");
      RegCloseKey(key);
    }
  }
}

// --- Allocation ---------------------------------------------------------------------

TEST_F(ProcessManagerTest, SteadyPeriodsAndCrossfadesAllocateNothing) {
  if (!platform::HeapCallsCounted()) GTEST_SKIP() << "this build counts no allocations";
  struct Case {
    UINT32 channels;
    UINT32 rate;
  };
  for (const Case& c : {Case{2, 48000}, Case{6, 48000}, Case{2, 44100}, Case{2, 96000}}) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels at " + std::to_string(c.rate));
    const ZNTAPOEndpointInfo endpoint = ManagedEndpoint(/*render=*/true, ManagerConfig("gain"));
    Manager manager;
    Lock(manager, endpoint, c.channels, c.channels, c.rate);
    Engine engine(manager, c.channels, c.channels, Sine, c.rate / 100);
    ASSERT_TRUE(engine.SettleAfterLock());
    // Inputs and outputs are made before each measured call.
    const UINT32 frames = c.rate / 100;
    std::vector<float> in(size_t{frames} * c.channels, 0.25f);
    std::vector<float> out(in.size());
    auto measured = [&] { return AllocationsOfOnePeriod(manager, in, out, frames); };
    for (int i = 0; i < 3; ++i) EXPECT_EQ(measured(), 0) << "steady period " << i;
    WriteFromChild(endpoint, {"ApoOpMode:Music/Speakers|gain:Gain=S-900"});
    ExpectACrossfadeWithoutAllocations(manager, measured);
  }
}

}  // namespace
