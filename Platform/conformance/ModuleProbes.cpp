// Modules: file names (of the program, cut to the buffer, of freed and
// unknown handles), counted loads and exports.
#include "Platform/conformance/Conformance.h"

namespace {

using probe::Check;
using probe::Text;

using ValueFn = int (*)();

void Run() {
  WCHAR name[1024];
  Check("module.program-name", GetModuleFileNameW(nullptr, name, 1024) > 0, /*documented=*/true);
  // Filled with ones so that the zero checked in small[3] must have been written. A buffer of 4
  // takes three characters and the terminator, and the call returns 4, the buffer size.
  WCHAR small[4] = {1, 1, 1, 1};
  SetLastError(0);
  Check("module.name-cut-to-buffer", GetModuleFileNameW(nullptr, small, 4), 4);
  Check("module.name-cut-to-buffer.error", GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  Check("module.name-cut-to-buffer.terminated", small[3], 0);

  SetLastError(0);
  const Text absent = probe::ProgramFolder() + PROBE_W("absent-module.dll");
  Check("module.load-absent", LoadLibraryW(absent.c_str()) == nullptr, /*documented=*/true);
  Check("module.load-absent.error", GetLastError(), ERROR_MOD_NOT_FOUND);

  const Text path = probe::ProgramFolder() + PROBE_W("conformanceprobe.dll");
  HMODULE first = LoadLibraryW(path.c_str());
  Check("module.load", first != nullptr, /*documented=*/true);
  if (first == nullptr) return;
  // Each load adds one to the module's count but returns the same handle, so two FreeLibrary calls
  // are needed before it goes.
  HMODULE second = LoadLibraryW(path.c_str());
  Check("module.load-again.same-handle", second == first, /*documented=*/true);
  // Through a function type without parameters, which casts to any other.
  auto value = reinterpret_cast<ValueFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(first, "ProbeModuleValue")));
  // The null check comes first, and value may be called only while the module is loaded.
  Check("module.export", value != nullptr && value() == 4711, /*documented=*/true);
  SetLastError(0);
  Check("module.export-absent", GetProcAddress(first, "NoSuchExport") == nullptr,
        /*documented=*/true);
  Check("module.export-absent.error", GetLastError(), ERROR_PROC_NOT_FOUND);

  SetLastError(0);
  Check("module.export-of-null-module", GetProcAddress(nullptr, "ProbeModuleValue") == nullptr,
        /*documented=*/true);
  WCHAR own[1024];
  const DWORD ownLength = GetModuleFileNameW(first, own, 1024);
  // Built from the returned length and compared with the path given to LoadLibraryW.
  Check("module.name-of-a-loaded-module", ownLength > 0 && Text(own, ownLength) == path,
        /*documented=*/true);

  // The count goes from 2 to 1: the module stays loaded, so its name must still be found.
  Check("module.free-one-load", FreeLibrary(first), TRUE);
  Check("module.name-while-a-load-is-left", GetModuleFileNameW(first, name, 1024) > 0,
        /*documented=*/true);
  Check("module.free-last-load", FreeLibrary(second), TRUE);
  SetLastError(0);
  // first still holds the old value after the last free and is looked up on purpose; it must not
  // be used for anything else.
  Check("module.name-of-freed-handle", GetModuleFileNameW(first, name, 1024), 0);
  Check("module.name-of-freed-handle.error", GetLastError(), ERROR_MOD_NOT_FOUND);
  // Its address is a valid pointer but not a module handle, so the lookup must fail without taking
  // it for one.
  static int notAModule = 0;
  SetLastError(0);
  Check("module.name-of-unknown-handle",
        GetModuleFileNameW(reinterpret_cast<HMODULE>(&notAModule), name, 1024), 0);
  Check("module.name-of-unknown-handle.error", GetLastError(), ERROR_MOD_NOT_FOUND);
}

const probe::Group kGroup("module", &Run);

}  // namespace
