// The conformance probes of the platform stand-in: small programs that make
// platform calls and compare each observation with the answer the public
// Win32 documentation gives. The same sources build two ways: natively
// against Platform/ (a test of the test command) and, with mingw-w64, for
// Windows against windows.h, to be run under Wine or on Windows
// (scripts/conformance-wine.sh), so the stand-in can be compared with an
// independent implementation.
//
// Only calls both builds know appear here; the few spellings that differ
// (wide literals, the thread entry's calling convention, the process id) are
// the macros and helpers below. Each observation prints one line,
//   ok   <group>.<name>: <value>
//   DIFF <group>.<name>: observed <value>, documented <value>
// and the program ends with a count of both and exit code 1 when any
// observation differs. Single-threaded driver; probes may start threads.
#pragma once

#if defined(_WIN32)
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#include <windows.h>
#include <objbase.h>
#include <process.h>
#include <propidl.h>
#define PROBE_W(text) L##text
#define PROBE_THREAD __stdcall
#define PROBE_EXPORT extern "C" __declspec(dllexport)
#else
#include "Platform/base/CoTaskMem.h"
#include "Platform/base/Handle.h"
#include "Platform/base/WinError.h"
#include "Platform/com/Com.h"
#include "Platform/com/PropVariant.h"
#include "Platform/file/File.h"
#include "Platform/kernel/Kernel.h"
#include "Platform/mmdevice/MMDevice.h"
#include "Platform/module/Module.h"
#include "Platform/pipe/Pipe.h"
#include "Platform/registry/Registry.h"
#include "Platform/sync/Sync.h"
#define PROBE_W(text) u##text
#define PROBE_THREAD
#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

#include <cstdint>
#include <string>

namespace probe {

using Text = std::basic_string<WCHAR>;

// Records one observation against its documented answer (numbers compare
// as unsigned 32-bit values: results, error codes, HRESULTs, counts).
void Check(const char* name, uint64_t observed, uint64_t documented);
inline void Check(const char* name, bool observed, bool documented) {
  Check(name, static_cast<uint64_t>(observed ? 1 : 0), static_cast<uint64_t>(documented ? 1 : 0));
}
template <class A, class B>
void Check(const char* name, A observed, B documented) {
  Check(name, static_cast<uint64_t>(static_cast<uint32_t>(observed)),
        static_cast<uint64_t>(static_cast<uint32_t>(documented)));
}

// A name no other run shares: `base` and this process's id.
Text Unique(const WCHAR* base);

// The folder of this program, with its trailing backslash.
Text ProgramFolder();

// Runs `body(arg)` on a thread of its own and waits for it to end.
void OnOwnThread(void (*body)(void*), void* arg);

// A group of probes, registered by a static object of its source.
struct Group {
  Group(const char* name, void (*run)());
  const char* name;
  void (*run)();
  Group* next;
};

// Wait long enough for an asynchronous platform answer; never a bound.
constexpr DWORD kPatienceMs = 5000;

}  // namespace probe
