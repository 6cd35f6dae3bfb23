// The stream loop (StreamThread) is the host's real-time thread: it makes the
// APOProcess calls and measures them. It allocates nothing once started (all
// its buffers and records are sized before), takes no lock, and its only
// system calls are the clock reads around each call and the sleeps of the
// pacing and of a scheduled gap.
#include "Tools/apohost/HostRun.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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
#include <iomanip>
#include <sstream>
#include <thread>

#include "Core/engine/ZNTAPOEndpointInfo.h"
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
#include "Tools/apohost/ApoSession.h"
#include "Tools/apohost/AudioClip.h"
#include "Tools/apohost/HostOptions.h"
#include "Tools/apohost/PeriodStats.h"
#include "Tools/apohost/RunPicture.h"
#include "Tools/apohost/SampleSound.h"

extern char** environ;

namespace apohost {
namespace {

constexpr int kDone = 0;
constexpr int kUsage = 1;
constexpr int kFailed = 2;
constexpr int kStopped = 130;
// After a settings event a fast run keeps real-time pace this long, so that
// the system's settings thread meets the stream as it would in real time.
constexpr double kSettleSeconds = 0.5;

// Heap calls (allocations and frees) the calling thread has made so far.
long ThreadHeapCalls() { return platform::ThreadAllocations() + platform::ThreadFrees(); }

// Set by the stop signals; lock-free, so the handler may store it.
std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free);
extern "C" void OnStopSignal(int) { g_stop = 1; }

int64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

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
  const size_t first = text.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::string Fixed(double value, int digits) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(digits) << value;
  return s.str();
}

// ---- The platform root and the endpoints --------------------------------------


ComPtr<IMMDeviceEnumerator> Enumerator() {
  ComPtr<IMMDeviceEnumerator> enumerator;
  if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                              reinterpret_cast<void**>(enumerator.ReleaseAndGetAddressOf())))) {
    enumerator.Reset();
  }
  return enumerator;
}

// The endpoint named by `text`, or the default one of the flow, or the first
// active one. False with a message when there is none.
bool FindEndpoint(EDataFlow flow, const std::string& text, ZNTWString& guid,
                  ZNTAPOEndpointInfo& info, std::string& error) {
  ComPtr<IMMDeviceEnumerator> enumerator = Enumerator();
  if (!enumerator) {
    error = "the device enumerator cannot be created";
    return false;
  }
  const char* flowName = flow == eRender ? "render" : "capture";
  ComPtr<IMMDevice> device;
  if (!text.empty()) {
    GUID parsed;
    std::string braced = text.front() == '{' ? text : "{" + text + "}";
    if (FAILED(CLSIDFromString(platform::Utf8ToWide(braced).c_str(), &parsed))) {
      error = "\"" + text + "\" is no endpoint GUID; apoctl endpoints lists them";
      return false;
    }
    const ZNTWString id = platform::AudioEndpointDeviceId(flow, platform::GuidToString(parsed));
    if (FAILED(enumerator->GetDevice(id.c_str(), device.ReleaseAndGetAddressOf()))) {
      error = std::string("no ") + flowName + " endpoint " + braced +
              "; apoctl endpoints lists them, apoctl add " + flowName + " GUID adds one";
      return false;
    }
  } else if (FAILED(enumerator->GetDefaultAudioEndpoint(flow, eConsole,
                                                        device.ReleaseAndGetAddressOf()))) {
    ComPtr<IMMDeviceCollection> devices;
    UINT count = 0;
    if (SUCCEEDED(enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE,
                                                 devices.ReleaseAndGetAddressOf()))) {
      devices->GetCount(&count);
    }
    if (count == 0 || FAILED(devices->Item(0, device.ReleaseAndGetAddressOf()))) {
      error = std::string("no ") + flowName + " endpoint in the platform root " +
              platform::PlatformRoot() + "; add one with apoctl add " + flowName +
              " GUID (./scripts/demo.sh sets up a root with both)";
      return false;
    }
  }
  DWORD state = 0;
  device->GetState(&state);
  LPWSTR id = nullptr;
  if (FAILED(device->GetId(&id))) {
    error = "the endpoint's id cannot be read";
    return false;
  }
  const ZNTWString idText(id);
  CoTaskMemFree(id);
  guid = idText.substr(idText.rfind(u'.') + 1);
  if (state != DEVICE_STATE_ACTIVE) {
    error = std::string("the ") + flowName + " endpoint " + platform::WideToUtf8(guid) +
            " is not active; apoctl state " + platform::WideToUtf8(guid) + " active";
    return false;
  }
  (void)info.Set(device.Get(), flow == eRender);
  return true;
}


// ---- Other processes: the control tool and the capture object ----------------------

// A started program with its standard output on a pipe.
struct Child {
  pid_t pid = -1;
  int output = -1;  // read end of its standard output

  // Reads one line of its output; false at its end.
  bool ReadLine(std::string& line) {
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

bool Spawn(const std::string& program, const std::vector<std::string>& args, Child& child) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    child.pid = -1;
    return false;
  }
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

// ---- The plan of the stream -----------------------------------------------------------

// One period of the stream: a chunk of the input, or an inserted silent
// buffer; an event to apply before it.
struct Step {
  int64_t inputFrame = -1;  // first input frame; -1: silent
  int event = -1;           // index into the events, applied before this period
};

std::vector<Step> PlanStream(const HostOptions& options, uint64_t inputFrames, uint32_t periodFrames,
                             uint32_t rate) {
  std::vector<Step> plan;
  size_t next = 0;
  auto attach = [&](Step& step) {
    // Every event whose time has come goes before this period; several at
    // the same period each get a period of their own.
    const double now = double(plan.size()) * periodFrames / rate;
    if (next < options.events.size() && options.events[next].seconds <= now + 1e-9) {
      step.event = int(next);
      const HostEvent& e = options.events[next++];
      if (e.kind == EventKind::Silence) {
        plan.push_back(step);
        const uint64_t silent = (uint64_t(e.pauseMs) * rate / 1000 + periodFrames - 1) / periodFrames;
        for (uint64_t i = 1; i < silent; ++i) plan.push_back(Step{});
        return true;
      }
    }
    return false;
  };
  for (uint64_t frame = 0; frame < inputFrames;) {
    Step step;
    if (attach(step)) continue;  // the silent periods came first
    step.inputFrame = int64_t(frame);
    plan.push_back(step);
    frame += periodFrames;
  }
  return plan;
}

struct PeriodRecord {
  int64_t callNs = 0;
  long heapCalls = 0;
};

struct EventRecord {
  size_t period = 0;
  double wallSeconds = 0.0;
  int result = 0;  // the control tool's exit code; 0 for pauses
};

// What the stream thread and the control thread share.
struct StreamShared {
  std::atomic<int> request{-1};  // a step index whose event the control thread applies
  std::atomic<size_t> done{0};   // periods made
  std::atomic<bool> finished{false};
};

}  // namespace

int RunHost(const std::vector<std::string>& args, const std::string& programPath,
            std::ostream& out, std::ostream& err) {
  HostOptions options;
  std::string error;
  if (!ParseHostOptions(args, options, error)) {
    err << "apohost: " << error << "\n" << kHostUsage;
    return kUsage;
  }
  if (options.help) {
    out << kHostUsage;
    return kDone;
  }
  if (const std::string problem = platform::PlatformRootProblem(); !problem.empty()) {
    err << "apohost: " << problem << "\n";
    return kFailed;
  }
  const std::string programDir = std::filesystem::path(programPath).parent_path().string();

  if (!options.registerModule.empty()) {
    std::error_code ec;
    const std::string path = std::filesystem::absolute(options.registerModule, ec).string();
    HMODULE module = LoadLibraryW(platform::PlatformPathFromHost(path).c_str());
    using RegisterFn = HRESULT (*)();
    auto registerServer =
        module ? reinterpret_cast<RegisterFn>(GetProcAddress(module, "DllRegisterServer")) : nullptr;
    if (registerServer == nullptr) {
      err << "apohost: " << path << (module ? " exports no DllRegisterServer" : " does not load")
          << "; name the system's module (in <build>/bin)\n";
      if (module) FreeLibrary(module);
      return kFailed;
    }
    const HRESULT hr = registerServer();
    FreeLibrary(module);
    if (FAILED(hr)) {
      err << "apohost: DllRegisterServer of " << path << " failed (0x" << std::hex << unsigned(hr)
          << std::dec << ")\n";
      return kFailed;
    }
    out << "registered " << path << "\n";
    if (options.input.empty() && options.output.empty() && options.picture.empty() &&
        options.events.empty() && !options.captureRole) {
      return kDone;
    }
  }

  const EDataFlow flow = options.captureRole ? eCapture : eRender;
  ZNTWString guid;
  ZNTAPOEndpointInfo endpoint;
  if (!FindEndpoint(flow, options.endpoint, guid, endpoint, error)) {
    err << "apohost: " << error << "\n";
    return kFailed;
  }
  const std::string guidText = platform::WideToUtf8(guid);

  // The sound.
  AudioClip input;
  if (!options.input.empty()) {
    if (!ReadAudioFile(options.input, input, error)) {
      err << "apohost: " << error << "\n";
      return kFailed;
    }
    if (options.rateGiven && options.rate != input.sampleRate) {
      err << "apohost: " << options.input << " is at " << input.sampleRate
          << " Hz and the stream runs at the file's rate; convert the file for " << options.rate
          << " Hz, or leave out --rate\n";
      return kUsage;
    }
  } else {
    input = MakeSampleSound(options.rate, options.channels != 0 ? options.channels
                                                                : (options.captureRole ? 1 : 2),
                            options.seconds);
  }
  uint32_t channels = options.channels != 0 ? options.channels : input.channels;
  if (channels != input.channels) {
    if (input.channels != 1) {
      err << "apohost: " << options.input << " has " << input.channels << " channels; --channels "
          << channels << " can only spread a mono file\n";
      return kUsage;
    }
    AudioClip spread{input.sampleRate, channels, {}};
    spread.samples.reserve(input.samples.size() * channels);
    for (float s : input.samples) spread.samples.insert(spread.samples.end(), channels, s);
    input = std::move(spread);
  }
  const uint32_t rate = input.sampleRate;
  SetSoundLength(options, double(input.Frames()) / rate);
  const uint32_t periodFrames = std::max<uint32_t>(1, rate * options.periodMs / 1000);

  // The plan of the stream; an event it leaves out comes after the last period.
  const std::vector<Step> plan = PlanStream(options, input.Frames(), periodFrames, rate);
  {
    std::vector<bool> planned(options.events.size(), false);
    for (const Step& step : plan) {
      if (step.event >= 0) planned[size_t(step.event)] = true;
    }
    for (size_t i = 0; i < planned.size(); ++i) {
      if (planned[i]) continue;
      err << "apohost: the event " << options.events[i].text << " at "
          << Fixed(options.events[i].seconds, 3) << " s is past the end of the stream ("
          << Fixed(double(plan.size()) * periodFrames / rate, 3)
          << " s); schedule it earlier, or give a longer sound\n";
      return kUsage;
    }
  }

  // Ctrl-C from here on stops the stream; nothing half-written is left.
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  const std::string apoName = !options.apo.empty() ? options.apo
                              : options.captureRole ? "ZNT LFX Capture APO"
                                                    : "ZNT LFX APO";
  // Like the engine: no APO on an endpoint whose system effects are off as
  // the stream starts.
  const bool effectsOff = platform::AudioEndpointSystemEffectsDisabled(flow, guid);
  ApoSession session;
  std::string negotiation;
  int64_t latencyHns = 0;
  Child capture;
  if (!effectsOff && !options.captureRole) {
    // The system passes audio through unprocessed without a trusted
    // configuration; the control tool checks it as the system reads it and
    // says what is wrong (on the shared standard error).
    Child check;
    const bool ran = Spawn(programDir + "/apoctl", {"modes", guidText}, check);
    std::vector<std::string> lines;
    for (std::string line; ran && check.ReadLine(line);) lines.push_back(line);
    if (!ran || check.Wait() != 0) {
      err << "apohost: the configuration of " << guidText << " cannot be used"
          << (ran ? " (see above)" : " (apoctl is missing beside apohost)")
          << "; the system would pass the audio through unprocessed\n";
      return kFailed;
    }
    if (!CheckEventsAgainstModes(options.events, ParseModes(lines), error)) {
      err << "apohost: " << error << "\n";
      return kUsage;
    }
  }
  if (!effectsOff) {
    if (options.capture) {
      std::vector<std::string> captureArgs = {"--capture-role", "--no-progress", "--seconds",
                                              Fixed(double(input.Frames()) / rate + 30.0, 2)};
      if (!options.captureApo.empty()) captureArgs.insert(captureArgs.end(), {"--apo", options.captureApo});
      if (!options.captureSignal.empty()) captureArgs.push_back(options.captureSignal);
      std::string line;
      if (!Spawn(programPath, captureArgs, capture) || !capture.ReadLine(line) ||
          line.rfind("capture locked", 0) != 0) {
        capture.Stop();
        err << "apohost: the capture object did not start (see its message above); the side "
               "chain needs an active capture endpoint with a registered capture APO\n";
        return kFailed;
      }
    }
    if (!session.Create(apoName, error) || !session.Initialize(flow, guid, error) ||
        !session.Lock(rate, channels, channels, periodFrames, negotiation, error)) {
      capture.Stop();
      err << "apohost: " << error << "\n";
      return kFailed;
    }
    latencyHns = session.LatencyHns();
  }
  if (options.captureRole) {
    out << "capture locked" << std::endl;
  }

  // Everything the stream thread touches is made here.
  std::vector<PeriodRecord> records(plan.size());
  std::vector<EventRecord> applied(options.events.size());
  std::vector<float> inBuffer(size_t(periodFrames) * channels), outBuffer(inBuffer.size());
  AudioClip output{rate, channels, std::vector<float>(plan.size() * periodFrames * channels, 0.0f)};
  StreamShared shared;
  const int64_t periodNs = int64_t(periodFrames) * 1000000000 / rate;
  const int64_t startNs = NowNs();

  std::thread stream([&] {
    int64_t deadline = NowNs();
    int64_t settleUntil = -1;  // step index before which a fast run keeps pace
    for (size_t s = 0; s < plan.size() && g_stop == 0; ++s) {
      const Step& step = plan[s];
      if (step.event >= 0) {
        const HostEvent& e = options.events[size_t(step.event)];
        if (e.kind == EventKind::Silence || e.kind == EventKind::Gap) {
          applied[size_t(step.event)] = {s, double(NowNs() - startNs) / 1e9, 0};
        }
        if (e.kind == EventKind::Gap) {
          SleepUntilNs(NowNs() + int64_t(e.pauseMs) * 1000000);
          deadline = NowNs();
        } else if (e.kind != EventKind::Silence) {
          shared.request.store(int(s), std::memory_order_release);
          shared.request.notify_one();
          int pending = int(s);
          while (pending >= 0) {
            shared.request.wait(pending, std::memory_order_acquire);
            pending = shared.request.load(std::memory_order_acquire);
          }
          settleUntil = int64_t(s) + int64_t(kSettleSeconds * 1e9 / double(periodNs));
          deadline = NowNs();
        }
      }
      const bool silent = step.inputFrame < 0;
      if (silent) {
        std::fill(inBuffer.begin(), inBuffer.end(), 0.0f);
      } else {
        const size_t first = size_t(step.inputFrame) * channels;
        const size_t count = std::min(inBuffer.size(), input.samples.size() - first);
        std::copy_n(input.samples.begin() + first, count, inBuffer.begin());
        std::fill(inBuffer.begin() + count, inBuffer.end(), 0.0f);
      }
      const long heapBefore = ThreadHeapCalls();
      const int64_t before = NowNs();
      uint32_t flags = BUFFER_VALID;
      if (effectsOff) {
        std::copy(inBuffer.begin(), inBuffer.end(), outBuffer.begin());
      } else {
        flags = session.Process(inBuffer.data(), outBuffer.data(), periodFrames, silent);
      }
      const int64_t after = NowNs();
      // A silent output is silence; the APO did not write its samples.
      if (flags == BUFFER_SILENT) std::fill(outBuffer.begin(), outBuffer.end(), 0.0f);
      records[s] = {after - before, ThreadHeapCalls() - heapBefore};
      std::copy(outBuffer.begin(), outBuffer.end(), output.samples.begin() + s * inBuffer.size());
      shared.done.store(s + 1, std::memory_order_release);
      if (options.realtime || int64_t(s) < settleUntil) {
        deadline += periodNs;
        SleepUntilNs(deadline);
      }
    }
    shared.finished.store(true, std::memory_order_release);
    shared.request.store(-2, std::memory_order_release);
    shared.request.notify_one();
  });

  // The control thread: events and progress.
  std::vector<Child> tuners;  // control tools holding tuned blocks to the end
  const bool showProgress = options.progress && !options.captureRole && isatty(2) != 0;
  bool drewProgress = false;
  while (!shared.finished.load(std::memory_order_acquire)) {
    const int s = shared.request.load(std::memory_order_acquire);
    if (s >= 0) {
      const size_t index = size_t(plan[size_t(s)].event);
      const HostEvent& e = options.events[index];
      std::vector<std::string> toolArgs = e.args;
      toolArgs.insert(toolArgs.begin() + 1, guidText);
      Child tool;
      int result = 127;
      if (e.kind == EventKind::Tuned) toolArgs.insert(toolArgs.end(), {"--hold", "0"});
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
      applied[index] = {size_t(s), double(NowNs() - startNs) / 1e9, result};
      shared.request.store(-1, std::memory_order_release);
      shared.request.notify_one();
      continue;
    }
    if (showProgress && NowNs() - startNs > 1000000000) {
      const size_t done = shared.done.load(std::memory_order_acquire);
      const int width = 40;
      const int filled = int(double(done) / double(plan.size()) * width);
      std::fprintf(stderr, "\r[%s%s] %5.1f%% ", std::string(filled, '#').c_str(),
                   std::string(width - filled, '.').c_str(), 100.0 * double(done) / double(plan.size()));
      drewProgress = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stream.join();
  if (drewProgress) std::fprintf(stderr, "\r%60s\r", "");
  const double wallSeconds = double(NowNs() - startNs) / 1e9;

  // The peak meters as a metering application reads them, while the stream
  // still holds them.
  std::string meters;
  for (UINT32 i = 0; i < 2 && !effectsOff; ++i) {
    ZNTWString name;
    ZNTAPOSharedMeter::MakeMeterName(endpoint, i, name);
    meters += i == 0 ? "  input: " : "  output:";
    ZNTAPOSharedMeter meter;
    std::vector<float> levels(ZNTAPOSharedMeter::kValueCount, 0.0f);
    if (!ZNTSharedMemory::Exists(name.c_str()) || !meter.Open(endpoint, i) ||
        !meter.Exchange(levels, true)) {
      meters += " (not published)\n";
      continue;
    }
    for (float v : levels) meters += " " + Fixed(v, 3);
    meters += "\n";
  }
  const HRESULT canUnload = session.Close();
  for (Child& t : tuners) t.Stop();
  capture.Stop();

  if (options.captureRole) return kDone;  // ends when the render side stops it
  if (g_stop != 0) {
    err << "apohost: stopped; no output written\n";
    return kStopped;
  }

  // The output as long as the stream that was played.
  const uint64_t streamFrames =
      input.Frames() + uint64_t(std::count_if(plan.begin(), plan.end(),
                                              [](const Step& st) { return st.inputFrame < 0; })) *
                           periodFrames;
  output.samples.resize(std::min<uint64_t>(streamFrames, output.Frames()) * channels);

  // The report.
  const double periodMs = double(periodNs) / 1e6;
  std::vector<double> callMs;
  long heapTotal = 0, heapFirst = records.empty() ? 0 : records[0].heapCalls, heapSteady = 0;
  size_t heapPeriods = 0;
  std::vector<bool> settling(plan.size(), false);
  const size_t settlePeriods = size_t(kSettleSeconds * 1e9 / double(periodNs)) + 1;
  for (const EventRecord& a : applied) {
    for (size_t k = a.period; k < std::min(plan.size(), a.period + settlePeriods); ++k) settling[k] = true;
  }
  std::string heapWhere;  // the first periods with heap calls
  for (size_t s = 0; s < records.size(); ++s) {
    callMs.push_back(double(records[s].callNs) / 1e6);
    heapTotal += records[s].heapCalls;
    if (records[s].heapCalls > 0 && ++heapPeriods <= 8) {
      heapWhere += (heapWhere.empty() ? "" : ", ") + std::to_string(s) + ": " +
                   std::to_string(records[s].heapCalls);
    }
    if (s > 0 && !settling[s]) heapSteady += records[s].heapCalls;
  }
  const PeriodSummary summary = Summarize(callMs);
  const size_t silentPeriods =
      size_t(std::count_if(plan.begin(), plan.end(), [](const Step& st) { return st.inputFrame < 0; }));

  out << "apohost: " << (effectsOff ? "no APO" : "\"" + session.FriendlyName() + "\"") << " on "
      << (flow == eRender ? "render" : "capture") << " endpoint " << guidText << " \""
      << Trimmed(platform::WideToUtf8(endpoint.description)) << "\"\n";
  if (effectsOff) {
    out << "system effects are off on this endpoint: the engine inserts no APO, the output is the "
           "input (apoctl sysfx "
        << guidText << " on)\n";
  }
  out << "format: 32-bit float, " << channels << " channels, " << rate << " Hz; period "
      << Fixed(periodMs, 2) << " ms (" << periodFrames << " frames); "
      << (options.realtime ? "paced in real time" : "as fast as possible") << "\n";
  if (!negotiation.empty()) {
    std::istringstream lines(negotiation);
    for (std::string line; std::getline(lines, line);) out << "  " << line << "\n";
  }
  out << "latency reported: " << latencyHns << " x 100 ns = " << Fixed(double(latencyHns) / 1e4, 3)
      << " ms = " << (latencyHns * int64_t(rate) + 5000000) / 10000000 << " frames\n";
  out << "frames: " << output.Frames() << " in " << plan.size() << " periods (" << silentPeriods
      << " silent); " << Fixed(wallSeconds, 2) << " s wall time\n";
  out << "time per period: min " << Fixed(summary.min, 3) << " ms, median " << Fixed(summary.median, 3)
      << " ms, p99 " << Fixed(summary.p99, 3) << " ms, max " << Fixed(summary.max, 3) << " ms of "
      << Fixed(periodMs, 2) << " ms (median " << Fixed(100.0 * summary.median / periodMs, 1)
      << "% of the period)\n";
  if (platform::HeapCallsCounted()) {
    out << "heap calls on the real-time thread: " << heapTotal << " in " << heapPeriods
        << " periods; first period " << heapFirst << "; steady state " << heapSteady
        << " (outside the first period and " << Fixed(kSettleSeconds, 1) << " s after each event)"
        << (heapWhere.empty() ? "" : "; by period " + heapWhere + (heapPeriods > 8 ? ", ..." : ""))
        << "\n";
  } else {
    out << "heap calls on the real-time thread: not counted in this build\n";
  }
  out << "events:" << (options.events.empty() ? " none" : "") << "\n";
  std::vector<PictureMark> marks;
  for (size_t i = 0; i < options.events.size(); ++i) {
    const double at = double(applied[i].period) * periodFrames / rate;
    out << "  " << Fixed(options.events[i].seconds, 3) << " s  " << options.events[i].text
        << ": applied before period " << applied[i].period << " (" << Fixed(at, 3)
        << " s of stream, " << Fixed(applied[i].wallSeconds, 3) << " s of wall time)"
        << (applied[i].result == 0 ? "" : ", refused by apoctl (exit " +
                                              std::to_string(applied[i].result) + ")")
        << "\n";
    marks.push_back({at, options.events[i].text});
  }
  const LevelTrack inLevels = MeasureLevels(input, 1.0);
  const LevelTrack outLevels = MeasureLevels(output, 1.0);
  out << "output level per second (dBFS):";
  for (double db : outLevels.dbfs) out << " " << Fixed(db, 1);
  out << "\npeak meters at the end (linear, channels 0-7):\n" << (effectsOff ? "  (no APO)\n" : meters);
  out << "module: DllCanUnloadNow " << (canUnload == S_OK ? "S_OK, freed" : "S_FALSE, kept") << "\n";

  if (!options.output.empty()) {
    if (!WriteFloatWav(options.output, output, error)) {
      err << "apohost: " << error << "\n";
      return kFailed;
    }
    out << "output: " << std::filesystem::absolute(options.output).string() << "\n";
  }
  const long refused = std::count_if(applied.begin(), applied.end(),
                                     [](const EventRecord& a) { return a.result != 0; });
  if (!options.picture.empty()) {
    const LevelTrack inFine = MeasureLevels(input, 0.05);
    const LevelTrack outFine = MeasureLevels(output, 0.05);
    const std::string svg = DrawRunPicture(
        "apohost: " + session.FriendlyName() + " on " + guidText, inFine, outFine, marks);
    const std::string temporary = options.picture + ".partial";
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << svg;
    file.close();
    std::error_code ec;
    if (!file || (std::filesystem::rename(temporary, options.picture, ec), ec)) {
      std::filesystem::remove(temporary, ec);
      err << "apohost: the picture " << options.picture << " cannot be written\n";
      return kFailed;
    }
    out << "picture: " << std::filesystem::absolute(options.picture).string() << "\n";
  }
  if (refused > 0) {
    err << "apohost: " << refused << (refused == 1 ? " event was" : " events were")
        << " not applied: the control tool refused " << (refused == 1 ? "it" : "them")
        << " (see above)\n";
    return kFailed;
  }
  return kDone;
}

}  // namespace apohost
