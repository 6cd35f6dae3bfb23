// Benchmark support: a platform root of the benchmark's own, unless
// ZNT_PLATFORM_ROOT already names one, and the main thread in the
// multithreaded apartment, where the benchmarks play the audio engine. Made
// first thing in main, before any platform call reads the root; removed, with
// all it holds, when the object goes. Header only; one per process.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "Platform/com/Com.h"

namespace znt::testing {

class ScopedBenchmarkRoot {
 public:
  ScopedBenchmarkRoot() : com_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {
    if (std::getenv("ZNT_PLATFORM_ROOT") != nullptr) return;
    char made[] = "/tmp/znt-bench-XXXXXX";
    if (::mkdtemp(made) == nullptr) return;
    made_ = made;
    ::setenv("ZNT_PLATFORM_ROOT", made, 1);
  }
  ~ScopedBenchmarkRoot() {
    if (SUCCEEDED(com_)) CoUninitialize();
    std::error_code ignored;
    if (!made_.empty()) std::filesystem::remove_all(made_, ignored);
  }
  ScopedBenchmarkRoot(const ScopedBenchmarkRoot&) = delete;
  ScopedBenchmarkRoot& operator=(const ScopedBenchmarkRoot&) = delete;

  // False when no root is set and none could be made.
  bool Ready() const { return std::getenv("ZNT_PLATFORM_ROOT") != nullptr; }

 private:
  HRESULT com_;       // the main thread's entry into the apartment
  std::string made_;  // the root made here; empty when one was given
};

}  // namespace znt::testing
