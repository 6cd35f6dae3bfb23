// The registry: keys and typed values below the predefined roots
// HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT (the latter is the key
// HKEY_LOCAL_MACHINE\SOFTWARE\Classes), kept in one SQLite database below the
// platform root and shared by every process that uses that root.
//
// Key and value names compare without regard to the case of ASCII letters
// and keep the spelling they were created with. A key name is one path
// component: any code unit but NUL and '\', at most 255 of them. A value name
// may hold any code unit but NUL, at most 16383 of them; "" (or null) names
// the key's default value. Value data are kept byte for byte as written,
// whatever their type says, at most 1 MiB.
//
// Every HKEY other than the two roots is a handle of the process-wide handle
// table: CloseHandle and DuplicateHandle work on it, and it keeps the access
// mask it was opened with (the roots have every right). Every write is one
// transaction; a database that another process holds locked is waited for
// (up to 10 s), and a change is never half made.
//
// Change notification: a change made by any process bumps counters of the
// changed key (and of its ancestors, for subtree watches) in the writing
// transaction and then bumps a change count in a signal file that every
// process maps; one watcher thread per process waits on that count, compares
// the counters of the armed watches and sets their events.
//
// Threads: every call may come from any thread, also before main (static
// initialisers): the database is opened at first use, below the platform
// root that the environment names at that moment. Calls of one process are
// serialised on one connection; none of them is for the real-time thread.
//
// Results are Win32 error codes (LSTATUS); registry calls do not set the last
// error. Besides the documented codes of each call, any call may return
// ERROR_INVALID_HANDLE (not a key handle), ERROR_CANTOPEN (the database below
// the root cannot be opened or created), ERROR_CANTREAD (the database file is
// damaged: no SQLite database, a page that does not read, or without the
// registry's tables; or it was removed or replaced while this process had it
// open; or a read failed), ERROR_CANTWRITE (a write failed or the database
// stayed locked, a read-only file say) and ERROR_KEY_DELETED (the key of the
// handle was deleted meanwhile); platform::RegistryLastFailure names the file
// and the cause of the first three. Only a root without a database file
// starts as an empty registry: an existing file is never made over.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/base/Handle.h"
#include "Platform/base/WinError.h"
#include "Platform/base/WinTypes.h"

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u));

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_READ = 0x00020019;
constexpr REGSAM KEY_WRITE = 0x00020006;
constexpr REGSAM KEY_EXECUTE = KEY_READ;
constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;
constexpr REGSAM MAXIMUM_ALLOWED = 0x02000000;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

constexpr DWORD REG_NOTIFY_CHANGE_NAME = 0x1;
constexpr DWORD REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;
constexpr DWORD REG_NOTIFY_CHANGE_LAST_SET = 0x4;
constexpr DWORD REG_NOTIFY_CHANGE_SECURITY = 0x8;
constexpr DWORD REG_NOTIFY_THREAD_AGNOSTIC = 0x10000000;

// Limits of names and data, in code units and bytes.
constexpr DWORD kRegMaxKeyNameLength = 255;
constexpr DWORD kRegMaxValueNameLength = 16383;
constexpr DWORD kRegMaxValueDataSize = 1u << 20;

// Opens a key below `key` (subKey null or "" opens `key` itself again) with
// the rights of `sam` (KEY_WOW64_* are accepted and ignored). Never creates.
// Results: ERROR_SUCCESS with *result set; ERROR_FILE_NOT_FOUND (no such key);
// ERROR_INVALID_PARAMETER (null result, a malformed or over-long name).
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM sam, HKEY* result);

// Opens the key, creating it and its missing ancestors. Needs
// KEY_CREATE_SUB_KEY on `key`. *disposition (optional) tells
// REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY. Class and security are
// ignored. Results: ERROR_SUCCESS; ERROR_ACCESS_DENIED;
// ERROR_INVALID_PARAMETER (null result, malformed or over-long name).
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                        REGSAM sam, const SECURITY_ATTRIBUTES* security, HKEY* result,
                        DWORD* disposition);

// Closes a key handle (the predefined roots need no closing). Once no handle
// to the key remains, its pending notifications end with their events set.
// Results: ERROR_SUCCESS; ERROR_INVALID_HANDLE.
LSTATUS RegCloseKey(HKEY key);

// Reads a value. Needs KEY_QUERY_VALUE. With data null, reports type and
// size only. With a buffer of *size bytes that is too small: ERROR_MORE_DATA
// with *size the size needed and the buffer untouched. Data come back exactly
// as stored (a text may lack its terminator). type and size may be null when
// data is null. Results: ERROR_SUCCESS; ERROR_FILE_NOT_FOUND; ERROR_MORE_DATA;
// ERROR_ACCESS_DENIED; ERROR_INVALID_PARAMETER (data without size).
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type, BYTE* data,
                         DWORD* size);

// Writes a value of any type with `size` bytes of data (a value of the same
// name is replaced and keeps its place in the enumeration). Needs
// KEY_SET_VALUE. Every write notifies, also of unchanged data.
// Results: ERROR_SUCCESS; ERROR_ACCESS_DENIED; ERROR_INVALID_PARAMETER (null
// data with a size, name or data over the limits).
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD size);

// Deletes a value. Needs KEY_SET_VALUE.
// Results: ERROR_SUCCESS; ERROR_FILE_NOT_FOUND; ERROR_ACCESS_DENIED.
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName);

// Deletes the subkey and its values; a key with subkeys is not deleted.
// Results: ERROR_SUCCESS; ERROR_FILE_NOT_FOUND; ERROR_ACCESS_DENIED (the key
// has subkeys); ERROR_INVALID_PARAMETER (null or empty subKey).
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey);

// Deletes the subkey with everything below it; with subKey null or "",
// deletes every value and subkey of `key` and keeps the key.
// Results: ERROR_SUCCESS; ERROR_FILE_NOT_FOUND.
LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey);

// The index-th value in the order the values were first written. Needs
// KEY_QUERY_VALUE. *nameLength is the name buffer's size in code units on
// entry and the name's length (without NUL) on return. data, type and
// dataSize may be null; a data buffer that is too small gives ERROR_MORE_DATA
// with *dataSize set. Results: ERROR_SUCCESS; ERROR_NO_MORE_ITEMS;
// ERROR_MORE_DATA (name or data buffer too small); ERROR_ACCESS_DENIED;
// ERROR_INVALID_PARAMETER.
LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, DWORD* nameLength, DWORD* reserved,
                      DWORD* type, BYTE* data, DWORD* dataSize);

// The index-th subkey, ordered by name without regard to ASCII case. Needs
// KEY_ENUMERATE_SUB_KEYS. *nameLength as for RegEnumValueW. Class and time
// are not kept: a class buffer gets "" and the time is zero.
// Results: ERROR_SUCCESS; ERROR_NO_MORE_ITEMS; ERROR_MORE_DATA;
// ERROR_ACCESS_DENIED; ERROR_INVALID_PARAMETER.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameLength, DWORD* reserved,
                      LPWSTR keyClass, DWORD* classLength, FILETIME* lastWriteTime);

// Asks for one notification of the next change of the key: with filter
// REG_NOTIFY_CHANGE_LAST_SET a value of the key set or deleted, with
// REG_NOTIFY_CHANGE_NAME a subkey created or deleted; with watchSubtree the
// same anywhere below the key as well. As documented for the platform,
// deleting the watched key itself does not notify (its parent's watchers
// hear of a subkey deleted), and closing the key (its last handle, duplicates
// included) signals the event and ends the request. Asynchronous: `event` is
// set once, then the request is used up. Synchronous (asynchronous FALSE,
// event ignored): blocks until the change. Changes of any process count.
// Needs KEY_NOTIFY. Arming on a deleted key gives ERROR_KEY_DELETED.
// Results: ERROR_SUCCESS; ERROR_ACCESS_DENIED; ERROR_INVALID_PARAMETER (no
// known filter bit, or no event for an asynchronous request);
// ERROR_INVALID_HANDLE (the event is not an event handle).
LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event,
                                BOOL asynchronous);

namespace platform {

// Path of the registry database file (for the tools and tests).
std::string RegistryDatabasePath();
// What made the last registry call of this thread fail with ERROR_CANTOPEN,
// ERROR_CANTREAD or ERROR_CANTWRITE: the file concerned and the cause, as
// "<file>: <cause>" (for the tools' messages); "" when that thread's last
// call reached the database and succeeded.
std::string RegistryLastFailure();

// For the stand-in's own listings (the device enumerator): every subkey of
// `key` in enumeration order, each with its REG_DWORD value `name` when it
// has one of that type and size, read in one transaction, as one
// RegEnumKeyExW walk with a RegQueryValueExW per subkey would read them.
// ERROR_SUCCESS, or what RegEnumKeyExW would answer for `key`.
struct SubkeyDword {
  std::u16string subkey;
  bool hasValue = false;
  DWORD value = 0;
};
LSTATUS ListSubkeyDwords(HKEY key, const WCHAR* name, std::vector<SubkeyDword>* out);

// For the stand-in's own watchers (the endpoint notification hub): every
// subkey of `key` in enumeration order with a stamp of its whole subtree
// that changes whenever anything in that subtree is written, created or
// deleted, read in one transaction. ERROR_SUCCESS, or what RegEnumKeyExW
// would answer for `key`.
struct SubkeyStamp {
  std::u16string subkey;
  int64_t id = 0;
  int64_t valueStamp = 0;
  int64_t nameStamp = 0;
  friend bool operator==(const SubkeyStamp&, const SubkeyStamp&) = default;
};
LSTATUS ListSubkeyStamps(HKEY key, std::vector<SubkeyStamp>* out);

}  // namespace platform
