// The commands of apoctl, the control tool: it does what the outside
// applications (the settings, tuning and metering programs) do, through the
// same stores the system reads. Callable in-process (the tool's main and its
// tests):
//
//   apoctl endpoints                              every endpoint: flow, GUID, state, default,
//                                                 system effects, description
//   apoctl add render|capture GUID [--name TEXT] [--state STATE]
//   apoctl remove EP
//   apoctl state EP active|disabled|notpresent|unplugged
//   apoctl default EP [console|multimedia|communications]   (all three when none is named)
//   apoctl sysfx EP [on|off]                      shows or sets the system-effects switch
//   apoctl modes EP                               the configuration's operating modes
//   apoctl mode EP [MODE [SPEAKER]]               shows or selects the current mode
//   apoctl global EP [NAME VALUE]                 "ZntApoGlobal"
//   apoctl public EP [NAME VALUE] [--mode MODE/SPEAKER]
//   apoctl tuned EP [NAME VALUE] [--mode MODE/SPEAKER] [--hold SECONDS]
//   apoctl meters EP [--live] [--interval MS] [--count N]
//
// EP is an endpoint GUID ("{...}", either case), looked up among the render
// and then the capture endpoints. Values are given as text and written in
// the record form of their store: a control whose configured value is a
// whole number takes a whole number (a long record), any other control a
// text (a wide-text record); the two global switches and "KAPO3-Tuning
// Mode" take numbers (0 or 1, and 0 to 3). Unknown names and values of the
// wrong kind are refused with a message that lists what is accepted.
//
// Tuned values live in named shared memory, which lasts only while some
// process holds it; the engine opens a block only when it exists as it
// builds a chain. `tuned ... --hold S` keeps the block for S seconds (0:
// until Ctrl-C), as a tuning application keeps it while it runs.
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
