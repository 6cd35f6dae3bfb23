/*
 * Turns the argument list into a HostOptions in two passes: CLI11 first sorts the words into flags
 * and plain text, then the numbers, events and pace are checked here, so that each refusal names
 * the accepted range. The first problem found ends the parse with one message and may leave the
 * options partly filled. Each --at event becomes a HostEvent whose args are the words later handed
 * to the control tool. Events given as a percentage have no real time yet after parsing;
 * SetSoundLength must run once the sound's length is known, and before the events are placed in
 * the stream.
 */
#include "Tools/apohost/HostOptions.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "Tools/common/ExitCodes.h"

namespace apohost {

namespace {

// Accepts the text only if strtod consumes all of it and the result lies within low and high, both
// included. On failure value keeps what it held, so a default survives a refused argument.
bool ParseNumber(const std::string& text, double low, double high, double& value) {
  if (text.empty()) return false;
  // strtod reports overflow only through errno and does not clear it on success, so an old error
  // would otherwise refuse a good number.
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The end check refuses trailing text: "10ms" stops at the "m". The isfinite check is needed for
  // "nan", which strtod reads without error and which would pass both range comparisons, since
  // they are false for it.
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v) || v < low || v > high) {
    return false;
  }
  value = v;
  return true;
}

// Goes through double, so "1e3" is taken as 1000 while "2.5" is refused because it differs from
// its floor. The range check comes before the cast, which therefore fits in 32 bits.
bool ParseWhole(const std::string& text, uint32_t low, uint32_t high, uint32_t& value) {
  double v = 0;
  if (!ParseNumber(text, low, high, v) || v != std::floor(v)) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

// "NAME=VALUE" split at its last "=", so a name may hold ":".
bool SplitAssignment(const std::string& text, std::string& name, std::string& value) {
  const size_t eq = text.rfind('=');
  // An "=" in first place means an empty name and is refused. An empty value passes: "gain:Gain="
  // gives the name "gain:Gain" and the value "".
  if (eq == std::string::npos || eq == 0) return false;
  name = text.substr(0, eq);
  value = text.substr(eq + 1);
  return true;
}

}  // namespace

// Fills kind, text and either args or pauseMs; the time fields belong to the caller and are left
// alone. args[0] must be the control tool's command word, because Control::Apply inserts the
// endpoint GUID right after it. Other code reads the mode or control name from args[1] and the
// speaker or value from args[2], so the order matters.
bool ParseHostEvent(const std::string& text, HostEvent& event, std::string& error) {
  event.text = text;
  // The first "=" ends the event's kind; later ones belong to its value. "tuned=KAPO3-Tuning
  // Mode=1" gives the kind "tuned" and the rest "KAPO3-Tuning Mode=1", which SplitAssignment then
  // cuts at the last "=".
  const size_t eq = text.find('=');
  const std::string kind = text.substr(0, eq);
  const std::string rest = eq == std::string::npos ? std::string() : text.substr(eq + 1);
  if (eq == std::string::npos || rest.empty()) {
    error = "event \"" + text + "\" needs a value after \"=\"";
    return false;
  }
  std::string name, value;
  if (kind == "mode") {
    event.kind = EventKind::Mode;
    const size_t slash = rest.find('/');
    event.args = {"mode", rest.substr(0, slash)};
    // The speaker is added only when a slash was given. CheckEventsAgainstModes takes the presence
    // of a third word as a demand for that speaker and otherwise chooses among the modes of that
    // name.
    if (slash != std::string::npos) event.args.push_back(rest.substr(slash + 1));
    return true;
  }
  if (kind == "public" || kind == "tuned" || kind == "global") {
    if (!SplitAssignment(rest, name, value)) {
      error = "event \"" + text + "\" takes NAME=VALUE";
      return false;
    }
    event.kind = kind == "public" ? EventKind::Public
                 : kind == "tuned" ? EventKind::Tuned
                                   : EventKind::Global;
    event.args = {kind, name, value};
    return true;
  }
  if (kind == "enable") {
    if (rest != "0" && rest != "1") {
      error = "event \"" + text + "\": enable takes 0 or 1";
      return false;
    }
    // A shorthand: "enable=1" yields the same args as "global=KAPO3-Process Enable=1", so nothing
    // later needs a case for it. Only event.text still shows the short form.
    event.kind = EventKind::Global;
    event.args = {"global", "KAPO3-Process Enable", rest};
    return true;
  }
  if (kind == "sysfx") {
    if (rest != "on" && rest != "off") {
      error = "event \"" + text + "\": sysfx takes on or off";
      return false;
    }
    event.kind = EventKind::Sysfx;
    event.args = {"sysfx", rest};
    return true;
  }
  if (kind == "silence" || kind == "gap") {
    // Pauses leave args empty, which works because Control::Apply returns for Silence and Gap
    // before it touches them.
    if (!ParseWhole(rest, 1, 600000, event.pauseMs)) {
      error = "event \"" + text + "\": " + kind + " takes milliseconds (1 to 600000)";
      return false;
    }
    event.kind = kind == "silence" ? EventKind::Silence : EventKind::Gap;
    return true;
  }
  error = "unknown event \"" + kind + "\"; events are mode, public, tuned, global, enable, sysfx, "
          "silence and gap";
  return false;
}

namespace {

// The limits quoted here are enforced elsewhere, in ParseHostEvent for the pauses and in
// ParseHostOptions for WHEN, so a changed limit has to be changed in both places.
const char* const kEventsHelp =
    "Events (--at WHEN:EVENT, any number; WHEN is seconds of stream time, 0 to 3600, or a share\n"
    "of the sound's length such as 50%; events at the same time apply in the order given, each\n"
    "before a period of its own):\n"
    "  mode=MODE[/SPEAKER]   select an operating mode of the configuration (apoctl modes EP)\n"
    "  public=NAME=VALUE     a public value of the current mode, e.g. public=gain:Gain=-600\n"
    "  tuned=NAME=VALUE      a tuned value of the current mode, held to the end of the run; used\n"
    "                        only while \"KAPO3-Tuning Mode\" is 1 or 2 (tuned=KAPO3-Tuning Mode=1)\n"
    "  global=NAME=VALUE     a global value (\"KAPO3-Process Enable\", \"KAPO3-Mic Monitor Enable\")\n"
    "  enable=0|1            \"KAPO3-Process Enable\": processing off or on\n"
    "  sysfx=on|off          the endpoint's system-effects switch (read as a stream starts)\n"
    "  silence=MS            silent buffers (BUFFER_SILENT) for MS milliseconds, 1 to 600000, of\n"
    "                        stream time, inserted before the rest of the sound\n"
    "  gap=MS                no calls for MS milliseconds, 1 to 600000 (a stalled stream)\n"
    "A setting event is written by the control tool (apoctl) before its period; after it a fast\n"
    "run keeps real-time pace for 0.5 s so the system's settings thread meets the stream as in\n"
    "real time. An event past the end of the stream, a mode or public control the configuration\n"
    "lacks, and a value the control tool refuses fail the run.\n";

// The command line as CLI11 reads it: every option takes --opt VALUE and
// --opt=VALUE, and "--" ends the options. Values are read as text and
// checked below, so that each message names what is accepted.
struct CommandLine {
  CLI::App app{"apohost: plays the audio engine: streams a sound through an APO as the engine "
               "would, applies a schedule of settings events through the control tool, and "
               "reports what happened.",
               "apohost"};
  std::vector<std::string> inputs, ats;
  std::string rate, channels, periodMs, seconds;
  // Targets for CLI11 to bind to. Two booleans cannot tell which flag came last, so
  // ParseHostOptions works out the pace from the argument list instead.
  bool realtime = false, fast = false;

  // Options bound to o are written straight into the caller's HostOptions during the parse; those
  // bound to this object's own strings still need checking or converting. CLI11 keeps references
  // to both, so both must outlive the parse.
  explicit CommandLine(HostOptions& o) {
    app.set_help_flag("-h,--help", "this help, then stop");
    app.add_flag("--version", o.version, "the version, then stop");
    app.add_option("INPUT", inputs,
                   "the sound to play: any file libsndfile reads (WAV, FLAC, Ogg...), at its own rate; "
                   "default: the built-in sample sound (a tone sweep with speech-like bursts)")->type_name("FILE");
    app.add_option("-o,--output", o.output,
                   "write the output as 32-bit float WAV (extensible, with the channel mask); default: "
                   "none. Checked before the stream starts; nothing is left there when the run fails "
                   "or is stopped")->type_name("FILE");
    app.add_option("--picture", o.picture,
                   "draw the run as an SVG picture: the level of each channel in and out, the events, "
                   "the time per period against its budget, a zoom of each switch; default: none")->type_name("SVG");
    app.add_flag("--json", o.json,
                 "the report as one JSON document on standard output, with the same figures as the "
                 "text report (for scripts and CI); no progress bar");
    app.add_option("--endpoint", o.endpoint,
                   "the endpoint GUID ({...} or bare); default: the default endpoint of the flow, else "
                   "the first active one")->type_name("GUID");
    app.add_option("--apo", o.apo,
                   "the APO by friendly name or braced CLSID; default: \"ZNT LFX APO\" (render)")->type_name("NAME|CLSID");
    app.add_option("--rate", rate, "the sample sound's rate in Hz, 8000 to 192000; default 48000 (a file "
                                   "plays at its own rate)")->type_name("HZ");
    app.add_option("--channels", channels,
                   "channels of the stream, 1 to 8; default: the file's, 2 for the sample sound (a mono "
                   "file is spread to them)")->type_name("N");
    app.add_option("--period-ms", periodMs, "the period in milliseconds, 1 to 1000; default 10")->type_name("MS");
    app.add_option("--seconds", seconds,
                   "the sample sound's length in seconds, 0.01 to 3600; default 8 (a file plays whole: "
                   "with one it is ignored, with a warning)")->type_name("SECONDS");
    app.add_flag("--realtime", realtime,
                 "pace the stream in real time (default for the sample sound and with --capture)");
    app.add_flag("--fast", fast, "as fast as possible (default for a file)");
    app.add_option("--at", ats, "WHEN:EVENT: apply EVENT at WHEN (see Events below)")->type_name("WHEN:EVENT");
    app.add_flag("--capture", o.capture,
                 "run a capture object in a second process beside the render stream (its side chain "
                 "feeds the render side); paced in real time");
    app.add_option("--capture-signal", o.captureSignal,
                   "the capture object's sound (implies --capture); default: the sample sound")->type_name("FILE");
    app.add_option("--capture-apo", o.captureApo,
                   "the capture APO by friendly name or CLSID; default: \"ZNT LFX Capture APO\"")->type_name("NAME|CLSID");
    app.add_option("--register", o.registerModule,
                   "register a module (its DllRegisterServer) first; with nothing else to do, stop "
                   "there")->type_name("MODULE");
    // A callback rather than a bound bool, because the flag has to clear a field that starts out
    // true.
    app.add_flag("--no-progress", [&o](int64_t) { o.progress = false; },
                 "no progress bar (it is drawn only on a terminal, after the first second)");
    app.add_flag("-q,--quiet", o.quiet, "no report and no progress: only warnings and errors");
    // The empty group name keeps this option out of the help text. OpenSession passes it when it
    // starts the capture process.
    app.add_flag("--capture-role", o.captureRole, "")->group("");  // the second process itself
    // A repeated option takes its last value instead of failing: "--rate 44100 --rate 48000" means
    // 48000. The loop covers every option, so the two exceptions below must be set after it.
    for (CLI::Option* option : app.get_options()) option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.get_option("--at")->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    // All inputs are collected so that a surplus one can be named in the error message.
    app.get_option("INPUT")->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.footer(std::string(kEventsHelp) +
               "The report (standard output): the APO and endpoint, the mode and switches the run "
               "started with, the side chain, the format and latency, the time per APOProcess call "
               "(min, median, p99, max in ms against the period), heap calls on the real-time thread "
               "by kind of period, each event and where the audio changed, the output level per "
               "second (RMS dBFS of all channels), the peak meters (linear, the peak since their last "
               "reader: reading clears them) and the module's DllCanUnloadNow.\n\n" +
               tools::ExitCodesHelp());
  }
};

}  // namespace

// The options object is a throwaway: CommandLine needs something to bind to, and nothing is parsed
// here.
std::string HostHelp() {
  HostOptions options;
  CommandLine line(options);
  return line.app.help();
}

// Expects a freshly constructed options object: events are appended, and the "given" flags are
// only ever set, not cleared. When help is asked for it returns true at once, before the range
// checks, so the caller must test options.help first.
bool ParseHostOptions(const std::vector<std::string>& args, HostOptions& options,
                      std::string& error) {
  CommandLine line(options);
  // CLI11's vector overload expects the arguments in reverse order and uses the vector up. The
  // copy leaves args intact for the scans below.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    line.app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    options.help = true;
    return true;
  } catch (const CLI::ExtrasError&) {
    // The first word CLI11 did not take: an unknown option or a second input.
    for (const std::string& a : args) {
      // The part from "=" on is cut before the lookup, so "--bogus=3" is looked up and reported as
      // "--bogus". A lone "-" is not treated as an option.
      if (a.size() > 1 && a[0] == '-' && a != "--" && line.app.get_option_no_throw(a.substr(0, a.find('='))) == nullptr) {
        error = "unknown option " + a.substr(0, a.find('=')) + " (apohost --help lists them)";
        return false;
      }
    }
    error = "one input file only; \"" + (line.inputs.size() > 1 ? line.inputs[1] : args.back()) +
            "\" is a second one";
    return false;
  } catch (const CLI::ArgumentMismatch& e) {
    const std::string what = e.what();
    // Keeps what stands before the first colon of CLI11's message, which is where the option's
    // name is expected; without a colon the whole message is kept.
    error = what.substr(0, what.find(':')) + " needs a value";
    return false;
  } catch (const CLI::ParseError& e) {
    // ParseError is the base class of the exceptions caught above, so this handler has to stay
    // last or it would take their cases too.
    error = e.what();
    return false;
  }
  if (line.inputs.size() > 1) {
    error = "one input file only; \"" + line.inputs[1] + "\" is a second one";
    return false;
  }
  if (!line.inputs.empty()) options.input = line.inputs[0];
  // Must come before the pace is settled further down, since a capture object forces real time.
  if (!options.captureSignal.empty()) options.capture = true;
  // An empty string means the option was not given, and the default in HostOptions stays.
  // rateGiven lets MakePlan tell an explicit rate, which must match an input file's, from the
  // default, which a file overrides.
  if (!line.rate.empty()) {
    if (!ParseWhole(line.rate, 8000, 192000, options.rate)) {
      error = "--rate takes a rate in Hz from 8000 to 192000, not \"" + line.rate + "\"";
      return false;
    }
    options.rateGiven = true;
  }
  if (!line.channels.empty() && !ParseWhole(line.channels, 1, 8, options.channels)) {
    error = "--channels takes 1 to 8, not \"" + line.channels + "\"";
    return false;
  }
  if (!line.periodMs.empty() && !ParseWhole(line.periodMs, 1, 1000, options.periodMs)) {
    error = "--period-ms takes 1 to 1000, not \"" + line.periodMs + "\"";
    return false;
  }
  if (!line.seconds.empty()) {
    if (!ParseNumber(line.seconds, 0.01, 3600.0, options.seconds)) {
      error = "--seconds takes 0.01 to 3600, not \"" + line.seconds + "\"";
      return false;
    }
    options.secondsGiven = true;
  }
  for (const std::string& text : line.ats) {
    // The first colon ends the time, so names may contain more of them:
    // "1.5:public=gain:Gain=-600" splits into "1.5" and "public=gain:Gain=-600".
    const size_t colon = text.find(':');
    HostEvent event;
    // Without a colon the time is empty, ParseNumber refuses it, and the substr at colon + 1 below
    // is not reached.
    const std::string when = colon == std::string::npos ? std::string() : text.substr(0, colon);
    const bool share = !when.empty() && when.back() == '%';
    // Only one of the two fields is set. "50%:gap=250" gives percent 50 and leaves seconds at 0;
    // "2:gap=250" gives seconds 2 and leaves percent at -1, the mark of a plain time.
    const bool valid = share ? ParseNumber(when.substr(0, when.size() - 1), 0.0, 100.0, event.percent)
                             : ParseNumber(when, 0.0, 3600.0, event.seconds);
    if (!valid) {
      error = "--at takes SECONDS:EVENT or PERCENT%:EVENT, not \"" + text + "\"";
      return false;
    }
    if (!ParseHostEvent(text.substr(colon + 1), event, error)) return false;
    options.events.push_back(event);
  }
  // --realtime and --fast: the last one given decides.
  for (const std::string& a : args) {
    // Words after "--" are inputs, so a file named "--fast" must not change the pace.
    if (a == "--") break;
    if (a == "--realtime" || a == "--fast") {
      options.realtime = a == "--realtime";
      options.paceGiven = true;
    }
  }
  // With neither flag, the sample sound is paced and a file runs fast. The capture check that
  // follows overrides even an explicit --fast.
  if (!options.paceGiven) options.realtime = options.input.empty() && !options.captureRole;
  // A capture object feeds the pipe in real time; the render side keeps pace.
  if (options.capture || options.captureRole) options.realtime = true;
  // Shares of the sound become times once its length is known (SetSoundLength).
  SortEvents(options);
  return true;
}

void SetSoundLength(HostOptions& options, double seconds) {
  for (HostEvent& e : options.events) {
    // At 50 percent of an 8 second sound the event lands at 4.0 s. percent is kept, so a later
    // call with another length computes the time afresh.
    if (e.percent >= 0.0) e.seconds = seconds * e.percent / 100.0;
  }
  // The new times can move events past one another, and PlaceEvents walks the list assuming
  // ascending time.
  SortEvents(options);
}

void SortEvents(HostOptions& options) {
  // By time; events at the same time keep their order.
  for (size_t i = 1; i < options.events.size(); ++i) {
    // Insertion sort: everything before i is already in order, so an event moves forward only
    // until its neighbour is not later. The strict comparison keeps equal times from swapping;
    // with "<=" simultaneous events would be reversed.
    for (size_t j = i; j > 0 && options.events[j].seconds < options.events[j - 1].seconds; --j) {
      std::swap(options.events[j], options.events[j - 1]);
    }
  }
}

}  // namespace apohost
