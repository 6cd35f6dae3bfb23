#include "Platform/module/Module.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Platform/base/FaultInjection.h"
#include "Platform/base/WideText.h"
#include "Platform/module/PathTranslation.h"

namespace {

std::string ExecutablePath() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer));
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(buffer)) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

// The host path of a loaded object; the executable's for a null module or
// for the main program's own map (which has an empty name).
std::string ModuleHostPath(HMODULE module) {
  if (module == nullptr) return ExecutablePath();
  link_map* map = nullptr;
  if (::dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return {};
  if (map->l_name == nullptr || map->l_name[0] == '\0') return ExecutablePath();
  if (map->l_name[0] == '/') return map->l_name;
  char* full = ::realpath(map->l_name, nullptr);
  if (full == nullptr) return map->l_name;
  std::string path(full);
  std::free(full);
  return path;
}

// The symbol `name` when `module` itself exports it; the host loader would
// also search the object's dependencies.
void* OwnExport(void* module, const char* name) {
  void* symbol = ::dlsym(module, name);
  link_map* own = nullptr;
  link_map* found = nullptr;
  Dl_info info;
  if (symbol == nullptr || ::dlinfo(module, RTLD_DI_LINKMAP, &own) != 0 ||
      ::dladdr1(symbol, &info, reinterpret_cast<void**>(&found), RTLD_DL_LINKMAP) == 0 ||
      found != own) {
    return nullptr;
  }
  return symbol;
}

DllMainFn EntryPoint(void* module) {
  return reinterpret_cast<DllMainFn>(OwnExport(module, "DllMain"));
}

// The loader lock and the loads taken through LoadLibraryW, per module. The
// lock is recursive: static initialisers and DllMain may load and free
// modules. Never destroyed, so modules may still be freed at exit.
struct Loader {
  std::recursive_mutex lock;
  std::unordered_map<void*, unsigned> loads;  // guarded by lock
  // Handles ModuleFromAddress gave out, with the loader's name of their
  // object ("" for the executable); guarded by lock.
  std::unordered_map<void*, std::string> found;
};

Loader& TheLoader() {
  static Loader* loader = new Loader;
  return *loader;
}

// True when `module` is a load LoadLibraryW gave out and not yet given back
// (also while its DllMain runs the attach), or a handle of ModuleFromAddress
// whose object the host loader still has loaded. Needs the loader lock.
bool IsLiveModule(Loader& loader, HMODULE module) {
  if (loader.loads.count(module) != 0) return true;
  const auto it = loader.found.find(module);
  if (it == loader.found.end()) return false;
  void* again = ::dlopen(it->second.empty() ? nullptr : it->second.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (again == nullptr) return false;
  ::dlclose(again);
  return again == module;
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR fileName) {
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string path = platform::HostPathFromPlatform(fileName);
  // A bare file name is taken from the current folder, never from the host
  // loader's search path, where an unrelated object of that name may live.
  if (path.find('/') == std::string::npos) path = "./" + path;
  if (::access(path.c_str(), F_OK) != 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  Loader& loader = TheLoader();
  std::lock_guard<std::recursive_mutex> guard(loader.lock);
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  if (loader.loads[handle] == 0) {
    // First load: the static initialisers have run; now the entry point.
    // The count is taken only after it, so that DllMain's own loads and
    // frees of this module do not detach it again.
    if (DllMainFn entry = EntryPoint(handle);
        entry != nullptr && !entry(static_cast<HMODULE>(handle), DLL_PROCESS_ATTACH, nullptr)) {
      // As on the platform: a refused attach is followed by the detach.
      entry(static_cast<HMODULE>(handle), DLL_PROCESS_DETACH, nullptr);
      loader.loads.erase(handle);
      ::dlclose(handle);
      SetLastError(ERROR_DLL_INIT_FAILED);
      return nullptr;
    }
  }
  ++loader.loads[handle];
  return static_cast<HMODULE>(handle);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  if (module == nullptr || procName == nullptr) {
    SetLastError(module == nullptr ? ERROR_INVALID_HANDLE : ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  void* symbol = OwnExport(module, procName);
  if (symbol == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) {
  Loader& loader = TheLoader();
  std::lock_guard<std::recursive_mutex> guard(loader.lock);
  // Only a load that LoadLibraryW gave out can be given back; anything else
  // (null, a handle freed already, one from ModuleFromAddress) is refused
  // rather than handed to the host loader.
  auto it = module == nullptr ? loader.loads.end() : loader.loads.find(module);
  if (it == loader.loads.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (--it->second == 0) {
    loader.loads.erase(it);
    if (DllMainFn entry = EntryPoint(module); entry != nullptr) {
      entry(module, DLL_PROCESS_DETACH, nullptr);
    }
  }
  ::dlclose(module);
  return TRUE;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
  if (size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Only a handle this layer gave out and whose module is still loaded is
  // asked of the host loader; anything else (freed, never a module) names
  // nothing, and the loader's data of a freed object are never read.
  Loader& loader = TheLoader();
  std::lock_guard<std::recursive_mutex> guard(loader.lock);
  if (module != nullptr && !IsLiveModule(loader, module)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  std::string host = ModuleHostPath(module);
  if (host.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  ZNTWString path = platform::PlatformPathFromHost(host);
  if (path.size() < size) {
    path.copy(fileName, path.size());
    fileName[path.size()] = u'\0';
    return static_cast<DWORD>(path.size());
  }
  path.copy(fileName, size - 1);
  fileName[size - 1] = u'\0';
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

BOOL IsWow64Process(HANDLE /*process*/, BOOL* wow64) {
  if (wow64 == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *wow64 = platform::ShouldFail("IsWow64Process") ? TRUE : FALSE;
  return TRUE;
}

BOOL DisableThreadLibraryCalls(HMODULE /*module*/) { return TRUE; }

namespace platform {

HMODULE ModuleFromAddress(const void* address) {
  Dl_info info;
  link_map* map = nullptr;
  if (address == nullptr ||
      ::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
      map == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // The loader's handle of an object that is already loaded; the extra load
  // taken to learn it is given back at once.
  bool mainProgram = map->l_name == nullptr || map->l_name[0] == '\0';
  const std::string name = mainProgram ? std::string() : std::string(map->l_name);
  Loader& loader = TheLoader();
  std::lock_guard<std::recursive_mutex> guard(loader.lock);
  void* handle = ::dlopen(mainProgram ? nullptr : name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  ::dlclose(handle);
  loader.found[handle] = name;
  return static_cast<HMODULE>(handle);
}

}  // namespace platform
