// A module for the tests of the module entry and of the one platform per
// process: it exports DllMain, which records what it sees, and calls that
// reach the platform from inside the module. It links the platform library
// as every module does, so its handles and fault points are the program's.
#include "Platform/base/FaultInjection.h"
#include "Platform/module/Module.h"
#include "Platform/sync/Sync.h"

#define ENTRY_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

bool g_initialised = false;  // set by a static initialiser
struct MarkInitialised {
  MarkInitialised() { g_initialised = true; }
};
MarkInitialised g_markInitialised;

int g_attaches = 0;
bool g_attachSawInitialiser = false;
HMODULE g_attachModule = nullptr;
WCHAR g_attachPath[512] = {};
int* g_detachCounter = nullptr;

}  // namespace

ENTRY_EXPORT BOOL DllMain(HINSTANCE module, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) {
    // The program arms this fault point; the module sees it because both
    // share the platform library.
    if (platform::ShouldFail("EntryTestAttach")) return FALSE;
    ++g_attaches;
    g_attachSawInitialiser = g_initialised;
    g_attachModule = module;
    GetModuleFileNameW(module, g_attachPath, 512);
  } else if (reason == DLL_PROCESS_DETACH) {
    if (g_detachCounter != nullptr) ++*g_detachCounter;
    // Tells a program that had no chance to hand over a counter.
    platform::InjectFailure("EntryTestDetached");
  }
  return TRUE;
}

ENTRY_EXPORT int EntryTestAttaches() { return g_attaches; }
ENTRY_EXPORT bool EntryTestAttachSawInitialiser() { return g_attachSawInitialiser; }
ENTRY_EXPORT HMODULE EntryTestAttachModule() { return g_attachModule; }
ENTRY_EXPORT const WCHAR* EntryTestAttachPath() { return g_attachPath; }
// Counted up at DLL_PROCESS_DETACH; the counter lives in the program.
ENTRY_EXPORT void EntryTestCountDetachIn(int* counter) { g_detachCounter = counter; }

// Handles and the last error across the module boundary.
ENTRY_EXPORT BOOL EntryTestSetEvent(HANDLE event) { return SetEvent(event); }
ENTRY_EXPORT HANDLE EntryTestCreateEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }
ENTRY_EXPORT DWORD EntryTestWait(HANDLE event) { return WaitForSingleObject(event, 0); }
ENTRY_EXPORT void EntryTestSetLastError(DWORD error) { SetLastError(error); }
