// The host's command line: what to play, through which endpoint and APO, how
// to pace it, and the schedule of events to apply while it runs. Parsing
// only; tool code on the control thread.
//
//   apohost [INPUT] [-o OUTPUT] [--picture SVG] [--endpoint GUID] [--apo NAME|CLSID]
//           [--rate HZ] [--channels N] [--period-ms MS] [--seconds S]
//           [--realtime | --fast] [--at SECONDS:EVENT]... [--capture] [--capture-signal FILE]
//           [--capture-apo NAME|CLSID] [--register MODULE] [--no-progress]
//           [--json] [-q|--quiet] [--version] [-h|--help] [--] [INPUT]
//
// Every option takes --opt VALUE and --opt=VALUE; "--" ends the options.
// HostHelp() says what each one means, its default and its unit.
//
// Events (SECONDS is stream time; "N%" is that share of the sound's length):
//   mode=MODE[/SPEAKER]      select an operating mode
//   public=NAME=VALUE        a public value of the current mode
//   tuned=NAME=VALUE         a tuned value of the current mode (held to the end)
//   global=NAME=VALUE        a global value ("KAPO3-Process Enable"...)
//   enable=0|1               "KAPO3-Process Enable": processing off or on
//   sysfx=on|off             the endpoint's system-effects switch
//   silence=MS               silent buffers (BUFFER_SILENT) for MS of stream time
//   gap=MS                   no calls for MS (a stalled stream)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace apohost {

enum class EventKind { Mode, Public, Tuned, Global, Sysfx, Silence, Gap };

struct HostEvent {
  double seconds = 0.0;  // stream time at which it applies
  double percent = -1.0;  // when given as a share of the sound: 0 to 100
  EventKind kind = EventKind::Mode;
  std::string text;      // as given after "SECONDS:"
  std::vector<std::string> args;  // the control tool's words for it; unused by pauses
  uint32_t pauseMs = 0;  // Silence, Gap
};

struct HostOptions {
  std::string input;           // empty: the built-in sample sound
  std::string output;          // empty: no output file
  std::string picture;         // empty: no picture
  std::string endpoint;        // empty: the default render endpoint
  std::string apo;             // empty: "ZNT LFX APO" (render), "ZNT LFX Capture APO"
  std::string registerModule;  // a module to register first
  uint32_t rate = 48000;       // of the sample sound
  bool rateGiven = false;
  uint32_t channels = 0;       // 0: the input's (2 for the sample sound)
  uint32_t periodMs = 10;
  double seconds = 8.0;        // of the sample sound
  bool secondsGiven = false;
  bool realtime = false;       // default: real time only without an input file
  bool paceGiven = false;
  bool progress = true;
  bool help = false;           // print the usage and stop
  bool version = false;        // print the version and stop
  bool quiet = false;          // no report, no progress: only errors and warnings
  bool json = false;           // the report as JSON on standard output
  bool capture = false;        // run a capture object in a second process
  std::string captureSignal;   // empty: the sample sound
  std::string captureApo;      // empty: "ZNT LFX Capture APO"
  bool captureRole = false;    // this process is that second process
  std::vector<HostEvent> events;  // sorted by time
};

// Parses args (without the program name). False with a message naming the
// argument and what is accepted.
[[nodiscard]] bool ParseHostOptions(const std::vector<std::string>& args, HostOptions& options,
                                    std::string& error);

// Gives the events given as a share of the sound their time, for a sound of
// `seconds`, and sorts the events by time again.
void SetSoundLength(HostOptions& options, double seconds);
// Sorts the events by time; events of the same time keep their order.
void SortEvents(HostOptions& options);

// One event as given after "SECONDS:".
[[nodiscard]] bool ParseHostEvent(const std::string& text, HostEvent& event, std::string& error);

// The help text: every option and event with its meaning, default and
// unit, and the exit codes.
[[nodiscard]] std::string HostHelp();

}  // namespace apohost
