// The COM task allocator: one allocator shared by the layer, the system and
// the engine harness. The fault point "CoTaskMemAlloc" makes it fail.
#pragma once

#include "Platform/base/WinTypes.h"

// Returns the block, or null when size cannot be had or a failure is injected.
LPVOID CoTaskMemAlloc(SIZE_T size);
// Frees a block of CoTaskMemAlloc; null is allowed.
void CoTaskMemFree(LPVOID block);
