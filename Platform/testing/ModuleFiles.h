// Test support for the tests that load modules: where the test modules are
// (next to the test executable), whether the host loader still has one
// loaded, and a typed export lookup. Header only; any thread.
#pragma once

#include <dlfcn.h>

#include "Platform/base/WinTypes.h"
#include "Platform/module/Module.h"
#include "Platform/module/PathTranslation.h"

namespace znt::testing {

// The executable's folder as a platform path, without a trailing backslash.
inline ZNTWString ExecutableFolder() {
  WCHAR path[4096];
  DWORD n = GetModuleFileNameW(nullptr, path, 4096);
  ZNTWString folder(path, n);
  folder.resize(folder.rfind(u'\\'));
  return folder;
}

// The platform path of `file` in the executable's folder.
inline ZNTWString FileBesideExecutable(const ZNTWString& file) {
  return ExecutableFolder() + u"\\" + file;
}

// True while the host loader has the module at `platformPath` loaded,
// whoever loaded it; takes no load of its own.
inline bool HostLoaderHasLoaded(const ZNTWString& platformPath) {
  void* h = ::dlopen(platform::HostPathFromPlatform(platformPath).c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (h != nullptr) ::dlclose(h);
  return h != nullptr;
}

// The export `name` of `module` as a function of type Fn, or null.
template <class Fn>
Fn Export(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(GetProcAddress(module, name));
}

}  // namespace znt::testing
