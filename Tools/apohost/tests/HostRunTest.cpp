// ZNT_TEST_THREADED
// The host as a user runs it: the apohost program over a short generated
// file, through an APO created from the registry, with the control tool
// applying its events. The APO is the test module's gain APO (a gain and a
// delay it reports as its latency), so every output sample is known.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "Core/audio/ZNTNamedPipeAudio.h"
#include "Core/engine/ZNTAPOConfigurationFile.h"
#include "Platform/base/PlatformRoot.h"
#include "Platform/module/PathTranslation.h"
#include "Platform/pipe/Pipe.h"
#include "Platform/com/Com.h"
#include "Platform/mmdevice/DeviceControl.h"
#include "Platform/registry/Registry.h"
#include "Tools/apohost/AudioClip.h"
#include "Tools/apohost/tests/ProgramRun.h"
#include "Tools/apohost/HostOptions.h"
#include "Tools/apohost/tests/GainApo.h"

namespace {

using apohost::AudioClip;
using apohost_test::Outcome;
using apohost_test::ReadAll;
using apohost_test::RunProgram;

constexpr const char16_t* kRenderW = u"{1E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}";

// A stereo ramp of tones, different on each channel, of odd length.
AudioClip MakeInput(uint32_t frames) {
  // 97 shares no factor with the 480 frames of a period, so the sawtooth on the right channel has
  // a different phase at the start of each of the file's periods, and a lost, repeated or swapped
  // period changes the samples.
  AudioClip clip{48000, 2, {}};
  for (uint32_t i = 0; i < frames; ++i) {
    clip.samples.push_back(0.8f * std::sin(0.01f * float(i)));
    clip.samples.push_back(0.6f * std::cos(0.003f * float(i)) * (float(i % 97) / 97.0f));
  }
  return clip;
}

std::string ConfigurationPath() { return platform::HostPathFromPlatform(GetConfigFilePath()); }

void PlaceConfiguration(const std::string& source) {
  const std::filesystem::path target = ConfigurationPath();
  std::filesystem::create_directories(target.parent_path());
  std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
}

class HostRun : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = platform::PlatformRoot();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    (void)platform::RemoveAudioEndpoint(eRender, kRenderW);
    (void)RegDeleteTreeW(HKEY_CLASSES_ROOT, u"AudioEngine");
    (void)RegDeleteTreeW(HKEY_CLASSES_ROOT, u"CLSID");
    (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Orvell");  // settings an earlier case stored
    ASSERT_EQ(platform::AddAudioEndpoint(eRender, kRenderW, DEVICE_STATE_ACTIVE), ERROR_SUCCESS);
    PlaceConfiguration(ZNT_SAMPLE_CONFIG);
    input_ = MakeInput(48000 / 2 + 251);
    std::string error;
    ASSERT_TRUE(apohost::WriteFloatWav(root_ + "/in.wav", input_, error)) << error;
  }
  void TearDown() override { CoUninitialize(); }

  Outcome Register() { return RunProgram("apohost", {"--register", ZNT_GAIN_APO}); }
  Outcome Host(std::vector<std::string> args) {
    args.insert(args.begin(), {root_ + "/in.wav", "--apo", "ZNT Test Gain APO", "--no-progress"});
    return RunProgram("apohost", args);
  }

  std::string root_;
  AudioClip input_;
};

TEST_F(HostRun, OutputIsTheInputThroughTheApoAlignedByItsLatency) {
  ASSERT_EQ(Register().code, 0);
  const Outcome run = Host({"-o", root_ + "/out.wav", "--picture", root_ + "/run.svg"});
  ASSERT_EQ(run.code, 0) << run.err;

  AudioClip output;
  std::string error;
  ASSERT_TRUE(apohost::ReadAudioFile(root_ + "/out.wav", output, error)) << error;
  ASSERT_EQ(output.channels, 2u);
  ASSERT_EQ(output.sampleRate, 48000u);
  ASSERT_EQ(output.Frames(), input_.Frames());
  // The latency the APO reported is the delay it applied.
  ASSERT_EQ(apohost_test::LatencyFrames(run.out), long(kGainApoDelayFrames)) << run.out;
  for (size_t i = 0; i < output.samples.size(); ++i) {
    const size_t delayed = kGainApoDelayFrames * 2;
    const float expected = i < delayed ? 0.0f : input_.samples[i - delayed] * kGainApoGain;
    ASSERT_EQ(output.samples[i], expected) << "sample " << i;
  }
  // The figures come from the run: every period counted, the one
  // allocation of the APO's first call found, none after it.
  const uint64_t periods = (input_.Frames() + 479) / 480;
  EXPECT_NE(run.out.find("frames: " + std::to_string(input_.Frames()) + " in " +
                         std::to_string(periods) + " periods"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("first period 2; steady state 0"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("DllCanUnloadNow S_OK"), std::string::npos) << run.out;
  // The meters read and clear: what they show is said.
  EXPECT_NE(run.out.find("peak meters at the end (linear, channels 0-7; the peak since the last reader"),
            std::string::npos)
      << run.out;
  EXPECT_NE(ReadAll(root_ + "/run.svg").find("<svg"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/out.wav.partial"));
}

TEST_F(HostRun, PausesAndEventsAreAppliedWhereScheduled) {
  ASSERT_EQ(Register().code, 0);
  const Outcome run = Host({"-o", root_ + "/out.wav", "--at", "0.2:silence=100", "--at",
                            "0.1:sysfx=off", "--at", "0.3:gap=20"});
  ASSERT_EQ(run.code, 0) << run.err;
  // Ordered by time, each before the period of its time: 0.1 s is period 10;
  // the silence inserts 10 silent periods from period 20; the gap at 0.3 s
  // of stream time comes 10 periods later, at period 30.
  const std::regex lines("0\\.100 s  sysfx=off: applied before period 10[^\\n]*\\n"
                         "  0\\.200 s  silence=100: applied before period 20[^\\n]*\\n"
                         "  0\\.300 s  gap=20: applied before period 30");
  EXPECT_TRUE(std::regex_search(run.out, lines)) << run.out;
  EXPECT_NE(run.out.find("(10 silent)"), std::string::npos) << run.out;
  AudioClip output;
  std::string error;
  ASSERT_TRUE(apohost::ReadAudioFile(root_ + "/out.wav", output, error)) << error;
  EXPECT_EQ(output.Frames(), input_.Frames() + 4800);
  // The APO answers the silent periods with silent outputs whose samples it
  // leaves alone: they are silence, not the period before them again.
  for (size_t f = 20 * 480; f < 30 * 480; ++f) {
    ASSERT_EQ(output.samples[2 * f], 0.0f) << "frame " << f;
    ASSERT_EQ(output.samples[2 * f + 1], 0.0f) << "frame " << f;
  }
  // The delay line holds over the silence: what went in before it comes out after.
  for (size_t f = 30 * 480; f < 30 * 480 + kGainApoDelayFrames; ++f) {
    ASSERT_EQ(output.samples[2 * f], input_.samples[2 * (f - 10 * 480 - kGainApoDelayFrames)] * kGainApoGain)
        << "frame " << f;
  }
  // The switch was written where the engine reads it; the next stream starts
  // without the APO.
  const Outcome next = Host({"-o", root_ + "/next.wav"});
  ASSERT_EQ(next.code, 0) << next.err;
  EXPECT_NE(next.out.find("system effects are off"), std::string::npos) << next.out;
  ASSERT_TRUE(apohost::ReadAudioFile(root_ + "/next.wav", output, error)) << error;
  EXPECT_EQ(output.samples, input_.samples);
}

// --seconds sets the sample sound's length; with a file, which plays whole,
// the host says it is unused.
TEST_F(HostRun, SecondsWithAFileIsWarnedAbout) {
  ASSERT_EQ(Register().code, 0);
  const Outcome o = Host({"--seconds", "3", "-o", root_ + "/out.wav"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.err.find("warning: --seconds sets the length of the sample sound; " + root_ +
                       "/in.wav plays whole"),
            std::string::npos)
      << o.err;
  AudioClip output;
  std::string error;
  ASSERT_TRUE(apohost::ReadAudioFile(root_ + "/out.wav", output, error)) << error;
  EXPECT_EQ(output.Frames(), input_.Frames());
}

// An event that cannot be applied fails the run: one the schedule or the
// configuration rules out is refused before the stream starts, with nothing
// written; one the control tool refuses while it runs fails it at the end.
TEST_F(HostRun, EventsThatCannotBeAppliedMakeTheRunFail) {
  ASSERT_EQ(Register().code, 0);
  const struct {
    const char* what;
    std::vector<std::string> args;
    int code;
    const char* message;
    bool written;
  } cases[] = {
      {"past the end", {"--at", "3:mode=Movie"}, 1, "past the end of the stream", false},
      {"past the end after a silence", {"--at", "0.1:silence=100", "--at", "0.65:enable=0"}, 1,
       "past the end of the stream", false},
      {"unknown mode", {"--at", "0.1:mode=Cinema"}, 1, "has no mode Cinema", false},
      {"unknown public control", {"--at", "0.1:public=nosuch:X=1"}, 1,
       "has no public control nosuch:X", false},
      {"refused by the control tool", {"--at", "0.1:public=gain:Gain=abc"}, 2,
       "1 event was not applied", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(root_ + "/out.wav");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", root_ + "/out.wav"});
    const Outcome o = Host(args);
    EXPECT_EQ(o.code, c.code) << o.out << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_EQ(std::filesystem::exists(root_ + "/out.wav"), c.written);
    EXPECT_EQ(o.out.find("applied before period 0"), std::string::npos) << o.out;
  }
  // An event right before the end still has its period.
  const Outcome last = Host({"--at", "0.5:mode=Movie"});
  EXPECT_EQ(last.code, 0) << last.err;
  EXPECT_NE(last.out.find("mode=Movie: applied before period 50"), std::string::npos) << last.out;
}

// Reads one DWORD the test APOs left in the registry; 0 stands for a missing key or value, so the
// tests delete the key beforehand and wait for or expect something other than 0.
DWORD CaptureTrace(const char16_t* name) {
  HKEY key = nullptr;
  DWORD value = 0, size = sizeof value, type = 0;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCaptureTraceKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
      ERROR_SUCCESS) {
    value = 0;
  }
  RegCloseKey(key);
  return value;
}

TEST_F(HostRun, ACaptureObjectRunsInASecondProcessBesideTheRenderStream) {
  constexpr const char16_t* kCaptureW = u"{2E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}";
  (void)platform::RemoveAudioEndpoint(eCapture, kCaptureW);
  (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, kCaptureTraceKey);
  ASSERT_EQ(platform::AddAudioEndpoint(eCapture, kCaptureW, DEVICE_STATE_ACTIVE), ERROR_SUCCESS);
  ASSERT_EQ(Register().code, 0);
  const Outcome run = Host({"--capture", "--capture-apo", "ZNT Test Capture APO", "-o",
                            root_ + "/out.wav"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("paced in real time"), std::string::npos) << run.out;
  // The periods while the capture object appears are counted as such, not
  // as steady state; the side chain's state is said.
  EXPECT_NE(run.out.find("; while the capture object appeared 0 (the first 0.8 s)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("side chain: a pipe instance is free"), std::string::npos) << run.out;
  // Locked in a process of its own, streamed while the render side ran, and
  // unlocked when the host stopped it.
  const DWORD locker = CaptureTrace(u"Locked");
  EXPECT_NE(locker, 0u);
  EXPECT_NE(locker, DWORD(getpid()));
  EXPECT_GT(CaptureTrace(u"Periods"), 10u);
}

// With every pipe instance taken by other render streams the run has no
// side chain, and the report says so.
TEST_F(HostRun, TheReportSaysWhenNoPipeInstanceIsLeftForTheSideChain) {
  constexpr const char16_t* kCaptureW = u"{2E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}";
  (void)platform::RemoveAudioEndpoint(eCapture, kCaptureW);
  ASSERT_EQ(platform::AddAudioEndpoint(eCapture, kCaptureW, DEVICE_STATE_ACTIVE), ERROR_SUCCESS);
  ASSERT_EQ(Register().code, 0);
  std::vector<HANDLE> taken;
  for (uint32_t i = 0; i < ZNTNamedPipeAudio::kMaxReaders; ++i) {
    taken.push_back(CreateNamedPipeW(ZNTNamedPipeAudio::kPipeName, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                     0, ZNTNamedPipeAudio::kMaxReaders, 1928, 1928, 100, nullptr));
    ASSERT_NE(taken.back(), INVALID_HANDLE_VALUE);
  }
  const Outcome run = Host({"--capture", "--capture-apo", "ZNT Test Capture APO", "--json"});
  for (HANDLE h : taken) CloseHandle(h);
  ASSERT_EQ(run.code, 0) << run.err;
  const nlohmann::json r = nlohmann::json::parse(run.out);
  EXPECT_FALSE(r["side_chain"]["connected"].get<bool>());
  EXPECT_NE(r["side_chain"]["state"].get<std::string>().find("not connected: all 5 pipe instances are taken"),
            std::string::npos)
      << r["side_chain"];
}

// Starts a 30 s run, interrupts it once it streams, and expects exit code 130 and no output files,
// finished or partial.
TEST_F(HostRun, StoppedWithCtrlCItLeavesNothingHalfWritten) {
  ASSERT_EQ(Register().code, 0);
  // Files or traces of an earlier run would make the checks below fail, or end the wait too soon.
  std::filesystem::remove(root_ + "/out.wav");
  std::filesystem::remove(root_ + "/run.svg");
  (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, kCaptureTraceKey);
  const std::string program = std::string(ZNT_BIN_DIR) + "/apohost";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The sample sound in real time, long enough to be stopped half-way.
    execl(program.c_str(), program.c_str(), "--apo", "ZNT Test Gain APO", "--seconds", "30",
          "--no-progress", "-o", (root_ + "/out.wav").c_str(), "--picture",
          (root_ + "/run.svg").c_str(), static_cast<char*>(nullptr));
    // Reached only if execl failed; _exit ends the child without running the test program's own
    // exit handlers.
    _exit(127);
  }
  // Stopped while it streams: after the APO was locked, and a while on.
  for (int i = 0; i < 3000 && CaptureTrace(u"RenderLocked") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(CaptureTrace(u"RenderLocked"), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(kill(child, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The program must catch the signal and exit by itself; death by SIGINT would fail here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  for (const char* name : {"/out.wav", "/out.wav.partial", "/run.svg", "/run.svg.partial"}) {
    EXPECT_FALSE(std::filesystem::exists(root_ + name)) << name;
  }
}

// A tuned value scheduled while the tuning mode leaves tuned values unused
// is stored but does nothing: the host warns before the stream starts.
TEST_F(HostRun, ATunedValueTheTuningModeLeavesUnusedIsWarnedAbout) {
  ASSERT_EQ(Register().code, 0);
  const struct {
    const char* what;
    std::vector<std::string> args;
    bool warned;
  } cases[] = {
      {"no tuning mode set", {"--at", "0.1:tuned=gain:Gain=-300"}, true},
      {"the mode's own values", {"--at", "0.1:tuned=KAPO3-Tuning Mode=3", "--at", "0.2:tuned=gain:Gain=-300"}, true},
      {"tuned values used", {"--at", "0.1:tuned=KAPO3-Tuning Mode=1", "--at", "0.2:tuned=gain:Gain=-300"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = Host(c.args);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err.find("warning: the event tuned=gain:Gain=-300 comes while the tuning mode is") !=
                  std::string::npos,
              c.warned)
        << o.err;
  }
}

// The children of a host process: (pid, command line with blanks).
std::vector<std::pair<pid_t, std::string>> ChildrenOf(pid_t parent) {
  std::vector<std::pair<pid_t, std::string>> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadAll(entry.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) continue;
    std::string command = ReadAll(entry.path().string() + "/cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    children.emplace_back(std::stoi(name), command);
  }
  return children;
}

// Whether a process runs (a zombie has ended).
bool Running(pid_t pid) {
  const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// A control tool that holds a tuned block for the host ends with the host,
// even when the host is killed and cannot stop it.
TEST_F(HostRun, TheToolHoldingATunedBlockEndsWhenTheHostIsKilled) {
  ASSERT_EQ(Register().code, 0);
  const std::string program = std::string(ZNT_BIN_DIR) + "/apohost";
  const pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    execl(program.c_str(), program.c_str(), "--apo", "ZNT Test Gain APO", "--seconds", "30", "--no-progress",
          "--quiet", "--at", "0.1:tuned=KAPO3-Tuning Mode=1", static_cast<char*>(nullptr));
    _exit(127);
  }
  pid_t holder = -1;
  for (int i = 0; i < 1000 && holder < 0; ++i) {
    for (const auto& [pid, command] : ChildrenOf(host)) {
      if (command.find("tuned") != std::string::npos && command.find("--hold") != std::string::npos) holder = pid;
    }
    if (holder < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(holder, 0) << "no holding control tool started";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // it holds the block now
  ASSERT_TRUE(Running(holder));
  ASSERT_EQ(kill(host, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(host, &status, 0), host);
  bool ended = false;
  for (int i = 0; i < 300 && !ended; ++i) {
    ended = !Running(holder);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) kill(holder, SIGKILL);  // leave nothing behind for the next test
  EXPECT_TRUE(ended) << "the control tool outlived the host";
}

// Runs the host as a child with a limit on the size of the files it
// writes; its exit code (-1 when killed) and standard error.
std::pair<int, std::string> HostWithFileSizeLimit(const std::vector<std::string>& args, rlim_t bytes,
                                                  const std::string& errPath) {
  const std::string program = std::string(ZNT_BIN_DIR) + "/apohost";
  const pid_t child = fork();
  if (child == 0) {
    const rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_FSIZE, &limit);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadAll(errPath)};
}

// A write the file system refuses (here: over the file-size limit) fails
// the run and leaves no file, whole or partial.
TEST_F(HostRun, AFailedWriteLeavesNoFile) {
  ASSERT_EQ(Register().code, 0);
  const std::string out = root_ + "/limited/out.wav";
  std::filesystem::create_directories(root_ + "/limited");
  // The output is about 195 kB; 64 kB are allowed.
  const auto [code, err] = HostWithFileSizeLimit(
      {root_ + "/in.wav", "--apo", "ZNT Test Gain APO", "--no-progress", "-o", out}, 64 * 1024, root_ + "/err.txt");
  EXPECT_EQ(code, 2) << err;
  EXPECT_NE(err.find("cannot write"), std::string::npos) << err;
  EXPECT_NE(err.find("File too large"), std::string::npos) << err;
  EXPECT_TRUE(std::filesystem::is_empty(root_ + "/limited"));
}

// Ctrl-C once the output is being written still stops the run, and leaves
// nothing.
TEST_F(HostRun, CtrlCWhileTheOutputIsWrittenStopsTheRun) {
  ASSERT_EQ(Register().code, 0);
  const std::string out = root_ + "/long/out.wav";
  std::filesystem::create_directories(root_ + "/long");
  const std::string program = std::string(ZNT_BIN_DIR) + "/apohost";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl(program.c_str(), program.c_str(), "--apo", "ZNT Test Gain APO", "--seconds", "900", "--fast",
          "--quiet", "-o", out.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 3000 && !std::filesystem::exists(out + ".partial"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(std::filesystem::exists(out + ".partial"));
  ASSERT_EQ(kill(child, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_TRUE(std::filesystem::is_empty(root_ + "/long"));
}

TEST_F(HostRun, ErrorsNameWhatIsWrongAndTheRemedy) {
  std::ofstream(root_ + "/noise.wav") << "not a sound file";
  std::filesystem::remove(root_ + "/out.wav");
  const struct {
    const char* what;
    bool registered;
    std::vector<std::string> args;
    int code;
    const char* message;
  } cases[] = {
      {"unregistered module", false, {root_ + "/in.wav", "--apo", "ZNT Test Gain APO"}, 2,
       "register the module first"},
      {"unknown APO", true, {root_ + "/in.wav", "--apo", "ZNT Nothing"}, 2,
       "registered: \"ZNT Test Gain APO\""},
      {"missing file", true, {root_ + "/none.wav", "--apo", "ZNT Test Gain APO"}, 2, "none.wav"},
      {"unreadable file", true, {root_ + "/noise.wav", "--apo", "ZNT Test Gain APO"}, 2,
       "noise.wav"},
      {"unsupported format", true,
       {root_ + "/in.wav", "--apo", "ZNT Test Gain APO", "--channels", "6"}, 1,
       "can only spread a mono file"},
      {"output in a missing folder", true,
       {root_ + "/in.wav", "--apo", "ZNT Test Gain APO", "-o", root_ + "/none/out.wav"}, 2,
       "does not exist"},
      {"output is a directory", true, {root_ + "/in.wav", "--apo", "ZNT Test Gain APO", "-o", root_}, 2,
       "is a directory"},
      {"picture in a missing folder", true,
       {root_ + "/in.wav", "--apo", "ZNT Test Gain APO", "--picture", root_ + "/none/run.svg"}, 2,
       "does not exist"},
      {"rate of a file", true,
       {root_ + "/in.wav", "--apo", "ZNT Test Gain APO", "--rate", "44100"}, 1,
       "is at 48000 Hz"},
      {"refused format", true,
       {"--apo", "ZNT Test Gain APO", "--channels", "6", "--seconds", "0.1", "--fast"}, 2,
       "choose --channels"},
      {"bad event", true, {"--at", "1:volume=3"}, 1, "unknown event \"volume\""},
      {"no endpoint", true, {"--endpoint", "{3E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}"}, 2,
       "apoctl add render GUID"},
      {"not a module", true, {"--register", root_ + "/noise.wav"}, 2, "does not load"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.registered) ASSERT_EQ(Register().code, 0);
    const Outcome o = RunProgram("apohost", c.args);
    EXPECT_EQ(o.code, c.code) << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_FALSE(std::filesystem::exists(root_ + "/out.wav"));
    EXPECT_EQ(o.out.find("frames:"), std::string::npos) << "refused only after the stream:\n" << o.out;
  }
  // A configuration the system refuses would leave the audio unprocessed;
  // the run stops and applies none of its events, not even one at 0 s.
  const struct {
    const char* what;
    const char* source;  // null: none
    const char* message;
  } configurations[] = {
      {"missing configuration", nullptr, "is missing or cannot be read"},
      {"unsigned configuration", ZNT_UNSIGNED_SAMPLE_CONFIG, "is not signed"},
  };
  for (const auto& c : configurations) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(ConfigurationPath());
    if (c.source != nullptr) PlaceConfiguration(c.source);
    const Outcome o = Host({"-o", root_ + "/out.wav", "--at", "0:global=KAPO3-Mic Monitor Enable=1"});
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("would pass the audio through unprocessed"), std::string::npos) << o.err;
    EXPECT_FALSE(std::filesystem::exists(root_ + "/out.wav"));
    EXPECT_FALSE(std::filesystem::exists(root_ + "/out.wav.partial"));
    PlaceConfiguration(ZNT_SAMPLE_CONFIG);
    const Outcome globals = RunProgram("apoctl", {"global", "{1E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}"});
    EXPECT_NE(globals.out.find("KAPO3-Mic Monitor Enable = 0"), std::string::npos) << globals.out << globals.err;
  }
}

// Help and version: every option, event and exit code; nothing made for
// them, not even the platform root.
TEST_F(HostRun, HelpAndVersionSayEverythingAndTouchNothing) {
  const std::string absent = root_ + "/no/such/root";
  for (const char* flag : {"--help", "-h", "--version"}) {
    SCOPED_TRACE(flag);
    const std::string command = "ZNT_PLATFORM_ROOT='" + absent + "' " + std::string(ZNT_BIN_DIR) +
                                "/apohost " + flag + " >" + root_ + "/help.txt 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::exists(root_ + "/no"));
    const std::string text = ReadAll(root_ + "/help.txt");
    if (std::string(flag) == "--version") {
      EXPECT_TRUE(std::regex_match(text, std::regex("apohost [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << text;
      continue;
    }
    for (const char* word :
         {"--output", "--picture", "--endpoint", "--apo", "--rate", "--channels", "--period-ms", "--seconds",
          "--realtime", "--fast", "--at", "--capture", "--capture-signal", "--capture-apo", "--register",
          "--no-progress", "--quiet", "--json", "--version", "mode=", "public=", "tuned=", "global=", "enable=",
          "sysfx=", "silence=", "gap=", "50%", "default 48000", "in Hz", "milliseconds", "Exit codes",
          "130", "interrupted", "wrong usage", "peak since their last reader"}) {
      EXPECT_NE(text.find(word), std::string::npos) << word;
    }
    EXPECT_EQ(text.find("--capture-role"), std::string::npos);  // the second process's own
  }
}

// The JSON report carries the text report's figures; --quiet prints none.
TEST_F(HostRun, JsonReportHasTheTextReportsFiguresAndQuietPrintsNothing) {
  ASSERT_EQ(Register().code, 0);
  const std::vector<std::string> args = {"--at", "0.1:silence=100", "--at", "0.2:mode=Movie", "-o",
                                         root_ + "/out.wav"};
  const Outcome text = Host(args);
  ASSERT_EQ(text.code, 0) << text.err;
  std::vector<std::string> jsonArgs = args;
  jsonArgs.push_back("--json");
  const Outcome json = Host(jsonArgs);
  ASSERT_EQ(json.code, 0) << json.err;
  const nlohmann::json r = nlohmann::json::parse(json.out);
  const auto frames = r["stream"]["frames"].get<uint64_t>();
  const auto periods = r["stream"]["periods"].get<uint64_t>();
  EXPECT_EQ(frames, input_.Frames() + 4800);
  EXPECT_NE(text.out.find("frames: " + std::to_string(frames) + " in " + std::to_string(periods) +
                          " periods (" + std::to_string(r["stream"]["silent_periods"].get<uint64_t>()) +
                          " silent)"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(r["latency"]["frames"].get<long>(), apohost_test::LatencyFrames(text.out));
  EXPECT_EQ(r["latency"]["frames"].get<long>(), long(kGainApoDelayFrames));
  ASSERT_EQ(r["events"].size(), 2u);
  EXPECT_EQ(r["events"][1]["event"], "mode=Movie");
  // 0.2 s of stream time: after the 10 silent periods from 0.1 s.
  EXPECT_EQ(r["events"][1]["period"].get<uint64_t>(), 20u);
  EXPECT_TRUE(r["events"][1]["applied"].get<bool>());
  EXPECT_NE(text.out.find("mode=Movie: applied before period 20"), std::string::npos) << text.out;
  // Each run starts with what the one before left.
  EXPECT_NE(text.out.find("started with: mode Music/Speakers (the configuration's default; no mode stored); "
                          "system effects on; KAPO3-Mic Monitor Enable = 0; KAPO3-Process Enable = 1"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(r["started_with"]["mode"], "Movie/Speakers");
  std::string levels = "output level per second (dBFS):";
  for (const auto& db : r["output_level_per_second_dbfs"]) {
    char number[32];
    std::snprintf(number, sizeof number, " %.1f", db.get<double>());
    levels += number;
  }
  EXPECT_NE(text.out.find(levels + "\n"), std::string::npos) << levels << "\n" << text.out;
  EXPECT_EQ(r["heap_calls"]["first_period"].get<long>(), 2);
  EXPECT_EQ(r["heap_calls"]["steady_state"].get<long>(), 0);
  EXPECT_NE(r["output"].get<std::string>().find("out.wav"), std::string::npos);
  EXPECT_EQ(r["peak_meters"]["what"], "the peak since the last reader (reading clears the meters)");

  std::filesystem::remove(root_ + "/out.wav");
  std::vector<std::string> quietArgs = args;
  quietArgs.push_back("--quiet");
  const Outcome quiet = Host(quietArgs);
  EXPECT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
  EXPECT_TRUE(std::filesystem::exists(root_ + "/out.wav"));
}

// --opt=value and "--" reach the same run as the spaced forms.
TEST_F(HostRun, EqualsFormsAndDoubleDashRunAsTheSpacedForms) {
  ASSERT_EQ(Register().code, 0);
  const Outcome run = RunProgram("apohost", {"--apo=ZNT Test Gain APO", "--no-progress", "--at=0.1:mode=Movie",
                                             "--output=" + root_ + "/eq.wav", "--", root_ + "/in.wav"});
  EXPECT_EQ(run.code, 0) << run.err;
  AudioClip output;
  std::string error;
  ASSERT_TRUE(apohost::ReadAudioFile(root_ + "/eq.wav", output, error)) << error;
  EXPECT_EQ(output.Frames(), input_.Frames());
  EXPECT_NE(run.out.find("mode=Movie: applied before period 10"), std::string::npos) << run.out;
}

// Every form in use: the host's own call of its capture process, the demo
// script, the README and the tests' forms parse as they always did.
TEST(HostOptions, EveryFormInUseKeepsItsMeaning) {
  const struct {
    const char* where;
    std::vector<std::string> args;
    std::function<void(const apohost::HostOptions&)> check;
  } cases[] = {
      {"demo.sh run",
       {"--endpoint", "{9B3C1F6E-2D4A-4C8B-9E71-5A6D0C2B7F11}", "--seconds", "6", "--at", "50%:mode=Movie", "-o",
        "/d/output.wav", "--picture", "/d/run.svg"},
       [](const apohost::HostOptions& o) {
         EXPECT_EQ(o.endpoint, "{9B3C1F6E-2D4A-4C8B-9E71-5A6D0C2B7F11}");
         EXPECT_EQ(o.seconds, 6.0);
         ASSERT_EQ(o.events.size(), 1u);
         EXPECT_EQ(o.events[0].percent, 50.0);
         EXPECT_EQ(o.events[0].args, (std::vector<std::string>{"mode", "Movie"}));
         EXPECT_EQ(o.output, "/d/output.wav");
         EXPECT_EQ(o.picture, "/d/run.svg");
         EXPECT_TRUE(o.realtime);
       }},
      {"demo.sh with a file", {"/d/song.wav", "--endpoint", "{X}", "--at", "50%:mode=Movie"},
       [](const apohost::HostOptions& o) {
         EXPECT_EQ(o.input, "/d/song.wav");
         EXPECT_FALSE(o.realtime);
       }},
      {"register", {"--register", "/p/ZNT_APO_Tovan.dll"},
       [](const apohost::HostOptions& o) { EXPECT_EQ(o.registerModule, "/p/ZNT_APO_Tovan.dll"); }},
      {"README run",
       {"song.flac", "-o", "out.wav", "--picture", "run.svg", "--at", "5:mode=Movie", "--at",
        "10:public=gain:Gain=-600", "--at", "15:enable=0", "--at", "20:sysfx=off", "--at", "25:gap=400", "--at",
        "30:silence=500"},
       [](const apohost::HostOptions& o) {
         EXPECT_EQ(o.input, "song.flac");
         ASSERT_EQ(o.events.size(), 6u);
         EXPECT_EQ(o.events[1].args, (std::vector<std::string>{"public", "gain:Gain", "-600"}));
         EXPECT_EQ(o.events[5].pauseMs, 500u);
       }},
      {"README capture", {"song.wav", "--capture-signal", "voice.wav"},
       [](const apohost::HostOptions& o) {
         EXPECT_TRUE(o.capture);
         EXPECT_EQ(o.captureSignal, "voice.wav");
         EXPECT_TRUE(o.realtime);
       }},
      {"README help", {"--help"}, [](const apohost::HostOptions& o) { EXPECT_TRUE(o.help); }},
      {"the host's capture process",
       {"--capture-role", "--no-progress", "--seconds", "38.00", "--apo", "ZNT Test Capture APO", "voice.wav"},
       [](const apohost::HostOptions& o) {
         EXPECT_TRUE(o.captureRole);
         EXPECT_FALSE(o.progress);
         EXPECT_EQ(o.seconds, 38.0);
         EXPECT_EQ(o.apo, "ZNT Test Capture APO");
         EXPECT_EQ(o.input, "voice.wav");
       }},
      {"tests' forms",
       {"in.wav", "--apo", "ZNT Test Gain APO", "--no-progress", "--channels", "6", "--rate", "44100",
        "--period-ms", "5", "--realtime", "--fast", "--capture", "--capture-apo", "C"},
       [](const apohost::HostOptions& o) {
         EXPECT_EQ(o.channels, 6u);
         EXPECT_EQ(o.rate, 44100u);
         EXPECT_TRUE(o.rateGiven);
         EXPECT_EQ(o.periodMs, 5u);
         EXPECT_TRUE(o.realtime);  // --capture paces in real time
         EXPECT_EQ(o.captureApo, "C");
       }},
      {"the last pace wins", {"--fast", "--realtime", "--fast"},
       [](const apohost::HostOptions& o) { EXPECT_FALSE(o.realtime); }},
      {"equals forms and --", {"--output=o.wav", "--at=1:mode=Movie", "--seconds=2", "--", "-odd.wav"},
       [](const apohost::HostOptions& o) {
         EXPECT_EQ(o.output, "o.wav");
         EXPECT_EQ(o.events.size(), 1u);
         EXPECT_EQ(o.seconds, 2.0);
         EXPECT_EQ(o.input, "-odd.wav");
       }},
      {"report forms", {"--json", "-q"},
       [](const apohost::HostOptions& o) {
         EXPECT_TRUE(o.json);
         EXPECT_TRUE(o.quiet);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    apohost::HostOptions options;
    std::string error;
    ASSERT_TRUE(apohost::ParseHostOptions(c.args, options, error)) << error;
    c.check(options);
  }
}

// Needs no endpoint or program: it calls the parser directly, once with events it must translate
// and then with arguments it must refuse.
TEST(HostOptions, EventsParseIntoTheToolsWordsAndSortByTime) {
  apohost::HostOptions options;
  std::string error;
  ASSERT_TRUE(apohost::ParseHostOptions(
      {"in.wav", "--at", "2:public=gain:Gain=-600", "--at", "1:mode=Movie/Speakers", "--at",
       "1:enable=0", "--at", "0.5:tuned=KAPO3-Tuning Mode=2", "--at", "3:gap=400"},
      options, error))
      << error;
  EXPECT_FALSE(options.realtime);  // a file goes as fast as possible
  // Expected in time order. The two events at 1 s keep the order of the command line, mode before
  // enable. A name before the slash or equals sign and the value after it become separate words;
  // enable turns into a global setting, and gap has no words but a pause length.
  const std::vector<std::vector<std::string>> words = {
      {"tuned", "KAPO3-Tuning Mode", "2"},
      {"mode", "Movie", "Speakers"},
      {"global", "KAPO3-Process Enable", "0"},
      {"public", "gain:Gain", "-600"},
      {},
  };
  ASSERT_EQ(options.events.size(), words.size());
  for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(options.events[i].args, words[i]) << i;
  EXPECT_EQ(options.events[4].pauseMs, 400u);

  const struct {
    std::vector<std::string> args;
    const char* message;
  } refused[] = {
      {{"--at", "x:mode=Movie"}, "--at takes SECONDS:EVENT"},
      {{"--at", "1:mode="}, "needs a value"},
      {{"--at", "1:enable=2"}, "enable takes 0 or 1"},
      {{"--at", "1:gap=0"}, "gap takes milliseconds"},
      {{"--at", "1:public=gain"}, "takes NAME=VALUE"},
      {{"--rate", "4000"}, "--rate takes"},
      {{"--period-ms"}, "needs a value"},
      {{"a.wav", "b.wav"}, "one input file only"},
      {{"--loud"}, "unknown option --loud"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.message);
    apohost::HostOptions o;
    EXPECT_FALSE(apohost::ParseHostOptions(r.args, o, error));
    EXPECT_NE(error.find(r.message), std::string::npos) << error;
  }
}

}  // namespace
