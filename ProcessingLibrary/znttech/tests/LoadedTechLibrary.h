// The built processing library, loaded from next to the test executable and
// reached through its two exports, as the system reaches it. Instances made
// through Make are given back when the object goes.
#pragma once

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <ZNTTechProcess.h>

#include "Platform/module/Module.h"

namespace znt::testing {

class LoadedTechLibrary {
 public:
  LoadedTechLibrary() {
    WCHAR path[4096];
    DWORD n = GetModuleFileNameW(nullptr, path, 4096);
    ZNTWString file(path, n);
    file.resize(file.rfind(u'\\') + 1);
    file += u"znttech64.dll";
    module_ = LoadLibraryW(file.c_str());
    if (module_ == nullptr) return;
    create = reinterpret_cast<ZNTTechCreateProcessFn>(
        GetProcAddress(module_, kZNTTechCreateProcessName));
    destroy = reinterpret_cast<ZNTTechDestroyProcessFn>(
        GetProcAddress(module_, kZNTTechDestroyProcessName));
  }
  ~LoadedTechLibrary() {
    instances_.clear();
    if (module_ != nullptr) FreeLibrary(module_);
  }
  LoadedTechLibrary(const LoadedTechLibrary&) = delete;
  LoadedTechLibrary& operator=(const LoadedTechLibrary&) = delete;

  bool Loaded() const { return create != nullptr && destroy != nullptr; }

  // A new instance, kept until the end; fails the test when refused.
  IZNTTechProcess* Make(const char* tech) {
    IZNTTechProcess* instance = nullptr;
    EXPECT_TRUE(create(tech, &instance)) << tech;
    if (instance != nullptr) Keep(instance);
    return instance;
  }
  // Make, then Init with the format.
  IZNTTechProcess* MakeInit(const char* tech, UINT32 channels, UINT32 rate) {
    IZNTTechProcess* instance = Make(tech);
    if (instance != nullptr) EXPECT_TRUE(instance->table->Init(instance, channels, rate)) << tech;
    return instance;
  }
  void Keep(IZNTTechProcess* instance) { instances_.emplace_back(instance, destroy); }

  ZNTTechCreateProcessFn create = nullptr;
  ZNTTechDestroyProcessFn destroy = nullptr;

 private:
  HMODULE module_ = nullptr;
  std::vector<std::unique_ptr<IZNTTechProcess, ZNTTechDestroyProcessFn>> instances_;
};

}  // namespace znt::testing
