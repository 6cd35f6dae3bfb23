// Opening a file by its platform path through the C runtime, as the XML
// reader does with a narrow path. The narrow path is in the system's one-to-one
// form (each byte is the code unit of the same value); it is translated to a
// host path like every other platform path (Platform/module/PathTranslation.h):
// backslashes or slashes, drive letters, ASCII case ignored.
//
// Threads: any thread; no state.
#pragma once

#include <cstdio>

namespace platform {

// fopen of the file at `narrowPath` with the C runtime's `mode`. Returns the
// stream, which the caller closes with fclose, or null with errno set: EINVAL
// for a null or empty path, else what fopen reports.
[[nodiscard]] std::FILE* OpenPlatformFile(const char* narrowPath, const char* mode);

}  // namespace platform
