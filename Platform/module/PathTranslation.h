// Translation between the system's platform paths and host paths, for every
// stand-in that touches files (module loading, file existence checks).
//
// Platform paths use backslashes and drive letters and are looked up without
// regard to ASCII case. The drives:
//   "Z:\"           the host root "/", so that every host path has a platform form;
//   any other "X:\" <platform root>/drive_x/ (so "C:\Program Files" lives under the root).
// A path without a drive letter only has its backslashes turned into '/'.
// Host to platform and back round-trips: a host path below a drive folder
// comes back with that drive letter, any other absolute host path with "Z:".
//
// Threads: any thread. No state of its own; the platform root is read from
// the environment on every call.
#pragma once

#include <string>
#include <string_view>

#include "Platform/base/WinTypes.h"

namespace platform {

// The host path for a platform path. When the path as spelled does not exist,
// each missing component is looked up in its folder without regard to ASCII
// case and the stored spelling is used; components that no spelling matches
// are kept as given.
std::string HostPathFromPlatform(std::u16string_view platformPath);

// The platform path for a host path (UTF-8 bytes), with backslashes.
ZNTWString PlatformPathFromHost(std::string_view hostPath);

}  // namespace platform
