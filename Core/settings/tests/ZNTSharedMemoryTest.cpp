// ZNT_TEST_THREADED
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Core/settings/ZNTPropertySetSharedMem.h"
#include "Core/settings/ZNTSharedMemory.h"
#include "Platform/base/FaultInjection.h"
#include "Platform/base/PlatformRoot.h"
#include "Platform/base/WideText.h"
#include "Platform/kernel/Kernel.h"
#include "Platform/sync/Sync.h"
#include "Platform/testing/ChildProcess.h"

namespace {

using znt::testing::ChildProcess;

constexpr int kGuardMs = 30000;  // only against a hang; never a bound on speed
constexpr const WCHAR* kBlock = u"Global\\{ENDPOINT}ApoOpMode:Music/Speakers";
constexpr const WCHAR* kBlockMutex = u"Global\\{ENDPOINT}ApoOpMode:Music/Speakers_MuteX";

std::string Marker(const char* name) { return znt::testing::MarkerPath(name); }

// Reaches the fields.
class ProbedStore : public ZNTPropertySetSharedMem {
 public:
  HANDLE mapping() const { return m_mapping; }
  HANDLE mutex() const { return m_mutex; }
  UINT32 size() const { return m_size; }
  unsigned char* block() const { return static_cast<unsigned char*>(m_view); }
  uint32_t StoredCount() const {
    uint32_t n = 0;
    std::memcpy(&n, m_view, 4);
    return n;
  }
  void SetStoredCount(uint32_t n) { std::memcpy(m_view, &n, 4); }
};

class ProbedMemory : public ZNTSharedMemory {
 public:
  HANDLE mapping() const { return m_mapping; }
  void* view() const { return m_view; }
};

// Whether another thread can take the mutex at once (it is free).
bool MutexIsFree(const WCHAR* name) {
  bool free = false;
  std::thread([&] {
    HANDLE h = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name);
    if (h == nullptr) return;
    free = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    if (free) ReleaseMutex(h);
    CloseHandle(h);
  }).join();
  return free;
}

// A set with one byte vector, whose records take exactly `bytes` bytes.
void FillToRecordSize(ZNTPropertySet& set, size_t bytes) {
  set.Clear();
  set.Set(u"Blob", std::vector<unsigned char>(1, 0));
  std::vector<unsigned char> one;
  set.Serialize(one);
  const size_t overhead = one.size() - 1;
  set.Clear();
  set.Set(u"Blob", std::vector<unsigned char>(bytes - overhead, 0x5A));
  std::vector<unsigned char> check;
  set.Serialize(check);
  ASSERT_EQ(check.size(), bytes);
}

// ---- ZNTSharedMemory ------------------------------------------------------------

TEST(ZNTSharedMemory, ExistsLeavesNothingBehind) {
  EXPECT_FALSE(ZNTSharedMemory::Exists(u"Global\\Probe"));
  EXPECT_FALSE(ZNTSharedMemory::Exists(u"Global\\Probe"));  // the first probe's mapping is gone
  ProbedMemory memory;
  ASSERT_TRUE(memory.Create(u"Global\\Probe", 4096, false));
  EXPECT_TRUE(ZNTSharedMemory::Exists(u"Global\\Probe"));
  // The probe did not shrink or replace the block.
  ASSERT_NE(memory.MapView(), nullptr);
  EXPECT_EQ(platform::ViewSize(memory.view()), 4096u);
}

// Plays a tuning application that creates its block again and again:
// each time the block must have the size it asked for. Exit code: the
// number of blocks that came out another size.
ZNT_CHILD_ROLE(TuningAppCreatesBlocks) {
  int wrong = 0;
  znt::testing::TouchFile(args[0]);
  for (int i = 0; i < 300; ++i) {
    ProbedMemory block;
    if (!block.Create(u"Global\\Raced", 4096, /*probeOnly=*/false) || block.MapView() == nullptr ||
        platform::ViewSize(block.view()) != 4096) {
      ++wrong;
    }
  }
  return wrong > 100 ? 100 : wrong;
}

TEST(ZNTSharedMemory, ExistsNeverHandsItsProbeToACreator) {
  ChildProcess app = ChildProcess::Start("TuningAppCreatesBlocks", {Marker("started")});
  ASSERT_TRUE(znt::testing::WaitForFile(Marker("started"), kGuardMs));
  std::atomic<bool> done{false};
  std::thread probe([&] {
    while (!done.load()) ZNTSharedMemory::Exists(u"Global\\Raced");
  });
  EXPECT_EQ(app.Wait(), 0);
  done.store(true);
  probe.join();
  EXPECT_FALSE(ZNTSharedMemory::Exists(u"Global\\Raced"));
}

TEST(ZNTSharedMemory, CreateProbeAndRepeatedCreate) {
  ProbedMemory probe;
  EXPECT_FALSE(probe.Create(u"Global\\Made", 64, true));
  EXPECT_EQ(probe.mapping(), nullptr);
  EXPECT_FALSE(ZNTSharedMemory::Exists(u"Global\\Made"));

  ProbedMemory owner;
  ASSERT_TRUE(owner.Create(u"Global\\Made", 64, false));
  auto* view = static_cast<unsigned char*>(owner.MapView());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(owner.MapView(), view);  // the view that is mapped
  EXPECT_EQ(view[63], 0);
  view[0] = 7;

  EXPECT_TRUE(probe.Create(u"Global\\Made", 64, true));
  EXPECT_EQ(probe.mapping(), nullptr);
  const HANDLE held = owner.mapping();
  EXPECT_TRUE(owner.Create(u"Global\\Other", 16, false));  // already holds one: nothing changes
  EXPECT_EQ(owner.mapping(), held);
  EXPECT_EQ(view[0], 7);

  EXPECT_TRUE(owner.Close());
  EXPECT_EQ(owner.view(), nullptr);
  EXPECT_FALSE(ZNTSharedMemory::Exists(u"Global\\Made"));
  EXPECT_EQ(owner.MapView(), nullptr);  // no mapping
}

TEST(ZNTSharedMemory, ObjectsCarryTheSharedSecurity) {
  ProbedStore store;
  ASSERT_TRUE(store.Open(kBlock, 0));
  const SECURITY_ATTRIBUTES* sa = ZNTSharedMemory::SharedObjectAttributes();
  EXPECT_EQ(sa->bInheritHandle, FALSE);
  for (HANDLE h : {store.mapping(), store.mutex()}) {
    ZNTWString text;
    ASSERT_TRUE(platform::NamedObjectSecurity(h, &text));
    EXPECT_EQ(text, u"D:P(A;;0x00100007;;;LS)(A;;0x00100007;;;IU)");
  }
}

// ---- ZNTPropertySetSharedMem: opening ------------------------------------------

TEST(ZNTPropertySetSharedMem, OpenWithSizeZeroGivesTheDefaultBlock) {
  ProbedStore store;
  EXPECT_FALSE(store.IsOpen());
  ASSERT_TRUE(store.Open(kBlock, 0));
  EXPECT_TRUE(store.IsOpen());
  EXPECT_EQ(store.GetName(), kBlock);
  EXPECT_EQ(store.size(), 0x10000u);
  EXPECT_EQ(platform::ViewSize(store.block()), 0x10000u);
  EXPECT_EQ(store.StoredCount(), 0u);
  EXPECT_NE(store.mutex(), nullptr);
}

TEST(ZNTPropertySetSharedMem, OpenFailuresLeaveNothingOpen) {
  for (const char* point : {"CreateFileMappingW", "MapViewOfFile"}) {
    SCOPED_TRACE(point);
    ProbedStore store;
    platform::ScopedFailure fail(point, 2);  // a new block is also mapped once to clear it
    EXPECT_FALSE(store.Open(kBlock, 0));
    EXPECT_FALSE(store.IsOpen());
    EXPECT_EQ(store.mapping(), nullptr);
    EXPECT_TRUE(store.GetName().empty());
    EXPECT_FALSE(ZNTSharedMemory::Exists(kBlock));
  }
}

TEST(ZNTPropertySetSharedMem, AMutexOfAnotherAccountIsOpened) {
  HANDLE theirs = CreateMutexW(nullptr, FALSE, kBlockMutex);
  ZNTPropertySet set;
  ProbedStore store;
  store.SetPropertySet(&set);
  {
    platform::ScopedFailure refused("CreateMutexW");
    ASSERT_TRUE(store.Open(kBlock, 0));
  }
  ASSERT_NE(store.mutex(), nullptr);
  EXPECT_EQ(store.Store(), SHAREDPS_OK);
  // Neither created nor opened: open still succeeds, every access times out.
  {
    platform::ScopedFailure refused("CreateMutexW");
    platform::ScopedFailure alsoRefused("OpenMutexW");
    ASSERT_TRUE(store.Open(kBlock, 0));
  }
  EXPECT_EQ(store.mutex(), nullptr);
  EXPECT_EQ(store.Load(false, false, false), SHAREDPS_E_LOCK_TIMEOUT);
  EXPECT_EQ(store.Store(), SHAREDPS_E_LOCK_TIMEOUT);
  CloseHandle(theirs);
}

// ---- Load and Store ------------------------------------------------------------

class SharedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.SetPropertySet(&set_);
    ASSERT_TRUE(store_.Open(kBlock, 0));
  }
  ZNTPropertySet set_;
  ProbedStore store_;
};

TEST_F(SharedStore, StoreThenLoadRoundTrips) {
  set_.SetLong(u"Gain", 3);
  set_.SetWString(u"Name", u"Music");
  ASSERT_EQ(store_.Store(), SHAREDPS_OK);
  std::vector<unsigned char> records;
  set_.Serialize(records);
  EXPECT_EQ(store_.StoredCount(), records.size());

  ZNTPropertySet other;
  other.SetLong(u"Kept", 1);
  ProbedStore reader;
  reader.SetPropertySet(&other);
  ASSERT_TRUE(reader.Open(kBlock, 0));
  EXPECT_EQ(reader.Load(false, false, false), SHAREDPS_OK);
  ZNTLong gain = 0;
  EXPECT_TRUE(other.GetLong(u"Gain", gain));
  EXPECT_EQ(gain.value, 3);
  EXPECT_FALSE(other.GetLong(u"Kept", gain));  // replaced without merge
  EXPECT_TRUE(MutexIsFree(kBlockMutex));
}

TEST_F(SharedStore, AnEmptyBlockLeavesTheSetUnchanged) {
  ASSERT_EQ(store_.Store(), SHAREDPS_OK);  // empty set: N = 0
  EXPECT_EQ(store_.StoredCount(), 0u);
  set_.SetLong(u"Kept", 1);
  for (bool merge : {false, true}) {
    EXPECT_EQ(store_.Load(merge, true, true), SHAREDPS_OK);
    ZNTLong kept = 0;
    EXPECT_TRUE(set_.GetLong(u"Kept", kept));
  }
}

TEST_F(SharedStore, CapacityIsTheSizeLessTheCount) {
  FillToRecordSize(set_, 65532);
  EXPECT_EQ(store_.Store(), SHAREDPS_OK);
  EXPECT_EQ(store_.StoredCount(), 65532u);
  FillToRecordSize(set_, 65533);
  EXPECT_EQ(store_.Store(), SHAREDPS_E_TOO_LARGE);
  EXPECT_EQ(store_.StoredCount(), 65532u);  // the block as it was
  EXPECT_TRUE(MutexIsFree(kBlockMutex));
}

TEST_F(SharedStore, RecordsThatDoNotParse) {
  store_.SetStoredCount(4);
  std::memset(store_.block() + 4, 0xFF, 4);
  set_.SetLong(u"Kept", 1);
  EXPECT_EQ(store_.Load(true, true, true), SHAREDPS_OK);  // merge skips what it cannot read
  ZNTLong kept = 0;
  EXPECT_TRUE(set_.GetLong(u"Kept", kept));
  EXPECT_EQ(store_.Load(false, false, false), SHAREDPS_E_REJECTED);
  EXPECT_TRUE(MutexIsFree(kBlockMutex));
}

TEST_F(SharedStore, ACountBeyondTheViewIsRefusedWithoutReading) {
  set_.SetLong(u"Kept", 1);
  for (uint32_t n : {65533u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(n);
    store_.SetStoredCount(n);
    for (bool merge : {false, true}) {
      EXPECT_EQ(store_.Load(merge, true, true), SHAREDPS_E_REJECTED);
      ZNTLong kept = 0;
      EXPECT_TRUE(set_.GetLong(u"Kept", kept));
    }
  }
  EXPECT_TRUE(MutexIsFree(kBlockMutex));
}

// A store on a block that another party made 256 bytes long.
class SmallBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    small_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 256, kBlock);
    store_.SetPropertySet(&set_);
    ASSERT_TRUE(store_.Open(kBlock, 0));
    ASSERT_EQ(platform::ViewSize(store_.block()), 256u);
  }
  void TearDown() override {
    store_.Close();
    CloseHandle(small_);
  }
  HANDLE small_ = nullptr;
  ZNTPropertySet set_;
  ProbedStore store_;
};

TEST_F(SmallBlock, ABlockSmallerThanAskedIsNeverOverrun) {
  ZNTPropertySet& set = set_;
  ProbedStore& store = store_;
  store.SetStoredCount(253);  // 4 + 253 > 256
  EXPECT_EQ(store.Load(false, false, false), SHAREDPS_E_REJECTED);
  FillToRecordSize(set, 253);
  EXPECT_EQ(store.Store(), SHAREDPS_E_TOO_LARGE);
  EXPECT_EQ(store.StoredCount(), 253u);
  FillToRecordSize(set, 252);
  EXPECT_EQ(store.Store(), SHAREDPS_OK);
  EXPECT_EQ(store.Load(false, false, false), SHAREDPS_OK);
}

// The bound of Load is the real view, not the size asked for: records that
// parse lie in the view and go on past its end (in the page beyond it,
// which a read may reach without a fault), so a Load bounded by anything
// larger would accept them.
TEST_F(SmallBlock, LoadIsBoundedByTheRealViewOfASmallerBlock) {
  ProbedStore& store = store_;
  FillToRecordSize(set_, 252);
  ASSERT_EQ(store.Store(), SHAREDPS_OK);  // the records end exactly at the view's end
  ZNTPropertySet beyond;
  beyond.SetLong(u"Beyond", 1);
  std::vector<unsigned char> record;
  beyond.Serialize(record);
  std::memcpy(store.block() + 256, record.data(), record.size());

  ZNTPropertySet loaded;
  store.SetPropertySet(&loaded);
  for (bool merge : {false, true}) {
    SCOPED_TRACE(merge);
    store.SetStoredCount(static_cast<uint32_t>(252 + record.size()));
    EXPECT_EQ(store.Load(merge, true, true), SHAREDPS_E_REJECTED);
    ZNTLong v = 0;
    EXPECT_FALSE(loaded.GetLong(u"Beyond", v));
    store.SetStoredCount(252);  // the largest count the view holds
    EXPECT_EQ(store.Load(merge, true, true), SHAREDPS_OK);
    boost::any blob;
    EXPECT_TRUE(loaded.Get(u"Blob", blob));
    loaded.Clear();
  }
}

TEST_F(SharedStore, AfterCloseNothingIsMappedAndTheMutexIsFree) {
  store_.Close();
  EXPECT_FALSE(store_.IsOpen());
  EXPECT_EQ(store_.Load(false, false, false), SHAREDPS_E_NOT_MAPPED);
  EXPECT_EQ(store_.Store(), SHAREDPS_E_NOT_MAPPED);
  EXPECT_TRUE(MutexIsFree(kBlockMutex));
  FillToRecordSize(set_, 65533);
  EXPECT_EQ(store_.Store(), SHAREDPS_E_TOO_LARGE);  // the size test comes first
}

TEST_F(SharedStore, ReopeningMovesToTheOtherBlockAndItsMutex) {
  const WCHAR* other = u"Global\\{ENDPOINT}ApoOpMode:Movie/Speakers";
  ASSERT_TRUE(store_.Open(other, 0));
  EXPECT_EQ(store_.GetName(), other);
  set_.SetLong(u"Gain", 1);
  // The first block's mutex is no longer ours: held by another thread, it
  // does not stop a Store into the second block.
  HANDLE firstMutex = CreateMutexW(nullptr, FALSE, kBlockMutex);
  HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread holder([&] {
    WaitForSingleObject(firstMutex, 0);
    SetEvent(held);
    WaitForSingleObject(done, INFINITE);
    ReleaseMutex(firstMutex);
  });
  ASSERT_EQ(WaitForSingleObject(held, kGuardMs), WAIT_OBJECT_0);
  EXPECT_EQ(store_.Store(), SHAREDPS_OK);
  EXPECT_NE(store_.StoredCount(), 0u);
  ProbedStore first;
  ASSERT_TRUE(first.Open(kBlock, 0));
  EXPECT_EQ(first.StoredCount(), 0u);
  SetEvent(done);
  holder.join();
  for (HANDLE h : {firstMutex, held, done}) CloseHandle(h);
}

// ---- Against other processes -----------------------------------------------------

// Plays the tuning application: writes a value into the block and keeps it
// open until told to leave.
ZNT_CHILD_ROLE(TuningAppWrites) {
  ZNTPropertySet set;
  set.SetLong(u"Tuned", 42);
  ZNTPropertySetSharedMem store;
  store.SetPropertySet(&set);
  if (!store.Open(kBlock, 0) || store.Store() != SHAREDPS_OK) return 1;
  znt::testing::TouchFile(args[0]);
  znt::testing::WaitForFile(args[1], kGuardMs);
  return 0;
}

TEST(ZNTPropertySetSharedMemAcrossProcesses, ABlockOfTheTuningApplicationKeepsItsContents) {
  ChildProcess app = ChildProcess::Start("TuningAppWrites", {Marker("written"), Marker("leave")});
  ASSERT_TRUE(znt::testing::WaitForFile(Marker("written"), kGuardMs));
  EXPECT_TRUE(ZNTSharedMemory::Exists(kBlock));
  ZNTPropertySet set;
  ZNTPropertySetSharedMem store;
  store.SetPropertySet(&set);
  ASSERT_TRUE(store.Open(kBlock, 0));
  EXPECT_EQ(store.Load(true, true, true), SHAREDPS_OK);
  ZNTLong tuned = 0;
  EXPECT_TRUE(set.GetLong(u"Tuned", tuned));
  EXPECT_EQ(tuned.value, 42);
  znt::testing::TouchFile(Marker("leave"));
  EXPECT_EQ(app.Wait(), 0);
}

// Takes the block's mutex and holds it until killed, or until told to let go.
ZNT_CHILD_ROLE(HoldBlockMutex) {
  HANDLE h = CreateMutexW(nullptr, FALSE, kBlockMutex);
  if (h == nullptr || WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return 1;
  znt::testing::TouchFile(args[0]);
  if (args.size() < 2) {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 2;
  }
  znt::testing::WaitForFile(args[1], kGuardMs);
  ReleaseMutex(h);
  return 0;
}

TEST_F(SharedStore, AMutexHeldElsewhereTimesOutAfterHalfASecond) {
  ChildProcess holder = ChildProcess::Start("HoldBlockMutex", {Marker("held"), Marker("release")});
  ASSERT_TRUE(znt::testing::WaitForFile(Marker("held"), kGuardMs));
  set_.SetLong(u"Kept", 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(store_.Load(false, false, false), SHAREDPS_E_LOCK_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(store_.Store(), SHAREDPS_E_LOCK_TIMEOUT);
  ZNTLong kept = 0;
  EXPECT_TRUE(set_.GetLong(u"Kept", kept));
  znt::testing::TouchFile(Marker("release"));
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_EQ(store_.Store(), SHAREDPS_OK);
}

// A holder that died without writing (a reader, the usual holder) leaves a
// whole block: the next Load takes the mutex it left and the values.
TEST_F(SharedStore, AHolderKilledWhileReadingLeavesTheValues) {
  set_.SetLong(u"Gain", 5);
  set_.SetString(u"KAPO3-Tuning Mode", std::string("2"));
  ASSERT_EQ(store_.Store(), SHAREDPS_OK);
  const uint32_t stored = store_.StoredCount();
  ChildProcess holder = ChildProcess::Start("HoldBlockMutex", {Marker("held")});
  ASSERT_TRUE(znt::testing::WaitForFile(Marker("held"), kGuardMs));
  holder.Kill();

  ZNTPropertySet loaded;
  ProbedStore reader;  // another object, as the engine's next Load would be
  reader.SetPropertySet(&loaded);
  ASSERT_TRUE(reader.Open(kBlock, 0));
  EXPECT_EQ(reader.Load(true, true, true), SHAREDPS_OK);
  EXPECT_TRUE(MutexIsFree(kBlockMutex));
  EXPECT_EQ(reader.StoredCount(), stored);
  ZNTLong gain = 0;
  EXPECT_TRUE(loaded.GetLong(u"Gain", gain));
  EXPECT_EQ(gain.value, 5);
  std::string mode;
  EXPECT_TRUE(loaded.GetString(u"KAPO3-Tuning Mode", mode));
  EXPECT_EQ(mode, "2");
}

// Plays a tool that writes a block in another order than the store's and
// dies half-way: it takes the mutex, writes args[1] as the count over the
// stored records and is killed holding the mutex.
ZNT_CHILD_ROLE(ToolDiesAfterWritingTheCount) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, kBlockMutex);
  HANDLE mapping = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, kBlock);
  if (mutex == nullptr || mapping == nullptr) return 1;
  auto* block = static_cast<unsigned char*>(
      MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
  if (block == nullptr || WaitForSingleObject(mutex, kGuardMs) != WAIT_OBJECT_0) return 2;
  const auto count = static_cast<uint32_t>(std::stoul(args[1]));
  std::memcpy(block, &count, 4);
  znt::testing::TouchFile(args[0]);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 3;
}

// A block whose dead holder left a count that its records do not fill
// exactly (written count first, records after) is emptied, so that nothing
// torn is loaded; the next writer starts clean.
TEST_F(SharedStore, ABlockTornByAnotherWriteOrderIsEmptied) {
  set_.SetLong(u"A", 1);
  set_.SetLong(u"B", 2);
  std::vector<unsigned char> records;
  set_.Serialize(records);
  const auto whole = static_cast<uint32_t>(records.size());
  struct Case {
    const char* name;
    uint32_t count;
  } cases[] = {
      {"records parse short of the count", whole + 10},
      {"the last record runs past the count", whole - 5},
      {"the count ends inside the first record", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.SetPropertySet(&set_);
    ASSERT_EQ(store_.Store(), SHAREDPS_OK);
    ChildProcess tool = ChildProcess::Start("ToolDiesAfterWritingTheCount",
                                            {Marker(c.name), std::to_string(c.count)});
    ASSERT_TRUE(znt::testing::WaitForFile(Marker(c.name), kGuardMs));
    tool.Kill();
    for (bool merge : {false, true}) {
      SCOPED_TRACE(merge);
      ZNTPropertySet loaded;
      ProbedStore reader;
      reader.SetPropertySet(&loaded);
      ASSERT_TRUE(reader.Open(kBlock, 0));
      EXPECT_EQ(reader.Load(merge, true, true), SHAREDPS_OK);
      EXPECT_EQ(reader.StoredCount(), 0u);
      std::vector<PropertyEntry> entries;
      loaded.GetEntries(entries);
      EXPECT_TRUE(entries.empty());
      EXPECT_TRUE(MutexIsFree(kBlockMutex));
    }
  }
  ZNTPropertySet next;
  next.SetLong(u"A", 3);
  store_.SetPropertySet(&next);
  EXPECT_EQ(store_.Store(), SHAREDPS_OK);
  ZNTPropertySet check;
  store_.SetPropertySet(&check);
  EXPECT_EQ(store_.Load(false, false, false), SHAREDPS_OK);
  ZNTLong a = 0;
  EXPECT_TRUE(check.GetLong(u"A", a));
  EXPECT_EQ(a.value, 3);
}

// Values of write n, all of one size whatever n, so that every write
// rewrites the records in place: four blobs of 1 MiB whose every 32-bit word
// is n, in a block large enough that copying the records takes a good part
// of each write (a kill lands there often).
constexpr int kBlobs = 4;
constexpr size_t kBlobWords = 262144;
constexpr DWORD kLargeBlock = 5 << 20;

void SetWriteNumber(ZNTPropertySet& set, uint32_t n) {
  const std::vector<uint32_t> words(kBlobWords, n);
  const auto* bytes = reinterpret_cast<const unsigned char*>(words.data());
  for (int b = 0; b < kBlobs; ++b) {
    const std::string name = "Blob" + std::to_string(b);
    set.Set(ZNTWString(name.begin(), name.end()).c_str(),
            std::vector<unsigned char>(bytes, bytes + words.size() * sizeof(uint32_t)));
  }
}

// The write numbers that the loaded set's blobs carry, one per word.
std::vector<uint32_t> WriteNumbers(ZNTPropertySet& set) {
  std::vector<uint32_t> numbers;
  for (int b = 0; b < kBlobs; ++b) {
    const std::string name = "Blob" + std::to_string(b);
    boost::any value;
    if (!set.Get(ZNTWString(name.begin(), name.end()).c_str(), value)) continue;
    const auto* blob = boost::any_cast<std::vector<unsigned char>>(&value);
    if (blob == nullptr) continue;
    for (size_t i = 0; i + 4 <= blob->size(); i += 4) {
      uint32_t word = 0;
      std::memcpy(&word, blob->data() + i, 4);
      numbers.push_back(word);
    }
  }
  return numbers;
}

// The store writing one version after another (numbered from 1), until it
// is killed.
ZNT_CHILD_ROLE(StoreWritesUntilKilled) {
  ZNTPropertySet set;
  ZNTPropertySetSharedMem store;
  store.SetPropertySet(&set);
  if (!store.Open(kBlock, kLargeBlock)) return 1;
  for (uint32_t n = 1;; ++n) {
    SetWriteNumber(set, n);
    if (store.Store() != SHAREDPS_OK) return 2;
    if (n == 1) znt::testing::TouchFile(args[0]);
  }
}

// Little-endian words of the block, read through a volatile pointer as
// another process writes them. The blob records come in insertion order,
// each a 12-byte header, its name ("Blob<b>", 10 bytes), a one-byte type
// code and the value.
uint32_t WordAt(const unsigned char* block, size_t offset) {
  const volatile unsigned char* p = block + offset;
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
constexpr size_t kRecordBytes = 12 + 10 + 1 + kBlobWords * 4;
constexpr size_t ValueStart(int blob) { return 4 + blob * kRecordBytes + 23; }

// The write numbers at the first and last word of every blob in the block.
std::vector<uint32_t> EdgeWords(const unsigned char* block) {
  std::vector<uint32_t> words;
  for (int b = 0; b < kBlobs; ++b) {
    words.push_back(WordAt(block, ValueStart(b)));
    words.push_back(WordAt(block, ValueStart(b) + kBlobWords * 4 - 4));
  }
  return words;
}

// Killed at any point of its writes, the store never leaves a block that
// loads as a mix of two writes: a Load gives one write's values, all of
// them, or none. Half of the rounds kill the store while it copies the
// records of a write (as soon as the first word of the second blob changes;
// a copy of this size may write its first and last bytes at its end, so the
// middle is watched), the other half after a random delay, anywhere.
TEST(ZNTPropertySetSharedMemAcrossProcesses, AStoreKilledMidWriteNeverLoadsAMix) {
  std::mt19937 random(27);  // fixed seed: the same kill points every run
  std::uniform_int_distribution<int> delayUs(0, 30000);
  constexpr int kRounds = 24;
  int tornCopies = 0;  // rounds whose kill left records of two writes behind
  // Held open throughout: the block outlives each killed store.
  ZNTPropertySet none;
  ProbedStore holder;
  holder.SetPropertySet(&none);
  ASSERT_TRUE(holder.Open(kBlock, kLargeBlock));
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string started = Marker(("started" + std::to_string(round)).c_str());
    ChildProcess store = ChildProcess::Start("StoreWritesUntilKilled", {started});
    ASSERT_TRUE(znt::testing::WaitForFile(started, kGuardMs));
    if (round % 2 == 0) {
      const uint32_t before = WordAt(holder.block(), ValueStart(1));
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
      while (WordAt(holder.block(), ValueStart(1)) == before) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "no further write began";
      }
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
    }
    store.Kill();
    const std::vector<uint32_t> edges = EdgeWords(holder.block());
    if (std::adjacent_find(edges.begin(), edges.end(), std::not_equal_to<>()) != edges.end()) ++tornCopies;

    ZNTPropertySet loaded;
    ProbedStore reader;
    reader.SetPropertySet(&loaded);
    ASSERT_TRUE(reader.Open(kBlock, kLargeBlock));
    for (bool merge : {true, false}) {
      SCOPED_TRACE(merge);
      loaded.Clear();
      EXPECT_EQ(reader.Load(merge, true, true), SHAREDPS_OK);
      const std::vector<uint32_t> numbers = WriteNumbers(loaded);
      if (numbers.empty()) continue;  // an emptied block
      ASSERT_EQ(numbers.size(), kBlobs * kBlobWords);
      const uint32_t first = numbers.front();
      EXPECT_GE(first, 1u);
      for (size_t i = 0; i < numbers.size(); ++i) {
        ASSERT_EQ(numbers[i], first) << "word " << i << " of a load that mixes two writes";
      }
    }
    // The next round's store starts from an empty block.
    ASSERT_EQ(holder.Store(), SHAREDPS_OK);
  }
  // The case is only worth its name when kills tore copies of records.
  EXPECT_GT(tornCopies, 0);
  RecordProperty("TornCopies", tornCopies);
}

}  // namespace
