// ZNT_TEST_THREADED
// ZNT_TEST_REALTIME
#include "Core/audio/ZNTNamedPipeAudio.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/base/FaultInjection.h"
#include "Platform/base/PlatformRoot.h"
#include "Platform/pipe/Pipe.h"
#include "Platform/testing/ChildProcess.h"

namespace {

using Clock = std::chrono::steady_clock;
using znt::testing::ChildProcess;

// Bounds only a hang; nothing is timed against it.
constexpr auto kHangGuard = std::chrono::seconds(60);
constexpr uint32_t kMessageBytes = PipeAudioMessage::kByteSize;

std::string RootFile(const std::string& name) { return znt::testing::MarkerPath(name); }
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void WriteNumber(const std::string& path, uint64_t value) {
  const std::string temporary = path + ".tmp";
  std::ofstream(temporary) << value;
  std::rename(temporary.c_str(), path.c_str());
}

uint64_t ReadNumber(const std::string& path) {
  uint64_t value = 0;
  std::ifstream(path) >> value;
  return value;
}

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A pipe end with its thread running, stopped at the end of the scope.
struct RunningEnd {
  ZNTNamedPipeAudio audio;
  RunningEnd(uint32_t rate, uint32_t role) {
    audio.Setup(rate, role);
    audio.SetThreadHandle(reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, &ZNTNamedPipeAudio::ThreadProc, &audio, 0, nullptr)));
  }
  ~RunningEnd() { audio.StopThread(); }
};

// Takes samples until `count` have come (or the guard runs out).
std::vector<float> Collect(ZNTNamedPipeAudio& audio, size_t count) {
  std::vector<float> got;
  float buffer[480];
  const auto deadline = Clock::now() + kHangGuard;
  while (got.size() < count && Clock::now() < deadline) {
    const auto want = static_cast<uint32_t>(std::min<size_t>(480, count - got.size()));
    const uint32_t n = audio.ReadSamples(buffer, want);
    got.insert(got.end(), buffer, buffer + n);
    if (n == 0) Pause(1);
  }
  return got;
}

PipeAudioMessage MessageOf(uint32_t count, uint32_t rate, float first) {
  PipeAudioMessage m;
  m.sampleCount = count;
  m.sampleRate = rate;
  for (uint32_t i = 0; i < PipeAudioMessage::kMaxSamples; ++i) m.samples[i] = first + i;
  return m;
}

// ---- Child roles ---------------------------------------------------------

// A capture-side writer: queues a ramp of sample numbers, 160 per 10 ms,
// until the file "stop" appears. When "mark" appears it records the number
// of the next sample in "mark.value".
ZNT_CHILD_ROLE(RampWriter) {
  RunningEnd writer(16000, ZNTNamedPipeAudio::kRoleWriter);
  uint64_t next = 0;
  bool marked = false;
  const auto deadline = Clock::now() + 4 * kHangGuard;
  while (!Exists(RootFile("stop")) && Clock::now() < deadline) {
    if (!marked && Exists(RootFile("mark"))) {
      WriteNumber(RootFile("mark.value"), next);
      marked = true;
    }
    float block[160];
    for (float& s : block) s = static_cast<float>(next++);
    uint32_t queued = 0;
    while (queued < 160) {
      queued += writer.audio.WriteSamples(block + queued, 160 - queued);
      if (queued < 160) Pause(1);
    }
    Pause(10);
  }
  return 0;
}

// A render-side reader: takes samples and checks that they follow each
// other without a gap. With args[0] = "mark" it runs until it has the 3200
// samples from "mark.value" on; otherwise until it has args[0] samples. It
// touches args[1] when the first sample has come.
ZNT_CHILD_ROLE(RampReader) {
  RunningEnd reader(0, ZNTNamedPipeAudio::kRoleReader);
  const bool untilMark = args.at(0) == "mark";
  const uint64_t wanted = untilMark ? 0 : std::stoull(args.at(0));
  float buffer[480];
  bool started = false;
  uint64_t first = 0, expected = 0;
  const auto deadline = Clock::now() + 2 * kHangGuard;
  while (Clock::now() < deadline) {
    const uint32_t n = reader.audio.ReadSamples(buffer, 480);
    for (uint32_t i = 0; i < n; ++i) {
      const auto value = static_cast<uint64_t>(buffer[i]);
      if (!started) {
        started = true;
        first = expected = value;
        znt::testing::TouchFile(args.at(1));
      }
      if (value != expected) return 20;  // a message was lost or misaligned
      ++expected;
    }
    if (n == 0) Pause(1);
    if (untilMark) {
      if (Exists(RootFile("mark.value"))) {
        const uint64_t mark = ReadNumber(RootFile("mark.value"));
        if (first > mark) return 21;
        if (expected >= mark + 3200) break;
      }
    } else if (started && expected - first >= wanted) {
      break;
    }
  }
  if (reader.audio.GetPipeRate() != 16000) return 22;
  return Clock::now() < deadline ? 0 : 23;
}

// A peer that is not the writer: sends the messages of the short-read test,
// some of them in pieces with pauses between, then waits for "stop".
ZNT_CHILD_ROLE(PieceWriter) {
  HANDLE client = INVALID_HANDLE_VALUE;
  const auto deadline = Clock::now() + kHangGuard;
  while (client == INVALID_HANDLE_VALUE && Clock::now() < deadline) {
    client = CreateFileW(ZNTNamedPipeAudio::kPipeName, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         0, nullptr);
    if (client == INVALID_HANDLE_VALUE) Pause(5);
  }
  if (client == INVALID_HANDLE_VALUE) return 10;
  struct Piece {
    PipeAudioMessage message;
    uint32_t split;  // bytes of the first piece; kMessageBytes: whole
  } const pieces[] = {
      {MessageOf(3, 16000, 1), 1000},
      {MessageOf(3, 16000, 10), 1},
      {MessageOf(2, 44100, 99), kMessageBytes},       // another rate: dropped
      {MessageOf(0, 16000, 99), kMessageBytes},       // nothing in it
      {MessageOf(3, 16000, 20), kMessageBytes - 1},
      {MessageOf(0xFFFFFFFFu, 16000, 100), 8},        // taken as 480 samples
  };
  uint8_t bytes[kMessageBytes];
  for (const Piece& p : pieces) {
    p.message.Encode(bytes);
    DWORD written = 0;
    if (!WriteFile(client, bytes, p.split, &written, nullptr)) return 11;
    if (p.split < kMessageBytes) {
      Pause(50);
      if (!WriteFile(client, bytes + p.split, kMessageBytes - p.split, &written, nullptr)) {
        return 12;
      }
    }
    Pause(20);
  }
  znt::testing::WaitForFile(RootFile("stop"), 60000);
  CloseHandle(client);
  return 0;
}

// A reader that creates its instance as the link's reader does and then
// never reads.
ZNT_CHILD_ROLE(StalledReader) {
  HANDLE pipe = CreateNamedPipeW(ZNTNamedPipeAudio::kPipeName,
                                 PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED, 0, 5, 1928,
                                 ZNTNamedPipeAudio::kPipeInBufferBytes, 100, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return 10;
  znt::testing::TouchFile(args.at(0));
  znt::testing::WaitForFile(RootFile("stop"), 120000);
  return 0;
}

// A render-side reader that its parent freezes (SIGSTOP) and later resumes:
// once the file args[0] appears it must receive 1600 samples more.
ZNT_CHILD_ROLE(FrozenReader) {
  RunningEnd reader(0, ZNTNamedPipeAudio::kRoleReader);
  float buffer[480];
  uint64_t afterResume = 0;
  const auto deadline = Clock::now() + 2 * kHangGuard;
  while (afterResume < 1600 && Clock::now() < deadline) {
    const uint32_t n = reader.audio.ReadSamples(buffer, 480);
    if (Exists(args.at(0))) afterResume += n;
    if (n == 0) Pause(1);
  }
  return afterResume >= 1600 ? 0 : 23;
}

// A pipe end whose stop event could not be created (args[0]: the role):
// its thread's waits all fail, yet StopThread must end it. Touches args[1]
// when StopThread has returned.
ZNT_CHILD_ROLE(StopWithoutStopEvent) {
  ZNTNamedPipeAudio audio;
  {
    platform::ScopedFailure fail("CreateEventW");  // the first event made: stop
    audio.Setup(16000, static_cast<uint32_t>(std::stoul(args.at(0))));
  }
  audio.SetThreadHandle(reinterpret_cast<HANDLE>(
      _beginthreadex(nullptr, 0, &ZNTNamedPipeAudio::ThreadProc, &audio, 0, nullptr)));
  if (audio.GetThreadHandle() == nullptr) return 10;
  Pause(50);
  if (!audio.StopThread()) return 11;
  znt::testing::TouchFile(args.at(1));
  return 0;
}

// ---- Message form and the reader's message handling ----------------------

TEST(PipeAudioMessageTest, WireFormIsLittleEndian) {
  PipeAudioMessage m;
  m.sampleCount = 160;
  m.sampleRate = 16000;
  m.samples[0] = 1.0f;
  m.samples[479] = -2.5f;
  uint8_t bytes[kMessageBytes];
  std::memset(bytes, 0xAA, sizeof(bytes));
  m.Encode(bytes);
  const uint8_t head[] = {0xA0, 0x00, 0x00, 0x00, 0x80, 0x3E, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F};
  EXPECT_EQ(std::memcmp(bytes, head, sizeof(head)), 0);
  const uint8_t tail[] = {0x00, 0x00, 0x20, 0xC0};
  EXPECT_EQ(std::memcmp(bytes + kMessageBytes - 4, tail, 4), 0);
  PipeAudioMessage back;
  back.Decode(bytes);
  EXPECT_EQ(back.sampleCount, 160u);
  EXPECT_EQ(back.sampleRate, 16000u);
  EXPECT_EQ(std::memcmp(back.samples, m.samples, sizeof(m.samples)), 0);
}

// Feeds messages through the receive space in pieces of the given sizes.
void Feed(ZNTNamedPipeAudio& audio, const std::vector<PipeAudioMessage>& messages,
          const std::vector<uint32_t>& pieceSizes) {
  std::vector<uint8_t> stream(messages.size() * kMessageBytes);
  for (size_t i = 0; i < messages.size(); ++i) messages[i].Encode(&stream[i * kMessageBytes]);
  size_t at = 0, piece = 0;
  while (at < stream.size()) {
    uint32_t n = std::min<uint32_t>(pieceSizes[piece++ % pieceSizes.size()], audio.ReceiveSpaceSize());
    n = std::min<uint32_t>(n, static_cast<uint32_t>(stream.size() - at));
    std::memcpy(audio.ReceiveSpace(), &stream[at], n);
    audio.CommitReceived(n);
    at += n;
  }
}

std::vector<float> Drain(ZNTNamedPipeAudio& audio) {
  std::vector<float> out(ZNTNamedPipeAudio::kRingSamples + 1);
  out.resize(audio.ReadSamples(out.data(), static_cast<uint32_t>(out.size())));
  return out;
}

std::vector<float> Sequence(float first, uint32_t count) {
  std::vector<float> v;
  for (uint32_t i = 0; i < count; ++i) v.push_back(first + i);
  return v;
}

TEST(ZNTNamedPipeAudioReaderTest, AcceptsMessagesByTheRules) {
  struct Case {
    const char* what;
    uint32_t setupRate;
    std::vector<PipeAudioMessage> messages;
    std::vector<float> ring;
    uint32_t rate;
  } cases[] = {
      {"rate of the first message is adopted, another rate dropped",
       0,
       {MessageOf(2, 48000, 1), MessageOf(2, 16000, 10), MessageOf(2, 48000, 20)},
       {1, 2, 20, 21},
       48000},
      {"a fixed rate drops the others", 16000, {MessageOf(3, 48000, 1), MessageOf(1, 16000, 5)}, {5},
       16000},
      {"600 samples are taken as 480", 16000, {MessageOf(600, 16000, 0)}, Sequence(0, 480), 16000},
      {"a count of 2^32-1 is taken as 480", 0, {MessageOf(0xFFFFFFFFu, 16000, 0)}, Sequence(0, 480),
       16000},
      {"no samples", 0, {MessageOf(0, 16000, 0)}, {}, 16000},
      {"a rate of 0 leaves the rate to be adopted",
       0,
       {MessageOf(1, 0, 7), MessageOf(1, 32000, 8), MessageOf(1, 16000, 9)},
       {7, 8},
       32000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZNTNamedPipeAudio audio;
    ASSERT_EQ(audio.GetConstructionResult(), S_OK);
    audio.Setup(c.setupRate, ZNTNamedPipeAudio::kRoleReader);
    for (const PipeAudioMessage& m : c.messages) audio.AcceptMessage(m);
    EXPECT_EQ(Drain(audio), c.ring);
    EXPECT_EQ(audio.GetPipeRate(), c.rate);
  }
}

TEST(ZNTNamedPipeAudioReaderTest, FullRingLosesWhatDoesNotFit) {
  ZNTNamedPipeAudio audio;
  audio.Setup(16000, ZNTNamedPipeAudio::kRoleReader);
  for (uint32_t m = 0; m < 9; ++m) audio.AcceptMessage(MessageOf(480, 16000, m * 480.0f));
  EXPECT_EQ(Drain(audio), Sequence(0, 3840)) << "the ring never overwrites unread samples";
  audio.AcceptMessage(MessageOf(2, 16000, 5000));
  EXPECT_EQ(Drain(audio), Sequence(5000, 2));
}

TEST(ZNTNamedPipeAudioReaderTest, PiecesOfAnySizeStayAligned) {
  const std::vector<PipeAudioMessage> messages = {MessageOf(3, 16000, 1), MessageOf(2, 16000, 10),
                                                  MessageOf(1, 16000, 20)};
  const std::vector<float> expected = {1, 2, 3, 10, 11, 20};
  const std::vector<std::vector<uint32_t>> pieces = {
      {kMessageBytes}, {1}, {1000}, {1927, 1}, {8, 1920}, {7, 13, 1931}, {4096}};
  for (const auto& p : pieces) {
    SCOPED_TRACE(p.front());
    ZNTNamedPipeAudio audio;
    audio.Setup(0, ZNTNamedPipeAudio::kRoleReader);
    Feed(audio, messages, p);
    EXPECT_EQ(Drain(audio), expected);
    EXPECT_EQ(audio.ReceiveSpaceSize(), kMessageBytes);
  }
  // A connection that ends mid-message leaves nothing of it behind.
  ZNTNamedPipeAudio audio;
  audio.Setup(0, ZNTNamedPipeAudio::kRoleReader);
  uint8_t bytes[kMessageBytes];
  MessageOf(3, 16000, 1).Encode(bytes);
  std::memcpy(audio.ReceiveSpace(), bytes, 100);
  EXPECT_FALSE(audio.CommitReceived(100));
  audio.ResetReceive();
  Feed(audio, {MessageOf(1, 16000, 50)}, {kMessageBytes});
  EXPECT_EQ(Drain(audio), std::vector<float>{50});
}

TEST(ZNTNamedPipeAudioTest, QueuesAtMostTheRing) {
  ZNTNamedPipeAudio audio;
  audio.Setup(16000, ZNTNamedPipeAudio::kRoleWriter);
  const std::vector<float> many = Sequence(0, 5000);
  EXPECT_EQ(audio.WriteSamples(many.data(), 5000), 3840u);
  EXPECT_EQ(audio.WriteSamples(many.data(), 1), 0u);
  float out[10];
  EXPECT_EQ(audio.ReadSamples(out, 10), 10u);
  EXPECT_EQ(out[9], 9.0f);
  EXPECT_EQ(audio.WriteSamples(nullptr, 5), 0u);
  // Setup empties the ring.
  audio.Setup(16000, ZNTNamedPipeAudio::kRoleWriter);
  EXPECT_EQ(audio.ReadSamples(out, 10), 0u);
}

TEST(ZNTNamedPipeAudioTest, ThreadProcAndStopWithoutThread) {
  EXPECT_EQ(ZNTNamedPipeAudio::ThreadProc(nullptr), 0xFFFFFFFFu);
  ZNTNamedPipeAudio audio;
  audio.Setup(0, 2);  // a role that has no thread body
  EXPECT_EQ(ZNTNamedPipeAudio::ThreadProc(&audio), 0u);
  EXPECT_TRUE(audio.StopThread());
  EXPECT_EQ(audio.GetThreadHandle(), nullptr);
}

TEST(ZNTNamedPipeAudioTest, LockThatCannotBeInitialisedFailsTheConstruction) {
  platform::ScopedFailure fail("InitializeCriticalSection");
  ZNTNamedPipeAudio audio;
  EXPECT_EQ(audio.GetConstructionResult(), HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY));
  audio.Setup(16000, ZNTNamedPipeAudio::kRoleReader);
  float s = 1;
  EXPECT_EQ(audio.WriteSamples(&s, 1), 0u);
  EXPECT_EQ(audio.ReadSamples(&s, 1), 0u);
  audio.AcceptMessage(MessageOf(1, 16000, 0));
}

// ---- Across processes ----------------------------------------------------

TEST(ZNTNamedPipeAudioLinkTest, FiveReadersReceiveEveryMessageASixthCannotServe) {
  ChildProcess writer = ChildProcess::Start("RampWriter");
  std::vector<ChildProcess> readers;
  for (int i = 0; i < 5; ++i) {
    readers.push_back(ChildProcess::Start("RampReader", {"mark", RootFile("ready" + std::to_string(i))}));
  }
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(znt::testing::WaitForFile(RootFile("ready" + std::to_string(i)), 60000));

  // Every instance is taken: a sixth reader's thread cannot create its
  // instance and ends by itself; its rate stays unadopted.
  {
    RunningEnd sixth(0, ZNTNamedPipeAudio::kRoleReader);
    ASSERT_EQ(WaitForSingleObject(sixth.audio.GetThreadHandle(), INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(sixth.audio.StopThread());
    EXPECT_EQ(sixth.audio.GetPipeRate(), 0u);
  }

  znt::testing::TouchFile(RootFile("mark"));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(readers[i].Wait(), 0) << "reader " << i;

  // The readers have gone; a new one is served by the same writer.
  ChildProcess again = ChildProcess::Start("RampReader", {"1600", RootFile("again")});
  EXPECT_EQ(again.Wait(), 0);
  znt::testing::TouchFile(RootFile("stop"));
  EXPECT_EQ(writer.Wait(), 0);
}

TEST(ZNTNamedPipeAudioLinkTest, ShortReadsStayOnMessageBoundaries) {
  RunningEnd reader(0, ZNTNamedPipeAudio::kRoleReader);
  ChildProcess peer = ChildProcess::Start("PieceWriter");
  std::vector<float> expected = {1, 2, 3, 10, 11, 12, 20, 21, 22};
  const std::vector<float> big = Sequence(100, 480);
  expected.insert(expected.end(), big.begin(), big.end());
  EXPECT_EQ(Collect(reader.audio, expected.size()), expected);
  EXPECT_EQ(reader.audio.GetPipeRate(), 16000u);
  znt::testing::TouchFile(RootFile("stop"));
  EXPECT_EQ(peer.Wait(), 0);
}

TEST(ZNTNamedPipeAudioLinkTest, ReaderRecoversFromAClientThatLeftBeforeTheConnect) {
  // The reader's first connect meets an instance whose client has already
  // left; it must disconnect and listen again.
  platform::InjectFailure("ConnectNamedPipe", 1);
  RunningEnd reader(0, ZNTNamedPipeAudio::kRoleReader);
  ChildProcess writer = ChildProcess::Start("RampWriter");
  const std::vector<float> got = Collect(reader.audio, 320);
  ASSERT_EQ(got.size(), 320u);
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i], got[i - 1] + 1);
  platform::ClearInjectedFailures();
  znt::testing::TouchFile(RootFile("stop"));
  EXPECT_EQ(writer.Wait(), 0);
}

// A reader that stops reading must not hold up the others: it loses the
// messages it cannot take (counted), while four readers receive every
// sample of a stream far longer than its connection can hold, all while it
// still does not read.
TEST(ZNTNamedPipeAudioLinkTest, AReaderThatStopsReadingLosesMessagesAndTheOthersGetAll) {
  ChildProcess stalled = ChildProcess::Start("StalledReader", {RootFile("listening")});
  ASSERT_TRUE(znt::testing::WaitForFile(RootFile("listening")));
  auto writer = std::make_unique<RunningEnd>(16000, ZNTNamedPipeAudio::kRoleWriter);
  std::atomic<bool> done{false};
  // A ramp at twice the pipe rate, so that the readers' rings never
  // overflow while they poll.
  std::thread feeder([&] {
    float block[480];
    for (uint64_t next = 0; !done.load();) {
      for (float& sample : block) sample = static_cast<float>(next++ % 16000000);
      for (uint32_t queued = 0; queued < 480 && !done.load();) {
        queued += writer->audio.WriteSamples(block + queued, 480 - queued);
        if (queued < 480) Pause(1);
      }
      Pause(15);
    }
  });
  std::vector<ChildProcess> readers;
  for (int i = 0; i < 4; ++i) {
    readers.push_back(
        ChildProcess::Start("RampReader", {"160000", RootFile("first" + std::to_string(i))}));
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(readers[i].Wait(), 0) << "reader " << i;
  done.store(true);
  feeder.join();
  EXPECT_GT(writer->audio.GetDroppedMessages(), 0u);
  EXPECT_TRUE(writer->audio.StopThread());
  writer.reset();
  znt::testing::TouchFile(RootFile("stop"));
  EXPECT_EQ(stalled.Wait(), 0);
}

// The capture side as its audio thread feeds it: 160 ramp samples every
// 10 ms, whatever the writer thread does. What the ring cannot take waits
// in a backlog of up to one second; beyond that it is lost, as it would be
// on the audio thread, and counted.
class RampFeeder {
 public:
  explicit RampFeeder(ZNTNamedPipeAudio& writer)
      : thread_([this, &writer] {
          std::deque<float> backlog;
          uint64_t next = 0;
          const auto start = Clock::now();
          for (int k = 1; !done_.load(); ++k) {
            for (int i = 0; i < 160; ++i) backlog.push_back(static_cast<float>(next++ % 16000000));
            while (backlog.size() > 16000) {
              backlog.pop_front();
              lost_.fetch_add(1);
            }
            float block[480];
            uint32_t queued = 1;
            while (!backlog.empty() && queued != 0) {
              const auto n = static_cast<uint32_t>(std::min<size_t>(480, backlog.size()));
              std::copy(backlog.begin(), backlog.begin() + n, block);
              queued = writer.WriteSamples(block, n);
              backlog.erase(backlog.begin(), backlog.begin() + queued);
            }
            std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * k));
          }
        }) {}
  ~RampFeeder() { Stop(); }
  void Stop() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  uint64_t Lost() const { return lost_.load(); }

 private:
  std::atomic<bool> done_{false};
  std::atomic<uint64_t> lost_{0};
  std::thread thread_;
};

// How far a reader may fall behind: its pipe buffers eight messages, so a
// reader in another process that never reads holds eight in its buffer and
// one in the writer's pending write; it loses every later one.
TEST(ZNTNamedPipeAudioLinkTest, AReaderThatNeverReadsHoldsNineMessages) {
  ChildProcess stalled = ChildProcess::Start("StalledReader", {RootFile("listening")});
  ASSERT_TRUE(znt::testing::WaitForFile(RootFile("listening")));
  ZNTNamedPipeAudio writer;
  writer.Setup(16000, ZNTNamedPipeAudio::kRoleWriter);
  writer.SetThreadHandle(reinterpret_cast<HANDLE>(
      _beginthreadex(nullptr, 0, &ZNTNamedPipeAudio::ThreadProc, &writer, 0, nullptr)));
  // Twenty whole messages, each queued once the writer has taken the last.
  const std::vector<float> samples = Sequence(0, PipeAudioMessage::kMaxSamples);
  const auto guard = Clock::now() + std::chrono::seconds(20);
  for (int m = 0; m < 20; ++m) {
    ASSERT_EQ(writer.WriteSamples(samples.data(), PipeAudioMessage::kMaxSamples),
              PipeAudioMessage::kMaxSamples);
    uint32_t left = 1;
    while (left != 0 && Clock::now() < guard) {
      writer.ReadSamples(nullptr, 0, &left);
      if (left != 0) Pause(1);
    }
  }
  while (writer.GetDroppedMessages() < 11 && Clock::now() < guard) Pause(1);
  EXPECT_EQ(writer.GetDroppedMessages(), 11u);
  EXPECT_TRUE(writer.StopThread());
  znt::testing::TouchFile(RootFile("stop"));
  EXPECT_EQ(stalled.Wait(), 0);
}

// Readers in other processes, one frozen (SIGSTOP: a debugger, a frozen
// container) from before the writer starts until later, one killed while
// the writer runs: connecting never holds the writer up, so the healthy
// readers receive every sample, the frozen one loses only its own messages
// and, resumed, is served again.
TEST(ZNTNamedPipeAudioLinkTest, AFrozenOrKilledReaderLosesOnlyItsOwnMessages) {
  const std::string resumed = RootFile("resumed");
  ChildProcess frozen = ChildProcess::Start("FrozenReader", {resumed});
  // Its instance listens once its socket exists; it is frozen listening.
  const std::string socket = platform::PlatformRoot() + "/pipe/zntapocapturepipe/0.sock";
  const auto guard = Clock::now() + kHangGuard;
  while (!Exists(socket) && Clock::now() < guard) Pause(1);
  ASSERT_TRUE(Exists(socket));
  ASSERT_EQ(kill(frozen.pid(), SIGSTOP), 0);

  auto writer = std::make_unique<RunningEnd>(16000, ZNTNamedPipeAudio::kRoleWriter);
  RampFeeder feeder(writer->audio);
  std::vector<ChildProcess> healthy;
  for (int i = 0; i < 2; ++i) {
    healthy.push_back(
        ChildProcess::Start("RampReader", {"48000", RootFile("first" + std::to_string(i))}));
  }
  ChildProcess victim = ChildProcess::Start("RampReader", {"100000000", RootFile("victim")});
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(znt::testing::WaitForFile(RootFile("first" + std::to_string(i)), 60000));
  }
  ASSERT_TRUE(znt::testing::WaitForFile(RootFile("victim"), 60000));
  Pause(300);
  victim.Kill();
  Pause(300);
  ASSERT_EQ(kill(frozen.pid(), SIGCONT), 0);
  znt::testing::TouchFile(resumed);

  for (int i = 0; i < 2; ++i) EXPECT_EQ(healthy[i].Wait(), 0) << "healthy reader " << i;
  EXPECT_EQ(frozen.Wait(), 0) << "the resumed reader is served again";
  feeder.Stop();
  EXPECT_EQ(feeder.Lost(), 0u) << "the writer fell behind its audio thread";
  EXPECT_GT(writer->audio.GetDroppedMessages(), 0u) << "the frozen reader lost its own messages";
  EXPECT_TRUE(writer->audio.StopThread());
}

TEST(ZNTNamedPipeAudioLinkTest, StopEndsAThreadWhoseWaitsFail) {
  for (uint32_t role : {ZNTNamedPipeAudio::kRoleReader, ZNTNamedPipeAudio::kRoleWriter}) {
    SCOPED_TRACE(role);
    const std::string stopped = RootFile("stopped" + std::to_string(role));
    ChildProcess child = ChildProcess::Start("StopWithoutStopEvent", {std::to_string(role), stopped});
    const bool returned = znt::testing::WaitForFile(stopped, 60000);
    EXPECT_TRUE(returned) << "StopThread did not return";
    if (!returned) {
      child.Kill();
      continue;
    }
    EXPECT_EQ(child.Wait(), 0);
  }
}

}  // namespace
