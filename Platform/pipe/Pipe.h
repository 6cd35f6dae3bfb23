// Named pipes of the platform, shared between processes: the server end
// (CreateNamedPipeW, ConnectNamedPipe, overlapped ReadFile, GetOverlappedResult,
// DisconnectNamedPipe) and the client end (CreateFileW on a pipe name,
// synchronous WriteFile), both closed with CloseHandle. CreateFileW and
// ReadFile are the file calls of Platform/file, which hand pipe names and
// pipe handles to this facility.
//
// Transport: one Unix domain stream socket per pipe instance, below
// PlatformRoot()/pipe/<name>/, reachable by the owner and one sharing group
// only (directory 0770, sockets and slot files 0660; the group named by
// ZNT_SHARED_GROUP, as for the other named objects, else the creator's). Byte
// mode: a read returns what has arrived, which may be fewer bytes than the
// writer wrote in one call. Pipe names compare without regard to ASCII case.
// Inbound pipes only: the server reads, the client writes.
//
// Instances: at most min(maxInstances, 5) per name across all processes; one
// exclusively locked file per slot keeps the count right even when a holder
// dies. A new instance listens at once; each serves exactly one client and
// can be connected only while listening (after creation, or after
// ConnectNamedPipe following a disconnect). As on the platform, a client
// connects to a listening instance without any answer from the server's
// process, so a server that does not run (stopped, swapped out) holds no
// client up. A per-process service thread takes clients and completes
// pending overlapped operations; it starts with the first pipe instance and
// lives until the process ends.
//
// Overlapped operations: starting one resets OVERLAPPED::hEvent; completing
// it, at once or later, sets it. One operation may be pending per instance.
// DisconnectNamedPipe and the last CloseHandle complete a pending operation
// before they return and never touch its OVERLAPPED afterwards.
//
// Blocking calls (WriteFile on a full pipe) block in poll() and fail with
// ERROR_OPERATION_ABORTED once the thread's blocking calls are cancelled
// (CancelSynchronousIo). A broken peer is an error result, never SIGPIPE.
#pragma once

#include "Platform/base/Handle.h"
#include "Platform/base/WinError.h"
#include "Platform/base/WinTypes.h"
#include "Platform/file/File.h"

constexpr DWORD PIPE_ACCESS_INBOUND = 0x00000001;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
constexpr DWORD PIPE_TYPE_BYTE = 0x00000000;
constexpr DWORD PIPE_READMODE_BYTE = 0x00000000;
constexpr DWORD PIPE_WAIT = 0x00000000;
constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;

// Status of an overlapped operation while it runs (OVERLAPPED::Internal).
constexpr ULONG_PTR STATUS_PENDING = 0x00000103;

// The record of one overlapped operation. Internal holds the status
// (STATUS_PENDING, then 0 or the Win32 error), InternalHigh the bytes
// transferred. The caller keeps it alive while the operation is pending.
struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};

// Creates a new instance of the pipe `name` ("\\.\pipe\<name>"). openMode must
// be PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED and pipeMode 0 (byte type,
// byte reads, blocking). inBufferSize is what the instance reserves for its
// client's bytes (at least 1): a client may have that many bytes written
// that the server has not read, plus the size of a read the server has
// waiting (the platform writes into a waiting read directly), and a write
// waits (or stays pending) for room beyond that. So a client writing
// 1928-byte messages to a server that reads nothing completes
// inBufferSize / 1928 writes (1 for a 1928-byte buffer). Sizes beyond the
// system's socket buffers (about 200 KB) are bound by those. outBufferSize has no use on an inbound pipe and the
// time-out none without WaitNamedPipe; both are accepted. Fault point
// "CreateNamedPipeW". Returns the handle, or INVALID_HANDLE_VALUE with
// ERROR_PIPE_BUSY (every instance slot taken), ERROR_INVALID_NAME (not a pipe
// name), ERROR_INVALID_PARAMETER (maxInstances 0 or above 255),
// ERROR_NOT_SUPPORTED (another open or pipe mode), ERROR_ACCESS_DENIED (the
// pipe's files belong to an account and group this process is not in) or
// ERROR_NOT_ENOUGH_MEMORY.
HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                        DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeOutMs,
                        LPSECURITY_ATTRIBUTES securityAttributes);

// Lets a client connect (overlapped is required). Results: TRUE never (the
// call always reports through the last error); FALSE with ERROR_PIPE_CONNECTED
// (a client is connected: it came before this call; hEvent is set),
// ERROR_IO_PENDING (listening; hEvent is set when a client connects),
// ERROR_NO_DATA (a client connected and has already left; call
// DisconnectNamedPipe), ERROR_INVALID_HANDLE, or ERROR_INVALID_PARAMETER (no
// OVERLAPPED, or an operation is already pending). An armed fault point
// "ConnectNamedPipe" acts as a client that connected and left.
BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped);

// Ends the connection of a server instance: a pending operation completes
// with ERROR_PIPE_NOT_CONNECTED, the client's next write fails, and the
// instance accepts no client until the next ConnectNamedPipe. Results: TRUE;
// FALSE with ERROR_INVALID_HANDLE (not a server instance).
BOOL DisconnectNamedPipe(HANDLE pipe);

// CreateFileW(name "\\.\pipe\<name>", GENERIC_WRITE, OPEN_EXISTING) opens
// the client end: it connects to the first instance that is listening, and
// never waits. Returns the handle, or INVALID_HANDLE_VALUE with
// ERROR_FILE_NOT_FOUND (no instance exists, or not a valid pipe name),
// ERROR_PIPE_BUSY (instances exist, none is listening), ERROR_ACCESS_DENIED
// (refused by the pipe's file modes, or GENERIC_READ asked of an inbound
// pipe) or ERROR_INVALID_PARAMETER (another disposition).
//
// ReadFile on a server instance is overlapped only. Results: TRUE (completed
// at once, *bytesRead set, hEvent set); FALSE with ERROR_IO_PENDING (hEvent
// is set at completion), ERROR_BROKEN_PIPE (the client left),
// ERROR_PIPE_NOT_CONNECTED (no client), ERROR_ACCESS_DENIED (a client
// handle), ERROR_INVALID_HANDLE or ERROR_INVALID_PARAMETER (no OVERLAPPED,
// or an operation already pending).

// Client handles only, within the room of the instance's in-buffer (see
// CreateNamedPipeW). Without an OVERLAPPED: returns when every byte is
// written, waiting for the server to read as long as it takes. Results: TRUE; FALSE with ERROR_NO_DATA (the server disconnected
// or closed its instance), ERROR_OPERATION_ABORTED (cancelled while
// blocked), ERROR_ACCESS_DENIED (a server instance), ERROR_INVALID_HANDLE
// or ERROR_INVALID_PARAMETER. *bytesWritten (when given) is set to 0 before
// any check, as documented, and holds the bytes written before a failure.
// With an OVERLAPPED (one write pending per handle; the stand-in needs no
// FILE_FLAG_OVERLAPPED at open): never blocks. TRUE when every byte went at
// once (hEvent set); FALSE with ERROR_IO_PENDING when only part (or none)
// had room: the rest is kept and sent by GetOverlappedResult, which sets
// hEvent when the write completes (the stand-in has no thread of its own
// for client writes); FALSE with ERROR_NO_DATA or ERROR_INVALID_PARAMETER.
// Any write while one is pending fails with ERROR_INVALID_PARAMETER.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped);

// The result of an overlapped operation of a server instance or a client
// write (whose rest it sends as far as there is room). Results: TRUE
// with *bytes transferred; FALSE with ERROR_IO_INCOMPLETE (still pending and
// wait FALSE), the operation's own error, ERROR_OPERATION_ABORTED (wait TRUE
// and the wait was cancelled) or ERROR_INVALID_HANDLE.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytes, BOOL wait);
