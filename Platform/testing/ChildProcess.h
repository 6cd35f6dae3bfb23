// Cross-process tests: a test binary starts itself as a child that runs one
// registered role instead of the tests, in the same platform root.
//
//   ZNT_CHILD_ROLE(HoldMutex) { ... return 0; }      // at namespace scope
//   auto child = znt::testing::ChildProcess::Start("HoldMutex", {"arg"});
//   EXPECT_EQ(child.Wait(), 0);
//
// A role receives its arguments and returns the child's exit code. The child
// and the parent can meet through files in the platform root or through the
// objects under test. Started children are killed if still running when the
// ChildProcess object is destroyed.
#pragma once

#include <string>
#include <vector>

namespace znt::testing {

using ChildRoleFunction = int (*)(const std::vector<std::string>& args);

// Registers a role; used by ZNT_CHILD_ROLE.
bool RegisterChildRole(const char* name, ChildRoleFunction function);

// Runs the role named by the environment, if any; called by the test main.
// Returns true (and sets *exitCode) when this process is a child.
bool RunChildRoleIfAsked(int* exitCode);

class ChildProcess {
 public:
  static ChildProcess Start(const std::string& role, const std::vector<std::string>& args = {});
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();

  // Waits for the child; its exit code, 128 + signal when killed, -1 on error.
  int Wait();
  // Kills the child with SIGKILL (it dies holding whatever it holds) and reaps it.
  void Kill();
  int pid() const { return pid_; }

 private:
  explicit ChildProcess(int pid) : pid_(pid) {}
  int pid_ = -1;
};

// A path below the platform root for a marker file of the running test,
// named for the test: a case never finds a marker that an earlier case of
// the same test process left behind. Called in the parent; children get the
// path as an argument.
std::string MarkerPath(const std::string& name);
// Waits up to timeoutMs for `path` to exist; true when it does.
bool WaitForFile(const std::string& path, int timeoutMs = 10000);
// Creates an empty file at `path`.
void TouchFile(const std::string& path);

}  // namespace znt::testing

#define ZNT_CHILD_ROLE(name)                                                          \
  static int ZntChildRole_##name(const std::vector<std::string>& args);               \
  [[maybe_unused]] static const bool zntChildRoleRegistered_##name =                  \
      ::znt::testing::RegisterChildRole(#name, &ZntChildRole_##name);                 \
  static int ZntChildRole_##name([[maybe_unused]] const std::vector<std::string>& args)
