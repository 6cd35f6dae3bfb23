// Named kernel objects shared between processes: mutexes and paging-file
// mappings, and the text form of the security descriptors they are created
// with.
//
// Names: the Windows form, "Global\" (or "Local\") followed by any UTF-16
// text but a backslash (a name with one there is refused with
// ERROR_PATH_NOT_FOUND, as documented); both prefixes lead to the one
// namespace of the platform root, and the rest of the name is
// case-sensitive. A null name at creation makes an unnamed object, which
// only its handles (and their duplicates) reach. Each name becomes a safe file name
// below PlatformRoot()/kernel/ (every character outside [A-Za-z0-9_-]
// escaped, long names shortened with a hash), so no '/' or ".." of a name
// reaches the file system. Mutexes and mappings have separate namespaces.
//
// Lifetime as on Windows: an object exists while any process holds a handle
// to it; it is gone with the last close or when the last holder dies. A view
// of a mapping keeps its memory after that, but not the name: once no
// handle is open anywhere, the name opens nothing (documented for
// OpenFileMappingW) and a new create makes a new object. Every holder keeps a shared flock on the
// object's file; creation, opening and the last close run under one
// namespace-wide lock.
//
// Access: object files are readable and writable by the owner and one
// sharing group only (mode 0660; the group is the creator's, or the group
// named by the environment variable ZNT_SHARED_GROUP). An open that the file
// system refuses fails with ERROR_ACCESS_DENIED. The DACL of a security
// descriptor is kept with the object but not enforced.
//
// Threads: every call may come from any thread. A zero-timeout wait on a
// mutex is a try-lock that never blocks; longer waits block in the kernel
// and end early, with ERROR_OPERATION_ABORTED, once the thread's blocking
// calls are cancelled (CancelSynchronousIo).
#pragma once

#include <string>

#include "Platform/base/Handle.h"
#include "Platform/base/WinError.h"
#include "Platform/base/WinTypes.h"

constexpr ACCESS_MASK MUTEX_MODIFY_STATE = 0x0001;
constexpr ACCESS_MASK MUTANT_QUERY_STATE = 0x0001;
constexpr ACCESS_MASK MUTEX_ALL_ACCESS = 0x001F0001;

constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;
constexpr ACCESS_MASK SECTION_QUERY = 0x0001;
constexpr ACCESS_MASK FILE_MAP_WRITE = 0x0002;
constexpr ACCESS_MASK FILE_MAP_READ = 0x0004;
constexpr ACCESS_MASK FILE_MAP_ALL_ACCESS = 0x000F001F;

using PSECURITY_DESCRIPTOR = void*;
constexpr DWORD SDDL_REVISION_1 = 1;

// ---- Mutexes ----------------------------------------------------------------
// Recursive, owned by a thread, robust: when the owning thread or process
// ends while it holds the mutex, the next wait returns WAIT_ABANDONED and
// owns the mutex. WaitForSingleObject waits on them (WaitForMultipleObjects
// only on one of them alone).

// Creates the mutex, or opens it when the name exists (last error
// ERROR_ALREADY_EXISTS, initialOwner ignored); a new one sets last error 0.
// Returns a handle with MUTEX_ALL_ACCESS, or null with last error
// ERROR_ACCESS_DENIED (the object's file refused us), ERROR_INVALID_NAME
// (an empty name), ERROR_PATH_NOT_FOUND (a backslash after the prefix),
// ERROR_NOT_ENOUGH_MEMORY. A new object, named or unnamed, sets last error 0.
// Fault point "CreateMutexW" fails as ERROR_ACCESS_DENIED (a mutex of another
// account).
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name);

// Opens an existing mutex with the given rights. Returns the handle, or null
// with ERROR_FILE_NOT_FOUND (no such mutex), ERROR_ACCESS_DENIED,
// ERROR_INVALID_NAME, ERROR_PATH_NOT_FOUND, ERROR_INVALID_PARAMETER (null
// name). Fault point "OpenMutexW" fails as ERROR_ACCESS_DENIED.
HANDLE OpenMutexW(ACCESS_MASK access, BOOL inheritHandle, LPCWSTR name);

// Releases one level of ownership. Results: TRUE; FALSE with ERROR_NOT_OWNER
// (the calling thread does not own it), ERROR_INVALID_HANDLE,
// ERROR_ACCESS_DENIED (handle without MUTEX_MODIFY_STATE).
BOOL ReleaseMutex(HANDLE mutex);

// ---- Mappings ---------------------------------------------------------------

// Creates a paging-file mapping (file must be INVALID_HANDLE_VALUE, protect
// PAGE_READWRITE) of the given size, zero-filled, or opens the existing one
// of that name, which keeps its own size (last error ERROR_ALREADY_EXISTS);
// a new one (named or unnamed) sets last error 0. Returns a handle with
// FILE_MAP_ALL_ACCESS, or null with ERROR_INVALID_PARAMETER (size 0, other
// protection), ERROR_NOT_SUPPORTED (a real file), ERROR_INVALID_NAME,
// ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_NOT_ENOUGH_MEMORY (also
// the fault point "CreateFileMappingW").
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect,
                          DWORD sizeHigh, DWORD sizeLow, LPCWSTR name);

// Opens an existing mapping with the given rights (FILE_MAP_READ,
// FILE_MAP_WRITE); never creates one. Returns the handle, or null with
// ERROR_FILE_NOT_FOUND (no such mapping, or only views of it left),
// ERROR_ACCESS_DENIED, ERROR_INVALID_NAME, ERROR_PATH_NOT_FOUND,
// ERROR_INVALID_PARAMETER (null name). Fault point "OpenFileMappingW" fails as
// ERROR_ACCESS_DENIED.
HANDLE OpenFileMappingW(ACCESS_MASK access, BOOL inheritHandle, LPCWSTR name);

// Maps `bytes` (0: all) of the mapping from the offset (a multiple of the
// page size). The view keeps its memory until UnmapViewOfFile.
// Returns the view, or null with ERROR_INVALID_HANDLE, ERROR_ACCESS_DENIED
// (rights the handle lacks), ERROR_INVALID_PARAMETER (beyond the mapping's
// real size, unaligned offset), ERROR_NOT_ENOUGH_MEMORY (also the fault point
// "MapViewOfFile").
LPVOID MapViewOfFile(HANDLE mapping, ACCESS_MASK access, DWORD offsetHigh, DWORD offsetLow,
                     SIZE_T bytes);

// Unmaps a view. Results: TRUE; FALSE with ERROR_INVALID_ADDRESS (not the
// start of a view of this process).
BOOL UnmapViewOfFile(LPCVOID view);

// ---- Security descriptors -------------------------------------------------

// Turns a security descriptor in its text form ("O:..G:..D:(...)") into a
// descriptor block for SECURITY_ATTRIBUTES, freed with LocalFree. The text
// is kept as it is. Results: TRUE with *descriptor (and *size) set; FALSE
// with ERROR_INVALID_PARAMETER (null, empty or malformed text, revision other
// than SDDL_REVISION_1) or ERROR_NOT_ENOUGH_MEMORY.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor,
                                                          ULONG* size);

namespace platform {

// The real size of the view that starts at `view`, or 0 when it is none.
// The size of a view may be less than the size asked of CreateFileMappingW,
// when another process created the mapping smaller.
SIZE_T ViewSize(LPCVOID view);

// The security text that the object of `handle` (a mutex or mapping) was
// created with in this process: true with *text set (empty when it was
// created without a descriptor, or opened rather than created); false for
// other handles.
bool NamedObjectSecurity(HANDLE handle, ZNTWString* text);

}  // namespace platform
