// The latency calculator with the real registry store, a real configuration
// file's time stamp and the stand-in processing library: the largest chain
// latency at the lock's processing rate, and the cache keyed by location,
// stream rate and file stamp, also across processes.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/engine/ZNTAPOLatencyCalculator.h"
#include "Core/engine/ZNTLatency.h"
#include "Core/engine/tests/ChainTestSupport.h"
#include "Platform/base/PlatformRoot.h"
#include "Platform/module/PathTranslation.h"
#include "Platform/registry/Registry.h"
#include "Platform/testing/ChildProcess.h"

namespace {

using namespace znt::testing;

// The location is one part of the cache value names. One case below stores its values under
// kLocation + 1 to show that a neighbouring location is not read.
constexpr UINT32 kLocation = 0;
// Two bands of 256-frame blocks delay by 1024 frames; at 48000 Hz that is
// 2133333.3 units, rounded up so that it converts back to 1024 frames.
constexpr ZNTLatency kTwoBandsAt48000 = 2133334;

// The first two modes apply to a render endpoint and the third to a capture endpoint. For render
// the chain latencies are 512 and 1024 frames, so a calculation that stopped at the first mode
// would report half the expected value; for capture only the third mode counts.
std::vector<ZNTAPOOperatingMode> BandModes() {
  return {Mode({Entry(kChannelClassAny, kChannelClassAny, /*render=*/true, {Tech("ZNT PEQ")})},
               "One band"),
          Mode({Entry(kChannelClassAny, kChannelClassAny, /*render=*/true,
                      {Tech("ZNT PEQ"), Tech("ZNT PEQ")})},
               "Two bands"),
          Mode({Entry(kChannelClassAny, kChannelClassAny, /*render=*/false,
                      {Tech("ZNT PEQ"), Tech("ZNT PEQ")})},
               "Capture bands")};
}

// This is the host form of the path, for the C file functions. The endpoint holds the same file in
// the platform's form, see RenderEndpoint.
std::string ConfigHostPath() { return platform::PlatformRoot() + "/config/znt_apo_config.xml"; }

// Writes the configuration file with the given modification time (seconds).
void WriteConfigFile(time_t seconds) {
  ASSERT_TRUE(platform::MakeDirectories(platform::PlatformRoot() + "/config"));
  // The tests hand their modes to Calculate directly, so the content written here plays no part in
  // the results. Only the file's time does.
  FILE* file = std::fopen(ConfigHostPath().c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs("<znt_apo/>\n", file);
  std::fclose(file);
  // The time is set after fclose, since writing and closing would move it to the present again.
  // Both entries, access and modification, get whole seconds with 0 nanoseconds, so the expected
  // stamp can be computed exactly.
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, ConfigHostPath().c_str(), times, 0), 0);
}

// The endpoint's configFile names the file that WriteConfigFile writes, so a rewrite with another
// time changes the stamp that the calculator sees for this endpoint.
ZNTAPOEndpointInfo RenderEndpoint() {
  return Endpoint(/*render=*/true, platform::PlatformPathFromHost(ConfigHostPath()));
}

// Creates the key when it does not exist and returns null on failure. The caller owns the handle
// and must close it.
HKEY OpenKey(const ZNTWString& path) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return nullptr;
  }
  return key;
}

// The defaults are what a test sees when the key cannot be opened: not found, REG_NONE and 0.
// Comparing the value alone therefore cannot tell a missing entry from a stored 0.
struct Stored {
  bool found = false;
  DWORD type = REG_NONE;
  UINT64 value = 0;
};

// Opens the key without creating it, unlike OpenKey, so looking for a value does not bring a
// missing key into being.
Stored Read(HKEY root, const ZNTWString& keyPath, const ZNTWString& name) {
  Stored s;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return s;
  // The buffer starts as zeros and eight of its bytes are copied into the value, so a shorter
  // entry, such as a 4-byte REG_DWORD, leaves the remaining bytes 0. An entry longer than 16 bytes
  // fails the query and counts as not found.
  BYTE data[16] = {};
  DWORD size = sizeof(data);
  s.found = RegQueryValueExW(key, name.c_str(), nullptr, &s.type, data, &size) == ERROR_SUCCESS;
  std::memcpy(&s.value, data, sizeof(s.value));
  RegCloseKey(key);
  return s;
}

// Creates the key if needed. With size 4 only the first four bytes of the value are stored, which
// is enough for 777 as a REG_DWORD on a little-endian machine. The size must not exceed the 8
// bytes of the local buffer.
void Write(const ZNTWString& keyPath, const ZNTWString& name, DWORD type, UINT64 value, DWORD size = 8) {
  HKEY key = OpenKey(keyPath);
  ASSERT_NE(key, nullptr);
  BYTE data[8];
  std::memcpy(data, &value, sizeof(data));
  ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, type, data, size), ERROR_SUCCESS);
  RegCloseKey(key);
}

// This and the next helpers are free functions because the lambdas in the case table of the cache
// test capture nothing and so cannot reach the fixture's members.
ZNTWString ProductKey() { return RenderEndpoint().productKey; }
ZNTWString IdName(UINT32 location, UINT32 rate) {
  return ZNTAPOLatencyCalculator::CacheIdValueName(location, rate);
}
ZNTWString LatencyName(UINT32 location, UINT32 rate) {
  return ZNTAPOLatencyCalculator::LatencyValueName(location, rate);
}

// Reads the file's time anew on each call, so after WriteConfigFile it gives the new stamp. A file
// that cannot be read fails the test and gives 0.
UINT64 StampNow() {
  UINT64 stamp = 0;
  EXPECT_TRUE(GetFileTimeStamp(RenderEndpoint().configFile, stamp));
  return stamp;
}

class LatencyCalculatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Puts back the time that other tests may have moved to 1700000100, so a test starts from a
    // known stamp whatever ran before it.
    WriteConfigFile(1700000000);
    ClearProductKey();
  }

  // An empty product key: nothing cached.
  void ClearProductKey() {
    // The endpoint's whole subtree is deleted from the root. The result of the deletion is ignored
    // because on a first run there is nothing to delete.
    HKEY root = OpenKey(znt_names::kProductKeyRoot);
    ASSERT_NE(root, nullptr);
    (void)RegDeleteTreeW(root, endpoint_.endpointGuid.text.c_str());
    RegCloseKey(root);
    // The key is created again, empty. The calculator stores nothing under a product key that does
    // not exist, so without this step the tests that expect a stored entry would fail.
    HKEY key = OpenKey(endpoint_.productKey);
    ASSERT_NE(key, nullptr);
    RegCloseKey(key);
  }

  Stored Cached(const ZNTWString& name) { return Read(HKEY_LOCAL_MACHINE, endpoint_.productKey, name); }

  const ZNTAPOEndpointInfo endpoint_ = RenderEndpoint();
  const ZNTWString idName_ = IdName(kLocation, 48000);
  const ZNTWString latencyName_ = LatencyName(kLocation, 48000);
};

TEST_F(LatencyCalculatorTest, FileStampIsTheLastWriteTime) {
  UINT64 stamp = 0x1234;
  // The start value 0x1234 must be replaced. For 1700000000 the stamp is 13344473600 seconds times
  // ten million, or 133444736000000000.
  ASSERT_TRUE(GetFileTimeStamp(endpoint_.configFile, stamp));
  // FILETIME counts 100 ns from 1601; 1700000000 s after 1970 in that unit.
  EXPECT_EQ(stamp, (UINT64{1700000000} + 11644473600ull) * 10000000ull);

  UINT64 untouched = 0x1234;
  // On failure the output argument keeps its old value, so a caller must test the result or preset
  // the variable.
  EXPECT_FALSE(GetFileTimeStamp(u"C:\\no\\such\\file.xml", untouched));
  EXPECT_EQ(untouched, 0x1234u);
}

TEST_F(LatencyCalculatorTest, LargestChainLatencyAtTheLocksProcessingRate) {
  struct Case {
    bool render;
    UINT32 rate;
    ZNTLatency latency;
    UINT32 frames;  // of the longest chain, at the processing rate
    // Used to turn the latency back into frames. In these rows it equals the stream rate, because
    // each of these rates is processed without conversion.
    UINT32 processingRate;
  } cases[] = {
      {true, 48000, kTwoBandsAt48000, 1024, 48000},
      {true, 44100, 2321996, 1024, 44100},  // 2321995.5 rounded up
      {true, 32000, 3200000, 1024, 32000},
      {false, 16000, 6400000, 1024, 16000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + (c.render ? " render" : " capture"));
    ZNTAPOEndpointInfo endpoint = Endpoint(c.render);
    // With an empty product key there is nothing to read or store, so the row's latency has to
    // come from chains built in this pass.
    endpoint.productKey.clear();  // no cache
    ZNTAPOLatencyCalculator calculator;
    EXPECT_TRUE(calculator.Calculate(endpoint, BandModes(), kLocation, c.rate, 0));
    // Latencies count 100000000 units to the second: 1024 / 48000 s is 2133333.3 units. Rounded
    // down, 2133333 units would be only 1023.99984 frames; 2133334 units are 1024.0003 frames.
    EXPECT_EQ(calculator.GetLatency(), c.latency);
    // Rounded up: the longest chain converts back to its own frame count.
    EXPECT_EQ(LatencyToFrames(calculator.GetLatency(), c.processingRate), c.frames);
  }
}

TEST_F(LatencyCalculatorTest, SecondCalculationReadsTheCache) {
  ZNTAPOLatencyCalculator first;
  // The stamp passed in is the one the modes count as loaded under. It equals the file's present
  // stamp here, which is the condition for using the cache.
  ASSERT_TRUE(first.Calculate(endpoint_, BandModes(), kLocation, 48000, StampNow()));
  EXPECT_EQ(first.GetBuiltChainCount(), 18u);  // two render modes, nine stream classes each
  EXPECT_EQ(first.GetLatency(), kTwoBandsAt48000);
  const Stored id = Cached(idName_);
  const Stored latency = Cached(latencyName_);
  EXPECT_TRUE(id.found);
  EXPECT_EQ(id.type, static_cast<DWORD>(REG_QWORD));
  // The id entry holds the file stamp itself, and the latency entry beside it is only valid as
  // long as the two stamps agree.
  EXPECT_EQ(id.value, StampNow());
  EXPECT_EQ(latency.type, static_cast<DWORD>(REG_QWORD));
  EXPECT_EQ(latency.value, static_cast<UINT64>(kTwoBandsAt48000));

  // A new object shares no members with the first, so a built chain count of 0 can only come from
  // the values in the registry.
  ZNTAPOLatencyCalculator second;
  EXPECT_TRUE(second.Calculate(endpoint_, BandModes(), kLocation, 48000, StampNow()));
  EXPECT_EQ(second.GetBuiltChainCount(), 0u);
  EXPECT_EQ(second.GetLatency(), kTwoBandsAt48000);
}

// The exit code carries the result: 10 and 11 mean a failure, other values the number of chains
// built. The role neither writes the file nor clears the key, so two runs in a row share one cache
// entry.
ZNT_CHILD_ROLE(CalculateAt48000) {
  ZNTAPOLatencyCalculator calculator;
  if (!calculator.Calculate(RenderEndpoint(), BandModes(), kLocation, 48000, StampNow())) return 10;
  if (calculator.GetLatency() != kTwoBandsAt48000) return 11;
  // An exit status keeps only 8 bits on POSIX, so the count is capped at 99. Without the cap, 256
  // chains would look like 0, a cache hit.
  return static_cast<int>(std::min<UINT32>(calculator.GetBuiltChainCount(), 99));
}

TEST_F(LatencyCalculatorTest, AnotherProcessOfTheEndpointReadsTheCache) {
  auto writer = ChildProcess::Start("CalculateAt48000");
  // The first child has to end before the second starts, or the second could look before the entry
  // is stored.
  EXPECT_EQ(writer.Wait(), 18);  // a miss: built every chain
  auto reader = ChildProcess::Start("CalculateAt48000");
  EXPECT_EQ(reader.Wait(), 0);  // a hit: built none
}

TEST_F(LatencyCalculatorTest, CacheHitsOnlyForThisFileStampLocationAndRate) {
  // No chain of BandModes has a latency of 777, so the result shows whether it was read from the
  // registry or calculated.
  constexpr UINT64 kBogus = 777;
  struct Case {
    const char* name;
    std::function<void()> store;
    bool hit;
  } cases[] = {
      {"nothing stored", [] {}, false},
      {"stored for this stamp",
       [] {
         Write(ProductKey(), IdName(kLocation, 48000), REG_QWORD, StampNow());
         Write(ProductKey(), LatencyName(kLocation, 48000), REG_QWORD, kBogus);
       },
       true},
      {"stored for an older stamp",
       [] {
         // The stamp counts 100 ns steps, so 10000000 less is a file time one second earlier. The
         // ids are compared for equality, so an entry only slightly too old is a miss.
         Write(ProductKey(), IdName(kLocation, 48000), REG_QWORD, StampNow() - 10000000);
         Write(ProductKey(), LatencyName(kLocation, 48000), REG_QWORD, kBogus);
       },
       false},
      {"latency stored with another type",
       [] {
         Write(ProductKey(), IdName(kLocation, 48000), REG_QWORD, StampNow());
         Write(ProductKey(), LatencyName(kLocation, 48000), REG_DWORD, kBogus, 4);
       },
       false},
      {"id stored with another type still counts",
       [] {
         // The type of the id entry is not checked, only its bytes. The latency entry is stricter:
         // in the case before, REG_DWORD makes it a miss.
         Write(ProductKey(), IdName(kLocation, 48000), REG_BINARY, StampNow());
         Write(ProductKey(), LatencyName(kLocation, 48000), REG_QWORD, kBogus);
       },
       true},
      {"stored for another location",
       [] {
         // Both values exist and the stamp is right, but their names carry another location, so a
         // lookup for kLocation does not find them.
         Write(ProductKey(), IdName(kLocation + 1, 48000),
               REG_QWORD, StampNow());
         Write(ProductKey(), LatencyName(kLocation + 1, 48000),
               REG_QWORD, kBogus);
       },
       false},
      {"stored for another rate",
       [] {
         Write(ProductKey(), IdName(kLocation, 44100),
               REG_QWORD, StampNow());
         Write(ProductKey(), LatencyName(kLocation, 44100),
               REG_QWORD, kBogus);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before the store, or the values of the case before would still be there and could
    // turn a miss into a hit.
    ClearProductKey();
    c.store();

    ZNTAPOLatencyCalculator calculator;
    EXPECT_TRUE(calculator.Calculate(endpoint_, BandModes(), kLocation, 48000, StampNow()));
    EXPECT_EQ(calculator.GetLatency(), c.hit ? static_cast<ZNTLatency>(kBogus) : kTwoBandsAt48000);
    EXPECT_EQ(calculator.GetBuiltChainCount() == 0, c.hit);
    if (!c.hit) {  // a miss stores the value for this stamp
      EXPECT_EQ(Cached(idName_).value, StampNow());
      // In the case with a REG_DWORD latency this shows that the miss replaces the entry with one
      // of the right type, so the next calculation can hit.
      EXPECT_EQ(Cached(latencyName_).type, static_cast<DWORD>(REG_QWORD));
      EXPECT_EQ(Cached(latencyName_).value, static_cast<UINT64>(kTwoBandsAt48000));
    }
  }
}

// The cache belongs to the modes of one version of the file: it is read and
// written under the stamp the modes were loaded with, and only while the
// file still has that stamp.
TEST_F(LatencyCalculatorTest, CacheIsUsedOnlyUnderTheStampOfTheLoadedModes) {
  constexpr UINT64 kBogus = 777;
  // Taken once, before the loop changes the file's time. It stands for the stamp the modes were
  // loaded under, even in the rows where the file is replaced afterwards.
  const UINT64 loaded = StampNow();
  struct Case {
    const char* name;
    UINT64 configStamp;  // what the modes were loaded under
    time_t fileNow;      // the file's time when Calculate runs
    UINT64 cachedId;     // the entry found, 0: none
    bool hit;
    bool stores;
  } cases[] = {
      {"the file as loaded, its entry", loaded, 1700000000, loaded, true, false},
      {"the file as loaded, no entry", loaded, 1700000000, 0, false, true},
      {"replaced since the load, the new file's entry", loaded, 1700000100,
       (UINT64{1700000100} + 11644473600ull) * 10000000ull, false, false},
      {"replaced since the load, the loaded file's entry", loaded, 1700000100, loaded, false, false},
      {"changed during the load (stamp 0), an entry of 0", 0, 1700000000, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearProductKey();
    WriteConfigFile(c.fileNow);
    // The last row needs an id entry of 0 that really exists: its stamp is 0 too, so a plain
    // comparison would match and return 777. In the second row 0 means that nothing is written.
    if (c.cachedId != 0 || c.configStamp == 0) {
      Write(ProductKey(), idName_, REG_QWORD, c.cachedId);
      Write(ProductKey(), latencyName_, REG_QWORD, kBogus);
    }
    // The entries are noted after the case has prepared them and before Calculate runs, so that
    // the rows that must not store can be compared with this state.
    const Stored idBefore = Cached(idName_);
    const Stored latencyBefore = Cached(latencyName_);

    ZNTAPOLatencyCalculator calculator;
    EXPECT_TRUE(calculator.Calculate(endpoint_, BandModes(), kLocation, 48000, c.configStamp));
    // Without a usable cache the latency is still calculated from the given modes. A stamp that
    // does not match costs time but does not make Calculate fail.
    EXPECT_EQ(calculator.GetLatency(), c.hit ? static_cast<ZNTLatency>(kBogus) : kTwoBandsAt48000);
    EXPECT_EQ(calculator.GetBuiltChainCount() == 0, c.hit);
    if (c.stores) {
      EXPECT_EQ(Cached(idName_).value, c.configStamp);
      EXPECT_EQ(Cached(latencyName_).value, static_cast<UINT64>(kTwoBandsAt48000));
    } else {  // nothing written
      EXPECT_EQ(Cached(idName_).found, idBefore.found);
      EXPECT_EQ(Cached(idName_).value, idBefore.value);
      EXPECT_EQ(Cached(latencyName_).value, latencyBefore.value);
    }
    WriteConfigFile(1700000000);
  }
}

// The stamp of a load is the file's stamp when it was the same before and
// after the load, else 0.
TEST(ConfigStampOfLoad, OnlyAStampSeenOnBothSidesOfTheLoad) {
  EXPECT_EQ(ConfigStampOfLoad(true, 5, true, 5), 5u);
  // Two different stamps mean that the file changed during the load, so it is unknown which
  // version the modes came from. The result 0 keeps them out of the cache.
  EXPECT_EQ(ConfigStampOfLoad(true, 5, true, 6), 0u);
  // A stamp that could not be read does not count, even when its number happens to equal the other
  // one.
  EXPECT_EQ(ConfigStampOfLoad(false, 5, true, 5), 0u);
  EXPECT_EQ(ConfigStampOfLoad(true, 5, false, 5), 0u);
}

// A cached latency is registry input: outside 0..kMaxChainLatency it is a
// miss, recomputed and stored again; the bound itself is taken.
TEST_F(LatencyCalculatorTest, CachedLatencyOutsideThePlausibleRangeIsAMiss) {
  struct Case {
    const char* name;
    UINT64 cached;
    bool hit;
  } cases[] = {
      {"negative", static_cast<UINT64>(INT64_C(-1)), false},
      {"the most negative", UINT64{1} << 63, false},
      {"zero", 0, true},
      {"the bound", static_cast<UINT64>(kMaxChainLatency), true},
      {"just above the bound", static_cast<UINT64>(kMaxChainLatency + 1), false},
      {"the largest", ~UINT64{0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearProductKey();
    // The id matches the file in every row, so the stored latency alone decides between hit and
    // miss.
    Write(ProductKey(), idName_, REG_QWORD, StampNow());
    Write(ProductKey(), latencyName_, REG_QWORD, c.cached);
    ZNTAPOLatencyCalculator calculator;
    EXPECT_TRUE(calculator.Calculate(endpoint_, BandModes(), kLocation, 48000, StampNow()));
    EXPECT_EQ(calculator.GetLatency(), c.hit ? static_cast<ZNTLatency>(c.cached) : kTwoBandsAt48000);
    // A hit leaves the entry as it was. A miss overwrites it with the calculated latency, so an
    // implausible value is rejected once and not again at the next calculation.
    EXPECT_EQ(Cached(latencyName_).value, c.hit ? c.cached : static_cast<UINT64>(kTwoBandsAt48000));
  }
}

TEST_F(LatencyCalculatorTest, TouchingTheFileRecomputes) {
  ZNTAPOLatencyCalculator first;
  ASSERT_TRUE(first.Calculate(endpoint_, BandModes(), kLocation, 48000, StampNow()));
  // Only the latency changes here and the id keeps the current stamp, so the next calculation
  // takes 777 without noticing that a chain would give another value.
  Write(endpoint_.productKey, latencyName_, REG_QWORD, 777);  // as if the library had changed

  ZNTAPOLatencyCalculator unchanged;
  ASSERT_TRUE(unchanged.Calculate(endpoint_, BandModes(), kLocation, 48000, StampNow()));
  EXPECT_EQ(unchanged.GetLatency(), 777);

  // A file time 100 seconds later no longer equals the stored id. The content is the same as
  // before, so the time alone forces the new calculation.
  WriteConfigFile(1700000100);
  ZNTAPOLatencyCalculator touched;
  ASSERT_TRUE(touched.Calculate(endpoint_, BandModes(), kLocation, 48000, StampNow()));
  EXPECT_EQ(touched.GetBuiltChainCount(), 18u);
  EXPECT_EQ(touched.GetLatency(), kTwoBandsAt48000);
  EXPECT_EQ(Cached(idName_).value, StampNow());
  EXPECT_EQ(Cached(latencyName_).value, static_cast<UINT64>(kTwoBandsAt48000));
}

TEST_F(LatencyCalculatorTest, UnreadableFileStampNeverHits) {
  ZNTAPOEndpointInfo endpoint = endpoint_;
  endpoint.configFile = u"C:\\no\\such\\file.xml";
  // Two rounds, because the first must not leave an entry that the second would take as a hit.
  for (int round = 0; round < 2; ++round) {
    ZNTAPOLatencyCalculator calculator;
    ASSERT_TRUE(calculator.Calculate(endpoint, BandModes(), kLocation, 48000, 0));
    EXPECT_EQ(calculator.GetBuiltChainCount(), 18u) << "round " << round;
    // A missing entry reads as 0 as well, so this only excludes a stamp other than 0.
    EXPECT_EQ(Cached(idName_).value, 0u);
  }
}

TEST_F(LatencyCalculatorTest, WithoutAProductKeyNothingIsStored) {
  struct Case {
    const char* name;
    ZNTWString productKey;
  } cases[] = {{"empty product key", u""}, {"missing product key", u"Software\\Orvell\\APO\\Missing"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZNTAPOEndpointInfo endpoint = endpoint_;
    endpoint.productKey = c.productKey;
    for (int round = 0; round < 2; ++round) {
      ZNTAPOLatencyCalculator calculator;
      ASSERT_TRUE(calculator.Calculate(endpoint, BandModes(), kLocation, 48000, StampNow()));
      EXPECT_EQ(calculator.GetBuiltChainCount(), 18u);
      EXPECT_EQ(calculator.GetLatency(), kTwoBandsAt48000);
    }
    // An empty path opens HKEY_LOCAL_MACHINE itself. An empty product key passed on unchecked
    // would have put the values there.
    EXPECT_FALSE(Read(HKEY_LOCAL_MACHINE, u"", idName_).found);
    EXPECT_FALSE(Read(HKEY_LOCAL_MACHINE, u"", latencyName_).found);
    // The missing key must still be missing: the calculator opens the product key but does not
    // create it.
    HKEY key = nullptr;
    EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Orvell\\APO\\Missing", 0, KEY_QUERY_VALUE, &key),
              ERROR_SUCCESS);
  }
}

TEST_F(LatencyCalculatorTest, ModesWithoutAChainForTheEndpointStoreNothing) {
  // The first mode has no entry for a render endpoint. The second has one, but its technology is
  // refused, so no chain is built from either mode.
  const std::vector<ZNTAPOOperatingMode> captureOnly = {
      Mode({Entry(kChannelClassAny, kChannelClassAny, /*render=*/false, {Tech("ZNT PEQ")})},
           "Capture"),
      Mode({Entry(kChannelClassAny, kChannelClassAny, /*render=*/true,
                  {Tech("No Such Technology")})},
           "Refused")};
  ZNTAPOLatencyCalculator calculator;
  EXPECT_FALSE(calculator.Calculate(endpoint_, captureOnly, kLocation, 48000, StampNow()));
  // Calculate returns false and the latency stays 0. Nothing is stored, because a cached 0 would
  // be a valid hit the next time.
  EXPECT_EQ(calculator.GetLatency(), 0);
  EXPECT_FALSE(Cached(idName_).found);
  EXPECT_FALSE(Cached(latencyName_).found);
}

TEST_F(LatencyCalculatorTest, StereoOnlyEntryBuildsOncePerMode) {
  const std::vector<ZNTAPOOperatingMode> modes = {
      Mode({Entry(kChannelClassStereo, kChannelClassStereo, /*render=*/true, {Tech("ZNT PEQ")})},
           "A"),
      Mode({Entry(kChannelClassStereo, kChannelClassStereo, /*render=*/true, {Tech("ZNT Gain")})},
           "B")};
  ZNTAPOLatencyCalculator calculator;
  EXPECT_TRUE(calculator.Calculate(endpoint_, modes, kLocation, 48000, StampNow()));
  // The entries accept one of the nine stream class combinations, stereo to stereo, so each of the
  // two modes builds one chain.
  EXPECT_EQ(calculator.GetBuiltChainCount(), 2u);
  EXPECT_EQ(calculator.GetLatency(), 1066667);  // 512 frames at 48000 Hz, rounded up
}

}  // namespace
