// ZNT_TEST_THREADED
// ZNT_TEST_REALTIME
// The capture APO object through its COM interfaces: Initialize, lock and
// unlock with the capture-present mutex as other processes see it, APOProcess
// per period, and a capture object in one process passing side-chain audio
// to a render object in another.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "Core/apo/CZNT_LFX_Capture_APO_Tovan.h"
#include "Core/apo/ZNTAPORenderClasses.h"
#include "Core/apo/tests/ApoObjectTestSupport.h"
#include "Core/settings/ZNTFindMutex.h"
#include "Platform/base/PerformanceCounter.h"
#include "Platform/testing/ChildProcess.h"

int32_t g_BypassCount = 4;

namespace {

using namespace apotest;
using znt::testing::ChildProcess;
using znt::testing::MarkerPath;
using znt::testing::TouchFile;
using znt::testing::WaitForFile;
using Capture = CZNT_LFX_Capture_APO_Tovan;

constexpr int kPeriodMs = 10;
constexpr int kMaxPeriods = 1500;  // only against a hang

Capture* CaptureObject(IUnknown* object) {
  return static_cast<Capture*>(
      As<IAudioProcessingObject>(object, IID_IAudioProcessingObject).Get());
}

// A capture object initialised for the capture endpoint.
ComPtr<IUnknown> InitializedCapture() {
  ComPtr<IUnknown> object = Make<Capture>();
  EndpointObjects endpoint(eCapture, kCaptureGuid);
  InitData init(sizeof(APOInitSystemEffects), endpoint.store.Get(), endpoint.devices.Get());
  EXPECT_EQ(As<IAudioProcessingObject>(object.Get(), IID_IAudioProcessingObject)
                ->Initialize(init.size(), init.data()),
            S_OK);
  return object;
}

// Whether the capture-present mutex exists, as a render endpoint's finder
// in another process sees it: exit code 0 when it does, 1 when it does not.
ZNT_CHILD_ROLE(CaptureMutexPresent) {
  ZNTFindMutex finder;
  finder.SetMutexName(znt_names::kCaptureApoMutexName);
  return finder.PollOnce() == static_cast<int>(ZNTFindMutex::kStatePresent) ? 0 : 1;
}

bool CaptureMutexSeen() { return ChildProcess::Start("CaptureMutexPresent").Wait() == 0; }

float Rms(const std::vector<float>& samples, size_t count) {
  double energy = 0.0;
  for (size_t i = 0; i < count; ++i) energy += double{samples[i]} * samples[i];
  return count == 0 ? 0.0f : static_cast<float>(std::sqrt(energy / static_cast<double>(count)));
}

// A locked capture object on the "pipe" configuration that sends a loud
// voice in real time until "stop"; on "unlock" it unlocks and says
// "unlocked", and goes on living.
ZNT_CHILD_ROLE(CaptureObjectSending) {
  ModuleBesideLibrary module;
  ComPtr<IUnknown> object = InitializedCapture();
  Stream stream(object.Get(), 1, 1, 16000);
  if (stream.Lock() != S_OK) return 3;
  TouchFile(MarkerPath("locked"));
  bool unlocked = false;
  while (!WaitForFile(MarkerPath("stop"), 0)) {
    if (!unlocked) stream.Period(BUFFER_VALID, 160, Sine);
    if (!unlocked && WaitForFile(MarkerPath("unlock"), 0)) {
      if (stream.Unlock() != S_OK) return 4;
      unlocked = true;
      TouchFile(MarkerPath("unlocked"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPeriodMs));
  }
  return 0;
}

class CaptureObjectTest : public ::testing::Test {
 protected:
  ModuleBesideLibrary module_;
};

TEST_F(CaptureObjectTest, InitializeTakesOnlyTheShortStructureOnce) {
  AddEndpoint(eCapture, kCaptureGuid, SignedConfig("gain"));
  const struct {
    const char* name;
    size_t size;
    bool store;
    bool collection;
    HRESULT result;
    bool managerStarted;
    HRESULT again;  // a second, well-formed call
  } cases[] = {
      {"56 bytes", 56, true, true, S_OK, true, APOERR_ALREADY_INITIALIZED},
      {"88 bytes", 88, true, true, E_INVALIDARG, false, APOERR_ALREADY_INITIALIZED},
      {"57 bytes", 57, true, true, E_INVALIDARG, false, APOERR_ALREADY_INITIALIZED},
      {"no effects store", 56, false, true, E_INVALIDARG, false, APOERR_ALREADY_INITIALIZED},
      {"no device collection", 56, true, false, E_INVALIDARG, false, APOERR_ALREADY_INITIALIZED},
      {"size 0", 0, true, true, E_POINTER, false, S_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<IUnknown> object = Make<Capture>();
    ComPtr<IAudioProcessingObject> apo =
        As<IAudioProcessingObject>(object.Get(), IID_IAudioProcessingObject);
    EndpointObjects endpoint(eCapture, kCaptureGuid);
    InitData init(c.size, c.store ? endpoint.store.Get() : nullptr,
                  c.collection ? endpoint.devices.Get() : nullptr);
    EXPECT_EQ(apo->Initialize(init.size(), init.data()), c.result);
    EXPECT_EQ(CaptureObject(object.Get())->ProcessManager().HasEndpoint(), c.managerStarted);
    InitData again(56, endpoint.store.Get(), endpoint.devices.Get());
    EXPECT_EQ(apo->Initialize(again.size(), again.data()), c.again);
  }
}

TEST_F(CaptureObjectTest, AManagerThatCannotStartStillInitializesAndLocks) {
  AddEndpoint(eCapture, kCaptureGuid, SignedConfig("absent"));
  ComPtr<IUnknown> object = InitializedCapture();
  EXPECT_FALSE(CaptureObject(object.Get())->ProcessManager().HasEndpoint());
  Stream stream(object.Get(), 1, 1, 16000);
  ASSERT_EQ(stream.Lock(), S_OK);
  stream.Period(BUFFER_VALID, 160, Sine);
  EXPECT_EQ(stream.OutProp().u32BufferFlags, BUFFER_VALID);
  EXPECT_TRUE(stream.GuardIntact());
  EXPECT_EQ(stream.Unlock(), S_OK);
}

TEST_F(CaptureObjectTest, TheMutexExistsFromLockToUnlockForOtherProcesses) {
  // The "pipe" configuration makes the manager hold the mutex too.
  AddEndpoint(eCapture, kCaptureGuid, SignedConfig("pipe"));
  ComPtr<IUnknown> object = InitializedCapture();
  Capture* capture = CaptureObject(object.Get());
  Stream stream(object.Get(), 1, 1, 16000);
  EXPECT_EQ(stream.Unlock(), APOERR_ALREADY_UNLOCKED);
  EXPECT_FALSE(capture->HoldsCaptureMutex());
  EXPECT_FALSE(CaptureMutexSeen());

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(stream.Lock(), S_OK);
    EXPECT_TRUE(capture->HoldsCaptureMutex());
    EXPECT_TRUE(capture->ProcessManager().HoldsCaptureMutex());
    EXPECT_TRUE(CaptureMutexSeen());
    EXPECT_EQ(stream.Lock(), APOERR_APO_LOCKED);
    EXPECT_TRUE(CaptureMutexSeen());

    // Unlocked: no handle of the object or its manager keeps it.
    ASSERT_EQ(stream.Unlock(), S_OK);
    EXPECT_FALSE(capture->HoldsCaptureMutex());
    EXPECT_FALSE(capture->ProcessManager().HoldsCaptureMutex());
    EXPECT_FALSE(CaptureMutexSeen());
  }
}

TEST_F(CaptureObjectTest, AnObjectReleasedWhileLockedLeavesNoMutex) {
  AddEndpoint(eCapture, kCaptureGuid, SignedConfig("pipe"));
  {
    ComPtr<IUnknown> object = InitializedCapture();
    Stream stream(object.Get(), 1, 1, 16000);
    ASSERT_EQ(stream.Lock(), S_OK);
    ASSERT_TRUE(CaptureMutexSeen());
  }
  EXPECT_FALSE(CaptureMutexSeen());
}

TEST_F(CaptureObjectTest, EveryValidPeriodGoesToTheManager) {
  platform::SetManualPerformanceCounter(1'000'000'000);
  AddEndpoint(eCapture, kCaptureGuid, SignedConfig("gain"));
  ComPtr<IUnknown> object = InitializedCapture();
  Stream stream(object.Get(), 1, 1, 16000);
  ASSERT_EQ(stream.Lock(), S_OK);
  HNSTIME latency = -1;
  EXPECT_EQ(stream.Apo()->GetLatency(&latency), S_OK);
  EXPECT_EQ(latency, CaptureObject(object.Get())->ProcessManager().GetLatency() / 10);
  EXPECT_EQ(stream.Apo()->GetLatency(nullptr), E_POINTER);

  // The capture chain's gain of the Music mode, -6 dB.
  const float gain = std::pow(10.0f, -6.0f / 20.0f);
  for (int period = 0; period < 10; ++period) {
    SCOPED_TRACE(period);
    stream.Period(BUFFER_VALID, 160, Sine);
    ASSERT_EQ(stream.OutProp().u32ValidFrameCount, 160u);
    EXPECT_EQ(stream.OutProp().u32BufferFlags, BUFFER_VALID);
    for (UINT32 f = 0; f < 160; ++f)
      ASSERT_NEAR(stream.OutSample(f, 0), stream.InSample(f, 0) * gain, 2e-6f);
  }

  stream.Period(BUFFER_SILENT, 150, Sine, 0);
  EXPECT_EQ(stream.OutProp().u32ValidFrameCount, 150u);
  EXPECT_EQ(stream.OutProp().u32BufferFlags, BUFFER_SILENT);
  EXPECT_TRUE(std::isnan(stream.OutSample(0, 0)));

  stream.Period(BUFFER_INVALID, 150, Sine, 77);
  EXPECT_EQ(stream.OutProp().u32ValidFrameCount, 77u);
  EXPECT_EQ(static_cast<int>(stream.OutProp().u32BufferFlags), 0x55);
  EXPECT_TRUE(std::isnan(stream.OutSample(0, 0)));

  // Counts beyond the buffers: nothing read or written past them, and no
  // output count beyond the output buffer.
  stream.Period(BUFFER_VALID, 160, Sine, 100000);
  EXPECT_LE(stream.OutProp().u32ValidFrameCount, kMaxFrames);
  EXPECT_TRUE(stream.GuardIntact());
  const struct {
    APO_BUFFER_FLAGS flags;
    UINT32 inFrames, outFramesBefore;
  } beyond[] = {{BUFFER_VALID, 100000, kMaxFrames},
                {BUFFER_VALID, 100000, 100000},
                {BUFFER_SILENT, 100000, 0}};
  for (const auto& row : beyond) {
    SCOPED_TRACE(testing::Message() << row.flags << " " << row.inFrames);
    stream.PeriodWithCounts(row.flags, row.inFrames, row.outFramesBefore);
    EXPECT_LE(stream.OutProp().u32ValidFrameCount, kMaxFrames);
    EXPECT_TRUE(stream.GuardIntact());
  }
  ASSERT_EQ(stream.Unlock(), S_OK);
  platform::ClearManualPerformanceCounter();
}

TEST_F(CaptureObjectTest, ARenderObjectInAnotherProcessHearsTheSideChain) {
  AddEndpoint(eCapture, kCaptureGuid, SignedConfig("pipe"));
  AddEndpoint(eRender, kRenderGuid, SignedConfig("pipe"));
  ChildProcess capture = ChildProcess::Start("CaptureObjectSending");
  ASSERT_TRUE(WaitForFile(MarkerPath("locked"), kWaitGuardMs));

  ComPtr<IUnknown> object = Make<CZNT_LFX_APO_Tovan>();
  {
    EndpointObjects endpoint(eRender, kRenderGuid);
    InitData init(sizeof(APOInitSystemEffects), endpoint.store.Get(), endpoint.devices.Get());
    ASSERT_EQ(As<IAudioProcessingObject>(object.Get(), IID_IAudioProcessingObject)
                  ->Initialize(init.size(), init.data()),
              S_OK);
  }
  Stream stream(object.Get(), 2, 2);
  ASSERT_EQ(stream.Lock(), S_OK);

  // The render chain ducks its audio under the voice that the capture
  // object sends, while that object is locked.
  const size_t samples = size_t{480} * 2;
  const auto ratio = [&] { return Rms(stream.Out(), samples) / Rms(stream.In(), samples); };
  bool ducked = false;
  for (int period = 0; period < kMaxPeriods && !ducked; ++period) {
    stream.Period(BUFFER_VALID, 480, Sine);
    ducked = ratio() < 0.25f;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPeriodMs));
  }
  EXPECT_TRUE(ducked);

  // Unlocked in its process, which lives on: the mutex is gone and the
  // render side plays unducked again.
  TouchFile(MarkerPath("unlock"));
  ASSERT_TRUE(WaitForFile(MarkerPath("unlocked"), kWaitGuardMs));
  EXPECT_FALSE(CaptureMutexSeen());
  bool restored = false;
  for (int period = 0; period < kMaxPeriods && !restored; ++period) {
    stream.Period(BUFFER_VALID, 480, Sine);
    restored = ratio() > 0.9f;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPeriodMs));
  }
  EXPECT_TRUE(restored);

  ASSERT_EQ(stream.Unlock(), S_OK);
  TouchFile(MarkerPath("stop"));
  EXPECT_EQ(capture.Wait(), 0);
}

}  // namespace
