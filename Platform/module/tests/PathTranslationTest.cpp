/*
 * Checks the translation between platform paths and host paths in both directions, and the shell
 * path calls that edit or probe a path. The tests run tables of inputs and expected results, with
 * a trace per row so that a failure names its input. Pure text cases need no files, but lookup
 * depends on what is on disk, so those tests first create folders and files below
 * PlatformRoot()/drive_c. Spellings there matter: the expected host path carries the stored name,
 * not the one asked for.
 */
#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Platform/base/PlatformRoot.h"
#include "Platform/base/WideText.h"
#include "Platform/module/PathTranslation.h"
#include "Platform/module/ShellPath.h"

namespace {

using platform::HostPathFromPlatform;
using platform::PlatformPathFromHost;
using platform::PlatformRoot;

// The temporary stream closes at the end of its statement, so the check opens a finished file. A
// failed ASSERT leaves only this helper; the calling test goes on.
void WriteFile(const std::string& path) {
  std::ofstream(path) << "x";
  ASSERT_TRUE(std::ifstream(path).good()) << path;
}

// Z: stands for the host's root, other letters for drive_<lower-case letter> below PlatformRoot().
// A path without a drive only has its separators turned, so "folder\file.dll" stays relative.
TEST(PathTranslationTest, DrivesAndSeparators) {
  const std::string root = PlatformRoot();
  struct Case {
    std::u16string platform;
    std::string host;
  } cases[] = {
      {u"Z:\\usr\\lib\\x.so", "/usr/lib/x.so"},
      {u"z:/usr/lib", "/usr/lib"},
      {u"Z:\\", "/"},
      {u"C:\\Program Files\\Orvell\\APO\\a.xml", root + "/drive_c/Program Files/Orvell/APO/a.xml"},
      {u"c:\\ProgramData", root + "/drive_c/ProgramData"},
      {u"D:\\data", root + "/drive_d/data"},
      {u"folder\\file.dll", "folder/file.dll"},
      {u"\\tmp", "/tmp"},
      {u"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.platform));
    EXPECT_EQ(HostPathFromPlatform(c.platform), c.host);
  }
}

TEST(PathTranslationTest, HostPathsRoundTrip) {
  const std::string root = PlatformRoot();
  struct Case {
    std::string host;
    std::u16string platform;
  } cases[] = {
      {"/usr/lib/x.so", u"Z:\\usr\\lib\\x.so"},
      {"/", u"Z:\\"},
      {root + "/drive_c/Program Files/a.xml", u"C:\\Program Files\\a.xml"},
      {root + "/drive_c", u"C:\\"},
      // Not a drive folder: a longer name, or a drive letter the layer does not map.
      {root + "/drive_cc/a", platform::Utf8ToWide("Z:" + root + "/drive_cc/a")},
      {root + "/drive_z/a", platform::Utf8ToWide("Z:" + root + "/drive_z/a")},
  };
  // The Z: rows above were built from the host root with forward slashes; turning them here gives
  // the expected backslash form, which is also the input of the way back.
  for (Case& c : cases) {
    for (char16_t& ch : c.platform) {
      if (ch == u'/') ch = u'\\';
    }
    SCOPED_TRACE(c.host);
    EXPECT_EQ(PlatformPathFromHost(c.host), c.platform);
    std::string back = HostPathFromPlatform(c.platform);
    // The one row that does not return unchanged: drive_c becomes "C:\", whose backslash comes
    // back as a trailing slash.
    if (c.host == root + "/drive_c") {
      EXPECT_EQ(back, c.host + "/");
    } else {
      EXPECT_EQ(back, c.host);
    }
  }
}

TEST(PathTranslationTest, LookupIgnoresAsciiCaseAndKeepsStoredSpelling) {
  const std::string base = PlatformRoot() + "/drive_c";
  ASSERT_TRUE(platform::MakeDirectories(base + "/Orvell/APO"));
  WriteFile(base + "/Orvell/APO/Presets_AbC.xml");

  struct Case {
    std::u16string platform;
    std::string host;
  } cases[] = {
      {u"C:\\Orvell\\APO\\Presets_AbC.xml", base + "/Orvell/APO/Presets_AbC.xml"},
      {u"C:\\ORVELL\\apo\\presets_abc.XML", base + "/Orvell/APO/Presets_AbC.xml"},
      {u"c:\\orvell\\Apo", base + "/Orvell/APO"},
      // Components below the first missing one are kept as given.
      {u"C:\\orvell\\Missing\\apo", base + "/Orvell/Missing/apo"},
      {u"C:\\orvell\\APO\\new.xml", base + "/Orvell/APO/new.xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.platform));
    EXPECT_EQ(HostPathFromPlatform(c.platform), c.host);
  }
  // Case folding is ASCII only.
  WriteFile(base + "/\xC3\xA9t\xC3\xA9.txt");
  // The capital letter is C3 89 in UTF-8 and the stored small one C3 A9, so the file just written
  // must not match. The name comes back as given, even its ASCII "T".
  EXPECT_EQ(HostPathFromPlatform(u"C:\\\u00C9T\u00C9.txt"), base + "/\xC3\x89T\xC3\x89.txt");
}

TEST(ShellPathTest, RemoveFileSpec) {
  struct Case {
    std::u16string in;
    std::u16string out;
    BOOL changed;
  } cases[] = {
      {u"C:\\a\\b.dll", u"C:\\a", TRUE},
      {u"C:\\a\\", u"C:\\a", TRUE},
      {u"C:\\a", u"C:\\", TRUE},
      {u"C:\\", u"C:\\", FALSE},
      {u"\\a", u"\\", TRUE},
      {u"\\", u"\\", FALSE},
      {u"name.dll", u"", TRUE},
      {u"C:name.dll", u"C:", TRUE},
      {u"", u"", FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.in));
    std::u16string buffer = c.in;
    // The call edits in place, so it gets a whole MAX_PATH buffer. The comparison below goes
    // through c_str() and stops at the first null, which hides the padding.
    buffer.resize(MAX_PATH, u'\0');
    EXPECT_EQ(PathRemoveFileSpecW(buffer.data()), c.changed);
    EXPECT_EQ(std::u16string(buffer.c_str()), c.out);
  }
  EXPECT_EQ(PathRemoveFileSpecW(nullptr), FALSE);
}

TEST(ShellPathTest, AddBackslash) {
  struct Case {
    std::u16string in;
    std::u16string out;
    bool fails;
  } cases[] = {
      {u"C:\\a", u"C:\\a\\", false},
      {u"C:\\a\\", u"C:\\a\\", false},
      {u"", u"", false},
      {std::u16string(MAX_PATH - 2, u'a'), std::u16string(MAX_PATH - 2, u'a') + u"\\", false},
      {std::u16string(MAX_PATH - 1, u'a'), std::u16string(MAX_PATH - 1, u'a'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.size());
    std::u16string buffer = c.in;
    // The filler after the terminator makes a write past the end visible. A text of MAX_PATH - 2
    // characters still has room for the backslash and the null; one of MAX_PATH - 1 has none and
    // must stay unchanged.
    buffer.resize(MAX_PATH + 4, u'#');
    buffer[c.in.size()] = u'\0';
    LPWSTR end = PathAddBackslashW(buffer.data());
    EXPECT_EQ(std::u16string(buffer.c_str()), c.out);
    if (c.fails) {
      EXPECT_EQ(end, nullptr);
    } else {
      // Success returns the address of the terminating null, also where no backslash was added.
      EXPECT_EQ(end, buffer.data() + c.out.size());
    }
    // Index MAX_PATH is the first element outside the permitted buffer, so it must still hold the
    // filler.
    EXPECT_EQ(buffer[MAX_PATH], u'#');
  }
  EXPECT_EQ(PathAddBackslashW(nullptr), nullptr);
}

TEST(ShellPathTest, FileExistsForFilesAndFoldersIgnoringCase) {
  const std::string base = PlatformRoot() + "/drive_c";
  ASSERT_TRUE(platform::MakeDirectories(base + "/Dir"));
  WriteFile(base + "/Dir/File.dll");
  struct Case {
    std::u16string path;
    BOOL exists;
  } cases[] = {
      {u"C:\\Dir\\File.dll", TRUE},
      {u"C:\\dir\\FILE.DLL", TRUE},
      {u"C:\\Dir", TRUE},
      {u"C:\\Dir\\", TRUE},
      {u"C:\\Dir\\Other.dll", FALSE},
      {u"C:\\Nope\\File.dll", FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.path));
    // Cleared for each row, so that an error left by an earlier row cannot satisfy the check
    // below.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(PathFileExistsW(c.path.c_str()), c.exists);
    // A missing file and a missing parent folder give the same error.
    if (!c.exists) EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  }
  EXPECT_EQ(PathFileExistsW(nullptr), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
