// ZNT_TEST_THREADED
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "Core/engine/ZNTAPOEndpointInfo.h"
#include "Core/engine/ZNTAPOSharedMeter.h"
#include "Platform/base/FaultInjection.h"
#include "Platform/base/PlatformRoot.h"
#include "Platform/base/WideText.h"
#include "Platform/kernel/Kernel.h"
#include "Platform/sync/Sync.h"
#include "Platform/testing/ChildProcess.h"

namespace {

using znt::testing::ChildProcess;

// Checks a shared-memory block of eight float peak levels guarded by a named mutex, first inside
// one process and then against child processes. Levels go in through Exchange with false, which
// merges them into the stored peaks, and come out through Exchange with true, which also zeroes
// the block, so a second read right after the first gives zeros. Both need a successful Open,
// which sets up the mapping, its view and the mutex together. The tests reuse a few fixed object
// names, and a named object lives as long as some handle to it is open. Marker files put the steps
// of parent and child in order.
constexpr int kGuardMs = 30000;  // only against a hang; never a bound on speed
constexpr const char* kDescription = "Speakers (Test Audio)";
constexpr const WCHAR* kInputMeter = u"Global\\ZNT_Speakers (Test Audio)_Meter_0";
constexpr const WCHAR* kInputMutex = u"Global\\ZNT_Speakers (Test Audio)_Meter_0_Mutex";

std::string Marker(const char* name) { return znt::testing::MarkerPath(name); }

// Fills in the description alone, since the object names are built from it and the index. The text
// is widened one char at a time, which is right for ASCII only.
ZNTAPOEndpointInfo Endpoint(const char* description = kDescription) {
  ZNTAPOEndpointInfo endpoint;
  const std::string text = description;
  endpoint.description.assign(text.begin(), text.end());
  return endpoint;
}

// Reaches the fields.
class ProbedMeter : public ZNTAPOSharedMeter {
 public:
  HANDLE mapping() const { return m_mapping; }
  void* view() const { return m_view; }
  HANDLE mutex() const { return m_mutex; }
  // Looks at the block directly, without taking the mutex and without clearing it, so a test can
  // check a value and leave the peak in place. The pointer is usable only while the view is
  // mapped.
  const float* values() const { return static_cast<const float*>(m_view); }
};

// Starts from an empty list, so the size of the result comes from Exchange as well. The read
// empties the block: call this once per expected set of values.
std::vector<float> Read(ZNTAPOSharedMeter& meter) {
  std::vector<float> levels;
  EXPECT_TRUE(meter.Exchange(levels, true));
  return levels;
}

// Holds a named mutex on a thread of its own until Release.
class MutexHolder {
 public:
  explicit MutexHolder(const WCHAR* name) : held_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    // The mutex has to be owned by a different thread. A Windows mutex can be taken again by the
    // thread that owns it, so if the test thread held it, the meter's own wait there would succeed
    // instead of finding it busy.
    thread_ = std::thread([this, name] {
      HANDLE h = CreateMutexW(nullptr, FALSE, name);
      const DWORD r = WaitForSingleObject(h, kGuardMs);
      SetEvent(held_);
      while (!release_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // An abandoned mutex is owned after the wait just like a free one, so both results need the
      // release. After a timeout nothing is owned.
      if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) ReleaseMutex(h);
      CloseHandle(h);
    });
    // Once the constructor returns, the helper thread has finished its wait, so the test's next
    // Exchange meets a held mutex rather than racing for it.
    WaitForSingleObject(held_, kGuardMs);
  }
  ~MutexHolder() { Release(); }
  void Release() {
    // The flag must be set before the join, or the thread would loop forever. The event is closed
    // after the join because the thread uses it.
    release_ = true;
    if (thread_.joinable()) thread_.join();
    CloseHandle(held_);
    held_ = nullptr;
  }

 private:
  HANDLE held_;
  std::atomic<bool> release_{false};
  std::thread thread_;
};

// Whether another thread can take the mutex at once (it is free).
bool MutexIsFree(const WCHAR* name) {
  bool free = false;
  // Asked from a new thread because the calling thread would get the mutex even while still owning
  // it, hiding a missing release.
  std::thread([&] {
    HANDLE h = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name);
    if (h == nullptr) return;
    const DWORD r = WaitForSingleObject(h, 0);
    // Abandoned does not count as free: it means an owner ended without releasing. The wait still
    // took the mutex then, so it is released below.
    free = r == WAIT_OBJECT_0;
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) ReleaseMutex(h);
    CloseHandle(h);
  }).join();
  return free;
}

TEST(ZNTAPOSharedMeter, NamesFollowTheDescriptionAndIndex) {
  struct Case {
    const char* description;
    // The index is printed as unsigned: the largest UINT32 must come out as 4294967295, not as -1.
    UINT32 index;
    const char16_t* name;
  } cases[] = {
      {kDescription, 0, u"Global\\ZNT_Speakers (Test Audio)_Meter_0"},
      {kDescription, 1, u"Global\\ZNT_Speakers (Test Audio)_Meter_1"},
      {"Mic", 12, u"Global\\ZNT_Mic_Meter_12"},
      {" ", 4294967295u, u"Global\\ZNT_ _Meter_4294967295"},  // an empty prefix and device text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    // Old text in the result must be replaced, not appended to.
    ZNTWString name = u"stale";
    ZNTAPOSharedMeter::MakeMeterName(Endpoint(c.description), c.index, name);
    EXPECT_EQ(name, c.name);
  }
}

TEST(ZNTAPOSharedMeter, WritesKeepThePeaksUntilRead) {
  using Levels = std::vector<float>;
  struct Case {
    const char* what;
    std::vector<Levels> earlier;  // written and read away before
    std::vector<Levels> writes;
    // Values left out of the initialiser are zero. Each stored value becomes the larger of itself
    // and the new level, and channels a write lacks become zero. Six channels of 0.6 followed by
    // {0.1, 0.7} thus give max(0.6, 0.1) = 0.6, then max(0.6, 0.7) = 0.7, then zeros.
    std::array<float, 8> expected;
  } cases[] = {
      {"stereo: values 2 to 7 are zero", {}, {{0.5f, 0.25f}}, {0.5f, 0.25f}},
      {"two writes: the larger peak of each",
       {},
       {{0.5f, 0.1f, 0.9f}, {0.2f, 0.3f, 0.9f}},
       {0.5f, 0.3f, 0.9f}},
      {"a read, then smaller levels: exactly those", {{0.9f, 0.9f}}, {{0.1f, 0.2f}}, {0.1f, 0.2f}},
      {"ten channels: the first eight",
       {},
       {{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.95f, 1.0f}},
       {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f}},
      {"six channels, then stereo: the narrower write clears 2 to 5",
       {},
       {{0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f}, {0.1f, 0.7f}},
       {0.6f, 0.7f}},
      {"no channels: all zero", {}, {{0.4f}, {}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZNTAPOSharedMeter meter;
    ASSERT_TRUE(meter.Open(Endpoint(), 0));
    // Copied, because Exchange takes a list it may change and the cases are const.
    for (Levels levels : c.earlier) {
      ASSERT_TRUE(meter.Exchange(levels, false));
      // Reading ends the peak period. Without it the earlier 0.9 would win over the 0.1 and 0.2
      // written next.
      Read(meter);
    }
    for (Levels levels : c.writes) ASSERT_TRUE(meter.Exchange(levels, false));
    const std::vector<float> read = Read(meter);
    EXPECT_EQ(read, std::vector<float>(c.expected.begin(), c.expected.end()));
    EXPECT_EQ(Read(meter), std::vector<float>(8, 0.0f));  // the read cleared the block
  }
}

TEST(ZNTAPOSharedMeter, ANewBlockIsZeroAndCarriesTheSharedSecurity) {
  ProbedMeter meter;
  ASSERT_TRUE(meter.Open(Endpoint(), 0));
  // Eight floats of four bytes each.
  EXPECT_EQ(platform::ViewSize(meter.view()), 32u);
  for (size_t k = 0; k < 8; ++k) EXPECT_EQ(meter.values()[k], 0.0f);
  for (HANDLE h : {meter.mapping(), meter.mutex()}) {
    ZNTWString text;
    ASSERT_TRUE(platform::NamedObjectSecurity(h, &text));
    // The mapping and the mutex must carry the same list, as a partner needs both. P keeps
    // inherited entries out; the two entries give Local Service and interactive users the same
    // access mask.
    EXPECT_EQ(text, u"D:P(A;;0x00100007;;;LS)(A;;0x00100007;;;IU)");
  }
}

TEST(ZNTAPOSharedMeter, AMeterThatIsNotOpen) {
  ZNTAPOSharedMeter meter;
  std::vector<float> levels = {0.5f, 0.5f, 0.5f};
  EXPECT_FALSE(meter.Exchange(levels, true));
  // A read of a closed meter fails but still zeroes the caller's list, keeping its length of three
  // rather than growing it to eight. A busy mutex, by contrast, leaves the list alone.
  EXPECT_EQ(levels, std::vector<float>(3, 0.0f));
  levels = {0.5f};
  EXPECT_FALSE(meter.Exchange(levels, false));

  // Closed after use: the same.
  ASSERT_TRUE(meter.Open(Endpoint(), 0));
  meter.Close();
  levels = {0.5f, 0.5f};
  EXPECT_FALSE(meter.Exchange(levels, false));
  EXPECT_FALSE(meter.Exchange(levels, true));
  EXPECT_EQ(levels, std::vector<float>(2, 0.0f));
}

TEST(ZNTAPOSharedMeter, OpeningAgainReusesWhatIsHeld) {
  ProbedMeter meter;
  ASSERT_TRUE(meter.Open(Endpoint(), 0));
  const HANDLE mapping = meter.mapping();
  void* view = meter.view();
  const HANDLE mutex = meter.mutex();
  std::vector<float> levels = {0.5f};
  ASSERT_TRUE(meter.Exchange(levels, false));

  EXPECT_TRUE(meter.Open(Endpoint(), 0));
  EXPECT_EQ(meter.mapping(), mapping);
  EXPECT_EQ(meter.view(), view);
  EXPECT_EQ(meter.mutex(), mutex);
  // The second Open must not clear the block: the 0.5 written before it is still there.
  EXPECT_EQ(meter.values()[0], 0.5f);

  // Close keeps the mutex, and the next Open of the same meter uses it again.
  meter.Close();
  // Only the mapping is given up here, so a closed meter can hold a mutex while having no block.
  EXPECT_EQ(meter.mapping(), nullptr);
  EXPECT_EQ(meter.mutex(), mutex);
  ASSERT_TRUE(meter.Open(Endpoint(), 0));
  EXPECT_EQ(meter.mutex(), mutex);
}

// Reopened for another index, with or without a Close in between, a meter
// writes into that meter's block under that meter's mutex: the mapping and
// the mutex change together.
TEST(ZNTAPOSharedMeter, ReopenedForAnotherMeterItTakesThatMetersBlockAndMutex) {
  const WCHAR* outputMutex = u"Global\\ZNT_Speakers (Test Audio)_Meter_1_Mutex";
  for (const bool closeFirst : {true, false}) {
    SCOPED_TRACE(closeFirst ? "closed first" : "reopened while open");
    // These two also keep both blocks alive, so that what the meter under test wrote can be read
    // whatever it closes in between.
    ProbedMeter input;   // a reader of each block
    ProbedMeter output;
    ASSERT_TRUE(input.Open(Endpoint(), 0));
    ASSERT_TRUE(output.Open(Endpoint(), 1));
    (void)Read(input);
    (void)Read(output);

    ProbedMeter meter;
    ASSERT_TRUE(meter.Open(Endpoint(), 0));
    if (closeFirst) meter.Close();
    ASSERT_TRUE(meter.Open(Endpoint(), 1));
    std::vector<float> levels = {0.5f};
    // A reader holding the output meter's mutex keeps the writer out; the
    // input meter's mutex no longer counts.
    {
      MutexHolder reader(outputMutex);
      // This fails only if the meter waits on the new mutex. Had it kept the one of index 0, which
      // is free here, the write would go through.
      EXPECT_FALSE(meter.Exchange(levels, false));
    }
    {
      MutexHolder reader(kInputMutex);
      // The opposite check: the old mutex is held, and the write must not notice.
      EXPECT_TRUE(meter.Exchange(levels, false));
    }
    EXPECT_EQ(Read(output)[0], 0.5f);
    EXPECT_EQ(Read(input)[0], 0.0f);
  }
}

TEST(ZNTAPOSharedMeter, ABlockSmallerThanTheEightValuesIsNotOpened) {
  struct Case {
    DWORD bytes;
    bool opens;
  } cases[] = {{16, false}, {31, false}, {32, true}, {4096, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Another party (or an existence probe) made the mapping first.
    HANDLE theirs =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, c.bytes, kInputMeter);
    // Creating a mapping under an existing name returns the existing object at its original size,
    // so Open has to check the size it really got.
    ASSERT_NE(theirs, nullptr);
    ProbedMeter meter;
    EXPECT_EQ(meter.Open(Endpoint(), 0), c.opens);
    if (!c.opens) {
      EXPECT_EQ(meter.mapping(), nullptr);
      EXPECT_EQ(meter.view(), nullptr);
      std::vector<float> levels(8, 1.0f);
      EXPECT_FALSE(meter.Exchange(levels, false));
    }
    // With this handle closed and the meter destroyed at the end of the pass, the name is free and
    // the next case gets a mapping of its own size.
    CloseHandle(theirs);
  }
}

TEST(ZNTAPOSharedMeter, AMutexOfAnotherAccountIsOpened) {
  // Made before the failures are switched on, and kept open so that there is a mutex for
  // OpenMutexW to find.
  HANDLE theirs = CreateMutexW(nullptr, FALSE, kInputMutex);
  {
    ProbedMeter meter;
    platform::ScopedFailure refused("CreateMutexW");
    // With creation refused, Open must fall back to opening the existing mutex.
    ASSERT_TRUE(meter.Open(Endpoint(), 0));
    EXPECT_NE(meter.mutex(), nullptr);
  }
  {
    ProbedMeter meter;
    platform::ScopedFailure refused("CreateMutexW");
    platform::ScopedFailure alsoRefused("OpenMutexW");
    // With both ways refused there is no mutex, and Open must fail rather than leave a block that
    // would be used unguarded.
    EXPECT_FALSE(meter.Open(Endpoint(), 0));
    EXPECT_EQ(meter.mutex(), nullptr);
    std::vector<float> levels = {0.5f};
    EXPECT_FALSE(meter.Exchange(levels, false));
  }
  CloseHandle(theirs);
}

TEST(ZNTAPOSharedMeter, OpenFailsWhenTheMappingCannotBeHad) {
  for (const char* point : {"CreateFileMappingW", "MapViewOfFile"}) {
    SCOPED_TRACE(point);
    ProbedMeter meter;
    platform::ScopedFailure fail(point, 2);  // a new mapping is also mapped once to clear it
    EXPECT_FALSE(meter.Open(Endpoint(), 0));
    // When only the view fails, the mapping already exists and must be given up too, so no
    // half-open meter remains.
    EXPECT_EQ(meter.mapping(), nullptr);
    EXPECT_EQ(meter.view(), nullptr);
  }
}

// ---- Against other processes -----------------------------------------------------

// Plays the control application: opens the meter of args[0], reads it once
// and exits 0 when the values are args[1..8].
ZNT_CHILD_ROLE(MeterReader) {
  ZNTAPOSharedMeter meter;
  if (!meter.Open(Endpoint(args[0].c_str()), 0)) return 1;
  std::vector<float> levels;
  if (!meter.Exchange(levels, /*readAndClear=*/true)) return 2;
  if (levels.size() != 8) return 3;
  for (size_t k = 0; k < 8; ++k) {
    // Needs nine arguments: the description and eight values. Exact comparison works because the
    // tests pass values such as 0.25 that a float holds exactly. The exit code names the first
    // wrong value, for example 11 for the second.
    if (levels[k] != std::stof(args[1 + k])) return 10 + static_cast<int>(k);
  }
  return 0;
}

// Takes the input meter's mutex and holds it until killed, or until told to
// let go.
ZNT_CHILD_ROLE(HoldMeterMutex) {
  HANDLE h = CreateMutexW(nullptr, FALSE, kInputMutex);
  // No waiting: the mutex must be free when the child starts, otherwise the parent sees exit code
  // 1.
  if (h == nullptr || WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return 1;
  // Touched only once the mutex is owned, so a parent that sees the file can count on it being
  // held.
  znt::testing::TouchFile(args[0]);
  if (args.size() < 2) {
    // With one argument the parent is expected to kill this process. The sleep merely bounds how
    // long a forgotten child lives.
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 2;
  }
  znt::testing::WaitForFile(args[1], kGuardMs);
  ReleaseMutex(h);
  return 0;
}

TEST(ZNTAPOSharedMeterAcrossProcesses, AReaderInAnotherProcessTakesTheValues) {
  ZNTAPOSharedMeter meter;
  ASSERT_TRUE(meter.Open(Endpoint(), 0));
  std::vector<float> levels = {0.5f, 0.25f, 1.0f};
  ASSERT_TRUE(meter.Exchange(levels, false));
  // The parent's meter stays open meanwhile, which keeps the block and its values in existence for
  // the child.
  ChildProcess reader = ChildProcess::Start(
      "MeterReader", {kDescription, "0.5", "0.25", "1", "0", "0", "0", "0", "0"});
  EXPECT_EQ(reader.Wait(), 0);
  EXPECT_EQ(Read(meter), std::vector<float>(8, 0.0f));  // the reader cleared them
}

TEST(ZNTAPOSharedMeterAcrossProcesses, ABusyMutexDropsTheWriteAndTimesOutTheRead) {
  ZNTAPOSharedMeter meter;
  ASSERT_TRUE(meter.Open(Endpoint(), 0));
  std::vector<float> first = {0.25f};
  ASSERT_TRUE(meter.Exchange(first, false));
  ChildProcess holder = ChildProcess::Start("HoldMeterMutex", {Marker("held"), Marker("release")});
  ASSERT_TRUE(znt::testing::WaitForFile(Marker("held"), kGuardMs));

  std::vector<float> dropped = {0.75f};
  EXPECT_FALSE(meter.Exchange(dropped, false));
  std::vector<float> levels = {9.0f, 9.0f};
  EXPECT_FALSE(meter.Exchange(levels, true));
  EXPECT_EQ(levels, (std::vector<float>{9.0f, 9.0f}));  // unchanged

  znt::testing::TouchFile(Marker("release"));
  // The holder must have exited before the next read, or that read could still find the mutex
  // busy.
  EXPECT_EQ(holder.Wait(), 0);
  // The first write survives and the dropped 0.75 left no trace; merged, it would have been the
  // larger peak.
  EXPECT_EQ(Read(meter), (std::vector<float>{0.25f, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(ZNTAPOSharedMeterAcrossProcesses, AReaderKilledHoldingTheMutexDoesNotStopTheWriter) {
  ZNTAPOSharedMeter meter;
  ASSERT_TRUE(meter.Open(Endpoint(), 0));
  ChildProcess holder = ChildProcess::Start("HoldMeterMutex", {Marker("held")});
  ASSERT_TRUE(znt::testing::WaitForFile(Marker("held"), kGuardMs));
  std::vector<float> levels = {0.5f, 0.5f};
  EXPECT_FALSE(meter.Exchange(levels, false));  // busy: dropped, not waited for
  // The meter's own handle keeps the mutex in existence after the owner dies, so the next wait
  // reports it as abandoned.
  holder.Kill();

  // The first write finds the mutex abandoned, writes and releases it.
  levels = {0.125f, 0.5f};
  EXPECT_TRUE(meter.Exchange(levels, false));
  // Needed as a separate check: the following write is on the same thread and would succeed even
  // if the mutex had never been released.
  EXPECT_TRUE(MutexIsFree(kInputMutex));
  levels = {0.25f};
  EXPECT_TRUE(meter.Exchange(levels, false));
  // The first value is max(0.125, 0.25) = 0.25, which also shows that the dropped 0.5 never
  // arrived. The second is zero because the last write had one channel.
  ChildProcess reader = ChildProcess::Start(
      "MeterReader", {kDescription, "0.25", "0", "0", "0", "0", "0", "0", "0"});
  EXPECT_EQ(reader.Wait(), 0);
}

TEST(ZNTAPOSharedMeterAcrossProcesses, AReadAfterTheHolderDiedGoesAheadAndReleases) {
  ZNTAPOSharedMeter meter;
  ASSERT_TRUE(meter.Open(Endpoint(), 0));
  std::vector<float> levels = {0.5f};
  ASSERT_TRUE(meter.Exchange(levels, false));
  ChildProcess holder = ChildProcess::Start("HoldMeterMutex", {Marker("held")});
  ASSERT_TRUE(znt::testing::WaitForFile(Marker("held"), kGuardMs));
  holder.Kill();
  // The holder's death costs no data: the value written before it is still delivered.
  EXPECT_EQ(Read(meter), (std::vector<float>{0.5f, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(MutexIsFree(kInputMutex));
}

}  // namespace
