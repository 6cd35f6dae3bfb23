// A module whose static initialiser reads the registry, as the system's
// module does; it runs while the dynamic loader holds its lock. For the test
// of a thread's first registry call made during such a load: the initialiser
// says it has started ("<root>/load-started"), waits for the test's thread
// to be on its way into the registry ("<root>/first-call"), gives it a moment
// to take the connection, and then reads.
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "Platform/base/PlatformRoot.h"
#include "Platform/registry/Registry.h"

namespace {

bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 3000; ++i) {
    if (access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct ReadAtLoad {
  ReadAtLoad() {
    const std::string root = platform::PlatformRoot();
    if (FILE* f = std::fopen((root + "/load-started").c_str(), "w")) std::fclose(f);
    if (!WaitForFile(root + "/first-call")) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, &key) == ERROR_SUCCESS) RegCloseKey(key);
  }
};
ReadAtLoad g_readAtLoad;

}  // namespace
