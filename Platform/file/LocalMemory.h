// The local heap: LocalAlloc and LocalFree, one allocator shared by the layer
// and the system. Only fixed blocks exist (an HLOCAL is the block's address).
// The fault point "LocalAlloc" makes the next allocation fail.
//
// Threads: any thread.
#pragma once

#include "Platform/base/WinTypes.h"

using HLOCAL = void*;

constexpr UINT LMEM_FIXED = 0x0000;
constexpr UINT LMEM_ZEROINIT = 0x0040;
constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

// A block of `bytes` (zero-filled with LMEM_ZEROINIT). Results: the block, or
// null with last error ERROR_NOT_ENOUGH_MEMORY (no memory, a flag other than
// these two, or an injected failure).
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);

// Frees a block of LocalAlloc; null is allowed. Returns null.
HLOCAL LocalFree(HLOCAL block);
