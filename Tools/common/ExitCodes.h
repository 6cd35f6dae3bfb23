// The exit codes the tools share (apohost, apoctl, regtool), their
// description for --help, and the version text for --version.
#pragma once

#include <string>

namespace tools {

constexpr int kExitDone = 0;          // done
constexpr int kExitUsage = 1;         // wrong usage, name or value
constexpr int kExitFailed = 2;        // the system's stores, files or calls could not be used
constexpr int kExitInterrupted = 130; // stopped by Ctrl-C or SIGTERM

// "Exit codes:\n  0  done\n ..." as a help text's last lines.
const char* ExitCodesHelp();

// "<tool> <version>" for --version: the project's version.
std::string VersionText(const char* tool);

}  // namespace tools
