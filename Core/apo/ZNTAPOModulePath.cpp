#include "Core/apo/ZNTAPOModulePath.h"

#include <new>

#include "Core/engine/ZNTAPOProcessLibrary.h"

void RecordModulePath(HMODULE instance) {
  constexpr DWORD kBufferLength = MAX_PATH + 1;
  WCHAR buffer[kBufferLength];
  const DWORD length = GetModuleFileNameW(instance, buffer, kBufferLength);
  // A path that did not fit comes back as the buffer's length, NUL included.
  const bool cut = length >= kBufferLength;
  try {
    g_ModulePath.assign(buffer, cut ? kBufferLength - 1 : length);
  } catch (const std::bad_alloc&) {
    g_ModulePath.clear();
  }
  g_ModulePathCut = cut && !g_ModulePath.empty();
}
