/*
 * Lets a test binary run a second copy of itself as a helper process. Start hands the role name
 * and arguments over in environment variables, and RunChildRoleIfAsked, called in the new process,
 * reads them back and runs the registered function. The parent then collects the result through
 * Wait or Kill, while marker files let both sides signal each other.
 */
#include "Platform/testing/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace znt::testing {
namespace {

constexpr const char* kRoleVariable = "ZNT_TEST_CHILD_ROLE";

// A function-local static, because roles register during static initialization, when a map at
// namespace scope in this file might not be constructed yet.
std::map<std::string, ChildRoleFunction>& Roles() {
  static std::map<std::string, ChildRoleFunction> roles;
  return roles;
}

}  // namespace

bool RegisterChildRole(const char* name, ChildRoleFunction function) {
  Roles()[name] = function;
  return true;
}

bool RunChildRoleIfAsked(int* exitCode) {
  const char* role = std::getenv(kRoleVariable);
  if (role == nullptr) return false;
  auto it = Roles().find(role);
  if (it == Roles().end()) {
    *exitCode = 127;
    return true;
  }
  std::vector<std::string> args;
  // No count is passed: the first missing index ends the list. An empty argument survives, since
  // its variable is still set.
  for (int i = 0;; ++i) {
    const std::string var = "ZNT_TEST_CHILD_ARG" + std::to_string(i);
    const char* v = std::getenv(var.c_str());
    if (v == nullptr) break;
    args.emplace_back(v);
  }
  *exitCode = it->second(args);
  return true;
}

ChildProcess ChildProcess::Start(const std::string& role, const std::vector<std::string>& args) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Without this, a child that was given two arguments and starts another with one would leak
    // its own second argument into it.
    if (entry.rfind("ZNT_TEST_CHILD_", 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back(std::string(kRoleVariable) + "=" + role);
  for (size_t i = 0; i < args.size(); ++i) {
    env.push_back("ZNT_TEST_CHILD_ARG" + std::to_string(i) + "=" + args[i]);
  }
  std::vector<char*> envp;
  // The pointers refer into the strings of env, so env must be complete before this loop and must
  // outlive the spawn.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), nullptr};
  pid_t pid = -1;
  // After a failed spawn the pid is forced to -1, which makes Wait return -1 and Kill do nothing.
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) pid = -1;
  return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

ChildProcess::~ChildProcess() {
  if (pid_ > 0) Kill();
}

int ChildProcess::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  // Cleared once waited for, so a later Kill can't signal an unrelated process that reuses the
  // number; a second Wait returns -1.
  pid_ = -1;
  if (r < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void ChildProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  Wait();
}

std::string MarkerPath(const std::string& name) {
  const char* root = std::getenv("ZNT_PLATFORM_ROOT");
  std::string path = root == nullptr ? std::string("/tmp") : std::string(root);
  path += "/marker.";
  // In a child no test is current and the test's name would be missing from the path, hence the
  // parent computes it.
  if (const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info()) {
    path += std::string(test->test_suite_name()) + "." + test->name() + ".";
  }
  return path + name;
}

bool WaitForFile(const std::string& path, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  struct stat st{};
  // The file is checked before the clock, so even a timeout of 0 looks once.
  while (stat(path.c_str(), &st) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void TouchFile(const std::string& path) {
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0660);
  if (fd >= 0) close(fd);
}

}  // namespace znt::testing
