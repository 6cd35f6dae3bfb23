#include "Core/engine/ZNTAPOProcessLibrary.h"

#include <vector>

#include "Platform/base/Handle.h"
#include "Platform/module/ShellPath.h"

ZNTWString g_ModulePath;
bool g_ModulePathCut = false;

ZNTAPOProcessLibrary::~ZNTAPOProcessLibrary() {
  Destroy();
  if (module_ != nullptr) FreeLibrary(module_);
  module_ = nullptr;
}

bool ZNTAPOProcessLibrary::FindLibraryPath(ZNTWString& path) {
  path.clear();
  // The module's own path; the host executable's while that is empty. A path
  // that was cut to fit its buffer names another file, and its folder an
  // ancestor of the real one: it counts as no path.
  std::vector<WCHAR> folder(static_cast<size_t>(MAX_PATH) + 1, u'\0');
  if (!g_ModulePath.empty()) {
    if (g_ModulePathCut) return false;
    if (g_ModulePath.size() + 1 > folder.size()) folder.resize(g_ModulePath.size() + 1, u'\0');
    g_ModulePath.copy(folder.data(), g_ModulePath.size());
  } else {
    const DWORD length = GetModuleFileNameW(nullptr, folder.data(), MAX_PATH + 1);
    if (length == 0 || length >= MAX_PATH + 1) return false;
  }
  PathRemoveFileSpecW(folder.data());
  // A folder too long for the backslash would put the file name onto the
  // folder's own name: a file in the parent folder.
  if (PathAddBackslashW(folder.data()) == nullptr) return false;

  BOOL wow64 = FALSE;
  const bool is32BitOn64 = IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
  path = ZNTWString(folder.data()) + (is32BitOn64 ? u"znttech32.dll" : u"znttech64.dll");
  return PathFileExistsW(path.c_str()) != FALSE;
}

bool ZNTAPOProcessLibrary::Load() {
  if (module_ != nullptr) return true;
  ZNTWString path;
  if (FindLibraryPath(path)) module_ = LoadLibraryW(path.c_str());
  return module_ != nullptr;
}

bool ZNTAPOProcessLibrary::Create(const std::string& techName) {
  if (!Load()) return false;
  Destroy();
  createProcess_ = reinterpret_cast<ZNTTechCreateProcessFn>(
      GetProcAddress(module_, kZNTTechCreateProcessName));
  destroyProcess_ = reinterpret_cast<ZNTTechDestroyProcessFn>(
      GetProcAddress(module_, kZNTTechDestroyProcessName));
  if (createProcess_ == nullptr || destroyProcess_ == nullptr) return false;
  return createProcess_(techName.c_str(), &instance_) != 0;
}

void ZNTAPOProcessLibrary::Destroy() {
  if (instance_ == nullptr) return;
  destroyProcess_(instance_);
  instance_ = nullptr;
}
