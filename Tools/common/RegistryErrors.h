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
// /root/registry.db".
std::string RegistryFailure(const std::string& what, LSTATUS status);

}  // namespace tools
