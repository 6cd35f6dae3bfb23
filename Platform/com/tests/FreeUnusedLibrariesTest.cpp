// ZNT_TEST_THREADED
// CoFreeUnusedLibraries and CoFreeUnusedLibrariesEx as the platform
// documents them: a server that says it can be unloaded becomes a candidate
// and is freed by a later call once the delay has passed since; the default
// delay is ten minutes for a server whose objects may be used from several
// threads ("Both", "Free", "Neutral") asked from the multithreaded apartment,
// and none from a single-threaded apartment or for other servers. The delay
// runs on the manual performance counter.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "Platform/base/PerformanceCounter.h"
#include "Platform/com/ComActivation.h"
#include "Platform/com/tests/ComActivationTestSupport.h"
#include "Platform/com/tests/ComTestServer.h"

namespace {

using comtest::ServerCount;
using comtest::ServerLoaded;

constexpr LONGLONG kStartMs = 1'000'000;
constexpr LONGLONG kTicksPerMs = platform::kPerformanceFrequency / 1000;
constexpr int kNoApartment = -1;

void SetClockMs(LONGLONG ms) { platform::SetManualPerformanceCounter(ms * kTicksPerMs); }

// Runs `body` on a thread of its own in `apartment` (kNoApartment: none).
void OnThreadIn(int apartment, const std::function<void()>& body) {
  std::thread thread([&] {
    if (apartment != kNoApartment) ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, static_cast<DWORD>(apartment))));
    body();
    if (apartment != kNoApartment) CoUninitialize();
  });
  thread.join();
}

// Loads the server through one activation in the multithreaded apartment;
// the object is released again, or kept in *held.
void Activate(IUnknown** held = nullptr) {
  OnThreadIn(COINIT_MULTITHREADED, [held] {
    void* object = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_ComTestObject, nullptr, CLSCTX_ALL, IID_ITestValue, &object),
              S_OK);
    if (held != nullptr) {
      *held = static_cast<IUnknown*>(object);
    } else {
      static_cast<IUnknown*>(object)->Release();
    }
  });
}

class FreeUnusedLibrariesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(ServerLoaded()); }
  void TearDown() override {
    CoFreeUnusedLibrariesEx(0, 0);
    EXPECT_FALSE(ServerLoaded());
    platform::ClearManualPerformanceCounter();
  }
  void Register(const WCHAR* threadingModel) {
    const ZNTWString path = comtest::ServerPath();
    comtest::Register(CLSID_ComTestObject, &path, threadingModel);
  }
};

TEST_F(FreeUnusedLibrariesTest, TheDefaultDelayFollowsTheThreadingModelAndTheApartment) {
  const struct {
    const char* name;
    const WCHAR* threadingModel;  // null: no value
    int apartment;
    bool delayed;
  } cases[] = {
      {"no threading model, multithreaded", nullptr, COINIT_MULTITHREADED, false},
      {"Apartment, multithreaded", u"Apartment", COINIT_MULTITHREADED, false},
      {"Both, multithreaded", u"Both", COINIT_MULTITHREADED, true},
      {"Free, multithreaded", u"Free", COINIT_MULTITHREADED, true},
      {"Neutral, multithreaded", u"Neutral", COINIT_MULTITHREADED, true},
      {"both in lower case, multithreaded", u"both", COINIT_MULTITHREADED, true},
      {"Both, no apartment", u"Both", kNoApartment, true},
      {"Both, single-threaded", u"Both", COINIT_APARTMENTTHREADED, false},
      {"Free, single-threaded", u"Free", COINIT_APARTMENTTHREADED, false},
      {"Apartment, single-threaded", u"Apartment", COINIT_APARTMENTTHREADED, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Register(c.threadingModel);
    SetClockMs(kStartMs);
    Activate();
    const DWORD detached = ServerCount(u"Detach");
    OnThreadIn(c.apartment, [&] {
      CoFreeUnusedLibraries();
      if (!c.delayed) {
        EXPECT_FALSE(ServerLoaded()) << "no delay: freed by the first call";
        return;
      }
      EXPECT_TRUE(ServerLoaded()) << "a candidate only";
      SetClockMs(kStartMs + kDefaultUnloadDelayMs - 1);
      CoFreeUnusedLibraries();
      EXPECT_TRUE(ServerLoaded()) << "one millisecond before the delay has passed";
      SetClockMs(kStartMs + kDefaultUnloadDelayMs);
      CoFreeUnusedLibraries();
      EXPECT_FALSE(ServerLoaded()) << "freed once the delay has passed";
    });
    EXPECT_EQ(ServerCount(u"Detach"), detached + 1);
  }
}

TEST_F(FreeUnusedLibrariesTest, TheDelayAskedForDecidesAndABusyAnswerEndsTheCandidacy) {
  // One call of a scenario: at `atMs` after the start, with `delayMs`, while
  // an object is held or not; the server is loaded after it or not.
  struct Call {
    LONGLONG atMs;
    DWORD delayMs;
    bool holding;
    bool loadedAfter;
  };
  const struct {
    const char* name;
    std::vector<Call> calls;
  } cases[] = {
      {"0 frees at the first call", {{0, 0, false, false}}},
      {"250 ms: a candidate, then freed once 250 ms have passed",
       {{0, 250, false, true}, {249, 250, false, true}, {250, 250, false, false}}},
      {"a later call does not count as the start",
       {{0, 250, false, true}, {200, 250, false, true}, {260, 250, false, false}}},
      {"an object made meanwhile ends the candidacy",
       {{0, 250, false, true},
        {300, 250, true, true},
        {400, 250, false, true},
        {649, 250, false, true},
        {650, 250, false, false}}},
      {"INFINITE is the default delay",
       {{0, INFINITE, false, true},
        {kDefaultUnloadDelayMs - 1, INFINITE, false, true},
        {kDefaultUnloadDelayMs, INFINITE, false, false}}},
      {"0 after a candidacy of the default delay", {{0, INFINITE, false, true}, {1, 0, false, false}}},
      {"a held object keeps it even with 0", {{0, 0, true, true}, {1, 0, false, false}}},
  };
  Register(u"Both");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetClockMs(kStartMs);
    Activate();
    OnThreadIn(COINIT_MULTITHREADED, [&] {
      IUnknown* held = nullptr;
      for (const Call& call : c.calls) {
        SCOPED_TRACE(call.atMs);
        if (call.holding && held == nullptr) Activate(&held);
        if (!call.holding && held != nullptr) {
          held->Release();
          held = nullptr;
        }
        SetClockMs(kStartMs + call.atMs);
        CoFreeUnusedLibrariesEx(call.delayMs, 0);
        EXPECT_EQ(ServerLoaded(), call.loadedAfter);
      }
      if (held != nullptr) held->Release();
    });
    CoFreeUnusedLibrariesEx(0, 0);
    ASSERT_FALSE(ServerLoaded());
  }
}

}  // namespace
