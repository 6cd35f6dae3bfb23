#include "Core/engine/ZNTAPOProcessLibrary.h"

#include <vector>

#include "Platform/base/Handle.h"
#include "Platform/module/ShellPath.h"

ZNTWString g_ModulePath;

ZNTAPOProcessLibrary::~ZNTAPOProcessLibrary() {
  Destroy();
  if (module_ != nullptr) FreeLibrary(module_);
  module_ = nullptr;
}

bool ZNTAPOProcessLibrary::FindLibraryPath(ZNTWString& path) {
  // A buffer of MAX_PATH + 1 characters, as the module's own file name has,
  // or longer for a longer g_ModulePath.
  std::vector<WCHAR> folder(static_cast<size_t>(MAX_PATH) + 1, u'\0');
  if (!g_ModulePath.empty()) {
    if (g_ModulePath.size() + 1 > folder.size()) folder.resize(g_ModulePath.size() + 1, u'\0');
    g_ModulePath.copy(folder.data(), g_ModulePath.size());
  } else {
    GetModuleFileNameW(nullptr, folder.data(), MAX_PATH + 1);
  }
  PathRemoveFileSpecW(folder.data());
  PathAddBackslashW(folder.data());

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
