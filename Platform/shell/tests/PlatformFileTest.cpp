/*
 * Checks opening by platform path against real files below the platform root. Each success case
 * first writes its file through the same path translation that the opener uses, then opens it by a
 * narrow spelling. The failure cases compare errno as well as the null stream.
 */
#include <cerrno>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Platform/base/PlatformRoot.h"
#include "Platform/module/PathTranslation.h"
#include "Platform/shell/PlatformFile.h"

namespace {

// Writes `content` at the host form of a platform path, creating its folders.
void WritePlatformFile(const std::u16string& platformPath, const std::string& content) {
  // The host path separates folders with '/', so cutting at the last one leaves the folder to
  // create.
  const std::string host = platform::HostPathFromPlatform(platformPath);
  ASSERT_TRUE(platform::MakeDirectories(host.substr(0, host.rfind('/'))));
  // The temporary stream closes at the end of this statement, so the content is written out before
  // a test opens the file.
  std::ofstream(host, std::ios::binary) << content;
}

// Reads in chunks of up to 64 bytes until fread returns 0, at the end or on an error; the caller
// still closes the stream.
std::string ReadAll(std::FILE* f) {
  std::string out;
  char buf[64];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

TEST(PlatformFileTest, OpensByPlatformPathInAnySpelling) {
  WritePlatformFile(u"C:\\Program Files\\Orvell\\APO\\znt_apo_config.xml", "<a/>");
  const char* spellings[] = {
      "C:\\Program Files\\Orvell\\APO\\znt_apo_config.xml",
      "c:\\PROGRAM FILES\\orvell\\apo\\ZNT_APO_CONFIG.XML",
      "C:/Program Files/Orvell/APO/znt_apo_config.xml",
  };
  for (const char* path : spellings) {
    SCOPED_TRACE(path);
    std::FILE* f = platform::OpenPlatformFile(path, "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ReadAll(f), "<a/>");
    std::fclose(f);
  }
}

TEST(PlatformFileTest, NarrowBytesAreCodeUnitsOfTheSameValue) {
  // The byte 0xE9 is the code unit U+00E9 of the platform path.
  WritePlatformFile(u"C:\\ProgramData\\caf\u00e9.xml", "x");
  std::FILE* f = platform::OpenPlatformFile("C:\\ProgramData\\caf\xe9.xml", "rb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
}

TEST(PlatformFileTest, MissingOrEmptyPathsFail) {
  struct Case {
    const char* path;
    int error;
  } cases[] = {
      {"C:\\ProgramData\\absent.xml", ENOENT},
      {"", EINVAL},
      {nullptr, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path == nullptr ? "null" : c.path);
    // Two cases in a row expect EINVAL, so a value left by the first could hide a missing one in
    // the second.
    errno = 0;
    EXPECT_EQ(platform::OpenPlatformFile(c.path, "rb"), nullptr);
    EXPECT_EQ(errno, c.error);
  }
}

}  // namespace
