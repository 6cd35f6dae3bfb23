// Module loading over the host's dynamic loader: LoadLibraryW, GetProcAddress,
// FreeLibrary, GetModuleFileNameW and IsWow64Process, with module file names
// in their platform form (see Platform/module/PathTranslation.h).
//
// An HMODULE is the loader's handle of a shared object. Loads are counted:
// every successful LoadLibraryW of a file needs one FreeLibrary, and the file
// stays loaded while any load is outstanding. The first load runs the
// object's static initialisers and then its exported DllMain, if it has one,
// with DLL_PROCESS_ATTACH; the FreeLibrary that gives back the last load
// calls DllMain with DLL_PROCESS_DETACH before the object is unloaded.
//
// Threads: every function may be called from any thread. Loading and
// freeing are serialised by one process-wide loader lock, held while DllMain
// runs; DllMain may load and free other modules on its own thread.
#pragma once

#include "Platform/base/WinError.h"
#include "Platform/base/WinTypes.h"

// An exported entry point as GetProcAddress returns it; cast to its real type
// (a function pointer with no parameters and no result casts to any other
// without a warning).
using FARPROC = void (*)();

constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;

// The entry point a module may export: called with DLL_PROCESS_ATTACH on its
// first load (FALSE makes that load fail) and DLL_PROCESS_DETACH before it is
// unloaded (result ignored). reserved is null.
using DllMainFn = BOOL (*)(HINSTANCE module, DWORD reason, LPVOID reserved);

// Loads the shared object at the platform path `fileName` (or takes one more
// load of it). Null on failure, with last error ERROR_INVALID_PARAMETER (null
// name), ERROR_MOD_NOT_FOUND (no such file), ERROR_BAD_EXE_FORMAT (the file
// is not a loadable library, or its own dependencies fail) or
// ERROR_DLL_INIT_FAILED (its DllMain answered FALSE to the attach; it is
// then called with DLL_PROCESS_DETACH and the module is unloaded again).
HMODULE LoadLibraryW(LPCWSTR fileName);

// The exported symbol `procName` of `module`, or null with last error
// ERROR_PROC_NOT_FOUND (the module itself has no such export) or
// ERROR_INVALID_HANDLE (null module).
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);

// Gives back one load of `module`; the last one calls its DllMain with
// DLL_PROCESS_DETACH and unloads it. FALSE with ERROR_INVALID_HANDLE for a
// null module or when the loader refuses the handle.
BOOL FreeLibrary(HMODULE module);

// The full platform path of `module`'s file, or of the host executable when
// `module` is null, into `fileName` of `size` characters.
//   - It fits (length < size): the path and a NUL; returns the length.
//   - Longer: the first size - 1 characters and a NUL; returns size, last
//     error ERROR_INSUFFICIENT_BUFFER. With size 0 nothing is written and the
//     result is 0.
//   - 0 with ERROR_INVALID_PARAMETER for a null buffer; 0 with
//     ERROR_MOD_NOT_FOUND for a handle that LoadLibraryW or
//     platform::ModuleFromAddress did not give out, or whose module is no
//     longer loaded (freed), or when the path cannot be found.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);

// Reports whether `process` is a 32-bit process on a 64-bit system: FALSE
// here, or TRUE while the fault point "IsWow64Process" is armed (one armed
// count per call), so tests reach the system's 32-bit branch. FALSE with
// ERROR_INVALID_PARAMETER when `wow64` is null.
BOOL IsWow64Process(HANDLE process, BOOL* wow64);

// Thread attach and detach calls do not exist here; always TRUE.
BOOL DisableThreadLibraryCalls(HMODULE module);

namespace platform {

// The module that contains `address` (code or data of a loaded shared object
// or of the executable), without taking a load of it; null with
// ERROR_MOD_NOT_FOUND when no module contains it. A module uses this on one of
// its own symbols to learn its handle and so its file name.
HMODULE ModuleFromAddress(const void* address);

}  // namespace platform
