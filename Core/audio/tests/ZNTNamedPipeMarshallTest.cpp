// ZNT_TEST_THREADED
// ZNT_TEST_REALTIME
#include "Core/audio/ZNTNamedPipeMarshall.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Core/audio/testing/ZNTAudioTestData.h"
#include "Platform/base/PlatformRoot.h"
#include "Platform/heapcalls/HeapCallCounter.h"
#include "Platform/pipe/Pipe.h"
#include "Platform/testing/ChildProcess.h"
#include "Platform/testing/ComApartment.h"

namespace {

// The test thread plays the audio engine's, which is in the multithreaded
// COM apartment.
const ::testing::Environment* const kEngineApartment =
    ::testing::AddGlobalTestEnvironment(new znt::testing::EngineApartment);

using znt::testing::ReadSamples;

using Clock = std::chrono::steady_clock;
using znt::testing::ChildProcess;

constexpr float kGain = 0.707f;
constexpr double kPi = 3.14159265358979323846;

std::string RootFile(const std::string& name) { return znt::testing::MarkerPath(name); }

// A stereo block whose samples tell frame and channel apart.
ZNTAudioDataFloat StereoBlock(uint32_t frames, uint32_t rate) {
  std::vector<float> samples(size_t{frames} * 2);
  for (uint32_t f = 0; f < frames; ++f) {
    samples[2 * f] = 0.001f * f;
    samples[2 * f + 1] = -0.0005f * f + 0.25f;
  }
  ZNTAudioDataFloat block;
  block.Assign(samples.data(), frames, 2, /*interleaved=*/true, rate);
  return block;
}

std::vector<float> Folded(ZNTAudioDataFloat& stereo) {
  const std::vector<float> s = ReadSamples(stereo, /*interleaved=*/true);
  std::vector<float> mono;
  for (size_t f = 0; f + 1 < s.size(); f += 2) mono.push_back((s[f] + s[f + 1]) * kGain);
  return mono;
}

// A marshall whose pipe thread runs, stopped at the end of the scope.
struct RunningMarshall {
  ZNTNamedPipeMarshall marshall;
  explicit RunningMarshall(bool reader) {
    if (reader) {
      marshall.Setup(0, /*isServer=*/true);
    } else {
      marshall.SetupWriter();
    }
    const uintptr_t thread = _beginthreadex(nullptr, 0, &ZNTNamedPipeAudio::ThreadProc,
                                            &marshall.GetPipe(), 0, nullptr);
    marshall.GetPipe().SetThreadHandle(reinterpret_cast<HANDLE>(thread));
    marshall.SetRunning(thread != 0);
  }
  ~RunningMarshall() {
    marshall.GetPipe().StopThread();
    marshall.SetRunning(/*running=*/false);
  }
};

// Serves the pipe, with the link reader's buffer, and reads whole messages: args[1] is "fold" (one message,
// the fold of StereoBlock(160, 16000)) or "counts" followed by the expected
// sampleCount of each message; every sample must be its index in the stream.
ZNT_CHILD_ROLE(MessageReader) {
  HANDLE pipe = CreateNamedPipeW(ZNTNamedPipeAudio::kPipeName,
                                 PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED, 0, 5, 1928,
                                 ZNTNamedPipeAudio::kPipeInBufferBytes, 100, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return 10;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = event;
  ConnectNamedPipe(pipe, &ov);
  znt::testing::TouchFile(args.at(0));
  if (GetLastError() == ERROR_IO_PENDING && WaitForSingleObject(event, 60000) != WAIT_OBJECT_0) {
    return 11;
  }
  const bool fold = args.at(1) == "fold";
  const size_t messages = fold ? 1 : args.size() - 2;
  float next = 0;
  for (size_t m = 0; m < messages; ++m) {
    uint8_t bytes[PipeAudioMessage::kByteSize];
    DWORD got = 0;
    while (got < sizeof(bytes)) {
      DWORD n = 0;
      if (!ReadFile(pipe, bytes + got, sizeof(bytes) - got, &n, &ov)) {
        if (GetLastError() != ERROR_IO_PENDING) return 12;
        if (!GetOverlappedResult(pipe, &ov, &n, TRUE)) return 14;
      }
      got += n;
    }
    PipeAudioMessage message;
    message.Decode(bytes);
    if (message.sampleRate != 16000) return 16;
    if (fold) {
      ZNTAudioDataFloat block = StereoBlock(160, 16000);
      const std::vector<float> expected = Folded(block);
      if (message.sampleCount != 160) return 15;
      if (std::memcmp(message.samples, expected.data(), 160 * sizeof(float)) != 0) return 17;
      continue;
    }
    if (message.sampleCount != std::stoul(args.at(2 + m))) return 18;
    for (uint32_t i = 0; i < message.sampleCount; ++i) {
      if (message.samples[i] != next++) return 19;
    }
  }
  CloseHandle(pipe);
  CloseHandle(event);
  return 0;
}

// The capture side: 48000 Hz stereo blocks of a 1 kHz sine (0.25 in each
// channel), one per 10 ms, until "stop" appears.
ZNT_CHILD_ROLE(SineWriter) {
  znt::testing::ScopedComApartment apartment;  // an engine process: its thread in the MTA
  RunningMarshall writer(/*reader=*/false);
  const auto start = Clock::now();
  std::vector<float> samples(480 * 2);
  uint64_t frame = 0;
  ZNTAudioDataFloat block;
  const std::string stop = RootFile("stop");
  for (int k = 0; access(stop.c_str(), F_OK) != 0 && k < 6000; ++k) {
    for (uint32_t f = 0; f < 480; ++f, ++frame) {
      const float s = static_cast<float>(0.25 * std::sin(2 * kPi * 1000.0 * frame / 48000.0));
      samples[2 * f] = samples[2 * f + 1] = s;
    }
    block.Assign(samples.data(), 480, 2, /*interleaved=*/true, 48000);
    writer.marshall.SendAudio(&block);
    std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (k + 1)));
  }
  return 0;
}

TEST(ZNTNamedPipeMarshallTest, SendFoldsACopyAndLeavesTheBlock) {
  ZNTNamedPipeMarshall marshall;
  marshall.SetupWriter();
  ZNTAudioDataFloat block = StereoBlock(160, 16000);
  const std::vector<float> before = ReadSamples(block, /*interleaved=*/true);
  marshall.SendAudio(&block);
  float out[200];
  EXPECT_EQ(marshall.GetPipe().ReadSamples(out, 200), 0u) << "nothing while not running";

  marshall.SetRunning(/*running=*/true);
  marshall.SendAudio(&block);
  EXPECT_EQ(ReadSamples(block, true), before);
  EXPECT_EQ(block.GetChannelCount(), 2u);
  const std::vector<float> expected = Folded(block);
  ASSERT_EQ(marshall.GetPipe().ReadSamples(out, 200), 160u);
  EXPECT_EQ(std::vector<float>(out, out + 160), expected);

  // A mono block at the pipe rate goes in as it is.
  ZNTAudioDataFloat mono;
  mono.Assign(expected.data(), 160, 1, /*interleaved=*/true, 16000);
  marshall.SendAudio(&mono);
  ASSERT_EQ(marshall.GetPipe().ReadSamples(out, 200), 160u);
  EXPECT_EQ(std::vector<float>(out, out + 160), expected);

  // Another rate is resampled to 16000 Hz: 480 frames at 48000 Hz give
  // about 160 samples.
  ZNTAudioDataFloat fast = StereoBlock(480, 48000);
  marshall.SendAudio(&fast);
  const uint32_t n = marshall.GetPipe().ReadSamples(out, 200);
  EXPECT_GE(n, 150u);
  EXPECT_LE(n, 165u);
}

TEST(ZNTNamedPipeMarshallTest, ReceiveAtThePipeRateReplacesWhatCame) {
  ZNTNamedPipeMarshall marshall;
  marshall.Setup(0, /*isServer=*/true);
  marshall.SetRunning(/*running=*/true);
  ZNTAudioDataFloat block = StereoBlock(160, 16000);
  const std::vector<float> before = ReadSamples(block, /*interleaved=*/false);
  marshall.ReceiveAudio(&block);
  EXPECT_EQ(ReadSamples(block, false), before) << "no rate adopted yet: untouched";
  EXPECT_EQ(block.GetChannelType(0), 0u);

  PipeAudioMessage message;
  message.sampleCount = 100;
  message.sampleRate = 16000;
  for (uint32_t i = 0; i < 100; ++i) message.samples[i] = 10.0f + i;
  marshall.GetPipe().AcceptMessage(message);
  marshall.ReceiveAudio(&block);
  const std::vector<float> after = ReadSamples(block, /*interleaved=*/false);
  for (uint32_t i = 0; i < 320; ++i) {
    const float want = i < 100 ? 10.0f + i : before[i];
    ASSERT_EQ(after[i], want) << i;
  }
  EXPECT_EQ(block.GetChannelType(0), kZNTChannelTypeSideChain);
  EXPECT_EQ(block.GetChannelType(1), 1u);

  marshall.SetRunning(/*running=*/false);
  marshall.GetPipe().AcceptMessage(message);
  marshall.ReceiveAudio(&block);
  EXPECT_EQ(ReadSamples(block, false), after) << "nothing while not running";
}

TEST(ZNTNamedPipeMarshallTest, ReceiveAtAnotherRateFillsWithZerosWhenShort) {
  ZNTNamedPipeMarshall marshall;
  marshall.Setup(16000, /*isServer=*/true);
  marshall.SetRunning(/*running=*/true);
  ZNTAudioDataFloat block = StereoBlock(480, 48000);
  const std::vector<float> before = ReadSamples(block, /*interleaved=*/false);
  marshall.ReceiveAudio(&block);
  const std::vector<float> after = ReadSamples(block, /*interleaved=*/false);
  for (uint32_t i = 0; i < 480; ++i) ASSERT_EQ(after[i], 0.0f) << i;
  for (uint32_t i = 480; i < 960; ++i) ASSERT_EQ(after[i], before[i]) << i;
  EXPECT_EQ(block.GetChannelType(0), 0u) << "the type is kept on this path";
  EXPECT_EQ(block.GetFrameCount(), 480u);

  // A block without a rate is left alone.
  ZNTAudioDataFloat noRate = StereoBlock(16, 0);
  const std::vector<float> untouched = ReadSamples(noRate, /*interleaved=*/false);
  marshall.ReceiveAudio(&noRate);
  EXPECT_EQ(ReadSamples(noRate, false), untouched);
}

// Every reader set-up starts the FIFO with five zeros: the first block
// after the first message begins with exactly five zeros, then what came.
TEST(ZNTNamedPipeMarshallTest, AReaderSetupStartsTheFifoWithFiveZeros) {
  ZNTNamedPipeMarshall marshall;
  for (int setup = 0; setup < 2; ++setup) {
    SCOPED_TRACE(setup);
    marshall.Setup(16000, /*isServer=*/true);
    marshall.SetRunning(/*running=*/true);
    PipeAudioMessage message;
    message.sampleRate = 16000;
    message.sampleCount = 160;
    for (uint32_t i = 0; i < 160; ++i) message.samples[i] = 0.5f;
    marshall.GetPipe().AcceptMessage(message);
    ZNTAudioDataFloat block;
    block.Init(480, 1, 48000);
    marshall.ReceiveAudio(&block);
    const std::vector<float> out = ReadSamples(block, /*interleaved=*/false);
    size_t zeros = 0;
    while (zeros < out.size() && out[zeros] == 0.0f) ++zeros;
    EXPECT_EQ(zeros, ZNTNamedPipeMarshall::kReceiveMargin);
    marshall.SetRunning(/*running=*/false);
  }
}

// One simulated minute of the render side at 48000 Hz, 10 ms blocks, fed by
// a writer at 16000 Hz whose clock runs `ppm` fast (or slow). The writer
// sends a square wave of +-0.5 that flips every second of its own time.
struct DriftRun {
  std::vector<double> delays;  // seconds from each input flip to its output flip
  size_t zeroFilled = 0;       // output samples near 0 away from any flip, once running
};

DriftRun RunWithDrift(double ppm) {
  ZNTNamedPipeMarshall marshall;
  marshall.Setup(0, /*isServer=*/true);
  marshall.SetRunning(/*running=*/true);
  constexpr uint32_t kFrames = 480;
  constexpr int kBlocks = 6000;
  const double writerPerBlock = 160.0 * (1 + ppm * 1e-6);
  double due = 0;
  uint64_t sent = 0;
  std::vector<float> out;
  out.reserve(size_t{kFrames} * kBlocks);
  ZNTAudioDataFloat block;
  PipeAudioMessage message;
  message.sampleRate = 16000;
  for (int k = 0; k < kBlocks; ++k) {
    due += writerPerBlock;
    while (sent + 1 <= due) {
      uint32_t n = 0;
      for (; n < PipeAudioMessage::kMaxSamples && sent + 1 <= due; ++n, ++sent) {
        message.samples[n] = (sent / 16000) % 2 == 0 ? 0.5f : -0.5f;
      }
      message.sampleCount = n;
      marshall.GetPipe().AcceptMessage(message);
    }
    block.Init(kFrames, 1, 48000);
    marshall.ReceiveAudio(&block);
    const std::vector<float> s = ReadSamples(block, /*interleaved=*/false);
    out.insert(out.end(), s.begin(), s.end());
  }
  DriftRun run;
  // Output flips, after the first second: where the output passes half
  // the wave's height on the other side.
  std::vector<size_t> flips;
  int side = 0;
  for (size_t i = 48000; i < out.size(); ++i) {
    const int now = out[i] > 0.25f ? 1 : out[i] < -0.25f ? -1 : 0;
    if (now == 0) continue;
    if (side != 0 && now != side) flips.push_back(i);
    side = now;
  }
  for (size_t j = 0; j < flips.size(); ++j) {
    // Input flip j + 1 leaves the writer at its second j + 1, which is this
    // much of the reader's time.
    const double input = (j + 1) / (1 + ppm * 1e-6);
    run.delays.push_back(static_cast<double>(flips[j]) / 48000 - input);
  }
  for (size_t i = 48000; i < out.size(); ++i) {
    bool nearFlip = false;
    for (size_t f : flips) nearFlip = nearFlip || (i + 48 >= f && i <= f + 48);
    if (!nearFlip && std::fabs(out[i]) < 0.25f) ++run.zeroFilled;
  }
  return run;
}

TEST(ZNTNamedPipeMarshallTest, TheSideChainDelayStaysPutAcrossDeviceClocks) {
  for (const double ppm : {0.0, 100.0, -100.0}) {
    SCOPED_TRACE(ppm);
    const DriftRun run = RunWithDrift(ppm);
    ASSERT_GE(run.delays.size(), 55u);
    for (size_t j = 0; j < run.delays.size(); ++j) {
      EXPECT_NEAR(run.delays[j], run.delays[0], 0.002) << "flip " << j;
    }
    EXPECT_EQ(run.zeroFilled, 0u);
  }
}

// A simulated timeline of the link at 1 ms steps: the capture side sends
// 160 samples at 16000 Hz every 10 ms (at 3 ms past each 10 ms), a square
// wave of +-0.5 that flips every 500 ms of its own time; the render side
// takes a 10 ms block at 48000 Hz every 10 ms. Events: the first block
// comes late, the render side pauses, or the capture side goes away and
// comes back (a process killed and started again, counting from its start).
struct Timeline {
  int renderStartMs = 0;
  int renderPauseAtMs = -1, renderPauseMs = 0;
  int captureGoneAtMs = -1, captureGoneMs = 0;
  int totalMs = 9000;
};

// The side chain's delay at each output flip: its output time minus the
// time the capture side produced that flip (delays stay below 500 ms).
struct DelayAt {
  double outputMs;
  double delayMs;
};

std::vector<DelayAt> RunTimeline(const Timeline& t) {
  ZNTNamedPipeMarshall marshall;
  marshall.Setup(0, /*isServer=*/true);
  marshall.SetRunning(/*running=*/true);
  PipeAudioMessage message;
  message.sampleRate = 16000;
  message.sampleCount = 160;
  int captureStartMs = 0;
  uint64_t sent = 0;
  std::vector<std::pair<double, float>> out;  // output time, sample
  ZNTAudioDataFloat block;
  for (int ms = 0; ms < t.totalMs; ++ms) {
    const bool captureGone =
        t.captureGoneAtMs >= 0 && ms >= t.captureGoneAtMs && ms < t.captureGoneAtMs + t.captureGoneMs;
    if (ms == t.captureGoneAtMs + t.captureGoneMs) {
      captureStartMs = ms;
      sent = 0;
    }
    if (!captureGone && ms % 10 == 3) {
      for (uint32_t i = 0; i < 160; ++i, ++sent) {
        message.samples[i] = (sent / 8000) % 2 == 0 ? 0.5f : -0.5f;
      }
      marshall.GetPipe().AcceptMessage(message);
    }
    const bool renderPaused =
        t.renderPauseAtMs >= 0 && ms >= t.renderPauseAtMs && ms < t.renderPauseAtMs + t.renderPauseMs;
    if (ms >= t.renderStartMs && !renderPaused && ms % 10 == 0) {
      block.Init(480, 1, 48000);
      marshall.ReceiveAudio(&block);
      const std::vector<float> s = ReadSamples(block, /*interleaved=*/false);
      for (size_t i = 0; i < s.size(); ++i) out.emplace_back(ms + i / 48.0, s[i]);
    }
  }
  std::vector<DelayAt> delays;
  int side = 0;
  for (const auto& [when, value] : out) {
    const int now = value > 0.25f ? 1 : value < -0.25f ? -1 : 0;
    if (now == 0) continue;
    if (side != 0 && now != side) {
      // The capture side's flips are at its start plus 500 ms steps; this
      // one is the last of them before the output.
      const int start = t.captureGoneAtMs >= 0 && when >= t.captureGoneAtMs + t.captureGoneMs
                            ? t.captureGoneAtMs + t.captureGoneMs
                            : 0;
      const double flip = start + std::floor((when - start) / 500.0) * 500.0;
      delays.push_back({when, when - flip});
    }
    side = now;
  }
  (void)captureStartMs;
  return delays;
}

// The delay the link settles to: that of a start where render and capture
// begin together, after its first two seconds.
double SettledDelayMs() {
  const std::vector<DelayAt> run = RunTimeline(Timeline{});
  double last = 0;
  for (const DelayAt& d : run) {
    if (d.outputMs >= 2000) last = d.delayMs;
  }
  return last;
}

// A second after a late first block, a render-side pause or a capture side
// that went away and came back, the side chain's delay is back within 2 ms
// of the delay it settles to after a plain start: what the link holds does
// not depend on when the first blocks happened to come.
TEST(ZNTNamedPipeMarshallTest, TheDelayReturnsToItsTargetWithinASecond) {
  const double settled = SettledDelayMs();
  EXPECT_GT(settled, 0.0);
  EXPECT_LT(settled, 40.0) << "one block and one capture period, and the resampler's delay";
  struct Case {
    const char* what;
    Timeline timeline;
    int eventEndMs;  // when the event is over
  } const cases[] = {
      {"first block 300 ms late", {.renderStartMs = 300}, 300},
      {"first block 3 s late", {.renderStartMs = 3000}, 3000},
      {"render side paused for 3 s", {.renderPauseAtMs = 2000, .renderPauseMs = 3000}, 5000},
      {"render side paused for 150 ms", {.renderPauseAtMs = 2000, .renderPauseMs = 150}, 2150},
      {"capture side gone for 2 s", {.captureGoneAtMs = 2000, .captureGoneMs = 2000}, 4000},
      {"capture side gone for 30 ms", {.captureGoneAtMs = 2000, .captureGoneMs = 30}, 2030},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<DelayAt> run = RunTimeline(c.timeline);
    size_t checked = 0;
    for (const DelayAt& d : run) {
      if (d.outputMs < c.eventEndMs + 1000) continue;
      EXPECT_NEAR(d.delayMs, settled, 2.0) << "flip at " << d.outputMs << " ms";
      ++checked;
    }
    EXPECT_GE(checked, 6u);
  }
}

TEST(ZNTNamedPipeMarshallLinkTest, StereoBlockTravelsAsOneMessageOfFoldedSamples) {
  ChildProcess reader = ChildProcess::Start("MessageReader", {RootFile("listening"), "fold"});
  ASSERT_TRUE(znt::testing::WaitForFile(RootFile("listening")));
  RunningMarshall writer(/*reader=*/false);
  ASSERT_TRUE(writer.marshall.IsRunning());
  ZNTAudioDataFloat block = StereoBlock(160, 16000);
  writer.marshall.SendAudio(&block);
  EXPECT_EQ(reader.Wait(), 0);
}

TEST(ZNTNamedPipeMarshallLinkTest, MoreThan480QueuedGoAsSeveralMessages) {
  ChildProcess reader =
      ChildProcess::Start("MessageReader", {RootFile("listening"), "counts", "480", "480", "240"});
  ASSERT_TRUE(znt::testing::WaitForFile(RootFile("listening")));
  // Queued before the thread starts, so that it finds all 1200 at once.
  ZNTNamedPipeMarshall marshall;
  marshall.SetupWriter();
  std::vector<float> ramp(1200);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
  ASSERT_EQ(marshall.GetPipe().WriteSamples(ramp.data(), 1200), 1200u);
  marshall.GetPipe().SetThreadHandle(reinterpret_cast<HANDLE>(_beginthreadex(
      nullptr, 0, &ZNTNamedPipeAudio::ThreadProc, &marshall.GetPipe(), 0, nullptr)));
  EXPECT_EQ(reader.Wait(), 0);
  EXPECT_TRUE(marshall.GetPipe().StopThread());
}

// Takes `blocks` blocks of 10 ms at 48000 Hz from the reader, paced in
// real time, into `out`.
void ReceiveBlocks(ZNTNamedPipeMarshall& reader, int blocks, std::vector<float>* out) {
  ZNTAudioDataFloat block;
  const auto start = Clock::now();
  for (int k = 0; k < blocks; ++k) {
    block.Init(480, 1, 48000);
    reader.ReceiveAudio(&block);
    const std::vector<float> s = ReadSamples(block, /*interleaved=*/false);
    out->insert(out->end(), s.begin(), s.end());
    std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (k + 1)));
  }
}

// The last 400 ms of `out`: the SineWriter's 1 kHz sine of amplitude 0.25 x
// 2 x 0.707, at its own pace (a delay that still moves would bring more or
// fewer periods), with no gap in any 10 ms.
void ExpectASteadyTone(const std::vector<float>& out) {
  ASSERT_GE(out.size(), 19201u);
  const size_t begin = out.size() - 19200;
  double energy = 0;
  int rising = 0;
  for (size_t i = begin; i < out.size(); ++i) {
    energy += double{out[i]} * out[i];
    if (out[i - 1] < 0 && out[i] >= 0) ++rising;
  }
  const double rms = std::sqrt(energy / 19200);
  const double expectedRms = 0.25 * 2 * kGain / std::sqrt(2.0);
  EXPECT_NEAR(rms, expectedRms, 0.05 * expectedRms);
  EXPECT_NEAR(rising, 400, 2);
  for (size_t w = begin; w + 480 <= out.size(); w += 480) {
    double e = 0;
    for (size_t i = w; i < w + 480; ++i) e += double{out[i]} * out[i];
    EXPECT_GT(std::sqrt(e / 480), 0.8 * expectedRms) << "window at " << w;
  }
}

bool AwaitPipeRate(ZNTNamedPipeMarshall& reader) {
  const auto guard = Clock::now() + std::chrono::seconds(60);
  while (reader.GetPipe().GetPipeRate() == 0 && Clock::now() < guard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return reader.GetPipe().GetPipeRate() == 16000u;
}

TEST(ZNTNamedPipeMarshallLinkTest, ReaderAt48000GetsTheSineBack) {
  RunningMarshall reader(/*reader=*/true);
  ASSERT_TRUE(reader.marshall.IsRunning());
  ChildProcess writer = ChildProcess::Start("SineWriter");
  ASSERT_TRUE(AwaitPipeRate(reader.marshall));
  // A head start of 100 ms in the ring, then one block per 10 ms, as the
  // writer sends them.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<float> out;
  ReceiveBlocks(reader.marshall, 60, &out);
  znt::testing::TouchFile(RootFile("stop"));
  EXPECT_EQ(writer.Wait(), 0);
  ExpectASteadyTone(out);
}

// A capture side whose process is killed leaves the side chain silent; one
// started again in another process is heard again, and a second later at a
// steady delay.
TEST(ZNTNamedPipeMarshallLinkTest, ACaptureSideKilledAndStartedAgainIsHeardSteadily) {
  RunningMarshall reader(/*reader=*/true);
  ASSERT_TRUE(reader.marshall.IsRunning());
  std::vector<float> out;
  {
    ChildProcess first = ChildProcess::Start("SineWriter");
    ASSERT_TRUE(AwaitPipeRate(reader.marshall));
    ReceiveBlocks(reader.marshall, 50, &out);
    first.Kill();
  }
  out.clear();
  ReceiveBlocks(reader.marshall, 30, &out);
  for (size_t i = out.size() - 4800; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
  ChildProcess second = ChildProcess::Start("SineWriter");
  ReceiveBlocks(reader.marshall, 140, &out);
  znt::testing::TouchFile(RootFile("stop"));
  EXPECT_EQ(second.Wait(), 0);
  ExpectASteadyTone(out);
}

// The audio thread's calls allocate nothing once blocks of one shape have
// passed a few times: a steady stream through each path, fed and drained as
// the pipe thread and the far end would.
TEST(ZNTNamedPipeMarshallTest, SteadyBlocksAllocateNothing) {
  if (!platform::HeapCallsCounted()) GTEST_SKIP() << "this build counts no allocations";
  struct Case {
    const char* what;
    bool reader;
    uint32_t blockRate;
    uint32_t channels;
    uint32_t pipeRate = 16000;  // adopted from the first message
  } cases[] = {
      {"send at the pipe rate, folded", false, 16000, 2},
      {"send resampled", false, 48000, 2},
      {"receive at the pipe rate", true, 16000, 1},
      {"receive resampled", true, 48000, 1},
      {"receive resampled into a stereo block", true, 44100, 2},
      // A peer whose rate the resampler refuses is not set up again for
      // every block.
      {"receive at a refused low rate", true, 48000, 1, 999},
      {"receive at a refused high rate", true, 48000, 1, 400000},
      // A valid low rate brings far more than the blocks take: the FIFO
      // stays bounded.
      {"receive at a low rate", true, 48000, 1, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZNTNamedPipeMarshall marshall;
    if (c.reader) {
      marshall.Setup(0, /*isServer=*/true);
    } else {
      marshall.SetupWriter();
    }
    marshall.SetRunning(/*running=*/true);
    const uint32_t frames = c.blockRate / 100;
    PipeAudioMessage message;
    message.sampleRate = c.pipeRate;
    message.sampleCount = 160;
    for (uint32_t i = 0; i < 160; ++i) message.samples[i] = 0.5f * std::sin(0.3f * i);
    ZNTAudioDataFloat block = StereoBlock(frames, c.blockRate);
    if (c.channels == 1) block.Init(frames, 1, c.blockRate);
    float drained[ZNTNamedPipeAudio::kRingSamples];
    long before = 0;
    for (int k = 0; k < 300; ++k) {
      if (k == 100) before = platform::ThreadAllocations();
      if (c.reader) {
        marshall.GetPipe().AcceptMessage(message);
        marshall.ReceiveAudio(&block);
      } else {
        marshall.SendAudio(&block);
        marshall.GetPipe().ReadSamples(drained, ZNTNamedPipeAudio::kRingSamples);
      }
    }
    EXPECT_EQ(platform::ThreadAllocations() - before, 0);
  }
}

}  // namespace
