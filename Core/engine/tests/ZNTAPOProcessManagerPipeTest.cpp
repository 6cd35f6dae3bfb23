// ZNT_TEST_THREADED
// ZNT_TEST_REALTIME
// The pipe roles of the process manager across real processes: a capture
// manager in one process holds the capture-present mutex and writes its
// side-chain audio; render managers in other processes read it, watch for
// the mutex and switch to the auto_mic mode, whose chain ducks the render
// audio under what the capture side sends. Audio runs in real time here:
// the pipe carries it at its own pace.
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Core/engine/ZNTAPOProcessManager.h"
#include "Core/engine/tests/EndpointSettingsFixture.h"
#include "Core/engine/tests/ManagerTestSupport.h"
#include "Core/engine/tests/ProcessLibraryFolders.h"
#include "Core/settings/ZNTFindMutex.h"
#include "Core/settings/ZNTSystemNames.h"
#include "Platform/heapcalls/HeapCallCounter.h"
#include "Platform/testing/ChildProcess.h"
#include "Platform/testing/ComApartment.h"

namespace {

// The test thread plays the audio engine's, which is in the multithreaded
// COM apartment.
const ::testing::Environment* const kEngineApartment =
    ::testing::AddGlobalTestEnvironment(new znt::testing::EngineApartment);

using namespace znt::testing;
using Manager = ZNTAPOProcessManager;

constexpr int kPeriodMs = 10;
constexpr int kMaxPeriods = 1500;  // only against a hang

std::string OperatingMode(const Manager& manager) {
  return manager.GetCurrentChain()->GetMode().GetModeKey().GetOperatingMode().GetString();
}

float Rms(const std::vector<float>& samples) {
  double energy = 0.0;
  for (float s : samples) energy += double{s} * s;
  return samples.empty() ? 0.0f : static_cast<float>(std::sqrt(energy / static_cast<double>(samples.size())));
}

// Render periods in real time until the output is ducked well below the
// input (true) or the guard runs out (false).
bool RunUntilDucked(Manager& manager) {
  Engine engine(manager, 2, 2, Sine);
  for (int period = 0; period < kMaxPeriods; ++period) {
    const std::vector<float> out = engine.Period();
    if (Rms(out) < 0.25f * Rms(engine.Inputs().back())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPeriodMs));
  }
  return false;
}

// Render periods in real time until `done` holds; false when the guard ran out.
template <typename Done>
bool RunUntil(Manager& manager, Done done) {
  Engine engine(manager, 2, 2, Sine);
  for (int period = 0; period < kMaxPeriods && !done(); ++period) {
    engine.Period();
    std::this_thread::sleep_for(std::chrono::milliseconds(kPeriodMs));
  }
  return done();
}

// The capture side: a locked capture manager that sends a loud voice until
// "stop"; on "close" it closes its handle of the capture-present mutex, as
// the capture object's unlock does, and says "closed".
ZNT_CHILD_ROLE(CaptureManager) {
  znt::testing::ScopedComApartment apartment;  // an engine process: its thread in the MTA
  ScopedModulePath module(ModuleFileBeside(u""));
  Manager manager;
  if (!manager.InitializeEndpoint(Endpoint(/*render=*/false, ManagerConfig("pipe")), 0)) return 3;
  (void)manager.LockForProcess(1, 1, 16000, 0xFFFFFFFF);
  if (!manager.HoldsCaptureMutex() || !manager.IsPipeRunning()) return 4;
  TouchFile(MarkerPath("locked"));
  Engine engine(manager, 1, 1, Sine, 160);
  bool closed = false;
  while (!WaitForFile(MarkerPath("stop"), 0)) {
    engine.Period();
    if (!closed && WaitForFile(MarkerPath("close"), 0)) {
      manager.CloseCaptureMutex();
      closed = true;
      TouchFile(MarkerPath("closed"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPeriodMs));
  }
  return closed && manager.HoldsCaptureMutex() ? 5 : 0;
}

// A second render side in a process of its own: exit code 0 once its audio
// ducks under the capture side's voice.
ZNT_CHILD_ROLE(RenderManager) {
  znt::testing::ScopedComApartment apartment;  // an engine process: its thread in the MTA
  ScopedModulePath module(ModuleFileBeside(u""));
  Manager manager;
  if (!manager.InitializeEndpoint(Endpoint(/*render=*/true, ManagerConfig("pipe")), 0)) return 3;
  (void)manager.LockForProcess(2, 2, 48000, 0);
  if (!manager.IsPipeRunning()) return 4;
  return RunUntilDucked(manager) ? 0 : 5;
}

// The control application: args[0] the product key, then one write per
// argument ("<value>|<name>=<L|S|W><value>...").
ZNT_CHILD_ROLE(ControlApp) { return settings_test::RunWriter(args); }

std::string Narrow(const ZNTWString& text) { return std::string(text.begin(), text.end()); }

// Whether the capture-present mutex exists, as a render endpoint's finder
// sees it: exit code 0 when it does, 1 when it does not.
ZNT_CHILD_ROLE(CaptureMutexPresent) {
  ZNTFindMutex finder;
  finder.SetMutexName(znt_names::kCaptureApoMutexName);
  return finder.PollOnce() == static_cast<int>(ZNTFindMutex::kStatePresent) ? 0 : 1;
}

class ProcessManagerPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ForgetEndpoints();
    CreateProductKey(Endpoint(/*render=*/true).productKey);
    CreateProductKey(Endpoint(/*render=*/false).productKey);
  }

  ScopedModulePath module_{ModuleFileBeside(u"")};
};

TEST_F(ProcessManagerPipeTest, RenderManagersReadWhatTheCaptureManagerWrites) {
  ChildProcess capture = ChildProcess::Start("CaptureManager");
  ASSERT_TRUE(WaitForFile(MarkerPath("locked"), kWaitGuardMs));

  // A capture object locked before the render lock: the first chains are
  // built for the auto_mic mode.
  Manager manager;
  ASSERT_TRUE(manager.InitializeEndpoint(Endpoint(true, ManagerConfig("pipe")), 0));
  EXPECT_TRUE(manager.IsPipeNeeded());
  EXPECT_TRUE(manager.IsAutoMic());
  ASSERT_TRUE(manager.LockForProcess(2, 2, 48000, 0));
  EXPECT_TRUE(manager.IsPipeRunning());
  EXPECT_FALSE(manager.HoldsCaptureMutex());
  EXPECT_TRUE(manager.IsCapturePresent());
  EXPECT_EQ(OperatingMode(manager), "Voice");

  ChildProcess otherRender = ChildProcess::Start("RenderManager");
  EXPECT_TRUE(RunUntilDucked(manager));
  EXPECT_EQ(otherRender.Wait(), 0);

  TouchFile(MarkerPath("stop"));
  EXPECT_EQ(capture.Wait(), 0);
}

TEST_F(ProcessManagerPipeTest, CaptureMutexComingAndGoingSwitchesTheMode) {
  Manager manager;
  ASSERT_TRUE(manager.InitializeEndpoint(Endpoint(true, ManagerConfig("pipe")), 0));
  ASSERT_TRUE(manager.LockForProcess(2, 2, 48000, 0));
  EXPECT_FALSE(manager.IsCapturePresent());
  EXPECT_EQ(OperatingMode(manager), "Music");

  ChildProcess capture = ChildProcess::Start("CaptureManager");
  ASSERT_TRUE(WaitForFile(MarkerPath("locked"), kWaitGuardMs));
  EXPECT_TRUE(RunUntil(manager, [&] {
    return manager.GetState() == Manager::kStateIdle && OperatingMode(manager) == "Voice";
  }));
  EXPECT_TRUE(manager.IsCapturePresent());

  // The capture side closes its handle while its process lives on: the
  // mutex is gone for every other process, and the render side goes back.
  TouchFile(MarkerPath("close"));
  ASSERT_TRUE(WaitForFile(MarkerPath("closed"), kWaitGuardMs));
  EXPECT_EQ(ChildProcess::Start("CaptureMutexPresent").Wait(), 1);
  EXPECT_TRUE(RunUntil(manager, [&] {
    return manager.GetState() == Manager::kStateIdle && OperatingMode(manager) == "Music";
  }));
  EXPECT_FALSE(manager.IsCapturePresent());

  TouchFile(MarkerPath("stop"));
  EXPECT_EQ(capture.Wait(), 0);
}

TEST_F(ProcessManagerPipeTest, CaptureManagerHoldsTheMutexFromLockToClose) {
  Manager manager;
  ASSERT_TRUE(manager.InitializeEndpoint(Endpoint(false, ManagerConfig("pipe")), 0));
  EXPECT_EQ(ChildProcess::Start("CaptureMutexPresent").Wait(), 1);
  ASSERT_TRUE(manager.LockForProcess(1, 1, 16000, 0xFFFFFFFF));
  EXPECT_TRUE(manager.HoldsCaptureMutex());
  EXPECT_EQ(ChildProcess::Start("CaptureMutexPresent").Wait(), 0);
  // A second lock replaces the handle; the mutex stays.
  ASSERT_TRUE(manager.LockForProcess(1, 1, 16000, 0xFFFFFFFF));
  EXPECT_EQ(ChildProcess::Start("CaptureMutexPresent").Wait(), 0);
  manager.CloseCaptureMutex();
  EXPECT_FALSE(manager.HoldsCaptureMutex());
  EXPECT_EQ(ChildProcess::Start("CaptureMutexPresent").Wait(), 1);
  manager.CloseCaptureMutex();  // again: nothing to close
}

TEST_F(ProcessManagerPipeTest, OneSidedSideChainNeedsNoPipe) {
  // Only the render chains of "oneside" use the side chain: no pipe, no
  // finder, no mutex, in either role.
  for (bool render : {true, false}) {
    SCOPED_TRACE(render ? "render" : "capture");
    Manager manager;
    ASSERT_TRUE(manager.InitializeEndpoint(Endpoint(render, ManagerConfig("oneside")), 0));
    EXPECT_TRUE(manager.IsAutoMic());
    EXPECT_FALSE(manager.IsPipeNeeded());
    ASSERT_TRUE(manager.LockForProcess(render ? 2 : 1, render ? 2 : 1, 48000, 0));
    EXPECT_FALSE(manager.IsPipeRunning());
    EXPECT_FALSE(manager.HoldsCaptureMutex());
  }
}

// A ducking chain asks for side-chain audio in every block, and its buffer
// takes what the manager holds for it in whichever form that is. After the
// first periods of the format (and, with a capture side sending, once its
// audio flows: the first message sets up the resampling to this rate),
// nothing allocates on the real-time thread, not even in the chains a
// crossfade brings in, which meet the side-chain road for the first time.
TEST_F(ProcessManagerPipeTest, TheSideChainRoadAllocatesNothingAfterItsFirstPeriods) {
  if (!platform::HeapCallsCounted()) GTEST_SKIP() << "this build counts no allocations";
  struct Case {
    const char* name;
    bool captureSends;
    const char* config;
    const char* mode;
    const char* write;  // a value whose change brings a crossfade
  } cases[] = {
      {"a capture side sends", true, "pipe", "Voice", "ApoOpMode:Voice/Speakers|kiro:Depth=S-1200"},
      {"nothing comes through the pipe", false, "duck", "Music", "ApoOpMode:Music/Speakers|kiro:Depth=S-1200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ChildProcess> capture;
    if (c.captureSends) {
      capture.emplace(ChildProcess::Start("CaptureManager"));
      ASSERT_TRUE(WaitForFile(MarkerPath("locked"), kWaitGuardMs));
    }
    const ZNTAPOEndpointInfo render = Endpoint(/*render=*/true, ManagerConfig(c.config));
    Manager manager;
    ASSERT_TRUE(manager.InitializeEndpoint(render, 0));
    ASSERT_TRUE(manager.LockForProcess(2, 2, 48000, 0));
    ASSERT_TRUE(manager.IsPipeRunning());
    ASSERT_EQ(OperatingMode(manager), c.mode);
    // Ten periods in a row ducked, not silent, when the capture side sends
    // (its audio flows); ten in real time otherwise.
    Engine engine(manager, 2, 2, Sine);
    int ducked = 0;
    for (int period = 0; period < kMaxPeriods && ducked < 10; ++period) {
      const float level = Rms(engine.Period());
      const bool quiet = level > 0.0f && level < 0.25f * Rms(engine.Inputs().back());
      ducked = !c.captureSends || quiet ? ducked + 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(kPeriodMs));
    }
    ASSERT_EQ(ducked, 10);
    engine.ThroughCrossfade();  // one begun meanwhile

    constexpr UINT32 kFrames = 480;
    std::vector<float> in(size_t{kFrames} * 2, 0.25f);
    std::vector<float> out(in.size());
    auto measured = [&] { return AllocationsOfOnePeriod(manager, in, out, kFrames); };
    const std::vector<std::string> write{Narrow(render.productKey), c.write};
    ASSERT_EQ(ChildProcess::Start("ControlApp", write).Wait(), 0);
    ExpectACrossfadeWithoutAllocations(manager, measured);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(measured(), 0) << "steady period " << i;

    if (capture) {
      TouchFile(MarkerPath("stop"));
      EXPECT_EQ(capture->Wait(), 0);
    }
  }
}

}  // namespace
