// ZNT_TEST_THREADED
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "Platform/registry/Registry.h"
#include "Tools/regtool/RegTool.h"

namespace {

// What one in-process run of the tool left behind; keeping the error text lets a failed check
// print the cause beside the code.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

Outcome RunTool(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int code = regtool::Run(args, out, err);
  return {code, out.str(), err.str()};
}

// Reads a value below HKLM through the registry API instead of the tool, so a mistake in set
// cannot be hidden by a matching one in get. An empty result stands alike for a missing key, a
// missing value and a value of zero bytes.
std::vector<BYTE> Stored(const char16_t* path, const char16_t* name, DWORD* type) {
  HKEY key = nullptr;
  std::vector<BYTE> data;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return data;
  DWORD size = 0;
  // The first query passes no buffer and yields just the size in bytes, terminating NUL included;
  // the second fills the buffer made to that size.
  if (RegQueryValueExW(key, name, nullptr, type, nullptr, &size) == ERROR_SUCCESS) {
    data.resize(size);
    RegQueryValueExW(key, name, nullptr, type, data.data(), &size);
  }
  RegCloseKey(key);
  return data;
}

// Every case starts without the tool's key, whatever the cases before it
// in the same process left there.
class RegTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // A key that is not there counts as success, since a case may run before anything has created
    // it. Any other result is fatal, and gtest then skips the test body.
    const LSTATUS r = RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Tool");
    ASSERT_TRUE(r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND) << r;
  }
};

TEST_F(RegTool, SetWritesEachTypeAndGetShowsIt) {
  // The stored bytes are little-endian: 258 is 0x0102 and starts with 2, 1. Texts take two bytes
  // per character plus a NUL, and a REG_MULTI_SZ has one more NUL after its last string, so "a"
  // "b" fills 10 bytes.
  const struct {
    std::vector<std::string> data;
    std::string type;
    DWORD storedType;
    std::vector<BYTE> stored;
    std::string shown;
  } cases[] = {
      {{"ab"}, "REG_SZ", REG_SZ, {'a', 0, 'b', 0, 0, 0}, "REG_SZ \"ab\""},
      {{"%X%"},
       "REG_EXPAND_SZ",
       REG_EXPAND_SZ,
       {'%', 0, 'X', 0, '%', 0, 0, 0},
       "REG_EXPAND_SZ \"%X%\""},
      {{"a", "b"},
       "REG_MULTI_SZ",
       REG_MULTI_SZ,
       {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0},
       "REG_MULTI_SZ \"a\" \"b\""},
      {{"0x10"}, "REG_DWORD", REG_DWORD, {0x10, 0, 0, 0}, "REG_DWORD 0x00000010 (16)"},
      {{"-1"},
       "REG_DWORD",
       REG_DWORD,
       {0xFF, 0xFF, 0xFF, 0xFF},
       "REG_DWORD 0xffffffff (4294967295)"},
      {{"258"},
       "REG_QWORD",
       REG_QWORD,
       {2, 1, 0, 0, 0, 0, 0, 0},
       "REG_QWORD 0x0000000000000102 (258)"},
      {{"0a:0B", "ff"}, "REG_BINARY", REG_BINARY, {0x0a, 0x0b, 0xff}, "REG_BINARY 0a 0b ff"},
      {{}, "REG_NONE", REG_NONE, {}, "REG_NONE (empty)"},
  };
  // The rows share one value name, so each set also has to replace the type and data of the row
  // before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    std::vector<std::string> args = {"set", "HKLM\\Software\\Tool", "ApoOpMode:Music/Speakers",
                                     c.type};
    args.insert(args.end(), c.data.begin(), c.data.end());
    const Outcome set = RunTool(args);
    ASSERT_EQ(set.code, 0) << set.err;
    DWORD type = 0;
    EXPECT_EQ(Stored(u"Software\\Tool", u"ApoOpMode:Music/Speakers", &type), c.stored);
    EXPECT_EQ(type, c.storedType);
    // Asks with the long root name and in lower case, so the lookup must ignore case in both key
    // and value names. The slash and colon must stay part of the value name.
    const Outcome get =
        RunTool({"get", "HKEY_LOCAL_MACHINE\\software\\tool", "apoopmode:music/speakers"});
    EXPECT_EQ(get.code, 0);
    EXPECT_EQ(get.out, c.shown + "\n");
  }
}

TEST_F(RegTool, WrongUsageAndDataAreRefusedWithoutWriting) {
  // Each row breaks one rule: 4294967296 is one more than a DWORD holds, "abc" has an odd number
  // of hex digits, and an empty string inside a REG_MULTI_SZ would read as the end of its list.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"set", "HKLM\\Software\\Tool", "v", "REG_WHAT", "1"},
      {"set", "HKLM\\Software\\Tool", "v", "REG_DWORD", "4294967296"},
      {"set", "HKLM\\Software\\Tool", "v", "REG_DWORD", "12abc"},
      {"set", "HKLM\\Software\\Tool", "v", "REG_BINARY", "abc"},
      {"set", "HKLM\\Software\\Tool", "v", "REG_BINARY", "zz"},
      {"set", "HKLM\\Software\\Tool", "v", "REG_MULTI_SZ", "a", ""},
      {"set", "HKCU\\Software\\Tool", "v", "REG_DWORD", "1"},
      {"delete", "HKLM"},
      {"watch", "HKLM\\Software", "--count", "0"},
  };
  for (const auto& args : cases) {
    // The size checks keep the trace from indexing past the end: the first row has no words at
    // all, and only the set rows have a fifth.
    SCOPED_TRACE(args.empty() ? "(none)" : args[0] + " " + (args.size() > 4 ? args[4] : ""));
    EXPECT_EQ(RunTool(args).code, 1);
  }
  // The rows naming this key must fail before set creates it, so even an empty key left behind
  // would fail the test.
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tool", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(RegTool, ListDeleteAndRegistryErrors) {
  // Writing to Sub creates Tool on the way, which gives the listing below a subkey to show.
  ASSERT_EQ(RunTool({"set", "HKLM\\Software\\Tool\\Sub", "x", "REG_DWORD", "1"}).code, 0);
  ASSERT_EQ(RunTool({"set", "HKLM\\Software\\Tool", "(default)", "REG_SZ", "d"}).code, 0);
  ASSERT_EQ(RunTool({"set", "HKLM\\Software\\Tool", "odd", "REG_DWORD", "1"}).code, 0);
  HKEY key = nullptr;
  // Goes past the tool because its own REG_DWORD writes are four bytes long; a three-byte one has
  // to come from the API.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tool", 0, KEY_SET_VALUE, &key),
            ERROR_SUCCESS);
  const BYTE three[3] = {1, 2, 3};
  ASSERT_EQ(RegSetValueExW(key, u"odd", 0, REG_DWORD, three, 3), ERROR_SUCCESS);  // shown as bytes
  RegCloseKey(key);

  const Outcome list = RunTool({"list", "HKLM\\Software\\Tool"});
  EXPECT_EQ(list.code, 0);
  EXPECT_EQ(list.out,
            "key   Sub\n"
            "value (default) REG_SZ \"d\"\n"
            "value \"odd\" REG_DWORD 01 02 03\n");

  EXPECT_EQ(RunTool({"delete", "HKLM\\Software\\Tool", "odd"}).code, 0);
  // The same words now name a missing value, which is a failed registry call (2) and not wrong
  // usage (1).
  EXPECT_EQ(RunTool({"delete", "HKLM\\Software\\Tool", "odd"}).code, 2);
  EXPECT_EQ(RunTool({"get", "HKLM\\Software\\Tool", "odd"}).code, 2);
  // Without a value name the key itself goes, although Sub still exists below it.
  EXPECT_EQ(RunTool({"delete", "HKLM\\Software\\Tool"}).code, 0);
  const Outcome missing = RunTool({"list", "HKLM\\Software\\Tool"});
  EXPECT_EQ(missing.code, 2);
  // What failed, the cause with its code, and the database file.
  EXPECT_NE(missing.err.find("opening the key HKLM\\Software\\Tool failed: no such key or value (error 2)"),
            std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find(platform::RegistryDatabasePath()), std::string::npos) << missing.err;
  // Created under HKCR and listed under HKLM\SOFTWARE\Classes, so both names must reach the same
  // key. The exact comparison also needs CLSID to hold no other subkey or value.
  EXPECT_EQ(RunTool({"create", "HKCR\\CLSID\\{X}"}).code, 0);
  EXPECT_EQ(RunTool({"list", "HKLM\\SOFTWARE\\Classes\\CLSID"}).out, "key   {X}\n");
}

// The command-line conventions: --opt=value, -- before data that starts
// with -, --help with every command and the exit codes, --version.
TEST_F(RegTool, CommandLineConventions) {
  // The -- ends the options, so -x arrives as data; the -1 below must be taken as a number without
  // it.
  ASSERT_EQ(RunTool({"set", "HKLM\\Software\\Tool", "v", "REG_SZ", "--", "-x"}).code, 0);
  EXPECT_EQ(RunTool({"get", "HKLM\\Software\\Tool", "v"}).out, "REG_SZ \"-x\"\n");
  ASSERT_EQ(RunTool({"set", "HKLM\\Software\\Tool", "n", "REG_DWORD", "-1"}).code, 0);
  EXPECT_EQ(RunTool({"get", "HKLM\\Software\\Tool", "n"}).out, "REG_DWORD 0xffffffff (4294967295)\n");
  // Written with the empty name and read back as "(default)", so both spellings must mean the same
  // value.
  ASSERT_EQ(RunTool({"set", "HKLM\\Software\\Tool", "", "REG_SZ", "d"}).code, 0);
  EXPECT_EQ(RunTool({"get", "HKLM\\Software\\Tool", "(default)"}).out, "REG_SZ \"d\"\n");
  std::atomic<bool> done{false};
  Outcome watch;
  std::thread watcher([&] {
    watch = RunTool({"watch", "HKLM\\Software\\Tool", "--count=1"});
    done = true;
  });
  // Writes repeat until the watch returns, because one made before it has started listening would
  // go unnoticed.
  for (int i = 0; !done; ++i) {
    ASSERT_EQ(RunTool({"set", "HKLM\\Software\\Tool", "w", "REG_DWORD", std::to_string(i)}).code, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  watcher.join();
  EXPECT_EQ(watch.code, 0) << watch.err;

  const Outcome help = RunTool({"--help"});
  EXPECT_EQ(help.code, 0);
  for (const char* word : {"list", "get", "set", "create", "delete", "watch", "REG_MULTI_SZ",
                           "(default)", "Exit codes", "130"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  }
  const Outcome watchHelp = RunTool({"watch", "--help"});
  EXPECT_EQ(watchHelp.code, 0);
  EXPECT_NE(watchHelp.out.find("--subtree"), std::string::npos) << watchHelp.out;
  EXPECT_NE(watchHelp.out.find("default: until killed"), std::string::npos) << watchHelp.out;
  const Outcome version = RunTool({"--version"});
  EXPECT_EQ(version.code, 0);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix
  // whatever version follows.
  EXPECT_EQ(version.out.rfind("regtool ", 0), 0u) << version.out;
  // The value v exists from the first set, so the failure can only come from the unknown option.
  const Outcome unknown = RunTool({"get", "HKLM\\Software\\Tool", "v", "--loud"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_NE(unknown.err.find("--loud"), std::string::npos) << unknown.err;
}

// Other programs may store texts of any size; they are shown as stored.
TEST_F(RegTool, GetShowsTextsOfOtherWritersAsStored) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tool", 0, nullptr, 0, KEY_SET_VALUE,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // The tool's own set ends texts with a NUL, so these rows are written through the API: no bytes
  // at all, or "ab" in four bytes without a terminator.
  const struct {
    DWORD type;
    std::vector<BYTE> data;
    std::string shown;
  } cases[] = {
      {REG_SZ, {}, "REG_SZ \"\""},
      {REG_EXPAND_SZ, {}, "REG_EXPAND_SZ \"\""},
      {REG_SZ, {'a', 0, 'b', 0}, "REG_SZ \"ab\""},
      {REG_MULTI_SZ, {}, "REG_MULTI_SZ (empty)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    ASSERT_EQ(RegSetValueExW(key, u"v", 0, c.type, c.data.data(), static_cast<DWORD>(c.data.size())),
              ERROR_SUCCESS);
    const Outcome get = RunTool({"get", "HKLM\\Software\\Tool", "v"});
    EXPECT_EQ(get.code, 0);
    EXPECT_EQ(get.out, c.shown + "\n");
  }
  RegCloseKey(key);
}

TEST_F(RegTool, WatchPrintsOneLinePerChange) {
  // The key has to exist before the watcher thread opens it.
  ASSERT_EQ(RunTool({"create", "HKLM\\Software\\Watched"}).code, 0);
  std::atomic<bool> done{false};
  Outcome watch;
  std::thread watcher([&] {
    // The writes below go to Deep, a subkey, so they count as changes only because of --subtree.
    watch = RunTool({"watch", "HKLM\\Software\\Watched", "--subtree", "--count", "2"});
    done = true;
  });
  // A write may fall between two requests of the watch; keep writing below
  // the key until it has seen two.
  for (int i = 0; !done; ++i) {
    ASSERT_EQ(
        RunTool({"set", "HKLM\\Software\\Watched\\Deep", "v", "REG_DWORD", std::to_string(i)}).code,
        0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The thread fills watch without a lock; it may be read only after the join.
  watcher.join();
  EXPECT_EQ(watch.code, 0);
  size_t lines = 0;
  for (char c : watch.out) lines += c == '\n';
  // However many writes the loop made, the watch must stop after exactly two lines.
  EXPECT_EQ(lines, 2u);
  // The line names the watched key, not the subkey where the write happened.
  EXPECT_NE(watch.out.find(" changed HKLM\\Software\\Watched\n"), std::string::npos);
}

}  // namespace
