// The module's own path for the processing-library loader: RecordModulePath
// fills g_ModulePath (and g_ModulePathCut) from the module's handle. Called
// once by the module's entry point at process attach, under the loader lock,
// before any object exists; nothing reads the values concurrently.
#pragma once

#include "Platform/module/Module.h"

// g_ModulePath becomes the full platform path of `instance`'s file as read
// into a buffer of MAX_PATH + 1 characters. A longer path is cut to the
// MAX_PATH characters that fit and recorded as cut (g_ModulePathCut), so the
// loader finds no folder rather than a wrong one; a path that cannot be read
// leaves g_ModulePath empty.
void RecordModulePath(HMODULE instance);
