/*
 * Picks the platform's root folder from the environment, creates it, and derives a diagnosis and a
 * short tag from it. The root is worked out again on each call, so a changed variable or working
 * directory changes later results. PlatformRoot does not report a folder it could not make;
 * PlatformRootProblem tests for that.
 */
#include "Platform/base/PlatformRoot.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>

namespace platform {

bool MakeDirectories(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash: "/a/b" makes "/a", then "/a/b" when no slash
    // is left.
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  struct stat st{};
  // A plain file also gives EEXIST above, so the full path must still prove to be a folder.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string PlatformRoot() {
  std::string root;
  if (const char* env = std::getenv("ZNT_PLATFORM_ROOT"); env != nullptr && env[0] != 0) {
    root = env;
  } else if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
    root = std::string(state) + "/znt-platform";
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    root = std::string(home) + "/.local/state/znt-platform";
  } else {
    root = "/tmp/znt-platform";
  }
  // Only ZNT_PLATFORM_ROOT can be relative here; the other variables are taken just when they
  // start with a slash.
  if (root[0] != '/') {
    if (char* cwd = realpath(".", nullptr); cwd != nullptr) {
      root = std::string(cwd) + "/" + root;
      std::free(cwd);
    }
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  MakeDirectories(root);
  return root;
}

std::string PlatformRootProblem() {
  const std::string root = PlatformRoot();
  struct stat st{};
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return "the platform root " + root + " is no folder and cannot be made one; set " +
           "ZNT_PLATFORM_ROOT to a folder of your own";
  }
  if (access(root.c_str(), R_OK | W_OK | X_OK) != 0) {
    const bool own = st.st_uid == geteuid();
    return "the platform root " + root +
           (own ? std::string(" is not writable") :
                  " belongs to another account (uid " + std::to_string(st.st_uid) + ")") +
           "; set ZNT_PLATFORM_ROOT to a folder of your own" +
           (own ? std::string() : ", or share the root's group through ZNT_SHARED_GROUP");
  }
  return {};
}

bool SharingGroup(unsigned* gid) {
  const char* text = std::getenv("ZNT_SHARED_GROUP");
  if (text == nullptr || text[0] == 0) return false;
  char* end = nullptr;
  const unsigned long number = std::strtoul(text, &end, 10);
  // Text that is all digits is taken as a group id without a lookup; "12ab" stops at the 'a' and
  // is looked up as a name.
  if (end != nullptr && *end == 0) {
    *gid = static_cast<unsigned>(number);
    return true;
  }
  group g{};
  group* found = nullptr;
  char buffer[4096];
  if (getgrnam_r(text, &g, buffer, sizeof(buffer), &found) != 0 || found == nullptr) return false;
  *gid = found->gr_gid;
  return true;
}

// Formats a 64-bit hash of the root's text as 16 hex digits, so equal root texts give equal tags.
std::string RootTag() {
  // FNV-1a, 64-bit.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : PlatformRoot()) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char text[17];
  std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(h));
  return text;
}

}  // namespace platform
