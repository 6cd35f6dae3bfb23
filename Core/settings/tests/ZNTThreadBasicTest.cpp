// ZNT_TEST_THREADED
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "Core/settings/ZNTFindMutex.h"
#include "Core/settings/ZNTThreadBasic.h"
#include "Platform/base/FaultInjection.h"
#include "Platform/base/PlatformRoot.h"
#include "Platform/base/WideText.h"
#include "Platform/kernel/Kernel.h"
#include "Platform/sync/Sync.h"
#include "Platform/testing/ChildProcess.h"

namespace {

using znt::testing::ChildProcess;

constexpr DWORD kGuardMs = 30000;  // only against a hang; never a bound on speed

// Reaches the thread object's fields.
class ProbedThread : public ZNTThreadBasic {
 public:
  HANDLE thread() const { return m_thread; }
  UINT32 threadId() const { return m_threadId; }
  IZNTThreadBasicWorker* worker() const { return m_worker; }
  HANDLE stopEvent() const { return m_stopEvent; }
};

// Waits on the stop event (twice, to see that it stays signalled) and
// returns `result`; tells when it runs.
class StoppingWorker : public IZNTThreadBasicWorker {
 public:
  // An auto-reset event that starts unset, so each wait on it consumes one signal and a later wait
  // can only be met by a further run of the worker.
  explicit StoppingWorker(bool result = true) : result_(result) {
    running = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  }
  ~StoppingWorker() override { CloseHandle(running); }
  // The run count goes up before the event is set, so a test woken by running reads a count that
  // already includes this run. Neither wait has a limit: the thread ends only when the stop event
  // is signalled.
  bool Run(ZNTThreadBasic*, HANDLE stopEvent) override {
    runs.fetch_add(1);
    SetEvent(running);
    const bool first = WaitForSingleObject(stopEvent, INFINITE) == WAIT_OBJECT_0;
    // An auto-reset stop event would be used up by the first wait and leave this one blocked for
    // good, so getting past it proves that the signal stays.
    const bool second = WaitForSingleObject(stopEvent, INFINITE) == WAIT_OBJECT_0;
    sawStopTwice = first && second;
    return result_;
  }
  HANDLE running;
  std::atomic<int> runs{0};
  std::atomic<bool> sawStopTwice{false};

 private:
  const bool result_;
};

// Exit code of the running thread once it ends, read through a duplicate of
// its handle taken before Stop closes the original.
DWORD ExitCodeAfterStop(ProbedThread& t) {
  // 0xDEAD matches neither exit code the tests expect, 1 or 0xFFFFFFFF, so a failed duplicate or
  // query shows up as a mismatch.
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), t.thread(), GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return 0xDEAD;
  }
  t.Stop(0);
  DWORD code = 0xDEAD;
  GetExitCodeThread(copy, &code);
  CloseHandle(copy);
  return code;
}

// The stop event must exist before any Start, while the thread handle stays null. Stop is called
// twice, with and without a time, because both must cope with having no thread.
TEST(ZNTThreadBasic, StopOnAnIdleThreadDoesNothing) {
  ProbedThread t;
  EXPECT_NE(t.stopEvent(), nullptr);
  t.Stop(0);
  t.Stop(10);
  EXPECT_EQ(t.thread(), nullptr);
}

// True from Run must become exit code 1 and false 0xFFFFFFFF. After Stop the handle, id and worker
// must all be cleared.
TEST(ZNTThreadBasic, ExitCodeFollowsTheResultOfRun) {
  for (bool result : {true, false}) {
    SCOPED_TRACE(result);
    ProbedThread t;
    StoppingWorker worker(result);
    ASSERT_TRUE(t.Start(&worker));
    EXPECT_NE(t.threadId(), 0u);
    // Makes sure Run has been entered before the stop, so that the exit code comes from the
    // worker's own result.
    ASSERT_EQ(WaitForSingleObject(worker.running, kGuardMs), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCodeAfterStop(t), result ? 1u : 0xFFFFFFFFu);
    EXPECT_TRUE(worker.sawStopTwice);
    EXPECT_EQ(t.thread(), nullptr);
    EXPECT_EQ(t.threadId(), 0u);
    EXPECT_EQ(t.worker(), nullptr);
  }
}

TEST(ZNTThreadBasic, StartWithoutAWorkerUsesTheRecordedOne) {
  ProbedThread t;
  StoppingWorker worker;
  EXPECT_FALSE(t.Start(nullptr));  // none recorded
  ASSERT_TRUE(t.Start(&worker));
  ASSERT_EQ(WaitForSingleObject(worker.running, kGuardMs), WAIT_OBJECT_0);
  // Again without a Stop between: the first thread ends, the worker runs again.
  ASSERT_TRUE(t.Start(nullptr));
  // The first wait consumed the first run's signal, so this one passes only once the second run
  // has begun.
  ASSERT_EQ(WaitForSingleObject(worker.running, kGuardMs), WAIT_OBJECT_0);
  EXPECT_EQ(worker.runs, 2);
  EXPECT_EQ(t.worker(), &worker);
  t.Stop(0);
  EXPECT_FALSE(t.Start(nullptr));  // Stop forgot the worker
}

TEST(ZNTThreadBasic, AFailedThreadStartKeepsTheWorker) {
  StoppingWorker worker;  // outlives the thread object, which stops its thread
  ProbedThread t;
  {
    // The inner block ends the injected failure, so the Start after it can create a real thread.
    platform::ScopedFailure fail("_beginthreadex");
    EXPECT_FALSE(t.Start(&worker));
  }
  EXPECT_EQ(t.thread(), nullptr);
  // The worker is recorded even though no thread was made, which is what lets the following
  // Start(nullptr) succeed. The test then ends with the thread running and leaves the stop to the
  // destructor of t.
  EXPECT_EQ(t.worker(), &worker);
  ASSERT_TRUE(t.Start(nullptr));
  ASSERT_EQ(WaitForSingleObject(worker.running, kGuardMs), WAIT_OBJECT_0);
}

// Ignores the stop event and blocks on an event nobody sets.
class StuckWorker : public IZNTThreadBasicWorker {
 public:
  StuckWorker() { never_ = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ~StuckWorker() override { CloseHandle(never_); }
  bool Run(ZNTThreadBasic*, HANDLE) override {
    started = true;
    waitResult = WaitForSingleObject(never_, INFINITE);
    // Read straight after the wait, before another call on this thread can replace the error code.
    waitError = GetLastError();
    // Set last, so a true value means that the wait result and error are already stored.
    finished = true;
    return true;
  }
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::atomic<DWORD> waitResult{0};
  std::atomic<DWORD> waitError{0};

 private:
  HANDLE never_;
};

TEST(ZNTThreadBasic, AWorkerThatDoesNotStopIsCancelledAndWaitedFor) {
  ProbedThread t;
  StuckWorker worker;
  ASSERT_TRUE(t.Start(&worker));
  while (!worker.started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto start = std::chrono::steady_clock::now();
  // The worker ignores the stop event, so the full 50 ms must pass before its wait is broken off.
  // The abort reaches the worker as WAIT_FAILED with ERROR_OPERATION_ABORTED, after which Run
  // returns normally.
  t.Stop(50);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  // Stop returned only after the worker had run to its end.
  EXPECT_TRUE(worker.finished);
  EXPECT_EQ(worker.waitResult, WAIT_FAILED);
  EXPECT_EQ(worker.waitError, ERROR_OPERATION_ABORTED);
  EXPECT_EQ(t.thread(), nullptr);
}

TEST(ZNTThreadBasic, TheDestructorStopsTheThread) {
  StoppingWorker worker;
  {
    // The inner scope destroys the thread object while the worker still lives. No Stop is called,
    // so sawStopTwice can only be true if the destructor signalled the event and waited for Run.
    ZNTThreadBasic t;
    ASSERT_TRUE(t.Start(&worker));
    ASSERT_EQ(WaitForSingleObject(worker.running, kGuardMs), WAIT_OBJECT_0);
  }
  EXPECT_TRUE(worker.sawStopTwice);
}

// ---- Mutex finder ------------------------------------------------------------

class RecordingFinderSink : public IZNTFindMutexNotify {
 public:
  RecordingFinderSink() { changed = CreateEventW(nullptr, FALSE, FALSE, nullptr); }
  ~RecordingFinderSink() override { CloseHandle(changed); }
  // The report is stored before the event is set, so a woken waiter finds it in the list. The lock
  // is released first, so that waiter need not block on it.
  void OnMutexStateChanged(ZNTFindMutex* finder, bool present) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      reports.emplace_back(finder, present);
    }
    SetEvent(changed);
  }
  // Returns a copy made under the lock, so the caller can compare it while the finder's thread
  // goes on reporting.
  std::vector<std::pair<ZNTFindMutex*, bool>> Reports() {
    std::lock_guard<std::mutex> lock(mutex);
    return reports;
  }
  HANDLE changed;
  std::mutex mutex;
  std::vector<std::pair<ZNTFindMutex*, bool>> reports;  // guarded by mutex
};

TEST(ZNTFindMutex, ConstructionAndName) {
  ZNTFindMutex finder;
  EXPECT_EQ(finder.m_state, 0u);
  EXPECT_EQ(finder.m_interval, 300u);
  EXPECT_EQ(finder.m_sink, nullptr);
  // Setting a name puts the interval back to 300, whatever it was before; here 5 is overwritten.
  finder.m_interval = 5;
  finder.SetMutexName(u"Global\\Capture");
  EXPECT_EQ(finder.m_name, u"Global\\Capture");
  EXPECT_EQ(finder.m_interval, 300u);
}

// PollOnce returns 1 for no change, 2 when the mutex has appeared and 3 when it is absent after a
// change. The six checks give 3, 1, 2, 1, 3, 1, and so three reports. The state keeps the last
// finding, 3, and not the last return value, 1.
TEST(ZNTFindMutex, PollOnceReportsOnlyChanges) {
  ZNTFindMutex finder;
  RecordingFinderSink sink;
  finder.SetMutexName(u"Global\\Present");
  finder.m_sink = &sink;
  EXPECT_EQ(finder.PollOnce(), 3);  // first check always reports
  EXPECT_EQ(finder.PollOnce(), 1);
  HANDLE h = CreateMutexW(nullptr, FALSE, u"Global\\Present");
  EXPECT_EQ(finder.PollOnce(), 2);
  EXPECT_EQ(finder.PollOnce(), 1);
  CloseHandle(h);
  EXPECT_EQ(finder.PollOnce(), 3);
  // Created and closed again between two checks: not seen.
  CloseHandle(CreateMutexW(nullptr, FALSE, u"Global\\Present"));
  EXPECT_EQ(finder.PollOnce(), 1);
  EXPECT_EQ(sink.Reports(), (std::vector<std::pair<ZNTFindMutex*, bool>>{
                                {&finder, false}, {&finder, true}, {&finder, false}}));
  EXPECT_EQ(finder.m_state, 3u);
}

TEST(ZNTFindMutex, AMutexThatRefusesAccessIsPresent) {
  ZNTFindMutex finder;
  finder.SetMutexName(u"Global\\Refused");
  // No such mutex is created and no sink is set: the refused open alone must count as present, and
  // the change must be handled without a sink.
  platform::ScopedFailure refused("OpenMutexW");  // opened by another account: access denied
  EXPECT_EQ(finder.PollOnce(), 2);
}

// Holds the capture-present mutex until told to close it.
ZNT_CHILD_ROLE(HoldCaptureMutex) {
  HANDLE h = CreateMutexW(nullptr, FALSE, u"Global\\CapturePresent");
  if (h == nullptr) return 1;
  // Touched only once the mutex exists, so the parent cannot poll too early. The wait that follows
  // is bounded, so the child ends even if the parent never asks it to.
  znt::testing::TouchFile(args[0]);
  znt::testing::WaitForFile(args[1], static_cast<int>(kGuardMs));
  CloseHandle(h);
  return 0;
}

TEST(ZNTFindMutex, TheThreadReportsAMutexOfAnotherProcessComingAndGoing) {
  const std::string root = platform::PlatformRoot();
  ChildProcess child = ChildProcess::Start("HoldCaptureMutex", {root + "/held", root + "/close"});
  ASSERT_TRUE(znt::testing::WaitForFile(root + "/held", static_cast<int>(kGuardMs)));

  // The start sequence of the process manager.
  ZNTFindMutex finder;
  RecordingFinderSink sink;
  finder.SetMutexName(u"Global\\CapturePresent");
  finder.m_thread.Stop(0);
  finder.m_state = 0;
  finder.m_sink = &sink;
  // This first check runs on the test's own thread, so the report has been made when it returns
  // and the next wait needs no time. That wait also consumes the signal, leaving the later one to
  // the report that the mutex has gone.
  EXPECT_EQ(finder.PollOnce(), 2);
  ASSERT_EQ(WaitForSingleObject(sink.changed, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(finder.m_thread.Start(&finder));

  znt::testing::TouchFile(root + "/close");
  EXPECT_EQ(child.Wait(), 0);
  ASSERT_EQ(WaitForSingleObject(sink.changed, kGuardMs), WAIT_OBJECT_0);
  finder.m_thread.Stop(0);
  EXPECT_EQ(sink.Reports(),
            (std::vector<std::pair<ZNTFindMutex*, bool>>{{&finder, true}, {&finder, false}}));
}

TEST(ZNTFindMutex, StoppingEndsTheLoopAtOnce) {
  ZNTFindMutex finder;
  finder.SetMutexName(u"Global\\Nothing");
  ProbedThread t;
  ASSERT_TRUE(t.Start(&finder));
  EXPECT_EQ(ExitCodeAfterStop(t), 1u);
}

}  // namespace
