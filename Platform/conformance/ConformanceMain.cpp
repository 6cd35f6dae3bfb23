/*
 * Runs the probe groups, prints what they observe and counts the differences. Group objects link
 * themselves into a sorted list before main starts; main walks that list and calls each wanted
 * group, whose probes report through Check. The two counters Check keeps give the summary line and
 * the exit code. They are plain integers without a lock, so calls to Check must not overlap.
 */
#include <cstdio>
#include <cstring>

#include "Platform/conformance/Conformance.h"

#if !defined(_WIN32)
#include <ftw.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#endif

namespace probe {
namespace {

// Null before any constructor runs, so groups from other sources can register in whatever order
// their static objects are built.
Group* g_groups = nullptr;  // registered before main, run in name order
int g_observations = 0;
int g_differences = 0;

void Print(uint64_t v) {
  // Small values such as counts print in decimal, from 0x10000 up in hex: 65535 prints as 65535,
  // 65536 as 0x00010000.
  if (v >= 0x10000) {
    std::printf("0x%08llX", static_cast<unsigned long long>(v));
  } else {
    std::printf("%llu", static_cast<unsigned long long>(v));
  }
}

struct ThreadCall {
  void (*body)(void*);
  void* arg;
};

unsigned PROBE_THREAD ThreadEntry(void* p) {
  auto* call = static_cast<ThreadCall*>(p);
  call->body(call->arg);
  return 0;
}

}  // namespace

void Check(const char* name, uint64_t observed, uint64_t documented) {
  ++g_observations;
  if (observed == documented) {
    std::printf("ok   %s: ", name);
    Print(observed);
  } else {
    ++g_differences;
    std::printf("DIFF %s: observed ", name);
    Print(observed);
    std::printf(", documented ");
    Print(documented);
  }
  std::printf("\n");
  // Flushed per line, so the output so far survives if a later probe crashes.
  std::fflush(stdout);
}

Text Unique(const WCHAR* base) {
#if defined(_WIN32)
  const unsigned long id = GetCurrentProcessId();
#else
  const unsigned long id = static_cast<unsigned long>(getpid());
#endif
  Text text(base);
  for (char c : std::to_string(id)) text.push_back(static_cast<WCHAR>(c));
  return text;
}

Text ProgramFolder() {
  WCHAR path[4096];
  const DWORD n = GetModuleFileNameW(nullptr, path, 4096);
  Text text(path, n);
  // The +1 keeps the backslash. With none found, rfind gives npos, the sum wraps to 0 and the
  // result is empty.
  return text.substr(0, text.rfind(PROBE_W('\\')) + 1);
}

void OnOwnThread(void (*body)(void*), void* arg) {
  // Lives on this stack and is read by the new thread; the endless wait below keeps it valid.
  ThreadCall call{body, arg};
  const uintptr_t thread = _beginthreadex(nullptr, 0, &ThreadEntry, &call, 0, nullptr);
  if (thread == 0) {
    Check("harness.thread-started", /*observed=*/false, /*documented=*/true);
    return;
  }
  WaitForSingleObject(reinterpret_cast<HANDLE>(thread), INFINITE);
  CloseHandle(reinterpret_cast<HANDLE>(thread));
}

Group::Group(const char* groupName, void (*groupRun)()) : name(groupName), run(groupRun) {
  // Walks the links themselves, so inserting at the head needs no special case: "file" lands
  // between "com" and "kernel".
  Group** at = &g_groups;
  while (*at != nullptr && std::strcmp((*at)->name, groupName) < 0) at = &(*at)->next;
  next = *at;
  *at = this;
}

}  // namespace probe

#if !defined(_WIN32)
namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// Natively the probes run in a platform root of their own (a fresh folder
// below the inherited root or the temporary folder), removed at the end, so
// they never touch a root that other programs use.
class OwnPlatformRoot {
 public:
  OwnPlatformRoot() {
    const char* parent = std::getenv("ZNT_PLATFORM_ROOT");
    if (parent == nullptr || parent[0] != '/') parent = "/tmp";
    std::string pattern = std::string(parent) + "/conformance.XXXXXX";
    // mkdtemp writes the final name into pattern. On failure root_ stays empty and the destructor
    // removes nothing.
    if (mkdtemp(pattern.data()) != nullptr) {
      root_ = pattern;
      setenv("ZNT_PLATFORM_ROOT", root_.c_str(), 1);
    }
  }
  ~OwnPlatformRoot() {
    // FTW_DEPTH visits contents before their folder, which remove needs; FTW_PHYS does not follow
    // symbolic links, so their targets stay.
    if (!root_.empty()) nftw(root_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
  OwnPlatformRoot(const OwnPlatformRoot&) = delete;
  OwnPlatformRoot& operator=(const OwnPlatformRoot&) = delete;

 private:
  std::string root_;
};

}  // namespace
#endif

// Runs every group, or only those named on the command line.
int main(int argc, char** argv) {
#if !defined(_WIN32)
  // Declared before the loop, so the folder exists before the first group runs and goes after the
  // last.
  const OwnPlatformRoot root;
#endif
  for (probe::Group* g = probe::g_groups; g != nullptr; g = g->next) {
    bool wanted = argc < 2;
    for (int i = 1; i < argc; ++i) wanted = wanted || std::strcmp(argv[i], g->name) == 0;
    if (wanted) g->run();
  }
  std::printf("%d observations, %d differ from the documentation\n", probe::g_observations,
              probe::g_differences);
  return probe::g_differences == 0 ? 0 : 1;
}
