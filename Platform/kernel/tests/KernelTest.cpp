// ZNT_TEST_THREADED
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "Platform/base/FaultInjection.h"
#include "Platform/base/PlatformRoot.h"
#include "Platform/base/WideText.h"
#include "Platform/file/LocalMemory.h"
#include "Platform/kernel/Kernel.h"
#include "Platform/kernel/NamedObjectFile.h"
#include "Platform/sync/Sync.h"
#include "Platform/testing/ChildProcess.h"

namespace {

using platform::Utf8ToWide;
using znt::testing::ChildProcess;

// Exercises named mutexes, file mappings and descriptor texts through the public calls, first
// inside one process, then against child processes and another account. Since a mutex is
// recursive, checks that it is held elsewhere run on a second thread, joined before the test goes
// on. Child roles report through marker files: the child touches one once it holds its object, and
// the parent waits for that file before checking, so the order does not depend on timing. The last
// error is often set to a known value first, so that a stale code cannot pass for a result.
constexpr int kGuardMs = 30000;  // only against a hang; never a bound on speed

std::string Root() { return platform::PlatformRoot(); }
std::string Marker(const std::string& name) { return znt::testing::MarkerPath(name); }

HANDLE Create(const char16_t* name) { return CreateMutexW(nullptr, FALSE, name); }

// Asks only for the right to query, and counts a refusal as existing, since an absent name gives
// ERROR_FILE_NOT_FOUND instead. The error is read before CloseHandle, which might change it.
bool MutexExists(const char16_t* name) {
  HANDLE h = OpenMutexW(MUTANT_QUERY_STATE, FALSE, name);
  const DWORD error = GetLastError();
  if (h != nullptr) {
    CloseHandle(h);
    return true;
  }
  return error == ERROR_ACCESS_DENIED;
}

// Drops root rights, so that the file modes of the objects apply.
bool BecomeOtherAccount() { return getuid() != 0 || (setgid(65534) == 0 && setuid(65534) == 0); }

// ---- Names ------------------------------------------------------------------

TEST(KernelNames, SafeNamesStayInsideTheNamespace) {
  const std::u16string longA = u"Global\\" + std::u16string(300, u'a');
  // Both names share their first 299 letters and so the 160 that are kept; only the hash of the
  // whole name tells them apart. The result is 160 + 1 + 16 = 177 bytes.
  const std::u16string longB = u"Global\\" + std::u16string(299, u'a') + u"b";
  // The dots and the slash of "../x" must come out escaped, as they would otherwise lead out of
  // the object directory. An escape covers one UTF-16 code unit in four hex digits, so U+00E9
  // becomes %00E9.
  const struct {
    std::u16string name;
    std::string safe;
  } cases[] = {
      {u"Global\\ZNT_Meter_0", "ZNT_Meter_0"}, {u"Local\\ZNT_Meter_0", "ZNT_Meter_0"},
      {u"ZNT_Meter_0", "ZNT_Meter_0"},         {u"Global\\../x", "%002E%002E%002Fx"},
      {u"Global\\a b\u00e9", "a%0020b%00E9"},  {u"Global\\", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.name));
    EXPECT_EQ(platform::kernel::SafeObjectName(c.name), c.safe);
  }
  const std::string a = platform::kernel::SafeObjectName(longA);
  const std::string b = platform::kernel::SafeObjectName(longB);
  EXPECT_LE(a.size(), 200u);
  EXPECT_NE(a, b);
}

TEST(KernelNames, MutexNamesAreCaseSensitive) {
  HANDLE upper = Create(u"Global\\Block_MuteX");
  ASSERT_NE(upper, nullptr);
  HANDLE lower = Create(u"Global\\Block_Mutex");
  ASSERT_NE(lower, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);  // a second, new mutex
  // They are separate: one held by another thread does not hold the other.
  ASSERT_EQ(WaitForSingleObject(upper, 0), WAIT_OBJECT_0);
  // Another thread is needed here: if both names led to one mutex, the thread that holds upper
  // could still take lower recursively. The lock is released before the thread ends, or it would
  // be abandoned.
  std::thread([lower] {
    EXPECT_EQ(WaitForSingleObject(lower, 0), WAIT_OBJECT_0);
    ReleaseMutex(lower);
  }).join();
  ReleaseMutex(upper);
  CloseHandle(upper);
  CloseHandle(lower);
}

TEST(KernelNames, EmptyOrBackslashedNamesAreRefused) {
  // Only a leading "Global\" or "Local\" is removed, so "Other\name" keeps its backslash and is
  // refused for it, not for an unknown prefix.
  const struct {
    const char16_t* name;
    DWORD error;
  } cases[] = {
      {u"Global\\", ERROR_INVALID_NAME},
      {u"", ERROR_INVALID_NAME},
      // The rest of a name may hold any character but a backslash.
      {u"Global\\ZNT_Speakers (Pulse\\Card)_Meter_0", ERROR_PATH_NOT_FOUND},
      {u"Local\\a\\b", ERROR_PATH_NOT_FOUND},
      {u"Global\\trailing\\", ERROR_PATH_NOT_FOUND},
      {u"Other\\name", ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.name));
    SetLastError(0);
    // Create and open, for mutexes and for mappings, must all give the same error for one bad
    // name: it is refused as a name, not reported as absent.
    EXPECT_EQ(Create(c.name), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
    SetLastError(0);
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, c.name), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
    SetLastError(0);
    EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16, c.name),
              nullptr);
    EXPECT_EQ(GetLastError(), c.error);
    SetLastError(0);
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, c.name), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

// A null name makes an object of its own that no name reaches.
TEST(KernelNames, ANullNameMakesAnUnnamedObject) {
  // Starts from the very code that a wrong result would show, so ERROR_SUCCESS below proves that
  // the create sets the last error itself.
  SetLastError(ERROR_ALREADY_EXISTS);
  HANDLE mutex = CreateMutexW(nullptr, TRUE, nullptr);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE other = CreateMutexW(nullptr, FALSE, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);  // a second object, not the first
  // Owned by this thread (recursively); another thread cannot take it.
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  std::thread([mutex, other] {
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(other, 0), WAIT_OBJECT_0);
    ReleaseMutex(other);
  }).join();
  // Two releases match the initial ownership and the one wait above; the third finds the mutex
  // free and fails.
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  CloseHandle(mutex);
  CloseHandle(other);

  SetLastError(ERROR_ALREADY_EXISTS);
  // A size of 100 is no multiple of a page, so the view size below shows that the exact size is
  // kept and not a rounded one.
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100, nullptr);
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE second = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100, nullptr);
  ASSERT_NE(second, nullptr);
  auto* a = static_cast<BYTE*>(MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
  auto* b = static_cast<BYTE*>(MapViewOfFile(second, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(platform::ViewSize(a), 100u);
  EXPECT_EQ(a[99], 0);
  a[0] = 7;
  EXPECT_EQ(b[0], 0);  // separate objects
  // The duplicate is a second handle to the first object, so a view through it must show the 7
  // written through the first view, while the separate mapping still reads 0.
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), mapping, GetCurrentProcess(), &copy, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  auto* c = static_cast<BYTE*>(MapViewOfFile(copy, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c[0], 7);  // one object through both handles
  UnmapViewOfFile(a);
  UnmapViewOfFile(b);
  UnmapViewOfFile(c);
  CloseHandle(mapping);
  CloseHandle(second);
  CloseHandle(copy);
}

// ---- Mutexes within a process -------------------------------------------------

TEST(KernelMutex, CreateOpensAnExistingMutex) {
  // An arbitrary leftover code: a create that makes a new mutex must replace it with
  // ERROR_SUCCESS.
  SetLastError(77);
  HANDLE first = Create(u"Global\\Shared");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE second = Create(u"Global\\Shared");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // The same mutex: owned through one handle, it is owned through the other.
  ASSERT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
  // The wait goes through the second handle on another thread, so a timeout shows that both
  // handles reach one mutex. On the owning thread it would succeed either way.
  std::thread([second] { EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT); }).join();
  EXPECT_TRUE(ReleaseMutex(second));  // same owner thread, same mutex
  CloseHandle(first);
  CloseHandle(second);
}

TEST(KernelMutex, ExistsExactlyWhileAHandleIsOpen) {
  SetLastError(0);
  // Nothing has created the name yet, so this open must fail without making it.
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, u"Global\\Life"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE h = Create(u"Global\\Life");
  ASSERT_NE(h, nullptr);
  HANDLE opened = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, u"Global\\Life");
  ASSERT_NE(opened, nullptr);
  // Each handle opened by name has its own shared file lock. Closing the first leaves the lock of
  // the second, which keeps the file in place.
  CloseHandle(h);
  EXPECT_TRUE(MutexExists(u"Global\\Life"));
  CloseHandle(opened);
  EXPECT_FALSE(MutexExists(u"Global\\Life"));
  // ERROR_SUCCESS rather than ERROR_ALREADY_EXISTS shows that the last close freed the name and
  // that this is a new mutex.
  HANDLE again = Create(u"Global\\Life");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(again);
}

TEST(KernelMutex, RecursiveOwnershipBelongsToTheThread) {
  HANDLE h = CreateMutexW(nullptr, TRUE, u"Global\\Recursive");  // owned at once
  ASSERT_NE(h, nullptr);
  // The second level of ownership: the create took the first, so two releases are due before
  // another thread can take the mutex.
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  std::thread([h] {
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(h));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  }).join();
  EXPECT_TRUE(ReleaseMutex(h));
  EXPECT_TRUE(ReleaseMutex(h));
  EXPECT_FALSE(ReleaseMutex(h));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  // Succeeds only if the count went back to zero, which the failed third release must not have
  // disturbed.
  std::thread([h] {
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    ReleaseMutex(h);
  }).join();
  CloseHandle(h);
}

TEST(KernelMutex, TimedWaitLastsAtLeastItsTimeout) {
  HANDLE h = Create(u"Global\\Timed");
  ASSERT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  std::thread([h] {
    // 1 ms is shorter than the 50 ms slice of a blocking wait, so the slice must be cut to the
    // deadline; 120 ms spans several slices, so the end of one must not be reported as the
    // timeout.
    for (DWORD timeoutMs : {1u, 120u}) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(WaitForSingleObject(h, timeoutMs), WAIT_TIMEOUT);
      // Only a lower bound is checked, so a slow machine cannot fail the test.
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(timeoutMs));
    }
  }).join();
  ReleaseMutex(h);
  CloseHandle(h);
}

TEST(KernelMutex, AThreadThatEndsHoldingAbandonsIt) {
  HANDLE h = Create(u"Global\\Abandoned");
  // The thread ends without releasing, and the join makes sure that it is gone before the wait
  // below.
  std::thread([h] { EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0); }).join();
  EXPECT_EQ(WaitForSingleObject(h, 1000), WAIT_ABANDONED);
  // The abandoned wait owns the mutex, which works normally afterwards.
  EXPECT_TRUE(ReleaseMutex(h));
  // A plain success here shows that the mutex was marked consistent after the abandoned wait;
  // otherwise it could not be locked again.
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(h));
  CloseHandle(h);
}

// Carries the outcome from the waiting thread to the test. The last error belongs to a thread, so
// the waiter has to read it itself; the test reads the fields only after the thread has ended.
struct CancelledWait {
  HANDLE mutex;
  DWORD result = 0;
  DWORD error = 0;
};

unsigned WaitForever(void* arg) {
  auto* w = static_cast<CancelledWait*>(arg);
  w->result = WaitForSingleObject(w->mutex, INFINITE);
  w->error = GetLastError();
  return 0;
}

TEST(KernelMutex, ABlockedWaitEndsWhenTheThreadIsCancelled) {
  HANDLE h = Create(u"Global\\Cancel");
  // The test thread keeps the mutex throughout, so the worker's endless wait can end only by
  // cancellation.
  ASSERT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  CancelledWait w{h};
  HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, WaitForever, &w, 0, nullptr));
  ASSERT_NE(thread, nullptr);
  // Gives the worker time to reach its wait, so that the cancellation meets a wait in progress.
  // The waiter notices it when its current slice of at most 50 ms ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(CancelSynchronousIo(thread));
  ASSERT_EQ(WaitForSingleObject(thread, kGuardMs), WAIT_OBJECT_0);
  EXPECT_EQ(w.result, WAIT_FAILED);
  EXPECT_EQ(w.error, ERROR_OPERATION_ABORTED);
  CloseHandle(thread);
  ReleaseMutex(h);
  CloseHandle(h);
}

TEST(KernelMutex, RightsOfTheHandleAreEnforced) {
  HANDLE h = Create(u"Global\\Rights");
  // This handle lacks SYNCHRONIZE, so even a wait on a free mutex must fail, with
  // ERROR_ACCESS_DENIED and not a timeout.
  HANDLE query = OpenMutexW(MUTANT_QUERY_STATE, FALSE, u"Global\\Rights");
  ASSERT_NE(query, nullptr);
  EXPECT_EQ(WaitForSingleObject(query, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // SYNCHRONIZE allows the wait but not the release, although this thread then owns the mutex.
  HANDLE sync = OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\Rights");
  EXPECT_EQ(WaitForSingleObject(sync, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(ReleaseMutex(sync));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Ownership belongs to the thread and not to the handle, so the lock taken through sync is
  // released through h, which has full rights.
  EXPECT_TRUE(ReleaseMutex(h));
  // A valid handle to another kind of object must count as an invalid one for ReleaseMutex.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_FALSE(ReleaseMutex(event));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  for (HANDLE x : {h, query, sync, event}) CloseHandle(x);
}

TEST(KernelMutex, InjectedFailuresLookLikeAnotherAccountsMutex) {
  HANDLE h = Create(u"Global\\Injected");
  {
    // The mutex is there and open to this process, so a real create would succeed with
    // ERROR_ALREADY_EXISTS; the refusal comes from the injected failure, which lasts until the end
    // of this block.
    platform::ScopedFailure fail("CreateMutexW");
    EXPECT_EQ(Create(u"Global\\Injected"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  {
    platform::ScopedFailure fail("OpenMutexW");
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\Injected"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  CloseHandle(h);
}

TEST(KernelMutex, ObjectFilesAreForOwnerAndGroupOnly) {
  HANDLE h = Create(u"Global\\Mode");
  // A mutex and a mapping may share a name, since each kind has its own directory.
  HANDLE m =
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, u"Global\\Mode");
  for (const char* kind : {"mutex", "mapping"}) {
    SCOPED_TRACE(kind);
    struct stat st {};
    // The file is called "Mode" alone, because the "Global\" prefix is not part of the file name.
    ASSERT_EQ(stat((Root() + "/kernel/" + kind + "/Mode").c_str(), &st), 0);
    // The mask removes the file type bits. The mode is exact whatever the umask, as it is set
    // again after the file is created.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
  }
  CloseHandle(h);
  CloseHandle(m);
}

// ---- Mutexes across processes -------------------------------------------------

// Creates the mutex, takes it, says so, and holds it until told to release
// (args: name, held marker, release marker) or until killed.
ZNT_CHILD_ROLE(HoldMutex) {
  HANDLE h = CreateMutexW(nullptr, FALSE, Utf8ToWide(args[0]).c_str());
  // The wait does not block, so the role needs a free mutex and exits with 1 if it cannot have it
  // at once.
  if (h == nullptr || WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return 1;
  znt::testing::TouchFile(args[1]);
  // Without a release marker the child expects to be killed while holding the mutex; exit code 2
  // means that nobody did so within 60 seconds.
  if (args.size() < 3) {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 2;
  }
  // The marker is touched by the parent once its own checks are done, so the mutex stays held
  // during them.
  znt::testing::WaitForFile(args[2], kGuardMs);
  ReleaseMutex(h);
  CloseHandle(h);
  return 0;
}

TEST(KernelMutexAcrossProcesses, WaitsForTheHolderInAnotherProcess) {
  HANDLE h = Create(u"Global\\Cross");
  ChildProcess child =
      ChildProcess::Start("HoldMutex", {"Global\\Cross", Marker("held"), Marker("go")});
  ASSERT_TRUE(znt::testing::WaitForFile(Marker("held"), kGuardMs));
  // A zero timeout tries the lock once, while the 50 ms wait below goes through the blocking path;
  // both must see the holder in the other process.
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(h, 50), WAIT_TIMEOUT);
  znt::testing::TouchFile(Marker("go"));
  // WAIT_OBJECT_0 and not WAIT_ABANDONED, because the child releases the mutex before it exits.
  EXPECT_EQ(WaitForSingleObject(h, kGuardMs), WAIT_OBJECT_0);
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_TRUE(ReleaseMutex(h));
  CloseHandle(h);
}

TEST(KernelMutexAcrossProcesses, AHolderThatDiesAbandonsIt) {
  HANDLE h = Create(u"Global\\Dies");
  ChildProcess child = ChildProcess::Start("HoldMutex", {"Global\\Dies", Marker("held")});
  ASSERT_TRUE(znt::testing::WaitForFile(Marker("held"), kGuardMs));
  // The parent's own handle keeps the object alive when the child dies, so the wait below meets
  // the same mutex and finds its owner dead.
  child.Kill();
  EXPECT_EQ(WaitForSingleObject(h, kGuardMs), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(h));
  EXPECT_FALSE(ReleaseMutex(h));  // owned once, released once
  CloseHandle(h);
}

TEST(KernelMutexAcrossProcesses, TheNameGoesWithItsLastHolder) {
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "holder killed" : "holder closes");
    // Marker names differ between the two passes, so a file left by the first cannot end the wait
    // of the second too early.
    const std::string held = Marker(kill ? "held-k" : "held-c");
    const std::string go = Marker(kill ? "go-k" : "go-c");
    std::vector<std::string> args = {"Global\\Last", held};
    if (!kill) args.push_back(go);
    ChildProcess child = ChildProcess::Start("HoldMutex", args);
    ASSERT_TRUE(znt::testing::WaitForFile(held, kGuardMs));
    // The parent keeps no handle of its own here: the probe opens and closes one, and only the
    // child's hold keeps the name.
    EXPECT_TRUE(MutexExists(u"Global\\Last"));
    if (kill) {
      child.Kill();
    } else {
      znt::testing::TouchFile(go);
      EXPECT_EQ(child.Wait(), 0);
    }
    // After a kill the file is still there, but the kernel has dropped the dead child's lock. The
    // open finds it unheld, removes it and reports the name as absent.
    EXPECT_FALSE(MutexExists(u"Global\\Last"));
    HANDLE fresh = Create(u"Global\\Last");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_OBJECT_0);  // not abandoned: a new mutex
    ReleaseMutex(fresh);
    CloseHandle(fresh);
  }
}

// Another account: opens of an existing mutex are refused, absent names are
// absent.
ZNT_CHILD_ROLE(OtherAccountOpens) {
  // The exit code tells the parent which step went wrong: 10 for the change of account, 1 to 8 for
  // the checks in order, 0 when all went as expected.
  if (!BecomeOtherAccount()) return 10;
  if (OpenMutexW(MUTANT_QUERY_STATE, FALSE, u"Global\\Theirs") != nullptr) return 1;
  if (GetLastError() != ERROR_ACCESS_DENIED) return 2;
  // Creating an existing name must be refused as well, and not quietly give the other account a
  // mutex of its own.
  if (CreateMutexW(nullptr, FALSE, u"Global\\Theirs") != nullptr) return 3;
  if (GetLastError() != ERROR_ACCESS_DENIED) return 4;
  // An absent name must be told from a refused one even without access to the namespace: the
  // directories let others look a name up, so a missing file still shows as missing.
  if (OpenMutexW(MUTANT_QUERY_STATE, FALSE, u"Global\\Nobody") != nullptr) return 5;
  if (GetLastError() != ERROR_FILE_NOT_FOUND) return 6;
  if (CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16, u"Global\\Theirs") !=
      nullptr) {
    return 7;
  }
  return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 8;
}

TEST(KernelMutexAcrossProcesses, AnotherAccountIsRefused) {
  if (getuid() != 0) GTEST_SKIP() << "needs to start a child under another account";
  // A root that other accounts may reach (every folder above it too), though
  // they may only look names up in it.
  const std::string ownRoot = Root();
  std::string pattern = "/tmp/znt-accounts.XXXXXX";
  // mkdtemp writes the final name over the X characters, so from here on the string holds the real
  // path.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  // mkdtemp makes the directory for its owner only; 0711 lets others pass through it without
  // listing it.
  ASSERT_EQ(chmod(pattern.c_str(), 0711), 0);
  // Set before the objects are made and the child is started, so that both use this root.
  setenv("ZNT_PLATFORM_ROOT", pattern.c_str(), 1);
  HANDLE h = Create(u"Global\\Theirs");
  HANDLE m =
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16, u"Global\\Theirs");
  EXPECT_EQ(ChildProcess::Start("OtherAccountOpens").Wait(), 0);
  // The handles are closed before the root is put back, because removing a name takes the
  // namespace lock under the current root.
  CloseHandle(h);
  CloseHandle(m);
  setenv("ZNT_PLATFORM_ROOT", ownRoot.c_str(), 1);
  std::filesystem::remove_all(pattern);
}

// ---- Mappings -------------------------------------------------------------------

HANDLE CreateMapping(const char16_t* name, DWORD size) {
  return CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name);
}

TEST(KernelMapping, AnExistingMappingKeepsItsSizeAndContents) {
  SetLastError(77);
  HANDLE first = CreateMapping(u"Global\\Block", 8192);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  auto* a = static_cast<BYTE*>(MapViewOfFile(first, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(platform::ViewSize(a), 8192u);
  EXPECT_EQ(a[0], 0);
  // Index 8191 is the last byte of 8192, so the whole size is readable and starts zeroed.
  EXPECT_EQ(a[8191], 0);
  a[100] = 0x5A;

  // Asks for eight times the size, yet gets the existing 8192 bytes: the size given by a later
  // create is ignored.
  HANDLE second = CreateMapping(u"Global\\Block", 65536);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  auto* b = static_cast<BYTE*>(MapViewOfFile(second, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(platform::ViewSize(b), 8192u);
  EXPECT_EQ(b[100], 0x5A);
  // Bytes written through either view show in the other, so both map one memory and neither is a
  // copy.
  b[200] = 0x33;
  EXPECT_EQ(a[200], 0x33);
  EXPECT_TRUE(UnmapViewOfFile(a));
  EXPECT_TRUE(UnmapViewOfFile(b));
  CloseHandle(first);
  CloseHandle(second);
}

// A view keeps the memory, but the name lives only while a handle is open:
// with the last handle closed the name is free, though a view is still there.
TEST(KernelMapping, AViewKeepsTheMemoryButNotTheName) {
  HANDLE h = CreateMapping(u"Global\\Kept", 4096);
  auto* view = static_cast<BYTE*>(MapViewOfFile(h, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  view[0] = 9;
  // Closes the only handle while the view stays mapped, so the old memory has to outlast its name.
  CloseHandle(h);
  EXPECT_EQ(view[0], 9);
  view[1] = 10;
  SetLastError(0);
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, u"Global\\Kept"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE fresh = CreateMapping(u"Global\\Kept", 4096);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // The zero at the start, where the old view holds 9, shows that the name now leads to new
  // memory, while the old view keeps its own bytes.
  auto* zeroed = static_cast<BYTE*>(MapViewOfFile(fresh, FILE_MAP_READ, 0, 0, 0));
  EXPECT_EQ(zeroed[0], 0);
  EXPECT_EQ(view[1], 10);
  UnmapViewOfFile(zeroed);
  EXPECT_TRUE(UnmapViewOfFile(view));
  // Once unmapped, the address is no longer known as a view and its size is given as 0.
  EXPECT_EQ(platform::ViewSize(view), 0u);
  CloseHandle(fresh);
}

TEST(KernelMapping, BadArguments) {
  // A null file handle stands in the third case for a real file, as only INVALID_HANDLE_VALUE asks
  // for a mapping without one.
  const struct {
    const char* label;
    HANDLE file;
    DWORD protect;
    DWORD size;
    DWORD error;
  } cases[] = {
      {"size 0", INVALID_HANDLE_VALUE, PAGE_READWRITE, 0, ERROR_INVALID_PARAMETER},
      {"read-only protection", INVALID_HANDLE_VALUE, PAGE_READONLY, 16, ERROR_INVALID_PARAMETER},
      {"a real file", nullptr, PAGE_READWRITE, 16, ERROR_NOT_SUPPORTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SetLastError(0);
    EXPECT_EQ(CreateFileMappingW(c.file, nullptr, c.protect, 0, c.size, u"Global\\Bad"), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  HANDLE h = CreateMapping(u"Global\\Bad", 4096);
  // No access bits at all are an error, not a view without rights.
  EXPECT_EQ(MapViewOfFile(h, 0, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // One byte more than the mapping has.
  EXPECT_EQ(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 4097), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Size 0 means up to the end, and from offset 4096 of 4096 bytes nothing is left to map.
  EXPECT_EQ(MapViewOfFile(h, FILE_MAP_READ, 0, 4096, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(MapViewOfFile(event, FILE_MAP_READ, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  HANDLE readOnly = nullptr;
  // With options 0 the duplicate gets just the access named here, not that of its source, so a
  // writable view through it must be refused.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &readOnly, FILE_MAP_READ,
                              FALSE, 0));
  EXPECT_EQ(MapViewOfFile(readOnly, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // A valid address that was never mapped as a view, so the unmap must refuse it.
  BYTE local = 0;
  EXPECT_FALSE(UnmapViewOfFile(&local));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  {
    platform::ScopedFailure fail("CreateFileMappingW");
    EXPECT_EQ(CreateMapping(u"Global\\Bad", 4096), nullptr);
  }
  {
    platform::ScopedFailure fail("MapViewOfFile");
    EXPECT_EQ(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0), nullptr);
  }
  for (HANDLE x : {h, event, readOnly}) CloseHandle(x);
}

TEST(KernelMapping, OpenFindsOnlyAnExistingMappingWithTheRightsAsked) {
  SetLastError(0);
  // Tried before anything creates the name, to show that opening does not make a mapping.
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, u"Global\\Opened"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The failed open made nothing: a create after it makes the mapping.
  HANDLE made = CreateMapping(u"Global\\Opened", 8192);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  auto* a = static_cast<BYTE*>(MapViewOfFile(made, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
  a[7] = 0x5A;
  HANDLE reader = OpenFileMappingW(FILE_MAP_READ, FALSE, u"Global\\Opened");
  ASSERT_NE(reader, nullptr);
  // The mapping itself can be written, as the first view shows; the refusal comes from the rights
  // asked for when this handle was opened.
  EXPECT_EQ(MapViewOfFile(reader, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  auto* b = static_cast<BYTE*>(MapViewOfFile(reader, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(platform::ViewSize(b), 8192u);
  EXPECT_EQ(b[7], 0x5A);
  UnmapViewOfFile(a);
  UnmapViewOfFile(b);
  CloseHandle(made);
  CloseHandle(reader);
  // With every handle and view gone, so is the mapping.
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, u"Global\\Opened"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, u""), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

// Creates a mapping of the given size, says so and holds it until killed.
ZNT_CHILD_ROLE(HoldMapping) {
  // The arguments are the name, the size as a decimal number and the marker to touch.
  HANDLE h = CreateMapping(Utf8ToWide(args[0]).c_str(), static_cast<DWORD>(std::stoul(args[1])));
  if (h == nullptr) return 1;
  auto* view = static_cast<BYTE*>(MapViewOfFile(h, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
  // Written before the marker is touched, so the parent is sure to find the byte once it sees the
  // marker.
  view[0] = 0x42;
  znt::testing::TouchFile(args[2]);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 2;
}

TEST(KernelMappingAcrossProcesses, ASmallerMappingOfAnotherProcessGivesASmallerView) {
  ChildProcess child = ChildProcess::Start("HoldMapping", {"Global\\Small", "16", Marker("made")});
  ASSERT_TRUE(znt::testing::WaitForFile(Marker("made"), kGuardMs));
  // The child made the mapping with 16 bytes, so this request for 65536 finds it and gets a view
  // of 16.
  HANDLE h = CreateMapping(u"Global\\Small", 65536);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  auto* view = static_cast<BYTE*>(MapViewOfFile(h, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(platform::ViewSize(view), 16u);
  EXPECT_EQ(view[0], 0x42);
  UnmapViewOfFile(view);
  // Leaves the child as the only holder, so that killing it frees the name.
  CloseHandle(h);

  // With the holder killed, the name is free: a probe creates a new mapping.
  child.Kill();
  HANDLE probe = CreateMapping(u"Global\\Small", 16);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(probe);
}

// ---- Security descriptors ----------------------------------------------------

TEST(KernelSecurity, TheDescriptorTextIsKeptWithTheObject) {
  // Filled in by the conversion and released with LocalFree once the objects made from it have
  // been checked.
  PSECURITY_DESCRIPTOR sd = nullptr;
  ULONG size = 0;
  const char16_t* text = u"D:P(A;;0x100007;;;LS)(A;;0x100007;;;IU)";
  ASSERT_TRUE(
      ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &sd, &size));
  EXPECT_GT(size, 0u);
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
  HANDLE mutex = CreateMutexW(&sa, FALSE, u"Global\\Secured");
  HANDLE mapping =
      CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 16, u"Global\\Secured");
  // This handle only opens the mutex, and the text is kept by the creating call's object, so an
  // empty text is expected here although the mutex was created with one.
  HANDLE opened = OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\Secured");
  for (auto [h, expected] :
       {std::pair<HANDLE, std::u16string>{mutex, text}, {mapping, text}, {opened, u""}}) {
    // Filled beforehand, so the empty result for the opened handle has to be written by the call
    // and cannot be a string left untouched.
    ZNTWString seen = u"poison";
    EXPECT_TRUE(platform::NamedObjectSecurity(h, &seen));
    EXPECT_EQ(seen, expected);
  }
  LocalFree(sd);
  for (HANDLE h : {mutex, mapping, opened}) CloseHandle(h);

  for (const char16_t* bad : {u"", u"X:", u"D:(A;;GA;;;SY", u"D:((A))"}) {
    SCOPED_TRACE(platform::WideToUtf8(bad));
    EXPECT_FALSE(
        ConvertStringSecurityDescriptorToSecurityDescriptorW(bad, SDDL_REVISION_1, &sd, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // The same text was accepted above, so only the revision 2 can be the reason for the refusal.
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(text, 2, &sd, nullptr));
}

}  // namespace
