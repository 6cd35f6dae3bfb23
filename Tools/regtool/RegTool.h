// The commands of regtool, callable in-process (the tool's main and its
// tests):
//
//   regtool list   KEY                       subkeys, then values with type and data
//   regtool get    KEY VALUE                 one value: type and data
//   regtool set    KEY VALUE TYPE DATA...    writes a value, creating the key
//   regtool create KEY                       creates a key and its ancestors
//   regtool delete KEY [VALUE]               deletes a value, or the key with its subtree
//   regtool watch  KEY [--subtree] [--count N]
//                                            prints one line per change (of any process)
//
// KEY is HKLM\... or HKCR\... (also HKEY_LOCAL_MACHINE\..., HKEY_CLASSES_ROOT\...).
// VALUE "" or "(default)" is the key's default value. TYPE is REG_SZ,
// REG_EXPAND_SZ, REG_MULTI_SZ (one DATA argument per string), REG_DWORD,
// REG_QWORD (decimal or 0x hex), REG_BINARY or REG_NONE (hex bytes, blanks
// and colons allowed between them). Text is UTF-8 on the command line and
// UTF-16 in the registry; texts are written with their terminating NUL.
//
// Parsed with CLI11: --opt=value and -- are taken, --help lists every command
// with its words and the exit codes, --version names the version.
//
// Output: list and get print data as they are stored; texts in quotes, a
// DWORD or QWORD of the right size as hex and decimal, anything else as hex
// bytes. Exit codes: 0 done, 1 wrong usage or data, 2 a registry call failed
// (what failed, its cause and code, and the database file are printed).
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace regtool {

// Runs one command (args without the program name).
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace regtool
