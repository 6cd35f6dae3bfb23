// The commands of apoctl, the control tool: it does what the outside
// applications (the settings, tuning and metering programs) do, through the
// same stores the system reads. A table of commands parsed with CLI11;
// `apoctl --help` lists every command and option with its meaning, default
// and unit, and the exit codes. Callable in-process (the tool's main and its
// tests):
//
//   apoctl endpoints
//   apoctl add render|capture GUID [--name TEXT] [--state STATE]
//   apoctl remove EP | state EP STATE | default EP [ROLE] | sysfx EP [on|off]
//   apoctl modes EP | mode EP [MODE [SPEAKER]]
//   apoctl global EP [NAME VALUE]
//   apoctl public EP [NAME VALUE] [--mode MODE/SPEAKER]
//   apoctl tuned EP [NAME VALUE] [--mode MODE/SPEAKER] [--hold SECONDS]
//   apoctl meters EP [--live] [--interval MS] [--count N]
//   apoctl reset EP
//   global: --json, -q/--quiet, --version, -h/--help
//
// EP is an endpoint GUID ("{...}", either case), looked up among the render
// and then the capture endpoints. Values are given as text and written in
// the record form of their store: a control whose configured value is a
// whole number takes a whole number (a long record), any other control a
// text (a wide-text record); the two global switches and "KAPO3-Tuning
// Mode" take numbers (0 or 1, and 0 to 3). Unknown names and values of the
// wrong kind are refused with a message that lists what is accepted.
// Stored values that cannot be read are failures that name the registry
// database and the cause, never shown as defaults.
//
// Tuned values live in named shared memory, which lasts only while some
// process holds it; the engine finds a block as it appears. `tuned ...
// --hold S` keeps the block for S seconds (0: until Ctrl-C), as a tuning
// application keeps it while it runs; the hold also ends with the process
// that started it, and as it ends sets "KAPO3-Tuning Mode" to 0 in the
// block, so that an engine still holding it returns to the public values.
//
// Exit codes: 0 done; 1 wrong usage, name or value; 2 the system's stores or
// the configuration could not be used (the message says what to do).
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace apoctl {

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace apoctl
