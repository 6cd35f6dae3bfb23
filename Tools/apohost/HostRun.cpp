// The run in its steps: the plan (the sound, its format and the schedule,
// checked before anything starts), the session (the endpoint, the capture
// object, the APO locked), the stream (the real-time thread), the control
// (the configuration checks on a thread of their own as the stream begins;
// the input, the events and the progress on the control thread; the output
// file and the measures of the output on the output thread) and the report
// (text or JSON, the output file and the picture).
//
// The stream loop (StreamThread) is the host's real-time thread: it makes the
// APOProcess calls and measures them. It allocates nothing once started (the
// ring of blocks it works in is made before), takes no lock, and its only
// system calls are the clock reads around each call, the sleeps of the
// pacing and of a scheduled gap, and the futex waits and wakes by which it
// meets the other two threads at each block and each event.
//
// Memory: the sound passes through a ring of a few blocks; levels, timings
// and the picture's curves are summarised as the run goes, and only short
// windows of samples around the settings events are kept in full. A run
// needs the same memory for a minute as for hours.
#include "Tools/apohost/HostRun.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "Core/audio/ZNTNamedPipeAudio.h"
#include "Core/engine/ZNTAPOEndpointInfo.h"
#include "Tools/common/Endpoints.h"
#include "Core/engine/ZNTAPOSharedMeter.h"
#include "Core/settings/ZNTSharedMemory.h"
#include "Platform/base/Guid.h"
#include "Platform/base/PlatformRoot.h"
#include "Platform/base/WideText.h"
#include "Platform/com/PropertyStore.h"
#include "Platform/heapcalls/HeapCallCounter.h"
#include "Platform/mmdevice/DeviceControl.h"
#include "Platform/module/Module.h"
#include "Platform/module/PathTranslation.h"
#include "Platform/pipe/Pipe.h"
#include "Tools/apoctl/ApoCtl.h"
#include "Tools/apohost/ApoSession.h"
#include "Tools/apohost/AudioClip.h"
#include "Tools/apohost/HostOptions.h"
#include "Tools/apohost/PeriodStats.h"
#include "Tools/apohost/RunPicture.h"
#include "Tools/apohost/SampleSound.h"
#include "Tools/common/ExitCodes.h"

// Plays a sound through an APO on an audio endpoint in fixed periods, applies scheduled events on
// the way, then prints a report and can write the output and a picture of the levels. The input
// and options are turned into a plan of steps, and a stream thread walks the plan while the
// calling thread starts the control tool for settings events and draws the progress. The two meet
// in a small block of atomics: the stream stops at a settings event until the other thread has
// answered. Results are read only after the stream thread is joined, and child processes are
// stopped before the report.
extern char** environ;

namespace apohost {
namespace {

constexpr int kDone = tools::kExitDone;
constexpr int kUsage = tools::kExitUsage;
constexpr int kFailed = tools::kExitFailed;
constexpr int kStopped = tools::kExitInterrupted;
// After a settings event a fast run keeps real-time pace this long, so that
// the system's settings thread meets the stream as it would in real time.
constexpr double kSettleSeconds = 0.5;
// A capture object that appears is seen by the render side's watcher within
// 300 ms; its set-up is counted for what it is until the settling after it.
constexpr double kCaptureAppearSeconds = 0.3 + kSettleSeconds;
// The ring between the threads of the run: blocks of about this many frames,
// as many as make about kRingBytes of input and output, so that the stream
// runs on through a pause of the file's reads or writes of some milliseconds.
constexpr uint32_t kBlockFrames = 16384;
constexpr size_t kRingBytes = size_t(8) << 20;
constexpr size_t kMinRingBlocks = 8;
constexpr size_t kMaxRingBlocks = 64;
// Sample windows kept around each settings event, for the zooms: from this
// long before the setting is written to this long after.
constexpr double kZoomBeforeSeconds = 0.1;
constexpr double kZoomAfterSeconds = 1.0;
constexpr size_t kMaxZooms = 8;
// Windows of the picture's curves.
constexpr size_t kPictureWindows = 2000;

// Heap calls (allocations and frees) the calling thread has made so far.
long ThreadHeapCalls() { return platform::ThreadAllocations() + platform::ThreadFrees(); }

// Set by the stop signals; lock-free, so the handler may store it.
std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free);
extern "C" void OnHostStopSignal(int) { g_stop = 1; }

// Monotonic, so a change of the system's date cannot bend a measurement. SleepUntilNs uses the
// same clock, which is why its deadlines can be computed from this value.
int64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The deadline is absolute: a sleep resumed after a signal is not lengthened, and a deadline
// already past returns at once, which lets a late stream catch up. A stop request ends the wait
// early when the signal interrupts this thread.
void SleepUntilNs(int64_t deadline) {
  timespec t;
  t.tv_sec = deadline / 1000000000;
  t.tv_nsec = deadline % 1000000000;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR && g_stop == 0) {
  }
}

// Text without blanks at either end (a description without its prefix
// starts with one).
std::string Trimmed(const std::string& text) {
  // Text of blanks only gives npos here, and substr would throw on that, so it becomes an empty
  // string.
  const size_t first = text.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::string Fixed(double value, int digits) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(digits) << value;
  return s.str();
}

// ---- The platform root and the endpoints --------------------------------------

// The endpoint named by `text`, or the default one of the flow, or the first
// active one (the tools' shared lookup). False with a message when there is
// none or it is not active.
bool FindEndpoint(EDataFlow flow, const std::string& text, ZNTWString& guid,
                  ZNTAPOEndpointInfo& info, std::string& error) {
  tools::FoundEndpoint found;
  const tools::Lookup lookup = text.empty() ? tools::FindDefaultEndpoint(flow, &found, &error)
                                            : tools::FindEndpoint(text, {flow}, &found, &error);
  if (lookup != tools::Lookup::kFound) return false;
  guid = found.guid;
  if (found.state != DEVICE_STATE_ACTIVE) {
    error = std::string("the ") + tools::FlowName(flow) + " endpoint " + platform::WideToUtf8(guid) +
            " is not active; apoctl state " + platform::WideToUtf8(guid) + " active";
    return false;
  }
  (void)info.Set(found.device.Get(), flow == eRender);
  return true;
}

// ---- Other processes: the control tool and the capture object ----------------------

// ---- Other processes: the control tool and the capture object ----------------------

// A started program with its standard output on a pipe.
struct Child {
  // -1 means no process, so Stop on a Child that was never started, or was already waited for,
  // does nothing. There is no destructor: whoever holds a started Child must call Wait or Stop, or
  // the process and the pipe stay behind.
  pid_t pid = -1;
  int output = -1;  // read end of its standard output

  // Reads one line of its output; false at its end.
  bool ReadLine(std::string& line) {
    // Reads byte by byte and so keeps nothing buffered between calls, which lets a Child be copied
    // in mid-stream. An empty line returns true with empty text; a last line without a newline is
    // still delivered before false is returned.
    line.clear();
    char c;
    while (true) {
      const ssize_t n = read(output, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return !line.empty();
      if (c == '\n') return true;
      line += c;
    }
  }
  // Waits for it; its exit code, or 128 + signal.
  int Wait() {
    // The pipe is closed only after the process has ended, so a child that is still writing does
    // not lose its reader. Death by SIGTERM (15) gives 143.
    if (pid < 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    if (output >= 0) close(output);
    output = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void Stop() {
    if (pid > 0) kill(pid, SIGTERM);
    (void)Wait();
  }
};

// Starts program with its standard output on a pipe. The child never
// outlives the host: before it runs the program it asks the kernel for
// SIGTERM when the host dies (even by SIGKILL), and ends at once when the
// host is already gone. Called from the host's main thread, whose end the
// kernel counts as the host's.
bool Spawn(const std::string& program, const std::vector<std::string>& args, Child& child) {
  int fds[2];
  if (access(program.c_str(), X_OK) != 0 || pipe2(fds, O_CLOEXEC) != 0) return false;
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
    if (dup2(fds[1], 1) < 0) _exit(127);
    execve(program.c_str(), argv.data(), environ);
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    child.pid = -1;
    return false;
  }
  child.pid = pid;
  child.output = fds[0];
  return true;
}

// The operating modes as the control tool lists them ("apoctl modes"): the
// current one first marked "* ", each with its public controls.
struct ConfiguredMode {
  std::string mode, speaker;
  std::vector<std::string> publics;
};
struct ConfiguredModes {
  std::vector<ConfiguredMode> modes;
  int current = -1;
};

ConfiguredModes ParseModes(const std::vector<std::string>& lines) {
  ConfiguredModes list;
  for (const std::string& line : lines) {
    if (line.rfind("    public:", 0) == 0 && !list.modes.empty()) {
      std::istringstream words(line.substr(11));
      for (std::string w; words >> w;) list.modes.back().publics.push_back(w.substr(0, w.rfind('=')));
    } else if (line.size() > 2 && (line.rfind("* ", 0) == 0 || line.rfind("  ", 0) == 0) &&
               line[2] != ' ') {
      const std::string key = line.substr(2, line.find("  ", 2) - 2);
      const size_t slash = key.find('/');
      if (line[0] == '*') list.current = int(list.modes.size());
      list.modes.push_back({key.substr(0, slash),
                            slash == std::string::npos ? std::string() : key.substr(slash + 1), {}});
    }
  }
  return list;
}

// Checks the events that name modes and public controls against the
// configured modes, following the mode events in order. False with a
// message for the first that names what is not there.
bool CheckEventsAgainstModes(const std::vector<HostEvent>& events, const ConfiguredModes& list,
                             std::string& error) {
  int current = list.current;
  auto names = [&] {
    std::string all;
    for (const ConfiguredMode& m : list.modes) all += " " + m.mode + "/" + m.speaker;
    return all;
  };
  for (const HostEvent& e : events) {
    if (e.kind == EventKind::Mode) {
      int found = -1;
      for (size_t i = 0; i < list.modes.size(); ++i) {
        const ConfiguredMode& m = list.modes[i];
        if (m.mode != e.args[1] || (e.args.size() > 2 && m.speaker != e.args[2])) continue;
        if (found < 0 || (current >= 0 && m.speaker == list.modes[size_t(current)].speaker)) found = int(i);
      }
      if (found < 0) {
        error = "the event " + e.text + ": the configuration has no mode " + e.args[1] +
                (e.args.size() > 2 ? "/" + e.args[2] : std::string()) + "; its modes are:" + names();
        return false;
      }
      current = found;
    } else if (e.kind == EventKind::Public && current >= 0) {
      const ConfiguredMode& m = list.modes[size_t(current)];
      if (std::find(m.publics.begin(), m.publics.end(), e.args[1]) == m.publics.end()) {
        std::string publics;
        for (const std::string& p : m.publics) publics += " " + p;
        error = "the event " + e.text + ": mode " + m.mode + "/" + m.speaker +
                " has no public control " + e.args[1] + "; its public controls are:" + publics;
        return false;
      }
    }
  }
  return true;
}

// ---- Step 1: the plan -------------------------------------------------------------------

// Where the sound comes from: a file, or the sample sound; a mono file is
// spread to the stream's channels.
struct Source {
  SoundReader file;
  std::optional<SampleSoundGenerator> sample;
  uint32_t channels = 0;  // of the source
  std::vector<float> mono;

  uint64_t Frames() const { return sample ? sample->Frames() : file.Frames(); }
  // Reads up to `frames` frames of `streamChannels` channels.
  uint64_t Read(float* samples, uint64_t frames, uint32_t streamChannels) {
    if (sample) return sample->Fill(samples, frames);
    if (streamChannels == channels) return file.Read(samples, frames);
    mono.resize(frames);
    const uint64_t got = file.Read(mono.data(), frames);
    for (uint64_t f = 0; f < got; ++f) std::fill_n(samples + f * streamChannels, streamChannels, mono[f]);
    return got;
  }
};

// An event's place in the stream: it applies before `period`; a silence
// makes `silentPeriods` silent periods from there.
struct PlannedEvent {
  uint64_t period = 0;
  uint64_t silentPeriods = 0;
};

struct Plan {
  uint32_t rate = 0;
  uint32_t channels = 0;
  uint32_t periodFrames = 0;
  uint64_t inputFrames = 0;
  uint64_t periods = 0;
  uint64_t silentPeriods = 0;
  uint64_t streamFrames = 0;  // the input and the inserted silence
  std::vector<PlannedEvent> events;  // as options.events
  std::vector<std::string> warnings;

  double Seconds(uint64_t period) const { return double(period) * periodFrames / rate; }
};

// The periods of the stream and where each event goes: every event whose
// time has come goes before the next period; several at the same period
// each get a period of their own. False for the first event that comes
// after the last period.
bool PlaceEvents(const HostOptions& options, Plan& plan, std::string& error) {
  uint64_t period = 0, frame = 0;  // the next period and its first input frame
  for (const HostEvent& e : options.events) {
    const uint64_t end =
        period + (plan.inputFrames - std::min(frame, plan.inputFrames) + plan.periodFrames - 1) / plan.periodFrames;
    uint64_t at = std::max<uint64_t>(period, uint64_t(std::max(0.0, std::floor(e.seconds * plan.rate / plan.periodFrames))));
    while (at > period && plan.Seconds(at - 1) + 1e-9 >= e.seconds) --at;
    while (plan.Seconds(at) + 1e-9 < e.seconds) ++at;
    if (at >= end) {
      error = "the event " + e.text + " at " + Fixed(e.seconds, 3) + " s is past the end of the stream (" +
              Fixed(plan.Seconds(end), 3) + " s); schedule it earlier, or give a longer sound";
      return false;
    }
    frame += (at - period) * plan.periodFrames;
    period = at;
    PlannedEvent placed{period, 0};
    if (e.kind == EventKind::Silence) {
      placed.silentPeriods = std::max<uint64_t>(
          1, (uint64_t(e.pauseMs) * plan.rate / 1000 + plan.periodFrames - 1) / plan.periodFrames);
      period += placed.silentPeriods;
      plan.silentPeriods += placed.silentPeriods;
    } else {
      period += 1;
      frame += plan.periodFrames;
    }
    plan.events.push_back(placed);
  }
  plan.periods = period + (plan.inputFrames - std::min(frame, plan.inputFrames) + plan.periodFrames - 1) / plan.periodFrames;
  plan.streamFrames = plan.inputFrames + plan.silentPeriods * plan.periodFrames;
  return true;
}

// Warnings for a schedule that runs but does not do what it seems to: tuned
// values while the tuning mode leaves them unused.
void WarnAboutTuning(const HostOptions& options, Plan& plan) {
  long tuningMode = 0;  // a new tuned block starts with public values only
  for (const HostEvent& e : options.events) {
    if (e.kind != EventKind::Tuned) continue;
    if (e.args[1] == "KAPO3-Tuning Mode") {
      tuningMode = std::atol(e.args[2].c_str());
    } else if (tuningMode == 0 || tuningMode == 3) {
      plan.warnings.push_back("the event " + e.text + " comes while the tuning mode is " +
                              std::to_string(tuningMode) +
                              (tuningMode == 0 ? " (public values only)" : " (the mode's own values)") +
                              ", so the tuned value is stored but unused; schedule "
                              "tuned=KAPO3-Tuning Mode=1 or 2 before it");
    }
  }
}

// The sound and its format, the period and the schedule. The exit code of
// a failure, or kDone.
int MakePlan(HostOptions& options, Source& source, Plan& plan, std::ostream& err) {
  std::string error;
  if (!options.input.empty()) {
    if (!source.file.Open(options.input, error)) {
      err << "apohost: " << error << "\n";
      return kFailed;
    }
    source.channels = source.file.Channels();
    plan.rate = source.file.SampleRate();
    if (options.rateGiven && options.rate != plan.rate) {
      err << "apohost: " << options.input << " is at " << plan.rate
          << " Hz and the stream runs at the file's rate; convert the file for " << options.rate
          << " Hz, or leave out --rate\n";
      return kUsage;
    }
    if (options.secondsGiven) {
      plan.warnings.push_back("--seconds sets the length of the sample sound; " + options.input +
                              " plays whole (cut the file to play a part of it)");
    }
  } else {
    plan.rate = options.rate;
    source.channels = options.channels != 0 ? options.channels : (options.captureRole ? 1 : 2);
  }
  plan.channels = options.channels != 0 ? options.channels : source.channels;
  if (plan.channels != source.channels && source.channels != 1) {
    err << "apohost: " << options.input << " has " << source.channels << " channels; --channels "
        << plan.channels << " can only spread a mono file\n";
    return kUsage;
  }
  if (options.input.empty()) source.sample.emplace(plan.rate, plan.channels, options.seconds);
  plan.inputFrames = source.Frames();
  plan.periodFrames = std::max<uint32_t>(1, plan.rate * options.periodMs / 1000);
  SetSoundLength(options, double(plan.inputFrames) / plan.rate);
  if (!PlaceEvents(options, plan, error)) {
    err << "apohost: " << error << "\n";
    return kUsage;
  }
  WarnAboutTuning(options, plan);
  return kDone;
}

// ---- Step 2: the session ----------------------------------------------------------------

struct Session {
  EDataFlow flow = eRender;
  ZNTWString guid;
  std::string guidText;
  ZNTAPOEndpointInfo endpoint;
  bool effectsOff = false;
  ApoSession apo;
  std::string negotiation;
  int64_t latencyHns = 0;
  Child capture;
  std::string startMode;                   // as the control tool shows it
  std::vector<std::string> startSwitches;  // the global values and the effects switch
  std::string sideChain;                   // whether the side chain is connected, and why
  bool sideChainConnected = false;
  // The configuration checks: the exit code of a refusal, or kDone. Run on a
  // thread of their own once the stream has begun, before any event.
  std::function<int()> checks;
};

// A command of the control tool run in this process: its exit code and what
// it printed.
struct ToolOutput {
  std::ostringstream out, err;
  int code = -1;
  void Run(const std::vector<std::string>& args) { code = apoctl::Run(args, out, err); }
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether a render stream's manager can serve a side-chain pipe instance:
// all of them may be taken by other render streams. Tried by serving one
// and giving it back at once.
bool PipeInstanceFree() {
  HANDLE pipe = CreateNamedPipeW(ZNTNamedPipeAudio::kPipeName, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED, 0,
                                 ZNTNamedPipeAudio::kMaxReaders, 4096, 4096, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return false;
  CloseHandle(pipe);
  return true;
}

int RegisterModule(const std::string& module, std::ostream& out, std::ostream& err) {
  std::error_code ec;
  const std::string path = std::filesystem::absolute(module, ec).string();
  HMODULE handle = LoadLibraryW(platform::PlatformPathFromHost(path).c_str());
  using RegisterFn = HRESULT (*)();
  auto registerServer =
      handle ? reinterpret_cast<RegisterFn>(GetProcAddress(handle, "DllRegisterServer")) : nullptr;
  if (registerServer == nullptr) {
    err << "apohost: " << path << (handle ? " exports no DllRegisterServer" : " does not load")
        << "; name the system's module (in <build>/bin)\n";
    if (handle) FreeLibrary(handle);
    return kFailed;
  }
  const HRESULT hr = registerServer();
  FreeLibrary(handle);
  if (FAILED(hr)) {
    err << "apohost: DllRegisterServer of " << path << " failed (0x" << std::hex << unsigned(hr)
        << std::dec << ")\n";
    return kFailed;
  }
  out << "registered " << path << "\n";
  return kDone;
}

int OpenSession(const HostOptions& options, const Plan& plan, const std::string& programPath,
                Session& session, std::ostream& out, std::ostream& err) {
  std::string error;
  session.flow = options.captureRole ? eCapture : eRender;
  if (!FindEndpoint(session.flow, options.endpoint, session.guid, session.endpoint, error)) {
    err << "apohost: " << error << "\n";
    return kFailed;
  }
  session.guidText = platform::WideToUtf8(session.guid);
  const std::string apoName = !options.apo.empty() ? options.apo
                              : options.captureRole ? "ZNT LFX Capture APO"
                                                    : "ZNT LFX APO";
  // Like the engine: no APO on an endpoint whose system effects are off as
  // the stream starts.
  session.effectsOff = platform::AudioEndpointSystemEffectsDisabled(session.flow, session.guid);
  session.startSwitches.push_back(std::string("system effects ") + (session.effectsOff ? "off" : "on"));
  // The system passes audio through unprocessed without a trusted
  // configuration; the control tool's commands check it as the system reads
  // it and say what is wrong, and list the modes and the global values. Run
  // as the stream begins (Session::checks), or at once when the set-up fails.
  const bool checked = !session.effectsOff && !options.captureRole;
  const auto readChecks = [&options, &session, &err, checked]() -> int {
    if (!checked) return kDone;
    std::string error;
    ToolOutput modesTool, globalsTool;
    modesTool.Run({"modes", session.guidText});
    globalsTool.Run({"global", session.guidText});
    err << modesTool.err.str() << globalsTool.err.str();
    const std::vector<std::string> lines = Lines(modesTool.out.str());
    const std::vector<std::string> globals = Lines(globalsTool.out.str());
    const bool globalsRead = globalsTool.code == 0;
    if (modesTool.code != 0) {
      err << "apohost: the configuration of " << session.guidText
          << " cannot be used (see above); the system would pass the audio through unprocessed\n";
      return kFailed;
    }
    const ConfiguredModes modes = ParseModes(lines);
    if (!CheckEventsAgainstModes(options.events, modes, error)) {
      err << "apohost: " << error << "\n";
      return kUsage;
    }
    if (modes.current >= 0) {
      const ConfiguredMode& m = modes.modes[size_t(modes.current)];
      session.startMode = m.mode + "/" + m.speaker;
      if (!lines.empty() && lines.back().rfind("(no mode stored", 0) == 0) {
        session.startMode += " (the configuration's default; no mode stored)";
      }
    }
    if (globalsRead) session.startSwitches.insert(session.startSwitches.end(), globals.begin(), globals.end());
    return kDone;
  };
  if (!options.captureRole) {
    const bool free = session.effectsOff || PipeInstanceFree();
    session.sideChainConnected = options.capture && !session.effectsOff && free;
    session.sideChain = session.effectsOff ? "none (no APO)"
                        : !free ? std::string("not connected: all ") +
                                      std::to_string(ZNTNamedPipeAudio::kMaxReaders) +
                                      " pipe instances are taken by other render streams; this "
                                      "stream runs without a side chain"
                        : options.capture ? "a pipe instance is free: the capture object of this run "
                                            "connects to it"
                                          : "no capture object in this run (--capture starts one)";
  }
  if (session.effectsOff) return kDone;
  if (options.capture) {
    // The sample sound outlasts the render stream; a file plays whole.
    std::vector<std::string> captureArgs = {"--capture-role", "--no-progress"};
    if (!options.captureApo.empty()) captureArgs.insert(captureArgs.end(), {"--apo", options.captureApo});
    if (options.captureSignal.empty()) {
      captureArgs.insert(captureArgs.end(), {"--seconds", Fixed(double(plan.streamFrames) / plan.rate + 30.0, 2)});
    } else {
      captureArgs.insert(captureArgs.end(), {"--", options.captureSignal});
    }
    std::string line;
    if (!Spawn(programPath, captureArgs, session.capture) || !session.capture.ReadLine(line) ||
        line.rfind("capture locked", 0) != 0) {
      session.capture.Stop();
      (void)readChecks();
      err << "apohost: the capture object did not start (see its message above); the side "
             "chain needs an active capture endpoint with a registered capture APO\n";
      return kFailed;
    }
  }
  if (!session.apo.Create(apoName, error) || !session.apo.Initialize(session.flow, session.guid, error) ||
      !session.apo.Lock(plan.rate, plan.channels, plan.channels, plan.periodFrames, session.negotiation,
                        error)) {
    session.capture.Stop();
    (void)readChecks();
    err << "apohost: " << error << "\n";
    return kFailed;
  }
  session.latencyHns = session.apo.LatencyHns();
  session.checks = readChecks;
  if (options.captureRole) out << "capture locked" << std::endl;
  return kDone;
}

// ---- Steps 3 and 4: the stream and its control ----------------------------------------------

// One block of the ring: a few periods of input and output, and what the
// stream thread reports of each period.
struct Block {
  uint64_t firstPeriod = 0;
  uint32_t periods = 0;
  std::vector<float> in, out;
  std::vector<int32_t> event;  // index into the events, applied before the period; -1: none
  std::vector<uint8_t> silent;
  std::vector<int64_t> callNs;
  std::vector<int32_t> heapCalls;
  std::vector<uint32_t> flags;  // of the output, as the APO left them
};

// What the threads of the run share. The control thread fills blocks
// (filled), the stream thread processes them (processed), the output thread
// takes their output (drained), and the control thread fills a block again
// once it is drained; each waits on the counter before it.
struct Ring {
  std::vector<Block> blocks;
  std::atomic<uint64_t> filled{0};
  std::atomic<uint64_t> processed{0};
  std::atomic<uint64_t> drained{0};
  std::atomic<uint32_t> wake{0};    // bumped for the control and output threads at every change
  std::atomic<int64_t> request{-1}; // an event whose setting the control thread writes; -2: stop
  std::atomic<bool> finished{false};      // the stream thread has ended
  std::atomic<bool> outputDone{false};    // the output thread has ended
  std::atomic<bool> abort{false};   // the stream is stopped: a failed write or a refused configuration

  void Wake() {
    wake.fetch_add(1, std::memory_order_release);
    wake.notify_all();
  }
};

struct EventRecord {
  uint64_t period = 0;
  double wallSeconds = -1.0;  // < 0: not reached
  int result = 0;             // the control tool's exit code; 0 for pauses
  double changedSeconds = -1.0;
};

// A window of samples kept around a settings event.
struct EventWindow {
  size_t event = 0;
  uint64_t firstFrame = 0;  // stream frame
  std::vector<float> in, out;  // channel 0
};

// What the control thread measures as the output streams by.
struct Measures {
  explicit Measures(const Plan& plan)
      : inputLevels(plan.channels, std::max<uint64_t>(1, plan.periodFrames), kPictureWindows),
        outputLevels(plan.channels, std::max<uint64_t>(1, plan.periodFrames), kPictureWindows),
        perSecond(plan.channels, plan.rate, 0),
        periodTimes(kPictureWindows) {}

  LevelSummary inputLevels, outputLevels;  // per channel, for the picture
  LevelSummary perSecond;                  // of the output, for the report
  PeriodTrack periodTimes;
  DurationHistogram callTimes;
  long heapTotal = 0, heapFirst = 0, heapAfterEvents = 0, heapCaptureAppearing = 0, heapSteady = 0;
  uint64_t heapPeriods = 0;
  std::string heapWhere;  // the first periods with heap calls
  uint64_t writtenFrames = 0;
  std::vector<EventWindow> windows;
};

// The stream: one period after another through the APO, in the blocks the
// control thread fills.
void StreamThread(const HostOptions& options, const Plan& plan, Session& session, Ring& ring) {
  const int64_t periodNs = int64_t(plan.periodFrames) * 1000000000 / plan.rate;
  const size_t samples = size_t(plan.periodFrames) * plan.channels;
  int64_t deadline = NowNs();
  uint64_t settleUntil = 0;  // the period before which a fast run keeps pace
  bool stopped = false;
  for (uint64_t b = 0; !stopped; ++b) {
    // The next block, once the control thread has laid it out.
    while (true) {
      if (g_stop != 0 || ring.abort.load(std::memory_order_acquire)) break;
      const uint64_t filled = ring.filled.load(std::memory_order_acquire);
      if (filled > b) break;
      ring.filled.wait(filled, std::memory_order_acquire);
    }
    if (g_stop != 0 || ring.abort.load(std::memory_order_acquire)) break;
    Block& block = ring.blocks[b % ring.blocks.size()];
    if (block.periods == 0) break;  // the end of the stream
    for (uint32_t p = 0; p < block.periods; ++p) {
      if (g_stop != 0 || ring.abort.load(std::memory_order_relaxed)) {
        stopped = true;
        block.periods = p;
        break;
      }
      const uint64_t period = block.firstPeriod + p;
      if (block.event[p] >= 0) {
        const HostEvent& e = options.events[size_t(block.event[p])];
        if (e.kind == EventKind::Gap) {
          SleepUntilNs(NowNs() + int64_t(e.pauseMs) * 1000000);
          deadline = NowNs();
        }
        // Every event goes through the control thread, which notes its time
        // and, for a setting, has the control tool write it before this period.
        ring.request.store(block.event[p], std::memory_order_release);
        ring.Wake();
        int64_t pending = block.event[p];
        while (pending >= 0) {
          ring.request.wait(pending, std::memory_order_acquire);
          pending = ring.request.load(std::memory_order_acquire);
        }
        if (e.kind != EventKind::Silence && e.kind != EventKind::Gap) {
          settleUntil = period + uint64_t(kSettleSeconds * 1e9 / double(periodNs));
          deadline = NowNs();
        }
      }
      float* in = block.in.data() + p * samples;
      float* out = block.out.data() + p * samples;
      const long heapBefore = ThreadHeapCalls();
      const int64_t before = NowNs();
      uint32_t flags = BUFFER_VALID;
      if (session.effectsOff) {
        std::copy_n(in, samples, out);
      } else {
        flags = session.apo.Process(in, out, plan.periodFrames, block.silent[p] != 0);
      }
      const int64_t after = NowNs();
      block.callNs[p] = after - before;
      block.heapCalls[p] = int32_t(ThreadHeapCalls() - heapBefore);
      block.flags[p] = flags;
      if (options.realtime || period < settleUntil) {
        deadline += periodNs;
        SleepUntilNs(deadline);
      }
    }
    ring.processed.store(b + 1, std::memory_order_release);
    ring.Wake();
  }
  ring.finished.store(true, std::memory_order_release);
  ring.Wake();
}

// Copies the part of a block's samples that falls into an event window.
void KeepInWindow(EventWindow& window, bool input, uint64_t firstFrame, const float* samples, uint64_t frames,
                  uint32_t channels) {
  std::vector<float>& kept = input ? window.in : window.out;
  const uint64_t from = std::max(firstFrame, window.firstFrame);
  const uint64_t to = std::min(firstFrame + frames, window.firstFrame + kept.size());
  for (uint64_t f = from; f < to; ++f) kept[f - window.firstFrame] = samples[(f - firstFrame) * channels];
}

// The control thread's side of the run (Run: the input, the events, the
// progress) and the output thread's (RunOutput: the file and the measures of
// the output). The file's reads and writes go on side by side with the
// stream.
struct Control {
  const HostOptions& options;
  const Plan& plan;
  Session& session;
  Source& source;
  Ring& ring;
  Measures& measures;
  SoundWriter* writer;  // null: no output file
  std::vector<EventRecord>& records;
  std::string programDir;
  int64_t startNs = 0;
  std::vector<Child> tuners;  // control tools holding tuned blocks to the end
  std::string error;          // of a failed write (output thread)
  bool written = true;        // false: the stream was cut short by a failed write
  int checked = kDone;        // the configuration checks' result (their thread, then the control thread)

  // The control thread's.
  uint64_t nextPeriod = 0;  // the next period to lay into a block
  uint64_t inputRead = 0;   // input frames read so far
  size_t nextEvent = 0;
  uint64_t silentLeft = 0;  // silent periods still to lay
  uint64_t filledBlocks = 0;
  bool endLaid = false;

  size_t settlePeriods() const {
    return size_t(kSettleSeconds * plan.rate / plan.periodFrames) + 1;
  }

  // Lays the next periods of the plan into a free block: the input of each
  // run of periods that are not silent is read in one go.
  void Fill(Block& block) {
    const size_t samples = size_t(plan.periodFrames) * plan.channels;
    block.firstPeriod = nextPeriod;
    block.periods = 0;
    const uint32_t capacity = uint32_t(block.event.size());
    while (block.periods < capacity && nextPeriod + block.periods < plan.periods) {
      const uint32_t p = block.periods;
      block.event[p] = -1;
      if (nextEvent < plan.events.size() && plan.events[nextEvent].period == nextPeriod + p) {
        block.event[p] = int32_t(nextEvent);
        silentLeft = plan.events[nextEvent].silentPeriods;
        ++nextEvent;
      }
      block.silent[p] = silentLeft > 0;
      if (silentLeft > 0) --silentLeft;
      ++block.periods;
    }
    for (uint32_t p = 0; p < block.periods;) {
      float* in = block.in.data() + p * samples;
      uint32_t run = 0;
      while (p + run < block.periods && block.silent[p + run] == 0) ++run;
      if (run == 0) {
        std::fill_n(in, samples, 0.0f);
        ++p;
        continue;
      }
      const uint64_t wanted = uint64_t(run) * plan.periodFrames;
      const uint64_t got = source.Read(in, wanted, plan.channels);
      inputRead += got;
      std::fill(in + got * plan.channels, in + wanted * plan.channels, 0.0f);
      p += run;
    }
    for (uint32_t p = 0; p < block.periods; ++p) {
      const float* in = block.in.data() + p * samples;
      const uint64_t streamFrame = (nextPeriod + p) * plan.periodFrames;
      const uint64_t valid = std::min<uint64_t>(plan.periodFrames, plan.streamFrames - std::min(plan.streamFrames, streamFrame));
      double sums[8];
      if (plan.channels > 8 || (SumSquares(in, valid, plan.channels, sums), !measures.inputLevels.AddSums(sums, valid))) {
        measures.inputLevels.Add(in, valid);
      }
      for (EventWindow& w : measures.windows)
        KeepInWindow(w, /*input=*/true, streamFrame, in, valid, plan.channels);
    }
    nextPeriod += block.periods;
    if (block.periods == 0) endLaid = true;
  }

  // Takes a processed block's output: the file, the levels, the timings.
  bool Drain(Block& block) {
    const size_t samples = size_t(plan.periodFrames) * plan.channels;
    const size_t captureAppearing =
        options.capture ? size_t(kCaptureAppearSeconds * plan.rate / plan.periodFrames) + 1 : 0;
    uint64_t blockFrames = 0;  // the block's output frames within the stream
    for (uint32_t p = 0; p < block.periods; ++p) {
      const uint64_t period = block.firstPeriod + p;
      float* out = block.out.data() + p * samples;
      // A silent output is silence; the APO did not write its samples.
      if (block.flags[p] == BUFFER_SILENT) std::fill_n(out, samples, 0.0f);
      const uint64_t streamFrame = period * plan.periodFrames;
      const uint64_t valid = std::min<uint64_t>(plan.periodFrames, plan.streamFrames - std::min(plan.streamFrames, streamFrame));
      measures.writtenFrames += valid;
      blockFrames += valid;
      // One pass over the output gives the sums of both summaries.
      double sums[8];
      const bool summed = plan.channels <= 8;
      if (summed) SumSquares(out, valid, plan.channels, sums);
      if (!summed || !measures.outputLevels.AddSums(sums, valid)) measures.outputLevels.Add(out, valid);
      if (!summed || !measures.perSecond.AddSums(sums, valid)) measures.perSecond.Add(out, valid);
      for (EventWindow& w : measures.windows)
        KeepInWindow(w, /*input=*/false, streamFrame, out, valid, plan.channels);
      measures.callTimes.Add(block.callNs[p]);
      measures.periodTimes.Add(double(block.callNs[p]) / 1e6);
      const long heap = block.heapCalls[p];
      if (heap == 0) continue;
      measures.heapTotal += heap;
      if (++measures.heapPeriods <= 8) {
        measures.heapWhere += (measures.heapWhere.empty() ? "" : ", ") + std::to_string(period) + ": " +
                              std::to_string(heap);
      }
      bool afterEvent = false;
      for (const PlannedEvent& e : plan.events) {
        afterEvent = afterEvent || (period >= e.period && period < e.period + e.silentPeriods + settlePeriods());
      }
      if (period == 0) {
        measures.heapFirst += heap;
      } else if (period < captureAppearing) {
        measures.heapCaptureAppearing += heap;
      } else if (afterEvent) {
        measures.heapAfterEvents += heap;
      } else {
        measures.heapSteady += heap;
      }
    }
    // The periods lie one after another: the block goes to the file in one write.
    return writer == nullptr || blockFrames == 0 || writer->Write(block.out.data(), blockFrames, error);
  }

  // The control tool writes an event's setting.
  void Apply(size_t index) {
    const HostEvent& e = options.events[index];
    EventRecord& record = records[index];
    record.period = plan.events[index].period;
    record.wallSeconds = double(NowNs() - startNs) / 1e9;
    if (e.kind == EventKind::Silence || e.kind == EventKind::Gap) return;
    std::vector<std::string> toolArgs = e.args;
    toolArgs.insert(toolArgs.begin() + 1, session.guidText);
    if (e.kind == EventKind::Tuned) toolArgs.insert(toolArgs.end(), {"--hold", "0"});
    Child tool;
    int result = 127;
    if (Spawn(programDir + "/apoctl", toolArgs, tool)) {
      if (e.kind == EventKind::Tuned) {
        // Stored once it says it holds the block; it holds it to the end.
        std::string line;
        bool holding = false;
        while (!holding && tool.ReadLine(line)) holding = line.rfind("holding", 0) == 0;
        result = holding ? 0 : tool.Wait();
        if (holding) tuners.push_back(tool);
      } else {
        result = tool.Wait();
      }
    }
    record.result = result;
  }

  // The output thread: every processed block's output, until the stream
  // has ended or a write failed (which stops the stream).
  void RunOutput() {
    uint64_t drained = 0;
    while (written) {
      const uint32_t seen = ring.wake.load(std::memory_order_acquire);
      const bool finished = ring.finished.load(std::memory_order_acquire);
      const uint64_t processed = ring.processed.load(std::memory_order_acquire);
      if (drained == processed && finished) break;
      if (drained == processed) {
        ring.wake.wait(seen, std::memory_order_acquire);
        continue;
      }
      written = Drain(ring.blocks[drained % ring.blocks.size()]);
      ring.drained.store(++drained, std::memory_order_release);
      ring.Wake();
    }
    if (!written) StopStream();
    ring.outputDone.store(true, std::memory_order_release);
    ring.Wake();
  }

  void StopStream() {
    ring.abort.store(true, std::memory_order_release);
    ring.filled.fetch_add(1, std::memory_order_release);  // wakes a waiting stream
    ring.filled.notify_one();
  }

  // Lays periods into every free block.
  bool FillFree() {
    bool worked = false;
    const uint64_t drained = ring.drained.load(std::memory_order_acquire);
    while (!ring.abort.load(std::memory_order_acquire) && !endLaid &&
           filledBlocks < drained + ring.blocks.size()) {
      Fill(ring.blocks[filledBlocks % ring.blocks.size()]);
      ++filledBlocks;
      ring.filled.store(filledBlocks, std::memory_order_release);
      ring.filled.notify_one();
      worked = true;
    }
    return worked;
  }

  // The control thread: the input and the events, until the stream has
  // ended and its output is taken.
  void Run() {
    const bool showProgress =
        options.progress && !options.captureRole && !options.quiet && !options.json && isatty(2) != 0;
    bool drewProgress = false;
    // The configuration is checked on a thread of its own while the stream
    // begins; no event is applied before the checks have passed, and a
    // refusal stops the stream (the run then ends with it, writing nothing).
    std::atomic<bool> checksDone{false};
    std::jthread checker([&] {
      if (session.checks) checked = session.checks();
      checksDone.store(true, std::memory_order_release);
      ring.Wake();
    });
    bool refused = false;
    while (true) {
      const uint32_t seen = ring.wake.load(std::memory_order_acquire);
      bool worked = false;
      const int64_t request = ring.request.load(std::memory_order_acquire);
      if (request >= 0 && checker.joinable()) checker.join();  // an event waits for the checks
      if (!refused && checksDone.load(std::memory_order_acquire) && checked != kDone) {
        StopStream();
        refused = true;
        worked = true;
      }
      if (request >= 0) {
        if (!refused) Apply(size_t(request));
        ring.request.store(-1, std::memory_order_release);
        ring.request.notify_one();
        worked = true;
      }
      worked = FillFree() || worked;
      if (ring.finished.load(std::memory_order_acquire) && ring.outputDone.load(std::memory_order_acquire) &&
          ring.request.load(std::memory_order_acquire) < 0 && checksDone.load(std::memory_order_acquire)) {
        break;
      }
      if (showProgress && NowNs() - startNs > 1000000000) {
        const uint64_t drained = ring.drained.load(std::memory_order_acquire);
        const double done = double(std::min<uint64_t>(drained * ring.blocks[0].event.size(), plan.periods));
        const int width = 40;
        const int filledWidth = int(done / double(std::max<uint64_t>(1, plan.periods)) * width);
        std::fprintf(stderr, "\r[%s%s] %5.1f%% ", std::string(size_t(filledWidth), '#').c_str(),
                     std::string(size_t(width - filledWidth), '.').c_str(),
                     100.0 * done / double(std::max<uint64_t>(1, plan.periods)));
        drewProgress = true;
      }
      if (!worked) ring.wake.wait(seen, std::memory_order_acquire);
    }
    if (drewProgress) std::fprintf(stderr, "\r%60s\r", "");
  }
};

// ---- Step 5: the report ---------------------------------------------------------------

// Where the audio changed after a setting was written: the first
// millisecond after the write whose output-to-input level ratio (the input
// delayed by the latency) leaves the ratio of the 100 ms before by more
// than half a decibel for three milliseconds running. Negative when it
// does not.
double FindChange(const EventWindow& w, const Plan& plan, uint64_t writeFrame, long latency) {
  const uint64_t block = std::max<uint64_t>(1, plan.rate / 1000);
  std::vector<double> ratios;  // per block; NAN where the input is too quiet
  for (uint64_t start = 0; start + block <= w.out.size(); start += block) {
    double in = 0.0, out = 0.0;
    bool known = true;
    for (uint64_t i = start; i < start + block; ++i) {
      const int64_t source = int64_t(i) - latency;
      if (source < 0) {
        known = false;
        break;
      }
      in += double(w.in[size_t(source)]) * w.in[size_t(source)];
      out += double(w.out[i]) * w.out[i];
    }
    ratios.push_back(known && in > 1e-8 * double(block) ? 10.0 * std::log10((out + 1e-20) / in) : NAN);
  }
  const size_t writeBlock = size_t((writeFrame - w.firstFrame) / block);
  std::vector<double> before;
  for (size_t i = 0; i < std::min(writeBlock, ratios.size()); ++i) {
    if (!std::isnan(ratios[i])) before.push_back(ratios[i]);
  }
  if (before.empty()) return -1.0;
  std::nth_element(before.begin(), before.begin() + before.size() / 2, before.end());
  const double reference = before[before.size() / 2];
  for (size_t i = writeBlock; i + 2 < ratios.size(); ++i) {
    bool off = true;
    for (size_t k = i; k < i + 3; ++k) off = off && !std::isnan(ratios[k]) && std::fabs(ratios[k] - reference) > 0.5;
    if (off) return double(w.firstFrame + i * block) / plan.rate;
  }
  return -1.0;
}

// The peak meters as a metering application reads them, while the stream
// still holds them. Reading clears them: what is read is the peak since the
// last reader, or since the stream started when none read.
nlohmann::json ReadMeters(const Session& session) {
  nlohmann::json meters = nlohmann::json::object();
  for (UINT32 i = 0; i < 2 && !session.effectsOff; ++i) {
    ZNTWString name;
    ZNTAPOSharedMeter::MakeMeterName(session.endpoint, i, name);
    ZNTAPOSharedMeter meter;
    std::vector<float> levels(ZNTAPOSharedMeter::kValueCount, 0.0f);
    const char* key = i == 0 ? "input" : "output";
    if (!ZNTSharedMemory::Exists(name.c_str()) || !meter.Open(session.endpoint, i) ||
        !meter.Exchange(levels, /*readAndClear=*/true)) {
      meters[key] = nullptr;
      continue;
    }
    meters[key] = levels;
  }
  return meters;
}

// The report's figures, the same for the text and for JSON.
nlohmann::json MakeReport(const HostOptions& options, const Plan& plan, const Session& session,
                          const Measures& measures, const std::vector<EventRecord>& records,
                          double wallSeconds, const nlohmann::json& meters, HRESULT canUnload) {
  using nlohmann::json;
  const double periodMs = 1000.0 * plan.periodFrames / plan.rate;
  json r;
  r["apo"] = session.effectsOff ? json(nullptr) : json(session.apo.FriendlyName());
  r["endpoint"] = {{"flow", session.flow == eRender ? "render" : "capture"},
                   {"guid", session.guidText},
                   {"name", Trimmed(platform::WideToUtf8(session.endpoint.description))}};
  r["started_with"] = {{"mode", session.startMode.empty() ? json(nullptr) : json(session.startMode)},
                       {"switches", session.startSwitches}};
  r["side_chain"] = {{"connected", session.sideChainConnected}, {"state", session.sideChain}};
  r["format"] = {{"sample", "32-bit float"},     {"channels", plan.channels},
                 {"rate_hz", plan.rate},         {"period_ms", periodMs},
                 {"period_frames", plan.periodFrames},
                 {"pace", options.realtime ? "real time" : "as fast as possible"}};
  std::vector<std::string> negotiation;
  std::istringstream lines(session.negotiation);
  for (std::string line; std::getline(lines, line);) negotiation.push_back(line);
  r["negotiation"] = negotiation;
  r["latency"] = {{"hns", session.latencyHns},
                  {"ms", double(session.latencyHns) / 1e4},
                  {"frames", (session.latencyHns * int64_t(plan.rate) + 5000000) / 10000000}};
  r["stream"] = {{"frames", measures.writtenFrames},
                 {"periods", plan.periods},
                 {"silent_periods", plan.silentPeriods},
                 {"wall_seconds", wallSeconds}};
  const PeriodSummary t = measures.callTimes.SummaryMs();
  r["time_per_period_ms"] = {{"min", t.min}, {"median", t.median}, {"p99", t.p99}, {"max", t.max},
                             {"budget", periodMs}, {"median_share_of_budget", t.median / periodMs}};
  if (platform::HeapCallsCounted()) {
    r["heap_calls"] = {{"counted", true},
                       {"total", measures.heapTotal},
                       {"periods_with", measures.heapPeriods},
                       {"first_period", measures.heapFirst},
                       {"after_events", measures.heapAfterEvents},
                       {"capture_appearing", measures.heapCaptureAppearing},
                       {"steady_state", measures.heapSteady},
                       {"by_period", measures.heapWhere}};
  } else {
    r["heap_calls"] = {{"counted", false}};
  }
  json events = json::array();
  for (size_t i = 0; i < options.events.size(); ++i) {
    const HostEvent& e = options.events[i];
    const EventRecord& a = records[i];
    events.push_back({{"seconds", e.seconds},
                      {"event", e.text},
                      {"period", a.period},
                      {"stream_seconds", plan.Seconds(a.period)},
                      {"wall_seconds", a.wallSeconds},
                      {"applied", a.wallSeconds >= 0.0 && a.result == 0},
                      {"control_tool_exit", a.result},
                      {"audio_changed_seconds", a.changedSeconds >= 0.0 ? json(a.changedSeconds) : json(nullptr)}});
  }
  r["events"] = events;
  std::vector<double> perSecond;
  for (size_t w = 0; w < measures.perSecond.Windows(); ++w) perSecond.push_back(measures.perSecond.DbfsAll(w));
  r["output_level_per_second_dbfs"] = perSecond;
  r["peak_meters"] = {{"what", "the peak since the last reader (reading clears the meters)"},
                      {"values", session.effectsOff ? json(nullptr) : meters}};
  r["module_can_unload"] = canUnload == S_OK;
  r["warnings"] = plan.warnings;
  return r;
}

void PrintReport(const nlohmann::json& r, std::ostream& out) {
  const bool noApo = r["apo"].is_null();
  const std::string guid = r["endpoint"]["guid"];
  out << "apohost: " << (noApo ? std::string("no APO") : "\"" + r["apo"].get<std::string>() + "\"") << " on "
      << r["endpoint"]["flow"].get<std::string>() << " endpoint " << guid << " \""
      << r["endpoint"]["name"].get<std::string>() << "\"\n";
  if (noApo) {
    out << "system effects are off on this endpoint: the engine inserts no APO, the output is the "
           "input (apoctl sysfx "
        << guid << " on)\n";
  }
  const auto& started = r["started_with"];
  out << "started with: mode " << (started["mode"].is_null() ? std::string("(none: no APO)") : started["mode"].get<std::string>());
  for (const auto& s : started["switches"]) out << "; " << s.get<std::string>();
  out << "\n";
  if (r["endpoint"]["flow"] == "render") out << "side chain: " << r["side_chain"]["state"].get<std::string>() << "\n";
  const auto& f = r["format"];
  const double periodMs = f["period_ms"];
  out << "format: 32-bit float, " << f["channels"].get<int>() << " channels, " << f["rate_hz"].get<int>()
      << " Hz; period " << Fixed(periodMs, 2) << " ms (" << f["period_frames"].get<int>() << " frames); "
      << (f["pace"] == "real time" ? "paced in real time" : "as fast as possible") << "\n";
  for (const auto& line : r["negotiation"]) out << "  " << line.get<std::string>() << "\n";
  const auto& l = r["latency"];
  out << "latency reported: " << l["hns"].get<int64_t>() << " x 100 ns = " << Fixed(l["ms"], 3)
      << " ms = " << l["frames"].get<int64_t>() << " frames\n";
  const auto& s = r["stream"];
  out << "frames: " << s["frames"].get<uint64_t>() << " in " << s["periods"].get<uint64_t>() << " periods ("
      << s["silent_periods"].get<uint64_t>() << " silent); " << Fixed(s["wall_seconds"], 2) << " s wall time\n";
  const auto& t = r["time_per_period_ms"];
  out << "time per period: min " << Fixed(t["min"], 3) << " ms, median " << Fixed(t["median"], 3)
      << " ms, p99 " << Fixed(t["p99"], 3) << " ms, max " << Fixed(t["max"], 3) << " ms of "
      << Fixed(periodMs, 2) << " ms (median " << Fixed(100.0 * t["median_share_of_budget"].get<double>(), 1)
      << "% of the period)\n";
  const auto& h = r["heap_calls"];
  if (h["counted"]) {
    const std::string where = h["by_period"];
    const uint64_t periods = h["periods_with"];
    out << "heap calls on the real-time thread: " << h["total"].get<long>() << " in " << periods
        << " periods; first period " << h["first_period"].get<long>() << "; steady state "
        << h["steady_state"].get<long>() << " (the other periods); after events " << h["after_events"].get<long>()
        << " (" << Fixed(kSettleSeconds, 1) << " s after each)";
    if (r["side_chain"]["connected"]) {
      out << "; while the capture object appeared " << h["capture_appearing"].get<long>() << " (the first "
          << Fixed(kCaptureAppearSeconds, 1) << " s)";
    }
    out << (where.empty() ? "" : "; by period " + where + (periods > 8 ? ", ..." : "")) << "\n";
  } else {
    out << "heap calls on the real-time thread: not counted in this build\n";
  }
  out << "events:" << (r["events"].empty() ? " none" : "") << "\n";
  for (const auto& e : r["events"]) {
    out << "  " << Fixed(e["seconds"], 3) << " s  " << e["event"].get<std::string>();
    if (e["wall_seconds"].get<double>() < 0.0) {
      out << ": not applied (the stream stopped before it)\n";
      continue;
    }
    out << ": applied before period " << e["period"].get<uint64_t>() << " (" << Fixed(e["stream_seconds"], 3)
        << " s of stream, " << Fixed(e["wall_seconds"], 3) << " s of wall time)";
    if (e["control_tool_exit"].get<int>() != 0) {
      out << ", refused by apoctl (exit " << e["control_tool_exit"].get<int>() << ")";
    } else if (!e["audio_changed_seconds"].is_null()) {
      out << "; the audio changed at " << Fixed(e["audio_changed_seconds"], 3) << " s";
    }
    out << "\n";
  }
  out << "output level per second (dBFS):";
  for (const auto& db : r["output_level_per_second_dbfs"]) out << " " << Fixed(db, 1);
  out << "\npeak meters at the end (linear, channels 0-7; the peak since the last reader, as reading "
         "clears them):\n";
  const auto& meters = r["peak_meters"]["values"];
  if (meters.is_null()) {
    out << "  (no APO)\n";
  } else {
    for (const char* key : {"input", "output"}) {
      out << (std::string(key) == "input" ? "  input: " : "  output:");
      if (meters[key].is_null()) {
        out << " (not published)\n";
        continue;
      }
      for (const auto& v : meters[key]) out << " " << Fixed(v, 3);
      out << "\n";
    }
  }
  out << "module: DllCanUnloadNow " << (r["module_can_unload"] ? "S_OK, freed" : "S_FALSE, kept") << "\n";
}

// Writes text to path through a temporary beside it, renamed into place.
bool WriteTextFile(const std::string& path, const std::string& text, std::string& error) {
  const std::string temporary = path + ".partial";
  std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  std::error_code ec;
  if (!file || g_stop != 0 || (std::filesystem::rename(temporary, path, ec), ec)) {
    std::filesystem::remove(temporary, ec);
    error = g_stop != 0 ? "stopped" : "the picture " + path + " cannot be written (check its folder)";
    return false;
  }
  return true;
}

// Whether a file can be made at path: its folder exists and is writable,
// and it is not a directory.
bool CheckWritable(const std::string& path, const char* what, std::string& error) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    error = std::string("the ") + what + " " + path + " is a directory; name a file in it";
    return false;
  }
  const std::filesystem::path folder = std::filesystem::absolute(path, ec).parent_path();
  if (!std::filesystem::is_directory(folder, ec)) {
    error = std::string("the folder of the ") + what + " " + path + " does not exist; make it first";
    return false;
  }
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    error = std::string("the folder of the ") + what + " " + path + " is not writable (" +
            std::strerror(errno) + "); choose another place";
    return false;
  }
  return true;
}

// The ring's blocks, each a few periods long.
void MakeRing(const Plan& plan, Ring& ring) {
  const uint32_t periodsPerBlock = std::max<uint32_t>(1, kBlockFrames / plan.periodFrames);
  const size_t samples = size_t(periodsPerBlock) * plan.periodFrames * plan.channels;
  ring.blocks.resize(std::clamp(kRingBytes / (2 * samples * sizeof(float)), kMinRingBlocks, kMaxRingBlocks));
  for (Block& b : ring.blocks) {
    b.in.assign(samples, 0.0f);
    b.out.assign(samples, 0.0f);
    b.event.assign(periodsPerBlock, -1);
    b.silent.assign(periodsPerBlock, 0);
    b.callNs.assign(periodsPerBlock, 0);
    b.heapCalls.assign(periodsPerBlock, 0);
    b.flags.assign(periodsPerBlock, 0);
  }
}

// The windows of samples kept around the settings events, for the zooms.
void KeepEventWindows(const HostOptions& options, const Plan& plan, Measures& measures) {
  for (size_t i = 0; i < options.events.size() && measures.windows.size() < kMaxZooms; ++i) {
    const EventKind kind = options.events[i].kind;
    if (kind == EventKind::Silence || kind == EventKind::Gap) continue;
    const uint64_t write = plan.events[i].period * plan.periodFrames;
    const uint64_t first = write - std::min<uint64_t>(write, uint64_t(kZoomBeforeSeconds * plan.rate));
    const uint64_t last = std::min<uint64_t>(plan.streamFrames, write + uint64_t(kZoomAfterSeconds * plan.rate));
    measures.windows.push_back({i, first, std::vector<float>(last - first, 0.0f), std::vector<float>(last - first, 0.0f)});
  }
}

// The picture of the run: levels, marks, timings and a zoom of each switch.
std::string DrawPicture(const HostOptions& options, const Plan& plan, const Session& session,
                        const Measures& measures, const std::vector<EventRecord>& records, long latencyFrames) {
  RunPictureData picture;
  picture.title = "apohost: " + (session.effectsOff ? std::string("no APO") : session.apo.FriendlyName()) +
                  " on " + session.guidText;
  picture.subtitle = "started with mode " + (session.startMode.empty() ? std::string("-") : session.startMode) +
                     "; " + std::to_string(plan.channels) + " channels, " + std::to_string(plan.rate) +
                     " Hz, " + (options.realtime ? "paced in real time" : "as fast as possible") +
                     "; latency " + std::to_string(latencyFrames) + " frames";
  static const char* const kSurround[] = {"L", "R", "C", "LFE", "BL", "BR"};
  for (uint32_t c = 0; c < plan.channels; ++c) {
    picture.channelNames.push_back(plan.channels == 2 ? (c == 0 ? "L" : "R")
                                   : plan.channels == 6 ? kSurround[c]
                                                        : "ch " + std::to_string(c));
  }
  picture.input = &measures.inputLevels;
  picture.output = &measures.outputLevels;
  picture.rate = plan.rate;
  picture.periods = &measures.periodTimes;
  picture.periodSeconds = double(plan.periodFrames) / plan.rate;
  for (size_t i = 0; i < options.events.size(); ++i) {
    picture.marks.push_back({plan.Seconds(records[i].period), options.events[i].text, false});
    if (records[i].changedSeconds >= 0.0) {
      picture.marks.push_back({records[i].changedSeconds, options.events[i].text, true});
    }
  }
  for (const EventWindow& w : measures.windows) {
    SwitchZoom zoom;
    zoom.label = options.events[w.event].text;
    zoom.rate = plan.rate;
    zoom.changedSeconds = records[w.event].changedSeconds;
    const uint64_t write = plan.events[w.event].period * plan.periodFrames;
    const double centre = zoom.changedSeconds >= 0.0 ? zoom.changedSeconds : double(write) / plan.rate;
    const uint64_t from = std::max<uint64_t>(
        w.firstFrame, uint64_t(std::max(0.0, centre * plan.rate - 0.005 * plan.rate)));
    const uint64_t to = std::min<uint64_t>(w.firstFrame + w.out.size(), from + uint64_t(0.05 * plan.rate));
    zoom.firstSeconds = double(from) / plan.rate;
    for (uint64_t fr = from; fr < to; ++fr) {
      const int64_t source_ = int64_t(fr - w.firstFrame) - latencyFrames;
      zoom.input.push_back(source_ >= 0 ? w.in[size_t(source_)] : 0.0f);
      zoom.output.push_back(w.out[fr - w.firstFrame]);
    }
    picture.zooms.push_back(std::move(zoom));
  }
  return DrawRunPicture(picture);
}

}  // namespace

int RunHost(const std::vector<std::string>& args, const std::string& programPath,
            std::ostream& out, std::ostream& err) {
  HostOptions options;
  std::string error;
  if (!ParseHostOptions(args, options, error)) {
    err << "apohost: " << error << "\n(apohost --help lists the options, the events and the exit codes)\n";
    return kUsage;
  }
  // Help and version touch nothing: no platform root is made for them.
  if (options.help) {
    out << HostHelp();
    return kDone;
  }
  if (options.version) {
    out << tools::VersionText("apohost") << "\n";
    return kDone;
  }
  if (const std::string problem = platform::PlatformRootProblem(); !problem.empty()) {
    err << "apohost: " << problem << "\n";
    return kFailed;
  }
  std::ostringstream quiet;
  std::ostream& text = options.quiet || options.json ? quiet : out;
  if (!options.registerModule.empty()) {
    if (const int code = RegisterModule(options.registerModule, text, err); code != kDone) return code;
    if (options.input.empty() && options.output.empty() && options.picture.empty() &&
        options.events.empty() && !options.captureRole) {
      return kDone;
    }
  }

  // Step 1: the plan, and the places the run writes to, before anything starts.
  Source source;
  Plan plan;
  if (const int code = MakePlan(options, source, plan, err); code != kDone) return code;
  for (const auto& [path, what] : {std::pair{options.output, "output"}, std::pair{options.picture, "picture"}}) {
    if (!path.empty() && !CheckWritable(path, what, error)) {
      err << "apohost: " << error << "\n";
      return kFailed;
    }
  }
  for (const std::string& w : plan.warnings) err << "apohost: warning: " << w << "\n";

  // Ctrl-C from here on stops the stream; nothing half-written is left. A
  // write over the file-size limit fails as a write, instead of killing the host.
  struct sigaction action = {};
  action.sa_handler = OnHostStopSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGXFSZ, SIG_IGN);

  // Step 2: the session. The ring the stream will work in is made beside
  // it: its pages take a while to come.
  Ring ring;
  std::thread ringMaker([&] { MakeRing(plan, ring); });
  Session session;
  const int opened = OpenSession(options, plan, programPath, session, text, err);
  ringMaker.join();
  if (opened != kDone) return opened;

  // Steps 3 and 4: the stream and its control. Everything else the stream
  // thread touches is made here.
  SoundWriter writer;
  if (!options.output.empty() && !writer.Open(options.output, plan.rate, plan.channels, error)) {
    session.apo.Close();
    session.capture.Stop();
    err << "apohost: " << error << "\n";
    return kFailed;
  }
  Measures measures(plan);
  const long latencyFrames = long((session.latencyHns * int64_t(plan.rate) + 5000000) / 10000000);
  if (!options.picture.empty()) KeepEventWindows(options, plan, measures);
  std::vector<EventRecord> records(options.events.size());
  for (size_t i = 0; i < records.size(); ++i) records[i].period = plan.events[i].period;
  Control control{options, plan, session, source, ring, measures, options.output.empty() ? nullptr : &writer,
                  records, std::filesystem::path(programPath).parent_path().string(), NowNs(), {}, {}};
  std::thread stream([&] { StreamThread(options, plan, session, ring); });
  std::thread output([&] { control.RunOutput(); });
  control.Run();
  stream.join();
  output.join();
  const bool streamed = control.written;
  const double wallSeconds = double(NowNs() - control.startNs) / 1e9;
  measures.inputLevels.Finish();
  measures.outputLevels.Finish();
  measures.perSecond.Finish();

  const nlohmann::json meters = ReadMeters(session);
  const HRESULT canUnload = session.apo.Close();
  for (Child& t : control.tuners) t.Stop();
  session.capture.Stop();

  if (control.checked != kDone) {
    writer.Abandon();
    return control.checked;
  }
  if (options.captureRole) return kDone;  // ends when the render side stops it
  if (!streamed) {
    writer.Abandon();
    err << "apohost: " << control.error << "\n";
    return kFailed;
  }
  if (g_stop != 0) {
    writer.Abandon();
    err << "apohost: stopped; no output written\n";
    return kStopped;
  }

  // Step 5: the report.
  for (const EventWindow& w : measures.windows) {
    records[w.event].changedSeconds =
        FindChange(w, plan, plan.events[w.event].period * plan.periodFrames, latencyFrames);
  }
  nlohmann::json report = MakeReport(options, plan, session, measures, records, wallSeconds, meters, canUnload);
  if (!options.output.empty()) {
    if (!writer.Commit(error) || g_stop != 0) {
      std::filesystem::remove(options.output);
      err << "apohost: " << (g_stop != 0 ? "stopped; no output written" : error) << "\n";
      return g_stop != 0 ? kStopped : kFailed;
    }
    report["output"] = std::filesystem::absolute(options.output).string();
  }
  if (!options.picture.empty()) {
    const std::string svg = DrawPicture(options, plan, session, measures, records, latencyFrames);
    if (!WriteTextFile(options.picture, svg, error)) {
      if (!options.output.empty()) std::filesystem::remove(options.output);
      err << "apohost: " << (g_stop != 0 ? "stopped; no output written" : error) << "\n";
      return g_stop != 0 ? kStopped : kFailed;
    }
    report["picture"] = std::filesystem::absolute(options.picture).string();
  }
  if (options.json) {
    out << report.dump(2) << "\n";
  } else if (!options.quiet) {
    PrintReport(report, out);
    if (report.contains("output")) out << "output: " << report["output"].get<std::string>() << "\n";
    if (report.contains("picture")) out << "picture: " << report["picture"].get<std::string>() << "\n";
  }
  const long refused = std::count_if(records.begin(), records.end(),
                                     [](const EventRecord& a) { return a.result != 0 || a.wallSeconds < 0.0; });
  if (refused > 0) {
    err << "apohost: " << refused << (refused == 1 ? " event was" : " events were")
        << " not applied: the control tool refused " << (refused == 1 ? "it" : "them")
        << " (see above)\n";
    return kFailed;
  }
  return kDone;
}

}  // namespace apohost
