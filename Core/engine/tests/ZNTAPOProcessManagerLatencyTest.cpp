// ZNT_TEST_THREADED
// ZNT_TEST_REALTIME
// The process manager's latency: every chain leaves at the latency the
// manager reports, also when the configuration file is replaced between the
// locks of two managers in two processes that share the endpoint's cache;
// cached values no chain can have are recomputed; what a pause primes is
// bounded; a chain longer than the largest latency is not built.
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/engine/ZNTAPOLatencyCalculator.h"
#include "Core/engine/ZNTAPOProcessManager.h"
#include "Core/engine/ZNTLatency.h"
#include "Core/engine/tests/EndpointSettingsFixture.h"
#include "Core/engine/tests/ManagerTestSupport.h"
#include "Core/engine/tests/ProcessLibraryFolders.h"
#include "Platform/base/PerformanceCounter.h"
#include "Platform/base/PlatformRoot.h"
#include "Platform/module/PathTranslation.h"
#include "Platform/testing/ChildProcess.h"
#include "Platform/testing/ComApartment.h"

namespace {

// The test thread plays the audio engine's, which is in the multithreaded
// COM apartment.
const ::testing::Environment* const kEngineApartment =
    ::testing::AddGlobalTestEnvironment(new znt::testing::EngineApartment);

using namespace znt::testing;
using Manager = ZNTAPOProcessManager;

constexpr UINT32 kRate = 48000;
constexpr UINT32 kPeriod = 480;
constexpr LONGLONG kClockStart = 1'000'000'000;
constexpr LONGLONG kTicksPerMs = platform::kPerformanceFrequency / 1000;

// The configuration file that the managers of these cases load, below the
// platform root, so that a case can replace it.
std::string ConfigHostPath() { return platform::PlatformRoot() + "/config/znt_apo_config.xml"; }
ZNTWString ConfigPath() { return platform::PlatformPathFromHost(ConfigHostPath()); }

// Replaces the configuration file with the signed test configuration `name`,
// last written at `seconds`.
void PlaceConfig(const std::string& name, time_t seconds) {
  ASSERT_TRUE(platform::MakeDirectories(platform::PlatformRoot() + "/config"));
  std::ifstream in(std::string(ZNT_MANAGER_CONFIGS) + "/" + name + ".xml", std::ios::binary);
  ASSERT_TRUE(in.good()) << name;
  std::ostringstream text;
  text << in.rdbuf();
  const std::string temporary = ConfigHostPath() + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text.str();
    ASSERT_TRUE(out.good());
  }
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, temporary.c_str(), times, 0), 0);
  ASSERT_EQ(std::rename(temporary.c_str(), ConfigHostPath().c_str()), 0);
}

std::string Narrow(const ZNTWString& text) { return std::string(text.begin(), text.end()); }

ZNTWString CacheId() { return ZNTAPOLatencyCalculator::CacheIdValueName(0, kRate); }
ZNTWString CacheValue() { return ZNTAPOLatencyCalculator::LatencyValueName(0, kRate); }

void WriteQword(const ZNTWString& keyPath, const ZNTWString& name, UINT64 value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_QWORD, reinterpret_cast<const BYTE*>(&value),
                           sizeof(value)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// The REG_QWORD `name`, or nothing.
bool ReadQword(const ZNTWString& keyPath, const ZNTWString& name, UINT64& value) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return false;
  }
  DWORD type = REG_NONE;
  DWORD size = sizeof(value);
  const bool read = RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value),
                                     &size) == ERROR_SUCCESS &&
                    type == REG_QWORD;
  RegCloseKey(key);
  return read;
}

// The frame at which an impulse at frame 0 of channel 0 leaves, through
// `period` (one period of kPeriod stereo frames in, one out); -1 when it
// does not leave within `periods` periods. The probe chains double it.
template <typename Period>
int64_t ImpulseExit(Period period, int periods) {
  for (int p = 0; p < periods; ++p) {
    std::vector<float> in(size_t{kPeriod} * 2, 0.0f);
    if (p == 0) in[0] = 1.0f;
    std::vector<float> out(size_t{kPeriod} * 2, 0.0f);
    period(in, out);
    for (UINT32 f = 0; f < kPeriod; ++f) {
      if (std::fabs(out[size_t{f} * 2]) > 0.5f) return int64_t{p} * kPeriod + f;
    }
  }
  return -1;
}

int64_t ChainImpulseExit(ZNTAPOProcessChain& chain) {
  return ImpulseExit(
      [&](const std::vector<float>& in, std::vector<float>& out) {
        ZNTAudioDataFloat input;
        input.Assign(in.data(), kPeriod, 2, /*interleaved=*/true, kRate);
        ZNTAudioDataFloat output;
        output.Init(kPeriod, 2, kRate);
        chain.Process(&input, &output, nullptr);
        const float* samples = output.GetBuffer(/*write=*/false, /*interleaved=*/true);
        if (samples != nullptr) std::copy_n(samples, out.size(), out.begin());
        output.ReleaseBuffer();
      },
      40);
}

int64_t ManagerImpulseExit(Manager& manager) {
  return ImpulseExit(
      [&](const std::vector<float>& in, std::vector<float>& out) {
        UINT32 inFrames = kPeriod;
        UINT32 outFrames = kPeriod;
        manager.Process(in.data(), &inFrames, out.data(), &outFrames);
      },
      40);
}

// A manager of the render endpoint in a process of its own: loads the
// configuration file (args[0] its platform path), says "loaded" (args[1]),
// waits for its turn to lock (args[2]), locks at 48000 Hz and writes the
// latency it reports, in frames, into args[3]. Then every mode's chain, as
// the manager builds it, and the manager's own road must let an impulse out
// at that latency. Exit code 0; 10 + mode when a chain does not, 20 when the
// road does not, 30 + mode when a chain does not build.
ZNT_CHILD_ROLE(ManagerOfTheFile) {
  znt::testing::ScopedComApartment apartment;  // an engine process: its thread in the MTA
  if (args.size() != 4) return 2;
  ScopedModulePath probe(ModuleFileBeside(u"probe"));
  const ZNTAPOEndpointInfo endpoint =
      Endpoint(/*render=*/true, ZNTWString(args[0].begin(), args[0].end()));
  Manager manager;
  if (!manager.InitializeEndpoint(endpoint, 0)) return 3;
  TouchFile(args[1]);
  if (!WaitForFile(args[2], kWaitGuardMs)) return 4;
  if (!manager.LockForProcess(2, 2, kRate, 0)) return 5;
  const int64_t frames = LatencyToFrames(manager.GetLatency(), kRate);
  {
    std::ofstream out(args[3]);
    out << frames;
  }
  if (ManagerImpulseExit(manager) != frames) return 20;
  const char* const modes[] = {"Music", "Movie"};
  for (int m = 0; m < 2; ++m) {
    const std::string spec = std::string("ZntApoCurrOpMode|KAPO3-Operating Mode=S") + modes[m] +
                             "|KAPO3-Speaker Type=SSpeakers";
    if (!settings_test::WriteFromSpec(endpoint.productKey, spec)) return 6;
    ZNTAPOProcessChain chain;
    manager.BuildChain(&chain);
    if (chain.IsBypassed() || !chain.IsBuilt()) return 30 + m;
    if (ChainImpulseExit(chain) != frames) return 10 + m;
  }
  return 0;
}

int64_t ReadFrames(const std::string& path) {
  std::ifstream in(path);
  int64_t frames = -1;
  in >> frames;
  return frames;
}

// Two managers of one endpoint in two processes, the configuration file
// replaced between their loads, lock one after the other in either order.
// Each takes the latency of the modes it loaded: the one whose file changed
// since its load neither reads the cache nor writes it, the other reads and
// writes it only under the new file's stamp. With a shared latency taken
// from the other file, the chains of the longer file would leave after the
// reported latency.
TEST(ProcessManagerLatencyAcrossProcesses, ChainsLeaveAtTheReportedLatencyWhenTheFileIsReplacedBetweenLocks) {
  struct Case {
    const char* name;
    const char* oldFile;
    const char* newFile;
    bool oldLocksFirst;
    int64_t oldFrames;  // the largest latency of each file's chains
    int64_t newFrames;
  } cases[] = {
      {"the manager of the old file locks first", "latency_short", "latency_long", true, 128, 512},
      {"the manager of the new file locks first", "latency_long", "latency_short", false, 512, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetEndpoints();
    const ZNTAPOEndpointInfo endpoint = ManagedEndpoint(/*render=*/true, ConfigPath());
    const std::string tag = c.oldLocksFirst ? "a" : "b";
    PlaceConfig(c.oldFile, 1700000000);
    const std::string oldLatency = MarkerPath(tag + "old-latency");
    const std::string newLatency = MarkerPath(tag + "new-latency");
    ChildProcess oldManager = ChildProcess::Start(
        "ManagerOfTheFile", {Narrow(ConfigPath()), MarkerPath(tag + "old-loaded"), MarkerPath(tag + "old-lock"), oldLatency});
    ASSERT_TRUE(WaitForFile(MarkerPath(tag + "old-loaded"), kWaitGuardMs));
    PlaceConfig(c.newFile, 1700000100);
    ChildProcess newManager = ChildProcess::Start(
        "ManagerOfTheFile", {Narrow(ConfigPath()), MarkerPath(tag + "new-loaded"), MarkerPath(tag + "new-lock"), newLatency});
    ASSERT_TRUE(WaitForFile(MarkerPath(tag + "new-loaded"), kWaitGuardMs));

    if (c.oldLocksFirst) {
      TouchFile(MarkerPath(tag + "old-lock"));
      EXPECT_EQ(oldManager.Wait(), 0) << "the manager of the old file";
      TouchFile(MarkerPath(tag + "new-lock"));
      EXPECT_EQ(newManager.Wait(), 0) << "the manager of the new file";
    } else {
      TouchFile(MarkerPath(tag + "new-lock"));
      EXPECT_EQ(newManager.Wait(), 0) << "the manager of the new file";
      TouchFile(MarkerPath(tag + "old-lock"));
      EXPECT_EQ(oldManager.Wait(), 0) << "the manager of the old file";
    }
    EXPECT_EQ(ReadFrames(oldLatency), c.oldFrames);
    EXPECT_EQ(ReadFrames(newLatency), c.newFrames);
    // What stays cached belongs to the file as it is now.
    UINT64 stamp = 0;
    ASSERT_TRUE(GetFileTimeStamp(ConfigPath(), stamp));
    UINT64 id = 0;
    UINT64 value = 0;
    ASSERT_TRUE(ReadQword(endpoint.productKey, CacheId(), id));
    ASSERT_TRUE(ReadQword(endpoint.productKey, CacheValue(), value));
    EXPECT_EQ(id, stamp);
    EXPECT_EQ(LatencyToFrames(static_cast<ZNTLatency>(value), kRate), c.newFrames);
  }
}

// --- Cached values and priming, in this process --------------------------------

class ProcessManagerLatencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ForgetEndpoints();
    platform::SetManualPerformanceCounter(kClockStart);
    PlaceConfig("latency_long", 1700000000);
    endpoint_ = ManagedEndpoint(/*render=*/true, ConfigPath());
  }
  void TearDown() override { platform::ClearManualPerformanceCounter(); }

  // The cache entry of this file's stamp, holding `latency`.
  void Cache(UINT64 latency) {
    UINT64 stamp = 0;
    ASSERT_TRUE(GetFileTimeStamp(ConfigPath(), stamp));
    WriteQword(endpoint_.productKey, CacheId(), stamp);
    WriteQword(endpoint_.productKey, CacheValue(), latency);
  }

  ScopedModulePath probe_{ModuleFileBeside(u"probe")};
  ZNTAPOEndpointInfo endpoint_;
};

// 512 frames at 48000 Hz, rounded up: the longest chain of latency_long.
constexpr ZNTLatency kLongFileLatency = 1066667;

// The cache is registry input: a value that no chain can have (negative, or
// above the largest latency a chain may have) is a miss, recomputed and
// stored again; values within the range, the bound itself included, are
// taken. Each manager then runs a period after a pause, which primes with
// the latency it took.
TEST_F(ProcessManagerLatencyTest, CachedLatencyOutsideWhatAChainCanHaveIsRecomputed) {
  struct Case {
    const char* name;
    UINT64 cached;
    bool taken;
  } cases[] = {
      {"negative", static_cast<UINT64>(INT64_C(-1)), false},
      {"the most negative", static_cast<UINT64>(std::numeric_limits<INT64>::min()), false},
      {"just above the bound", static_cast<UINT64>(kMaxChainLatency + 1), false},
      {"three hours", UINT64{1} << 40, false},
      {"the largest", std::numeric_limits<UINT64>::max(), false},
      {"zero", 0, true},
      {"the file's own", static_cast<UINT64>(kLongFileLatency), true},
      {"the bound", static_cast<UINT64>(kMaxChainLatency), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cache(c.cached);
    platform::SetManualPerformanceCounter(kClockStart);
    Manager manager;
    ASSERT_TRUE(manager.InitializeEndpoint(endpoint_, 0));
    ASSERT_TRUE(manager.LockForProcess(2, 2, kRate, 0));
    const ZNTLatency want = c.taken ? static_cast<ZNTLatency>(c.cached) : kLongFileLatency;
    EXPECT_EQ(manager.GetLatency(), want);
    UINT64 stored = 0;
    ASSERT_TRUE(ReadQword(endpoint_.productKey, CacheValue(), stored));
    EXPECT_EQ(stored, static_cast<UINT64>(want));
    platform::SetManualPerformanceCounter(kClockStart + 400 * kTicksPerMs);
    std::vector<float> in(size_t{kPeriod} * 2, 0.25f);
    std::vector<float> out(size_t{kPeriod} * 2, -9.0f);
    UINT32 inFrames = kPeriod;
    UINT32 outFrames = kPeriod;
    manager.Process(in.data(), &inFrames, out.data(), &outFrames);
    EXPECT_EQ(outFrames, kPeriod);
  }
}

// A pause primes the latency plus 30 ms of silence, at the largest latency a
// chain may have too: after a pause the padded chains give exactly that
// latency of silence before the audio of the pause's end, where without the
// priming they would give the audio from before the pause.
TEST_F(ProcessManagerLatencyTest, PauseAtTheLargestLatencyPrimesItWhole) {
  Cache(static_cast<UINT64>(kMaxChainLatency));
  Manager manager;
  ASSERT_TRUE(manager.InitializeEndpoint(endpoint_, 0));
  ASSERT_TRUE(manager.LockForProcess(2, 2, kRate, 0));
  ASSERT_EQ(manager.GetLatency(), kMaxChainLatency);
  const int64_t delay = LatencyToFrames(kMaxChainLatency, kRate);
  ASSERT_EQ(delay, 480000);
  // A signal of ones fills every chain's delay line.
  Engine engine(manager, 2, 2, [](uint64_t, uint32_t) { return 1.0f; });
  ASSERT_TRUE(engine.SettleAfterLock());
  engine.Periods(static_cast<int>(delay / kPeriod) + 2);
  ASSERT_NEAR(engine.Outputs().back()[0], 2.0f, 1e-6f);

  platform::SetManualPerformanceCounter(kClockStart + 400 * kTicksPerMs);
  engine.Forget();
  engine.Periods(static_cast<int>(delay / kPeriod) + 2);
  int64_t frame = 0;
  for (const std::vector<float>& out : engine.Outputs()) {
    for (size_t i = 0; i < out.size(); i += 2, ++frame) {
      ASSERT_NEAR(out[i], frame < delay ? 0.0f : 2.0f, 1e-6f) << "frame " << frame << " after the pause";
    }
  }
}

// No chain delays by more than the largest latency: on a capture endpoint
// (processing at 16000 Hz) one block of the largest size the wrapper takes
// (65536 frames, held twice: 8.192 s) builds, two of them (16.384 s) do not.
TEST_F(ProcessManagerLatencyTest, AChainLongerThanTheLargestLatencyIsNotBuilt) {
  struct Case {
    const char* name;
    int blocks;
    bool built;
  } cases[] = {{"one largest block", 1, true}, {"two largest blocks", 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ZNTAPOProcessEntry> processes(static_cast<size_t>(c.blocks), Tech("Probe Block 65536"));
    const ZNTAPOOperatingMode mode =
        Mode({Entry(kChannelClassAny, kChannelClassAny, /*render=*/false, processes)});
    ZNTAPOProcessChain chain;
    EXPECT_EQ(chain.Build(Config(Endpoint(false), mode, kChannelClassMono, kChannelClassMono, 16000)), c.built);
    EXPECT_EQ(chain.IsBuilt(), c.built);
    if (c.built) {
      EXPECT_EQ(chain.GetOwnLatency(), FramesToLatencyRoundedUp(131072, 16000));
      EXPECT_LE(chain.GetOwnLatency(), kMaxChainLatency);
    }
  }
}

}  // namespace
