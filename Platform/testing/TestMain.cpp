// The main of every test binary. A child started by ChildProcess runs its role
// and exits. Otherwise the process gets a platform root of its own (a fresh
// directory below the inherited root, or below the temporary folder), so that
// tests running in parallel never share the registry or named objects; the
// directory is removed at the end.
#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/testing/ChildProcess.h"

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// Gives each test its own marker names (see MarkerPath).
class MarkerPrefix : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo& test) override {
    znt::testing::SetMarkerPrefixForTest(std::string(test.test_suite_name()) + "." + test.name());
  }
};

}  // namespace

int main(int argc, char** argv) {
  int childExit = 0;
  if (znt::testing::RunChildRoleIfAsked(&childExit)) return childExit;

  std::string parent = "/tmp";
  if (const char* root = std::getenv("ZNT_PLATFORM_ROOT"); root != nullptr && root[0] == '/') {
    parent = root;
  } else if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/') {
    parent = tmp;
  }
  std::string pattern = parent + "/test.XXXXXX";
  const char* own = mkdtemp(pattern.data());
  if (own == nullptr) {
    std::perror("mkdtemp for the platform root");
    return 2;
  }
  const std::string root = own;
  setenv("ZNT_PLATFORM_ROOT", root.c_str(), 1);

  testing::InitGoogleMock(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new MarkerPrefix);
  const int result = RUN_ALL_TESTS();
  nftw(root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  return result;
}
