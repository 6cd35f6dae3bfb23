// ZNTAPOProcessLibrary: the processing library file next to this module and
// one instance made through its two exports. Every processing-library
// wrapper owns one. The file is loaded once per object and given back by the
// destructor; the platform counts the loads, so the file stays loaded while
// any object holds it.
//
// Used on the thread that builds chains (the manager's settings thread or the
// thread that locks it, never the real-time thread); no lock.
#pragma once

#include <string>

#include <ZNTTechProcess.h>

#include "Platform/base/WinTypes.h"
#include "Platform/module/Module.h"

// Full platform path of this module's own file; empty until the module fills
// it when it is loaded. The library is looked for in its folder.
extern ZNTWString g_ModulePath;
// Set by the module, together with g_ModulePath, when the module's path did
// not fit the buffer it was read into and g_ModulePath holds only its start.
extern bool g_ModulePathCut;

class ZNTAPOProcessLibrary {
 public:
  ZNTAPOProcessLibrary() = default;
  ZNTAPOProcessLibrary(const ZNTAPOProcessLibrary&) = delete;
  ZNTAPOProcessLibrary& operator=(const ZNTAPOProcessLibrary&) = delete;
  // Gives back the instance, then the load of the file.
  virtual ~ZNTAPOProcessLibrary();

  // Loads the library when needed, gives back an earlier instance and makes
  // one of technology `techName`. False when the file is missing or does not
  // load, when an export is missing, or when the library refuses the name.
  virtual bool Create(const std::string& techName);
  // Gives back the instance, if any.
  virtual void Destroy();

  // The library's full path: the folder of g_ModulePath (of the host
  // executable while that is empty), then "znttech32.dll" in a 32-bit
  // process on a 64-bit system, else "znttech64.dll". True when the file
  // exists; `path` holds the path in either case. No path is found (false,
  // `path` empty) when the folder's path was cut (g_ModulePathCut, or an
  // executable path that filled its buffer) or is too long for the
  // backslash that ends it.
  static bool FindLibraryPath(ZNTWString& path);
  // True when the library is loaded, loading it first when its file exists.
  bool Load();

  // The instance of the last successful Create, or null.
  IZNTTechProcess* GetInstance() const { return instance_; }

 private:
  HMODULE module_ = nullptr;
  IZNTTechProcess* instance_ = nullptr;
  ZNTTechCreateProcessFn createProcess_ = nullptr;
  ZNTTechDestroyProcessFn destroyProcess_ = nullptr;
};
