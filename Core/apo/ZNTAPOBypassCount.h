// The process-wide instance limit of the render APOs and the count of render
// objects locked at this moment.
//
// g_BypassCount is set once, by a static initialiser of the module that runs
// ReadBypassCount before the module's entry point, and never changes after
// load. g_LockedRenderApoCount changes only through interlocked increment and
// decrement (ZNTAPORenderRealTime takes and gives back the lock indices).
#pragma once

#include <cstdint>

#include "Platform/base/WinTypes.h"

// A render object whose lock index is below this processes; any other copies
// its input through. 0 to 9.
extern int32_t g_BypassCount;
// The render objects of this process that hold a lock index.
extern LONG volatile g_LockedRenderApoCount;

// HKLM "Software\QLM\QLM Marlo" value "BypassCount": a REG_DWORD below 10 is
// the limit; a missing key or value, another type, a value of other than 4
// bytes, or 10 and more give 4. Reads the registry; not for the real-time thread.
int32_t ReadBypassCount();
