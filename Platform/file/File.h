// Plain files opened by their platform path: CreateFileW for reading an
// existing file, GetFileSize, GetFileInformationByHandle and a synchronous
// ReadFile. Paths are translated
// to host paths like every other platform path (Platform/module/PathTranslation.h):
// backslashes, drive letters, ASCII case ignored.
//
// A file handle is an entry of the process-wide handle table and is closed
// with CloseHandle. ReadFile works on any FileObject, so other handle kinds
// that can be read (pipes) derive from it.
//
// Threads: any thread; a handle may be used from several threads, reads on
// one handle are not ordered against each other. Nothing here blocks beyond
// the host's own file I/O.
#pragma once

#include "Platform/base/Handle.h"
#include "Platform/base/WinError.h"
#include "Platform/base/WinTypes.h"

struct OVERLAPPED;  // the asynchronous-I/O record of the facilities that have one
using LPOVERLAPPED = OVERLAPPED*;

constexpr DWORD FILE_SHARE_READ = 0x00000001;
constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;

// What GetFileInformationByHandle reports. Times are FILETIMEs: 100-ns
// intervals since 1601-01-01 UTC, the high 32 bits above the low 32 bits.
struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
};
using LPBY_HANDLE_FILE_INFORMATION = BY_HANDLE_FILE_INFORMATION*;

namespace platform {

// An object that ReadFile reads from.
class FileObject : public KernelObject {
 public:
  // Reads up to `size` bytes; the ReadFile contract. The handle's access has
  // been checked.
  virtual BOOL Read(void* buffer, DWORD size, DWORD* bytesRead, OVERLAPPED* overlapped) = 0;
};

// Opens the client end of a named pipe for CreateFileW; the pipe facility
// (Platform/pipe) installs it. Returns the handle or INVALID_HANDLE_VALUE
// with the last error set.
using PipeClientOpener = HANDLE (*)(LPCWSTR name, DWORD desiredAccess, DWORD creation);
void SetPipeClientOpener(PipeClientOpener opener);

}  // namespace platform

// Opens an existing regular file for reading. Only GENERIC_READ with
// OPEN_EXISTING is offered; sharing flags and attributes are accepted and
// not used (the host has no mandatory sharing); security attributes and
// template must be null. Never blocks on a special file: whatever is not a
// regular file is refused. Names of the form "\\.\pipe\<name>" open the
// client end of a named pipe instead (Platform/pipe/Pipe.h has its rules and
// results; ERROR_FILE_NOT_FOUND when the pipe facility is not linked in).
// Results: the handle, or INVALID_HANDLE_VALUE with last error
//   ERROR_INVALID_PARAMETER    null name, other access, creation mode, or a template
//   ERROR_FILE_NOT_FOUND       no such file
//   ERROR_PATH_NOT_FOUND       empty name, or a component of the path is no folder
//   ERROR_ACCESS_DENIED        no permission, or a folder or other non-regular file
//   ERROR_FILENAME_EXCED_RANGE the host path is too long
//   ERROR_TOO_MANY_OPEN_FILES  the process or system is out of descriptors
//   ERROR_NOT_ENOUGH_MEMORY    the handle table is full
HANDLE CreateFileW(LPCWSTR name, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES security, DWORD creation, DWORD flagsAndAttributes,
                   HANDLE templateFile);

// The size of the file: the low 32 bits returned, the high 32 bits written to
// *sizeHigh when it is not null. Results: the low part (last error NO_ERROR,
// which tells a size of 0xFFFFFFFF from a failure), or INVALID_FILE_SIZE with
// ERROR_INVALID_HANDLE for a handle that is no open file.
DWORD GetFileSize(HANDLE file, DWORD* sizeHigh);

// The attributes, times, size and identity of an open file:
//   - attributes FILE_ATTRIBUTE_NORMAL, or FILE_ATTRIBUTE_READONLY when the
//     owner may not write the file;
//   - last-write and last-access times from the host's modification and
//     access times; the creation time is the host's birth time where the
//     file system keeps one, else its status-change time;
//   - volume serial and file index from the host's device and inode numbers,
//     so that two handles of one file give equal identities.
// Results: TRUE; FALSE with ERROR_INVALID_HANDLE for a handle that is no open
// file, ERROR_INVALID_PARAMETER for a null info.
BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info);

// Reads up to `size` bytes at the handle's position and moves it on; a plain
// file reads synchronously, as much as it holds up to `size` (0 bytes at its
// end). *bytesRead (when given) is set to 0 before any check, as documented.
// Results: TRUE with *bytesRead; FALSE with last error
//   ERROR_INVALID_HANDLE    not an open readable handle
//   ERROR_ACCESS_DENIED     the handle was not opened for reading
//   ERROR_INVALID_PARAMETER no count and no OVERLAPPED, null buffer with a size,
//                           or an OVERLAPPED on a plain file
//   ERROR_READ_FAULT        the host read failed
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD bytesRead, LPOVERLAPPED overlapped);
