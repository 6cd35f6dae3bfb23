// Registry failures as the tools report them: what failed, the database
// file, and the cause in words.
#pragma once

#include <string>

#include "Platform/base/WinTypes.h"

namespace tools {

// The cause of a registry result in words, with its code: "the database is
// damaged (error 1015)".
std::string RegistryErrorText(LSTATUS status);

// "<what> failed: <cause>; registry database <file>", e.g. "reading the key
// HKLM\... failed: access denied (error 5); registry database
// /root/registry.db". Call it right after the failed call: for a database
// that does not open, read or write, the file is followed by the database's
// own words ("<file>: database disk image is malformed").
std::string RegistryFailure(const std::string& what, LSTATUS status);

// "registry database <file>", followed by the database's own words when the
// last registry call of this thread failed to open, read or write it
// ("<file>: database disk image is malformed"). For failures that come back
// without a code (a settings object's open, say); call it right after.
std::string RegistryDatabaseNamed();

}  // namespace tools
