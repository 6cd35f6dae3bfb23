#include "Tools/apohost/HostOptions.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace apohost {

const char* const kHostUsage =
    "usage: apohost [INPUT] [-o OUTPUT] [--picture SVG] [--endpoint GUID] [--apo NAME|CLSID]\n"
    "               [--rate HZ] [--channels N] [--period-ms MS] [--seconds S]\n"
    "               [--realtime | --fast] [--at SECONDS:EVENT]... [--capture] [--capture-signal FILE]\n"
    "               [--capture-apo NAME|CLSID] [--register MODULE] [--no-progress]\n"
    "EVENT: mode=MODE[/SPEAKER] public=NAME=VALUE tuned=NAME=VALUE global=NAME=VALUE\n"
    "       enable=0|1 sysfx=on|off silence=MS gap=MS\n";

namespace {

bool ParseNumber(const std::string& text, double low, double high, double& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v) || v < low || v > high) {
    return false;
  }
  value = v;
  return true;
}

bool ParseWhole(const std::string& text, uint32_t low, uint32_t high, uint32_t& value) {
  double v = 0;
  if (!ParseNumber(text, low, high, v) || v != std::floor(v)) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

// "NAME=VALUE" split at its last "=", so a name may hold ":".
bool SplitAssignment(const std::string& text, std::string& name, std::string& value) {
  const size_t eq = text.rfind('=');
  if (eq == std::string::npos || eq == 0) return false;
  name = text.substr(0, eq);
  value = text.substr(eq + 1);
  return true;
}

}  // namespace

bool ParseHostEvent(const std::string& text, HostEvent& event, std::string& error) {
  event.text = text;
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

bool ParseHostOptions(const std::vector<std::string>& args, HostOptions& options,
                      std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Options with a value.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) {
        error = a + " needs a value";
        return false;
      }
      out = args[++i];
      return true;
    };
    std::string text;
    if (a == "-o" || a == "--output") {
      if (!value(options.output)) return false;
    } else if (a == "--picture") {
      if (!value(options.picture)) return false;
    } else if (a == "--endpoint") {
      if (!value(options.endpoint)) return false;
    } else if (a == "--apo") {
      if (!value(options.apo)) return false;
    } else if (a == "--capture-apo") {
      if (!value(options.captureApo)) return false;
    } else if (a == "--register") {
      if (!value(options.registerModule)) return false;
    } else if (a == "--rate") {
      if (!value(text)) return false;
      if (!ParseWhole(text, 8000, 192000, options.rate)) {
        error = "--rate takes a rate in Hz from 8000 to 192000, not \"" + text + "\"";
        return false;
      }
      options.rateGiven = true;
    } else if (a == "--channels") {
      if (!value(text)) return false;
      if (!ParseWhole(text, 1, 8, options.channels)) {
        error = "--channels takes 1 to 8, not \"" + text + "\"";
        return false;
      }
    } else if (a == "--period-ms") {
      if (!value(text)) return false;
      if (!ParseWhole(text, 1, 1000, options.periodMs)) {
        error = "--period-ms takes 1 to 1000, not \"" + text + "\"";
        return false;
      }
    } else if (a == "--seconds") {
      if (!value(text)) return false;
      if (!ParseNumber(text, 0.01, 3600.0, options.seconds)) {
        error = "--seconds takes 0.01 to 3600, not \"" + text + "\"";
        return false;
      }
      options.secondsGiven = true;
    } else if (a == "--at") {
      if (!value(text)) return false;
      const size_t colon = text.find(':');
      HostEvent event;
      const std::string when = colon == std::string::npos ? std::string() : text.substr(0, colon);
      const bool share = !when.empty() && when.back() == '%';
      const bool valid = share ? ParseNumber(when.substr(0, when.size() - 1), 0.0, 100.0, event.percent)
                               : ParseNumber(when, 0.0, 3600.0, event.seconds);
      if (!valid) {
        error = "--at takes SECONDS:EVENT or PERCENT%:EVENT, not \"" + text + "\"";
        return false;
      }
      if (!ParseHostEvent(text.substr(colon + 1), event, error)) return false;
      options.events.push_back(event);
    } else if (a == "--realtime" || a == "--fast") {
      options.realtime = a == "--realtime";
      options.paceGiven = true;
    } else if (a == "--help" || a == "-h") {
      options.help = true;
    } else if (a == "--version") {
      options.version = true;
    } else if (a == "--quiet" || a == "-q") {
      options.quiet = true;
    } else if (a == "--json") {
      options.json = true;
    } else if (a == "--no-progress") {
      options.progress = false;
    } else if (a == "--capture") {
      options.capture = true;
    } else if (a == "--capture-signal") {
      if (!value(options.captureSignal)) return false;
      options.capture = true;
    } else if (a == "--capture-role") {
      options.captureRole = true;
    } else if (a.rfind("-", 0) == 0 && a.size() > 1) {
      error = "unknown option " + a;
      return false;
    } else if (options.input.empty()) {
      options.input = a;
    } else {
      error = "one input file only; \"" + a + "\" is a second one";
      return false;
    }
  }
  if (!options.paceGiven) options.realtime = options.input.empty() && !options.captureRole;
  // A capture object feeds the pipe in real time; the render side keeps pace.
  if (options.capture || options.captureRole) options.realtime = true;
  // Shares of the sound become times once its length is known (SetSoundLength).
  SortEvents(options);
  return true;
}

void SetSoundLength(HostOptions& options, double seconds) {
  for (HostEvent& e : options.events) {
    if (e.percent >= 0.0) e.seconds = seconds * e.percent / 100.0;
  }
  SortEvents(options);
}

void SortEvents(HostOptions& options) {
  // By time; events at the same time keep their order.
  for (size_t i = 1; i < options.events.size(); ++i) {
    for (size_t j = i; j > 0 && options.events[j].seconds < options.events[j - 1].seconds; --j) {
      std::swap(options.events[j], options.events[j - 1]);
    }
  }
}

}  // namespace apohost
