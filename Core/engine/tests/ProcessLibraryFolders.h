// Where the wrapper and loader tests find the processing libraries: the
// real one next to the test executable, the misbehaving ones in
// testlibs/<name>/ below it, each under the real file name.
#pragma once

#include <string>

#include "Core/engine/ZNTAPOProcessLibrary.h"
#include "Platform/module/Module.h"
#include "Platform/testing/ModuleFiles.h"

namespace znt::testing {

// A module file in the folder of test library `name` ("" for the real one).
inline ZNTWString ModuleFileBeside(const ZNTWString& name) {
  ZNTWString folder = ExecutableFolder();
  if (!name.empty()) folder += u"\\testlibs\\" + name;
  return folder + u"\\znt_apo.dll";
}

// Sets g_ModulePath for the life of the object.
class ScopedModulePath {
 public:
  explicit ScopedModulePath(const ZNTWString& path) : saved_(g_ModulePath) { g_ModulePath = path; }
  ~ScopedModulePath() { g_ModulePath = saved_; }
  ScopedModulePath(const ScopedModulePath&) = delete;
  ScopedModulePath& operator=(const ScopedModulePath&) = delete;

 private:
  ZNTWString saved_;
};

}  // namespace znt::testing
