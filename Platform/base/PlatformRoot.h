// The one directory below which the layer keeps everything it shares between
// processes: the registry database, the known folders, pipe sockets. It comes
// from the environment variable ZNT_PLATFORM_ROOT, else
// $XDG_STATE_HOME/znt-platform, else ~/.local/state/znt-platform. Names of
// POSIX objects that cannot live in the directory (shared memory) carry
// RootTag(), a short hash of the root, so runs with different roots never meet.
#pragma once

#include <string>

namespace platform {

// The root as an absolute path without a trailing slash; created (mode 0770)
// when missing. Read from the environment on every call, so a test may point
// it elsewhere before it creates objects.
std::string PlatformRoot();

// Empty when this process can use PlatformRoot() (a folder it may read,
// write and search); otherwise a sentence for the user that names the root,
// what is wrong with it (not a folder, or another account's that this one
// may not write) and what to do.
std::string PlatformRootProblem();

// 16 hex digits of a hash of PlatformRoot().
std::string RootTag();

// The group that shares the layer's named objects with their owner: the one
// named (or numbered) by the environment variable ZNT_SHARED_GROUP. False
// when it is unset or names no group; objects then keep their creator's group.
bool SharingGroup(unsigned* gid);

// Creates `path` and its parents with `mode` (umask applies); true when it exists afterwards.
bool MakeDirectories(const std::string& path, unsigned mode = 0770);

}  // namespace platform
