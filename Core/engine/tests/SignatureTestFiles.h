// Test helpers of the configuration signature check: the signed fixtures
// made at build time, and files placed under the test's platform root.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "Platform/base/PlatformRoot.h"
#include "Platform/module/PathTranslation.h"

namespace znt::testing {

inline std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(ZNT_SIGNATURE_FIXTURES) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string ReplaceOnce(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Writes `content` at a platform path, creating its folders.
inline void WritePlatformFile(const std::u16string& platformPath, const std::string& content) {
  const std::string host = platform::HostPathFromPlatform(platformPath);
  ASSERT_TRUE(platform::MakeDirectories(host.substr(0, host.rfind('/'))));
  std::ofstream out(host, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << host;
}

}  // namespace znt::testing
