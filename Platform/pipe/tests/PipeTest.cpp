// ZNT_TEST_THREADED
#include "Platform/pipe/Pipe.h"

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/base/FaultInjection.h"
#include "Platform/base/PlatformRoot.h"
#include "Platform/base/WideText.h"
#include "Platform/pipe/PipeInternal.h"
#include "Platform/sync/Sync.h"
#include "Platform/testing/ChildProcess.h"

namespace {

using znt::testing::ChildProcess;

constexpr LPCWSTR kPipe = u"\\\\.\\pipe\\TestPipe";
// Inbound means the server end only reads and the client end only writes. The overlapped flag is
// required: PipeCreateTest expects a create without it to fail with ERROR_NOT_SUPPORTED.
constexpr DWORD kOpenMode = PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED;
// Bounds only a hang; nothing is timed against it.
constexpr DWORD kHangGuardMs = 60000;

// The default in-buffer of 1928 bytes is exactly one test message, so with a server that reads
// nothing the first message fits and the second finds no room. Several tests depend on that match;
// change the two sizes together.
HANDLE NewInstance(LPCWSTR name = kPipe, DWORD maxInstances = 5, DWORD inBuffer = 1928) {
  return CreateNamedPipeW(name, kOpenMode, 0, maxInstances, 1928, inBuffer, 100, nullptr);
}

// Does not wait for an instance: when none can take the client it returns INVALID_HANDLE_VALUE at
// once. Callers read GetLastError() straight afterwards, so nothing that could change the last
// error may be added after the CreateFileW call.
HANDLE OpenClient(LPCWSTR name = kPipe) {
  return CreateFileW(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

std::string Marker(const std::string& name) { return znt::testing::MarkerPath(name); }

// One server instance with its overlapped record and event.
struct Server {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  // A manual-reset event, so it stays set after a wait has seen it. A test can wait for completion
  // and then check the event again with a zero time-out.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The one record serves both connects and reads, and the instance accepts one operation at a
  // time. A pending connect therefore has to complete before ReadBytes is called.
  OVERLAPPED ov{};

  explicit Server(LPCWSTR name = kPipe, DWORD inBuffer = 1928)
      : pipe(NewInstance(name, 5, inBuffer)) {
    ov.hEvent = event;
  }
  ~Server() {
    // The pipe is closed before the event because an operation may still be pending on `ov`.
    // Closing the instance ends its use of the record, and only then may the event handle go.
    if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
    CloseHandle(event);
  }
  // Returns the last error, not a success flag. An overlapped connect is expected to return FALSE
  // even when a client is there, and the code tells the cases apart: ERROR_IO_PENDING (none yet),
  // ERROR_PIPE_CONNECTED (one is there) or ERROR_NO_DATA (one came and left).
  DWORD Connect() {
    SetLastError(0);
    EXPECT_FALSE(ConnectNamedPipe(pipe, &ov));
    return GetLastError();
  }
  // Waits for a pending connect to complete; true when a client came.
  bool AwaitConnect() {
    if (WaitForSingleObject(event, kHangGuardMs) != WAIT_OBJECT_0) return false;
    DWORD n = 0;
    // The event only says that the operation ended. The non-waiting result call tells whether it
    // ended with a client or with an error, such as after a disconnect.
    return GetOverlappedResult(pipe, &ov, &n, FALSE) != FALSE;
  }
  // Reads exactly `size` bytes (or until an error); returns the bytes, and
  // the error that ended it in *error (0 when all arrived).
  std::vector<unsigned char> ReadBytes(size_t size, DWORD* error) {
    std::vector<unsigned char> out(size);
    size_t got = 0;
    *error = 0;
    while (got < size) {
      DWORD n = 0;
      // The pipe is in byte mode, so a read may return fewer bytes than asked and the loop asks
      // for the rest. If 1000 of 1928 bytes have arrived, the first pass gets n = 1000 and the
      // next asks for 928 at offset 1000.
      if (!ReadFile(pipe, out.data() + got, static_cast<DWORD>(size - got), &n, &ov)) {
        if (GetLastError() != ERROR_IO_PENDING) {
          *error = GetLastError();
          break;
        }
        if (WaitForSingleObject(event, kHangGuardMs) != WAIT_OBJECT_0) {
          *error = WAIT_TIMEOUT;
          break;
        }
        // After a pending read the byte count is known only now, so `n` is filled here. Both the
        // immediate and the pending path then reach the same addition to `got`.
        if (!GetOverlappedResult(pipe, &ov, &n, FALSE)) {
          *error = GetLastError();
          break;
        }
      }
      got += n;
    }
    // Cuts off the part that never arrived, so after an error the size of the result is the number
    // of bytes really read.
    out.resize(got);
    return out;
  }
};

// Shifts the pattern by 7 for each message, so lost, repeated or swapped bytes show up. Message 0
// starts with 0 and message 1 with 7, whereas a pattern that merely ran on after 1928 bytes would
// give 136. The values repeat after 256 messages, since 256 * 7 is a multiple of 256.
unsigned char PatternByte(size_t message, size_t offset) {
  return static_cast<unsigned char>((message * 7 + offset) & 0xFF);
}

// Writes args[1] messages of args[2] bytes to pipe args[0] (UTF-8), touches
// the marker args[4] (if given) once all are written, then waits for the
// marker args[3] (if given) before closing.
ZNT_CHILD_ROLE(PipeWriter) {
  const ZNTWString name = platform::Utf8ToWide(args.at(0));
  const size_t count = std::stoul(args.at(1));
  const size_t size = std::stoul(args.at(2));
  HANDLE client = OpenClient(name.c_str());
  // Each failing step has its own exit code, so the value the parent gets from Wait() names the
  // step that failed.
  if (client == INVALID_HANDLE_VALUE) return 10;
  std::vector<unsigned char> message(size);
  for (size_t m = 0; m < count; ++m) {
    for (size_t i = 0; i < size; ++i) message[i] = PatternByte(m, i);
    DWORD written = 0;
    // A null record makes the write blocking: it returns once the whole message has gone, waiting
    // for the server to read when the in-buffer has no room.
    if (!WriteFile(client, message.data(), static_cast<DWORD>(size), &written, nullptr) ||
        written != size) {
      return 11;
    }
  }
  if (args.size() > 4) znt::testing::TouchFile(args[4]);
  // Keeping the client open until the marker appears lets the parent test reads on a live
  // connection. Closing earlier would put a hang-up behind the last bytes.
  if (args.size() > 3 && !znt::testing::WaitForFile(args[3], kHangGuardMs)) return 12;
  CloseHandle(client);
  return 0;
}

// Creates args[0] instances of kPipe, touches marker args[1], then holds them
// until killed.
ZNT_CHILD_ROLE(HoldInstances) {
  const int count = std::stoi(args.at(0));
  for (int i = 0; i < count; ++i) {
    // The handle is dropped on purpose: the instance lives as long as the process does. The exit
    // code tells which one failed, for example 12 for the third.
    if (NewInstance() == INVALID_HANDLE_VALUE) return 10 + i;
  }
  // Touched only after the last create, so a parent that has seen the marker can count on these
  // slots being taken.
  znt::testing::TouchFile(args.at(1));
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Drops to user nobody with group args[0] and tries to open kPipe; exits with
// the Win32 result (0 when it connected).
ZNT_CHILD_ROLE(OpenAsNobody) {
  const gid_t group = static_cast<gid_t>(std::stoul(args.at(0)));
  // The order matters: changing groups needs root's rights, which setuid gives up, so setuid comes
  // last. Exit code 100 keeps a failed switch apart from the results the test expects, 0 and
  // ERROR_ACCESS_DENIED.
  if (setgroups(0, nullptr) != 0 || setgid(group) != 0 || setuid(65534) != 0) return 100;
  HANDLE client = OpenClient();
  if (client == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
  CloseHandle(client);
  return 0;
}

// Checks that names differing only in case share a directory and that separators and dots cannot
// lead out of the base. An escaped character becomes % and four hex digits, so ".." turns into
// "%002e%002e", an ordinary file name. Strings that are not pipe names give an empty result.
TEST(PipeNameTest, NamesMapToOneSafeDirectory) {
  using platform::pipe::PipeDirectory;
  const std::string base = platform::PlatformRoot() + "/pipe/";
  struct Case {
    LPCWSTR name;
    const char* directory;  // below base; null: not a pipe name
  } cases[] = {
      {u"\\\\.\\pipe\\ZNTAPOCapturePipe", "zntapocapturepipe"},
      {u"\\\\.\\PIPE\\zntapocapturePIPE", "zntapocapturepipe"},
      {u"\\\\.\\pipe\\..", "%002e%002e"},
      {u"\\\\.\\pipe\\a/../b", "a%002f%002e%002e%002fb"},
      {u"\\\\.\\pipe\\x\\y", "x%005cy"},
      {u"\\\\.\\pipe\\", nullptr},
      {u"\\\\.\\mailslot\\a", nullptr},
      {u"C:\\pipe\\a", nullptr},
      {u"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.name));
    EXPECT_EQ(PipeDirectory(c.name), c.directory == nullptr ? "" : base + c.directory);
  }
  EXPECT_EQ(PipeDirectory(nullptr), "");
  // Two hundred dots would take 1000 characters at five per escaped dot, more than a file name may
  // usually have on Linux. The checks below require a single path component of at most 100
  // characters instead.
  const ZNTWString longName = u"\\\\.\\pipe\\" + ZNTWString(200, u'.');
  const std::string hashed = PipeDirectory(longName.c_str());
  EXPECT_EQ(hashed.rfind(base, 0), 0u);
  EXPECT_EQ(hashed.find('/', base.size()), std::string::npos);
  EXPECT_LE(hashed.size() - base.size(), 100u);
  // The prefix has 9 characters, so this name is 259 long and is refused, while the 209 characters
  // above are accepted. The letter needs no escaping, which leaves the length as the reason for
  // the refusal.
  const ZNTWString tooLong = u"\\\\.\\pipe\\" + ZNTWString(250, u'a');
  EXPECT_EQ(PipeDirectory(tooLong.c_str()), "");
}

TEST(PipeCreateTest, RefusesWhatItDoesNotOffer) {
  // Each row departs from a valid call in one argument. Instance counts of 0 and 256 are invalid,
  // whereas the values from 6 up to PIPE_UNLIMITED_INSTANCES tried in a later test are accepted
  // and capped.
  struct Case {
    LPCWSTR name;
    DWORD openMode;
    DWORD pipeMode;
    DWORD maxInstances;
    DWORD error;
  } cases[] = {
      {u"NotAPipe", kOpenMode, 0, 5, ERROR_INVALID_NAME},
      {nullptr, kOpenMode, 0, 5, ERROR_INVALID_NAME},
      {kPipe, kOpenMode, 0, 0, ERROR_INVALID_PARAMETER},
      {kPipe, kOpenMode, 0, 256, ERROR_INVALID_PARAMETER},
      {kPipe, PIPE_ACCESS_INBOUND, 0, 5, ERROR_NOT_SUPPORTED},
      {kPipe, 0x40000002, 0, 5, ERROR_NOT_SUPPORTED},
      {kPipe, kOpenMode, 0x4 /* message type */, 5, ERROR_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Clears the last error so that a code left by the previous row cannot pass for this row's
    // result.
    SetLastError(0);
    EXPECT_EQ(CreateNamedPipeW(c.name, c.openMode, c.pipeMode, c.maxInstances, 1928, 1928, 100,
                               nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // The arguments below are valid, so the failure can come only from the fault point, which stays
  // armed until the end of the test.
  platform::ScopedFailure fail("CreateNamedPipeW");
  EXPECT_EQ(NewInstance(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

TEST(PipeCreateTest, AtMostFiveInstancesAcrossProcesses) {
  const std::string held = Marker("held");
  ChildProcess child = ChildProcess::Start("HoldInstances", {"3", held});
  ASSERT_TRUE(znt::testing::WaitForFile(held));
  std::vector<HANDLE> mine;
  // The child holds three slots and these two take the rest, so the next create must find none of
  // the five free.
  for (int i = 0; i < 2; ++i) mine.push_back(NewInstance());
  for (HANDLE h : mine) ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(NewInstance(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  // A fewer-instance limit counts the instances that exist.
  EXPECT_EQ(NewInstance(kPipe, 1), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  // Another name has its own instances.
  HANDLE other = NewInstance(u"\\\\.\\pipe\\Other");
  EXPECT_NE(other, INVALID_HANDLE_VALUE);
  CloseHandle(other);

  // A close frees a slot at once; a holder that dies frees all of its own.
  ASSERT_TRUE(CloseHandle(mine.back()));
  mine.pop_back();
  HANDLE again = NewInstance();
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  mine.push_back(again);
  // The creates that follow do not retry, so the dead child's slots must be free by the time Kill
  // returns. The slot locks belong to open file descriptions, which the system closes when the
  // process dies.
  child.Kill();
  for (int i = 0; i < 3; ++i) {
    HANDLE h = NewInstance();
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << i;
    mine.push_back(h);
  }
  // Two instances were left in `mine` and three were just added, so the limit is reached again,
  // this time within one process.
  EXPECT_EQ(NewInstance(), INVALID_HANDLE_VALUE);
  for (HANDLE h : mine) CloseHandle(h);
}

// Asking for more instances than five, up to unlimited, still gives five,
// counted across processes.
TEST(PipeCreateTest, MoreInstancesAskedForStillGiveFive) {
  for (const DWORD asked : {DWORD{6}, DWORD{64}, PIPE_UNLIMITED_INSTANCES}) {
    SCOPED_TRACE(asked);
    // The marker name carries the asked value. With a shared name, the file from an earlier round
    // would end the wait before this round's child had its instance.
    const std::string held = Marker("held" + std::to_string(asked));
    ChildProcess child = ChildProcess::Start("HoldInstances", {"1", held});
    ASSERT_TRUE(znt::testing::WaitForFile(held));
    std::vector<HANDLE> mine;
    for (int i = 0; i < 4; ++i) mine.push_back(NewInstance(kPipe, asked));
    for (HANDLE h : mine) EXPECT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(NewInstance(kPipe, asked), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    for (HANDLE h : mine) CloseHandle(h);
    // Ends the child before the next round, whose count of one plus four would otherwise be
    // exceeded by the slot it still holds.
    child.Kill();
  }
}

// Writes 1928-byte messages with overlapped records to kPipe, whose server
// does not read yet, until one is left pending; checks that nothing blocks
// meanwhile, writes the number of messages started into the file args[0]
// and touches args[1], then waits for the pending one to complete.
ZNT_CHILD_ROLE(OverlappedWriter) {
  HANDLE client = OpenClient();
  if (client == INVALID_HANDLE_VALUE) return 10;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = event;
  std::vector<unsigned char> bytes(1928);
  size_t messages = 0;
  for (;; ++messages) {
    // Bounds the loop: if writes kept completing without a reader, the child would fail with its
    // own code rather than run on forever.
    if (messages == 100000) return 11;  // the socket never filled
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = PatternByte(messages, i);
    DWORD written = 0;
    if (WriteFile(client, bytes.data(), 1928, &written, &ov)) {
      // A write that completes at once must also have set the event, just as a pending one does
      // when it completes.
      if (written != 1928 || WaitForSingleObject(event, 0) != WAIT_OBJECT_0) return 12;
      continue;
    }
    if (GetLastError() != ERROR_IO_PENDING) return 13;
    break;
  }
  // The loop counted only completed messages. With room for three, messages 0 to 2 complete and
  // message 3 stays pending, so `messages` goes from 3 to 4, the number the server has to read.
  ++messages;  // the pending one
  DWORD n = 0;
  if (GetOverlappedResult(client, &ov, &n, FALSE) || GetLastError() != ERROR_IO_INCOMPLETE) {
    return 14;
  }
  // Earlier writes left the event set, so an unset event here shows that starting the pending
  // write reset it.
  if (WaitForSingleObject(event, 0) != WAIT_TIMEOUT) return 15;
  // One write at a time per handle.
  OVERLAPPED second{};
  if (WriteFile(client, bytes.data(), 1928, &n, &second) ||
      GetLastError() != ERROR_INVALID_PARAMETER) {
    return 16;
  }
  // The temporary stream is flushed and closed at the end of this statement, before the marker is
  // touched. A parent that waits for the marker therefore reads a finished number.
  std::ofstream(args.at(0)) << messages;
  znt::testing::TouchFile(args.at(1));
  // The client end has no thread that sends on its behalf; the rest of a pending write goes out
  // from within this call. It waits as the server's reads make room, and n must count the whole
  // message, not just the last part.
  if (!GetOverlappedResult(client, &ov, &n, TRUE) || n != 1928) return 17;
  if (WaitForSingleObject(event, 0) != WAIT_OBJECT_0) return 18;
  CloseHandle(client);
  CloseHandle(event);
  return 0;
}

TEST(PipeConnectTest, AnOverlappedClientWriteNeverBlocksAndCompletesInOrder) {
  Server server;
  ASSERT_NE(server.pipe, INVALID_HANDLE_VALUE);
  ASSERT_EQ(server.Connect(), ERROR_IO_PENDING);
  const std::string count = Marker("count");
  const std::string pending = Marker("pending");
  ChildProcess writer = ChildProcess::Start("OverlappedWriter", {count, pending});
  ASSERT_TRUE(server.AwaitConnect());
  ASSERT_TRUE(znt::testing::WaitForFile(pending));
  size_t messages = 0;
  std::ifstream(count) >> messages;
  // The default in-buffer holds one message, so at least one completed and one pending message are
  // expected here.
  ASSERT_GT(messages, 1u);
  DWORD error = 0;
  // Asks for the pending message too. The child is by now in its waiting result call and sends the
  // remainder as these reads make room, so both sides have to run at once.
  const std::vector<unsigned char> got = server.ReadBytes(messages * 1928, &error);
  ASSERT_EQ(error, 0u);
  for (size_t m = 0; m < messages; ++m) {
    for (size_t i = 0; i < 1928; ++i) {
      ASSERT_EQ(got[m * 1928 + i], PatternByte(m, i)) << "message " << m << " byte " << i;
    }
  }
  EXPECT_EQ(writer.Wait(), 0);
}

// The in-buffer size is what a server that reads nothing lets a client in
// another process write: as many 1928-byte messages as it holds complete,
// the next one stays pending, and all arrive in order once the server reads.
TEST(PipeWriteTest, TheInBufferHoldsWhatItsSizeAsksFor) {
  // The expected count is the number of whole messages that fit. For 2 * 1928 + 1000 = 4856 bytes,
  // two messages take 3856 and the third finds room for only 1000 bytes, so it stays pending. A
  // size of 0 is treated as 1 byte and completes none.
  struct Case {
    DWORD inBuffer;
    size_t completed;  // messages written before one stays pending
  } const cases[] = {{1928, 1}, {3 * 1928, 3}, {2 * 1928 + 1000, 2}, {1000, 0}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inBuffer);
    Server server(kPipe, c.inBuffer);
    ASSERT_NE(server.pipe, INVALID_HANDLE_VALUE);
    ASSERT_EQ(server.Connect(), ERROR_IO_PENDING);
    // Marker names include the size, so files left by an earlier row cannot satisfy this row's
    // wait or supply its count.
    const std::string count = Marker("count" + std::to_string(c.inBuffer));
    const std::string pending = Marker("pending" + std::to_string(c.inBuffer));
    ChildProcess writer = ChildProcess::Start("OverlappedWriter", {count, pending});
    ASSERT_TRUE(server.AwaitConnect());
    ASSERT_TRUE(znt::testing::WaitForFile(pending));
    size_t messages = 0;
    std::ifstream(count) >> messages;
    EXPECT_EQ(messages, c.completed + 1) << "the last one is the pending one";
    DWORD error = 0;
    const std::vector<unsigned char> got = server.ReadBytes(messages * 1928, &error);
    ASSERT_EQ(error, 0u);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], PatternByte(i / 1928, i % 1928)) << i;
    EXPECT_EQ(writer.Wait(), 0);
  }
}

// Serves both as a direct call and as a thread's entry function; 0 means the whole message was
// written. `arg` points to the caller's handle variable, which must outlive the thread.
unsigned BlockingMessageWriter(void* arg) {
  HANDLE client = *static_cast<HANDLE*>(arg);
  std::vector<char> message(1928, 7);
  DWORD written = 0;
  return WriteFile(client, message.data(), 1928, &written, nullptr) && written == 1928 ? 0 : 1;
}

// A blocking write that finds the in-buffer full waits until the server
// has read enough to make room, then completes.
TEST(PipeWriteTest, ABlockingWriteWaitsForRoom) {
  Server server;
  HANDLE client = OpenClient();
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  ASSERT_EQ(server.Connect(), ERROR_PIPE_CONNECTED);
  ASSERT_EQ(BlockingMessageWriter(&client), 0u) << "the first message fits";
  HANDLE thread = reinterpret_cast<HANDLE>(
      _beginthreadex(nullptr, 0, &BlockingMessageWriter, &client, 0, nullptr));
  ASSERT_NE(thread, nullptr);
  // A thread that is slow to start also gives a time-out here, so a loaded machine cannot make
  // this check fail. Only a write that returns too early can.
  EXPECT_EQ(WaitForSingleObject(thread, 200), WAIT_TIMEOUT) << "the second waits for room";
  DWORD error = 0;
  // Frees 1000 bytes of room, still 928 short of what the second message needs. The next read
  // takes the remaining 928 bytes of the first message and the 1928 of the second, 2856 in all,
  // which lets the blocked write finish.
  EXPECT_EQ(server.ReadBytes(1000, &error).size(), 1000u);
  EXPECT_EQ(server.ReadBytes(2 * 1928 - 1000, &error).size(), 2 * 1928u - 1000);
  ASSERT_EQ(WaitForSingleObject(thread, kHangGuardMs), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeThread(thread, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(thread);
  CloseHandle(client);
}

TEST(PipeConnectTest, ReadsWhatAWriterInAnotherProcessWrites) {
  Server server;
  ASSERT_NE(server.pipe, INVALID_HANDLE_VALUE);
  // Sets the event beforehand so that the check after the connect can see it being reset. Without
  // this it would be unset anyway and the check would prove nothing.
  ASSERT_TRUE(SetEvent(server.event));
  ASSERT_EQ(server.Connect(), ERROR_IO_PENDING);
  EXPECT_EQ(WaitForSingleObject(server.event, 0), WAIT_TIMEOUT) << "starting resets the event";
  DWORD n = 77;
  EXPECT_FALSE(GetOverlappedResult(server.pipe, &server.ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

  constexpr size_t kCount = 40;
  constexpr size_t kSize = 1928;
  ChildProcess child =
      ChildProcess::Start("PipeWriter", {platform::WideToUtf8(kPipe), std::to_string(kCount),
                                         std::to_string(kSize)});
  ASSERT_TRUE(server.AwaitConnect());
  DWORD error = 0;
  const std::vector<unsigned char> bytes = server.ReadBytes(kCount * kSize, &error);
  ASSERT_EQ(error, 0u);
  for (size_t i = 0; i < bytes.size(); ++i) {
    ASSERT_EQ(bytes[i], PatternByte(i / kSize, i % kSize)) << i;
  }
  // Waiting for the child's exit first guarantees that its end of the pipe is closed, so the read
  // below meets a hang-up and does not wait for data.
  EXPECT_EQ(child.Wait(), 0);
  // The writer has gone: the next read reports it.
  server.ReadBytes(1, &error);
  EXPECT_EQ(error, ERROR_BROKEN_PIPE);
}

TEST(PipeConnectTest, ImmediateReadSetsTheEvent) {
  Server server;
  ASSERT_EQ(server.Connect(), ERROR_IO_PENDING);
  const std::string done = Marker("done");
  const std::string written = Marker("written");
  ChildProcess child = ChildProcess::Start(
      "PipeWriter", {platform::WideToUtf8(kPipe), "2", "100", done, written});
  ASSERT_TRUE(server.AwaitConnect());
  // Both messages arrive before the reads: each read completes at once,
  // returns what is there (byte mode) and sets the event.
  ASSERT_TRUE(znt::testing::WaitForFile(written, kHangGuardMs));
  DWORD error = 0;
  server.ReadBytes(100, &error);
  ASSERT_EQ(error, 0u);
  unsigned char buffer[1000];
  DWORD n = 0;
  // The event is manual-reset and may still be set from the connect or the first read. Clearing it
  // ties the signal checked below to this one read.
  ResetEvent(server.event);
  ASSERT_TRUE(ReadFile(server.pipe, buffer, sizeof(buffer), &n, &server.ov));
  EXPECT_EQ(n, 100u) << "a read returns the bytes that arrived";
  // The first byte of message 1 is 7 and that of message 0 is 0, so this shows that the earlier
  // read took exactly the first 100 bytes.
  EXPECT_EQ(buffer[0], PatternByte(1, 0));
  EXPECT_EQ(WaitForSingleObject(server.event, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(GetOverlappedResult(server.pipe, &server.ov, &n, FALSE));
  EXPECT_EQ(n, 100u);
  znt::testing::TouchFile(done);
  EXPECT_EQ(child.Wait(), 0);
}

// Creates an instance of kPipe and touches args[0]; once args[1] appears,
// the client that connected meanwhile must be there with one 1928-byte
// message of PatternByte(0, i).
ZNT_CHILD_ROLE(LateServer) {
  Server server;
  if (server.pipe == INVALID_HANDLE_VALUE) return 10;
  znt::testing::TouchFile(args.at(0));
  if (!znt::testing::WaitForFile(args.at(1), kHangGuardMs)) return 11;
  // The instance has been listening since the Server was built, so a client that connected while
  // this process was stopped is already waiting and the connect reports it immediately.
  if (server.Connect() != ERROR_PIPE_CONNECTED) return 12;
  DWORD error = 0;
  const std::vector<unsigned char> got = server.ReadBytes(1928, &error);
  if (error != 0) return 13;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != PatternByte(0, i)) return 14;
  }
  return 0;
}

// A server whose process does not run (SIGSTOP) holds no client up: its
// listening instance takes the first client at once, as the platform's
// would, and refuses the next one at once; the written bytes wait for it.
TEST(PipeConnectTest, AFrozenServerTakesItsClientWithoutAnswering) {
  const std::string listening = Marker("listening");
  const std::string resumed = Marker("resumed");
  ChildProcess server = ChildProcess::Start("LateServer", {listening, resumed});
  ASSERT_TRUE(znt::testing::WaitForFile(listening));
  ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
  // The system completes the connection from the listening socket's backlog, so the stopped
  // process has nothing to do. The client gets the in-buffer size from the slot's lock file, not
  // from an answer by the server.
  HANDLE client = OpenClient();
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(OpenClient(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  std::vector<unsigned char> message(1928);
  for (size_t i = 0; i < message.size(); ++i) message[i] = PatternByte(0, i);
  DWORD written = 0;
  // The message is exactly as large as the in-buffer, so this blocking write needs no
  // acknowledgement. One byte more would wait for a server that cannot run.
  EXPECT_TRUE(WriteFile(client, message.data(), 1928, &written, nullptr));
  EXPECT_EQ(written, 1928u);
  ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
  znt::testing::TouchFile(resumed);
  EXPECT_EQ(server.Wait(), 0);
  // Closed only after the server has exited. If the client left earlier, the connect in LateServer
  // could report ERROR_NO_DATA instead of ERROR_PIPE_CONNECTED.
  CloseHandle(client);
}

TEST(PipeConnectTest, ClientBeforeConnectAndClientThatLeft) {
  Server server;
  // A client that came first: the connect reports it and completes.
  HANDLE client = OpenClient();
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  EXPECT_EQ(server.Connect(), ERROR_PIPE_CONNECTED);
  EXPECT_EQ(WaitForSingleObject(server.event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(server.Connect(), ERROR_PIPE_CONNECTED) << "still connected";
  // The client leaves before anyone reads: connecting reports it until the
  // instance is disconnected.
  CloseHandle(client);
  // Repeated to show that the state lasts: asking again neither clears the departed client nor
  // starts listening for a new one.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(server.Connect(), ERROR_NO_DATA);
  ASSERT_TRUE(DisconnectNamedPipe(server.pipe));
  EXPECT_EQ(server.Connect(), ERROR_IO_PENDING);
  client = OpenClient();
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(server.AwaitConnect());
  CloseHandle(client);

  // The fault point stands for the same situation.
  ASSERT_TRUE(DisconnectNamedPipe(server.pipe));
  {
    platform::ScopedFailure fail("ConnectNamedPipe");
    EXPECT_EQ(server.Connect(), ERROR_NO_DATA);
  }
  // The fault point is no longer armed, yet the result stays the same. The injected failure has
  // put the instance into the state of a client that left, which lasts until DisconnectNamedPipe.
  EXPECT_EQ(server.Connect(), ERROR_NO_DATA);
  unsigned char b;
  EXPECT_FALSE(ReadFile(server.pipe, &b, 1, nullptr, &server.ov));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  ASSERT_TRUE(DisconnectNamedPipe(server.pipe));
  EXPECT_EQ(server.Connect(), ERROR_IO_PENDING);
}

TEST(PipeConnectTest, OneClientPerListeningInstance) {
  // With no instance of the name the error is ERROR_FILE_NOT_FOUND. Once instances exist but none
  // can take a client, it becomes ERROR_PIPE_BUSY, as the checks below show.
  HANDLE nothing = OpenClient();
  EXPECT_EQ(nothing, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  Server server;
  HANDLE first = OpenClient();
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  EXPECT_EQ(OpenClient(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  // A second instance takes the next client.
  Server second;
  HANDLE other = OpenClient();
  EXPECT_NE(other, INVALID_HANDLE_VALUE);
  CloseHandle(other);

  // Disconnected, an instance is not listening until the next connect.
  ASSERT_TRUE(DisconnectNamedPipe(server.pipe));
  DWORD written = 0;
  const char data[4] = {1, 2, 3, 4};
  EXPECT_FALSE(WriteFile(first, data, 4, &written, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
  CloseHandle(first);
  EXPECT_EQ(second.Connect(), ERROR_NO_DATA);  // its client came and left
  // Now neither instance listens, although both still hold their slots. The next open therefore
  // gets ERROR_PIPE_BUSY and not ERROR_FILE_NOT_FOUND.
  ASSERT_TRUE(DisconnectNamedPipe(second.pipe));
  EXPECT_EQ(OpenClient(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  // Connecting after a disconnect makes the instance listen again, which is what lets the next
  // client in.
  EXPECT_EQ(server.Connect(), ERROR_IO_PENDING);
  HANDLE again = OpenClient();
  ASSERT_NE(again, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(server.AwaitConnect());
  CloseHandle(again);
}

TEST(PipeConnectTest, DisconnectAndCloseEndAPendingRead) {
  Server server;
  HANDLE client = OpenClient();
  ASSERT_EQ(server.Connect(), ERROR_PIPE_CONNECTED);
  unsigned char buffer[16];
  DWORD n = 0;
  EXPECT_FALSE(ReadFile(server.pipe, buffer, sizeof(buffer), &n, &server.ov));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_FALSE(ReadFile(server.pipe, buffer, sizeof(buffer), &n, &server.ov));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << "one operation at a time";
  ASSERT_TRUE(DisconnectNamedPipe(server.pipe));
  // The zero time-out requires the disconnect itself to have completed the read by the time it
  // returned.
  EXPECT_EQ(WaitForSingleObject(server.event, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(GetOverlappedResult(server.pipe, &server.ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_NOT_CONNECTED);
  CloseHandle(client);

  // Closed with a read pending, the instance never writes to the record or
  // the buffer again, though a client then sends data.
  HANDLE pipe = NewInstance();
  // The record and the buffer are on the heap so that they can be freed while the client is still
  // open. A late write by the service thread would then hit freed memory, which a memory checker
  // can report.
  auto* record = new OVERLAPPED{};
  auto* target = new unsigned char[16];
  record->hEvent = server.event;
  // The first server was disconnected and has not connected again, so the new instance is the only
  // one listening and this client must land on it.
  client = OpenClient();
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  ConnectNamedPipe(pipe, record);
  ASSERT_FALSE(ReadFile(pipe, target, 16, nullptr, record));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  ASSERT_TRUE(CloseHandle(pipe));
  delete record;
  delete[] target;
  const char data[4] = {1, 2, 3, 4};
  DWORD written = 0;
  EXPECT_FALSE(WriteFile(client, data, 4, &written, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
  CloseHandle(client);
}

TEST(PipeCallTest, WrongDirectionAndBadHandles) {
  Server server;
  HANDLE client = OpenClient();
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  // Created after the client has connected, so the client belongs to `server` and this instance
  // has none. The row that reads before a client depends on that order.
  HANDLE idle = NewInstance();
  OVERLAPPED ov{};
  ov.hEvent = server.event;
  using Call = BOOL (*)(HANDLE server, HANDLE client, HANDLE idle, OVERLAPPED* ov);
  struct Case {
    const char* what;
    Call call;
    DWORD error;
  } cases[] = {
      {"write to a server",
       [](HANDLE s, HANDLE, HANDLE, OVERLAPPED*) {
         DWORD w;
         char d[4] = {};
         return WriteFile(s, d, 4, &w, nullptr);
       },
       ERROR_ACCESS_DENIED},
      {"read from a client",
       [](HANDLE, HANDLE c, HANDLE, OVERLAPPED* o) {
         DWORD r;
         char d[4];
         return ReadFile(c, d, 4, &r, o);
       },
       ERROR_ACCESS_DENIED},
      {"read without a record",
       [](HANDLE s, HANDLE, HANDLE, OVERLAPPED*) {
         DWORD r;
         char d[4];
         return ReadFile(s, d, 4, &r, nullptr);
       },
       ERROR_INVALID_PARAMETER},
      {"connect without a record",
       [](HANDLE s, HANDLE, HANDLE, OVERLAPPED*) { return ConnectNamedPipe(s, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"read before a client",
       [](HANDLE, HANDLE, HANDLE i, OVERLAPPED* o) {
         DWORD r;
         char d[4];
         return ReadFile(i, d, 4, &r, o);
       },
       ERROR_PIPE_NOT_CONNECTED},
      {"connect a client",
       [](HANDLE, HANDLE c, HANDLE, OVERLAPPED* o) { return ConnectNamedPipe(c, o); },
       ERROR_INVALID_HANDLE},
      {"disconnect a client",
       [](HANDLE, HANDLE c, HANDLE, OVERLAPPED*) { return DisconnectNamedPipe(c); },
       ERROR_INVALID_HANDLE},
      {"result of a client for a write it never started",
       [](HANDLE, HANDLE c, HANDLE, OVERLAPPED*) {
         OVERLAPPED other{};
         // The record looks like an operation under way, but the client never started a write with
         // it. The expected error shows that a pending status in the record is not enough to be
         // accepted.
         other.Internal = STATUS_PENDING;
         DWORD n;
         return GetOverlappedResult(c, &other, &n, FALSE);
       },
       ERROR_INVALID_PARAMETER},
      {"read a bad handle",
       [](HANDLE, HANDLE, HANDLE, OVERLAPPED* o) {
         DWORD r;
         char d[4];
         return ReadFile(nullptr, d, 4, &r, o);
       },
       ERROR_INVALID_HANDLE},
      {"write a bad handle",
       [](HANDLE, HANDLE, HANDLE, OVERLAPPED*) {
         DWORD w;
         char d[4] = {};
         return WriteFile(INVALID_HANDLE_VALUE, d, 4, &w, nullptr);
       },
       ERROR_INVALID_HANDLE},
      {"result of a bad handle",
       [](HANDLE, HANDLE, HANDLE, OVERLAPPED* o) {
         DWORD n;
         return GetOverlappedResult(nullptr, o, &n, FALSE);
       },
       ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    EXPECT_FALSE(c.call(server.pipe, client, idle, &ov));
    EXPECT_EQ(GetLastError(), c.error);
  }
  // The last row differs from creating a pipe: a malformed pipe name gives ERROR_FILE_NOT_FOUND
  // when opened, whereas CreateNamedPipeW reports ERROR_INVALID_NAME for a name it cannot use.
  struct OpenCase {
    LPCWSTR name;
    ACCESS_MASK access;
    DWORD disposition;
    DWORD error;
  } opens[] = {
      {kPipe, GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {kPipe, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {kPipe, GENERIC_WRITE, 2 /* create always */, ERROR_INVALID_PARAMETER},
      {u"\\\\.\\pipe\\", GENERIC_WRITE, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
  };
  for (const OpenCase& o : opens) {
    SCOPED_TRACE(o.error);
    SetLastError(0);
    EXPECT_EQ(CreateFileW(o.name, o.access, 0, nullptr, o.disposition, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), o.error);
  }
  CloseHandle(idle);
  CloseHandle(client);
}

// Writes one large block to a server that never reads; the write blocks.
unsigned BlockedWriter(void* arg) {
  HANDLE client = *static_cast<HANDLE*>(arg);
  // The block is 64 MiB, far more than the 1928 bytes of room, so the write cannot finish without
  // a reader and is sure to be blocked when it is cancelled.
  std::vector<char> block(64 << 20);
  DWORD written = 0;
  if (WriteFile(client, block.data(), static_cast<DWORD>(block.size()), &written, nullptr)) {
    return 1;
  }
  // A cancelled write must report the abort together with a count short of the block. Exit code 1
  // means the write succeeded, 2 that it failed in some other way.
  return GetLastError() == ERROR_OPERATION_ABORTED && written < block.size() ? 0 : 2;
}

TEST(PipeWriteTest, BlockedWriteIsCancelled) {
  Server server;
  HANDLE client = OpenClient();
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  HANDLE thread = reinterpret_cast<HANDLE>(
      _beginthreadex(nullptr, 0, &BlockedWriter, &client, 0, nullptr));
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(WaitForSingleObject(thread, 200), WAIT_TIMEOUT);
  ASSERT_TRUE(CancelSynchronousIo(thread));
  ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(thread, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(thread);
  CloseHandle(client);
}

TEST(PipeAccessTest, FilesAreForOwnerAndGroupOnly) {
  Server server;
  ASSERT_NE(server.pipe, INVALID_HANDLE_VALUE);
  const std::string directory = platform::pipe::PipeDirectory(kPipe);
  struct stat st{};
  ASSERT_EQ(stat(directory.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  // The first instance takes slot 0, and its socket file exists because a new instance listens
  // from the moment it is created.
  ASSERT_EQ(stat((directory + "/0.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Connecting to a Unix socket on Linux needs write permission on its file, so these bits decide
  // who may become a client.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  ASSERT_EQ(stat((directory + "/0.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

TEST(PipeAccessTest, AnotherAccountIsRefusedAGroupMemberIsServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  // A root that every account may traverse, so that only the pipe's own
  // modes decide.
  std::string pattern = "/tmp/znt-pipe-access.XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  // mkdtemp creates the directory with mode 0700, which would stop the other account before it
  // reached the pipe. Mode 0711 lets it pass through without listing the contents.
  chmod(pattern.c_str(), 0711);
  const std::string saved = platform::PlatformRoot();
  setenv("ZNT_PLATFORM_ROOT", pattern.c_str(), 1);
  const std::string own = std::to_string(getegid());
  // Without a shared group the files belong to the server's own group, so only the child in that
  // group gets in. With ZNT_SHARED_GROUP set to 65534 the outcome is reversed: that group is
  // served and the server's own is refused.
  struct Case {
    const char* sharedGroup;  // ZNT_SHARED_GROUP; null: unset
    std::string childGroup;
    int result;
  } cases[] = {
      {nullptr, "65534", static_cast<int>(ERROR_ACCESS_DENIED)},
      {nullptr, own, 0},
      {"65534", "65534", 0},
      {"65534", own, static_cast<int>(ERROR_ACCESS_DENIED)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sharedGroup ? c.sharedGroup : "-") + " " + c.childGroup);
    if (c.sharedGroup != nullptr) {
      setenv("ZNT_SHARED_GROUP", c.sharedGroup, 1);
    } else {
      unsetenv("ZNT_SHARED_GROUP");
    }
    // Built inside the loop, after the environment is set, so each row's files get that row's
    // group. The child must be started while this instance exists.
    Server server;
    ASSERT_NE(server.pipe, INVALID_HANDLE_VALUE);
    ChildProcess child = ChildProcess::Start("OpenAsNobody", {c.childGroup});
    EXPECT_EQ(child.Wait(), c.result);
  }
  unsetenv("ZNT_SHARED_GROUP");
  setenv("ZNT_PLATFORM_ROOT", saved.c_str(), 1);
  const std::string dir = pattern + "/pipe/testpipe";
  // Lock files outlive their instances and have to be removed by hand, as rmdir accepts only empty
  // directories. The directories then go from the innermost outwards.
  for (const char* f : {"/0.lock", "/1.lock", ""}) unlink((dir + f).c_str());
  rmdir(dir.c_str());
  rmdir((pattern + "/pipe").c_str());
  rmdir(pattern.c_str());
}

TEST(PipeAccessTest, LongRootsStillWork) {
  const std::string saved = platform::PlatformRoot();
  // The 120 extra characters alone exceed the 108 bytes of sun_path on Linux, so both ends must
  // reach the socket through a descriptor of its directory.
  const std::string longRoot = saved + "/" + std::string(120, 'r');
  setenv("ZNT_PLATFORM_ROOT", longRoot.c_str(), 1);
  {
    Server server;
    ASSERT_NE(server.pipe, INVALID_HANDLE_VALUE);
    ASSERT_EQ(server.Connect(), ERROR_IO_PENDING);
    ChildProcess child =
        ChildProcess::Start("PipeWriter", {platform::WideToUtf8(kPipe), "1", "10"});
    ASSERT_TRUE(server.AwaitConnect());
    DWORD error = 0;
    EXPECT_EQ(server.ReadBytes(10, &error).size(), 10u);
    EXPECT_EQ(child.Wait(), 0);
  }
  // The inner block has already closed the server, so no instance is open under the long root when
  // the variable is restored for later tests.
  setenv("ZNT_PLATFORM_ROOT", saved.c_str(), 1);
}

}  // namespace
