// ZNT_TEST_THREADED
// ZNT_TEST_REALTIME
// The render manager's side-chain road with a capture side in another
// process: the road is ready before the first message comes, and during a
// crossfade the incoming chain gets the block the current chain got, from
// one read of the pipe. Audio runs in real time: the pipe carries it at its
// own pace.
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Core/engine/ZNTAPOProcessManager.h"
#include "Core/engine/tests/EndpointSettingsFixture.h"
#include "Core/engine/tests/ManagerTestSupport.h"
#include "Core/engine/tests/ProcessLibraryFolders.h"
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

// A rising ramp that starts again every 10007 frames: no two blocks of
// side-chain audio are alike.
float Ramp(uint64_t frame, uint32_t /*channel*/) { return 1e-4f * static_cast<float>(frame % 10007); }

// The capture side: a locked capture manager of "duck", whose chain sends
// what it captures as side-chain audio, until "stop". It captures a sine,
// or with args[0] "ramp" the ramp.
ZNT_CHILD_ROLE(CaptureSide) {
  ScopedComApartment apartment;  // an engine process: its thread in the MTA
  ScopedModulePath module(ModuleFileBeside(u""));
  Manager manager;
  if (!manager.InitializeEndpoint(Endpoint(/*render=*/false, ManagerConfig("duck")), 0)) return 3;
  (void)manager.LockForProcess(1, 1, 16000, 0xFFFFFFFF);
  if (!manager.IsPipeRunning()) return 4;
  TouchFile(MarkerPath("locked"));
  Engine engine(manager, 1, 1, !args.empty() && args[0] == "ramp" ? Ramp : Sine, 160);
  // Until "stop", or for at most a minute should the test be gone.
  for (int period = 0; period < 6000 && !WaitForFile(MarkerPath("stop"), 0); ++period) {
    engine.Period();
    std::this_thread::sleep_for(std::chrono::milliseconds(kPeriodMs));
  }
  return 0;
}

// The control application: args[0] the product key, then one write per
// argument ("<value>|<name>=<L|S|W><value>...").
ZNT_CHILD_ROLE(ControlApp) { return settings_test::RunWriter(args); }

std::string Narrow(const ZNTWString& text) { return std::string(text.begin(), text.end()); }

float Rms(const std::vector<float>& samples) {
  double energy = 0.0;
  for (float s : samples) energy += double{s} * s;
  return samples.empty() ? 0.0f : static_cast<float>(std::sqrt(energy / static_cast<double>(samples.size())));
}

// Heap calls (allocations and frees) of this thread so far.
long HeapCalls() { return platform::ThreadAllocations() + platform::ThreadFrees(); }

class ProcessManagerSidechainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ForgetEndpoints();
    CreateProductKey(Endpoint(/*render=*/true).productKey);
    CreateProductKey(Endpoint(/*render=*/false).productKey);
  }
};

// The road from the pipe's 16000 Hz to the stream's rate is set up at the
// lock, and again at a lock with another format: the periods in which the
// first messages of a capture side that comes later arrive make no heap
// call, nor does any period after them.
TEST_F(ProcessManagerSidechainTest, TheFirstPeriodsAfterACaptureSideAppearsMakeNoHeapCall) {
  if (!platform::HeapCallsCounted()) GTEST_SKIP() << "this build counts no heap calls";
  struct Case {
    const char* name;
    UINT32 firstRate;  // of an earlier lock; 0: none
    UINT32 rate;
  } cases[] = {
      {"48000 Hz", 0, 48000},
      {"44100 Hz after a lock at 48000 Hz", 48000, 44100},
      {"96000 Hz, processed at 48000 Hz", 0, 96000},
  };
  ScopedModulePath module(ModuleFileBeside(u""));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetEndpoints();
    CreateProductKey(Endpoint(/*render=*/true).productKey);
    Manager manager;
    ASSERT_TRUE(manager.InitializeEndpoint(Endpoint(true, ManagerConfig("duck")), 0));
    if (c.firstRate != 0) ASSERT_TRUE(manager.LockForProcess(2, 2, c.firstRate, 0));
    ASSERT_TRUE(manager.LockForProcess(2, 2, c.rate, 0));
    ASSERT_TRUE(manager.IsPipeRunning());
    const UINT32 frames = c.rate / 100;
    Engine engine(manager, 2, 2, Sine, frames);
    // The periods after the lock, with the crossfade the lock brings.
    for (int i = 0; i < 10; ++i) engine.Period();
    ASSERT_TRUE(WaitUntil([&] { return manager.GetRebuildCount() >= 1; }));
    engine.ThroughCrossfade();

    ChildProcess capture = ChildProcess::Start("CaptureSide");
    ASSERT_TRUE(WaitForFile(MarkerPath("locked"), kWaitGuardMs));
    std::vector<float> in(size_t{frames} * 2);
    std::vector<float> out(in.size());
    // Periods until ten in a row are ducked under the capture side's audio
    // (it flows), each measured, and ten more.
    int ducked = 0;
    int after = 0;
    uint64_t frame = 0;
    for (int period = 0; period < kMaxPeriods && after < 10; ++period) {
      for (UINT32 f = 0; f < frames; ++f, ++frame) {
        for (UINT32 ch = 0; ch < 2; ++ch) in[size_t{f} * 2 + ch] = Sine(frame, ch);
      }
      UINT32 inFrames = frames;
      UINT32 outFrames = frames;
      const long before = HeapCalls();
      manager.Process(in.data(), &inFrames, out.data(), &outFrames);
      ASSERT_EQ(HeapCalls() - before, 0) << "period " << period << " after the capture side started";
      const float level = Rms(out);
      ducked = level > 0.0f && level < 0.25f * Rms(in) ? ducked + 1 : 0;
      if (ducked >= 10) ++after;
      std::this_thread::sleep_for(std::chrono::milliseconds(kPeriodMs));
    }
    EXPECT_EQ(after, 10) << "the capture side's audio never ducked the output";
    TouchFile(MarkerPath("stop"));
    EXPECT_EQ(capture.Wait(), 0);
    (void)std::remove(MarkerPath("locked").c_str());
    (void)std::remove(MarkerPath("stop").c_str());
  }
}

// The probe's "Received" (the rounded sum of the side-chain block it got
// last) of the chain's ducker.
INT32 Received(ZNTAPOProcessChain* chain) {
  for (const ZNTAPOProcessChain::Block& block : chain->GetBlocks()) {
    if (block.wrapper == nullptr || block.wrapper->GetInstanceId() != "kiro") continue;
    IZNTTechProcess* instance = block.wrapper->GetInstance();
    INT32 value = 0;
    if (instance != nullptr && instance->table->GetIntValue(instance, "Received", &value)) return value;
  }
  ADD_FAILURE() << "no ducker in the chain";
  return 0;
}

// In every period of a crossfade the current and the incoming chain get the
// same side-chain block: the current chain's from the pipe, and a copy of it
// for the incoming one, which does not read the pipe again. The capture
// side sends the ramp, so a second read would bring other samples. The
// render side's ducker is the probe library's, which tells what it got.
TEST_F(ProcessManagerSidechainTest, DuringACrossfadeBothChainsGetTheOneBlockReadFromThePipe) {
  ChildProcess capture = ChildProcess::Start("CaptureSide", {"ramp"});
  ScopedModulePath module(ModuleFileBeside(u"probe"));
  ASSERT_TRUE(WaitForFile(MarkerPath("locked"), kWaitGuardMs));
  const ZNTAPOEndpointInfo endpoint = Endpoint(/*render=*/true, ManagerConfig("duck"));
  Manager manager;
  ASSERT_TRUE(manager.InitializeEndpoint(endpoint, 0));
  ASSERT_TRUE(manager.LockForProcess(2, 2, 48000, 0));
  ASSERT_TRUE(manager.IsPipeRunning());
  Engine engine(manager, 2, 2, Sine);
  ASSERT_TRUE(engine.SettleAfterLock());

  // Crossfades, until three have run with audio flowing in all of their
  // periods.
  int checked = 0;
  for (int write = 0; write < 20 && checked < 3; ++write) {
    SCOPED_TRACE("crossfade " + std::to_string(write));
    ASSERT_TRUE(WaitUntil([&] { return manager.GetState() == Manager::kStateIdle; }));
    ZNTAPOProcessChain* current = manager.GetCurrentChain();
    // Audio flows: the current chain receives samples.
    for (int period = 0; period < kMaxPeriods && Received(current) <= 0; ++period) {
      engine.Period();
      std::this_thread::sleep_for(std::chrono::milliseconds(kPeriodMs));
    }
    ASSERT_GT(Received(current), 0);
    ChildProcess writer = ChildProcess::Start(
        "ControlApp", {Narrow(endpoint.productKey), "ApoOpMode:Music/Speakers|kiro:Depth=S-" + std::to_string(1000 + write)});
    ASSERT_TRUE(WaitUntil([&] { return manager.GetState() == Manager::kStateCrossfading; }));
    EXPECT_EQ(writer.Wait(), 0);
    ZNTAPOProcessChain* incoming = manager.GetIncomingChain();
    ASSERT_NE(incoming, nullptr);
    bool flowing = true;
    // The periods of the crossfade but its last: once it has ended, the
    // settings thread may build the outgoing chain again.
    for (int period = 0; period < 1000; ++period) {
      engine.Period();
      if (manager.GetState() != Manager::kStateCrossfading) break;
      const INT32 got = Received(current);
      EXPECT_EQ(Received(incoming), got) << "period " << period << " of the crossfade";
      flowing = flowing && got > 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(kPeriodMs));
    }
    if (flowing) ++checked;
  }
  EXPECT_EQ(checked, 3);
  TouchFile(MarkerPath("stop"));
  EXPECT_EQ(capture.Wait(), 0);
}

}  // namespace
