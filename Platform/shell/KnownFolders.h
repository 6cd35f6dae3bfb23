// Known folders: the platform's well-known folder paths, as the shell reports
// them. Only the two folders the system looks for are known here:
//   FOLDERID_ProgramFiles  "C:\Program Files"
//   FOLDERID_ProgramData   "C:\ProgramData"
// The paths carry no trailing backslash. Drive C: lives below the platform
// root (see Platform/module/PathTranslation.h), so each run or test that has
// its own root also has its own known folders.
//
// Threads: any thread; no state. The fault point "SHGetKnownFolderPath"
// makes the next call fail.
#pragma once

#include "Platform/base/Guid.h"
#include "Platform/base/WinError.h"
#include "Platform/base/WinTypes.h"

using KNOWNFOLDERID = GUID;
using REFKNOWNFOLDERID = const KNOWNFOLDERID&;
using PWSTR = WCHAR*;

// {905E63B6-C1BF-494E-B29C-65B732D3D21A}
inline constexpr KNOWNFOLDERID FOLDERID_ProgramFiles = {
    0x905E63B6, 0xC1BF, 0x494E, {0xB2, 0x9C, 0x65, 0xB7, 0x32, 0xD3, 0xD2, 0x1A}};
// {62AB5D82-FDC1-4DC3-A9DD-070D1D495D97}
inline constexpr KNOWNFOLDERID FOLDERID_ProgramData = {
    0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};

// Writes to *path a zero-terminated copy of the folder's path, allocated with
// CoTaskMemAlloc; the caller frees it with CoTaskMemFree, also after a failure
// (*path is then null). Flags and token are accepted and not used.
// Results:
//   S_OK           *path holds the folder
//   E_INVALIDARG   path is null, or the id names no known folder
//   E_OUTOFMEMORY  the copy could not be allocated
//   E_FAIL         a failure was injected
HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path);
