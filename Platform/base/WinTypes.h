// Scalar, handle and text types of the platform, with the widths the system
// relies on whatever the compiler's own sizes: LONG/ULONG/DWORD are 32-bit,
// WCHAR is a UTF-16 code unit. Header only; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using UINT = uint32_t;
using UINT8 = uint8_t;
using UINT16 = uint16_t;
using UINT32 = uint32_t;
using UINT64 = uint64_t;
using INT32 = int32_t;
using INT64 = int64_t;
using ULONG = uint32_t;
using LONG = int32_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using SHORT = int16_t;
using USHORT = uint16_t;
using BOOL = int32_t;
using BOOLEAN = uint8_t;
using FLOAT = float;
using UINT_PTR = uintptr_t;
using ULONG_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using DWORD_PTR = uintptr_t;
using SIZE_T = size_t;
using HRESULT = int32_t;
using LSTATUS = int32_t;
using LCID = uint32_t;
using VARTYPE = uint16_t;
using HNSTIME = int64_t;
using REFERENCE_TIME = int64_t;
using ACCESS_MASK = uint32_t;
using REGSAM = uint32_t;

using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPOLESTR = WCHAR*;
using LPCOLESTR = const WCHAR*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPVOID = void*;
using LPCVOID = const void*;
using PVOID = void*;
using LPBYTE = BYTE*;
using LPDWORD = DWORD*;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr int MAX_PATH = 260;

// Wide text of the system: UTF-16 code units.
using ZNTWString = std::u16string;

// The system's 32-bit `long`: the range of int32_t, but a type of its own, so
// that a value held as long is told apart from one held as int (boost::any).
struct ZNTLong {
  int32_t value = 0;
  constexpr ZNTLong() = default;
  constexpr ZNTLong(int32_t v) : value(v) {}  // NOLINT: converts like the built-in type
  constexpr operator int32_t() const { return value; }
  friend constexpr bool operator==(ZNTLong a, ZNTLong b) { return a.value == b.value; }
};
static_assert(sizeof(ZNTLong) == 4);

// Opaque handles. HANDLE values come from the process-wide handle table
// (Platform/base/Handle.h); HKEY values are handles too, apart from the
// predefined roots.
using HANDLE = void*;
struct HKEY__;
using HKEY = HKEY__*;
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
using PHANDLE = HANDLE*;
using PHKEY = HKEY*;

inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
};

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
