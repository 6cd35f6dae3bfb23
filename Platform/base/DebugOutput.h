// OutputDebugStringW, the system's only diagnostic output. Text goes to an
// in-process buffer that tests read, and also to stderr (as UTF-8) when the
// environment variable ZNT_DEBUG_OUTPUT is "stderr". Thread-safe.
#pragma once

#include <string>

#include "Platform/base/WinTypes.h"

void OutputDebugStringW(LPCWSTR text);

namespace platform {
// Returns everything written since the last call, as UTF-8, and empties the buffer.
std::string TakeDebugOutput();
}  // namespace platform
