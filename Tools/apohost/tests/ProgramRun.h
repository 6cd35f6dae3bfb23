// The host's tests run the programs of the build folder as a user does, in
// the test's platform root, and read what they print.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/base/PlatformRoot.h"

namespace apohost_test {

struct Outcome {
  int code = -1;  // the exit code; -1 when killed
  std::string out;
  std::string err;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Runs program `name` of the build's bin folder with args (each quoted).
inline Outcome RunProgram(const std::string& name, const std::vector<std::string>& args) {
  const std::string dir = platform::PlatformRoot();
  std::string command = std::string(ZNT_BIN_DIR) + "/" + name;
  for (const std::string& a : args) command += " '" + a + "'";
  command += " >" + dir + "/out.txt 2>" + dir + "/err.txt";
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadAll(dir + "/out.txt"),
          ReadAll(dir + "/err.txt")};
}

// The latency in frames that a host report gives.
inline long LatencyFrames(const std::string& report) {
  const std::string label = " ms = ";
  const size_t at = report.find(label);
  return at == std::string::npos ? -1 : std::atol(report.c_str() + at + label.size());
}

}  // namespace apohost_test
