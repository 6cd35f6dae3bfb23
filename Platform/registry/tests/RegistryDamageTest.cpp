// A registry database file that is damaged, removed, replaced or read-only:
// the calls fail with the documented codes and name the file and the cause;
// nothing is ever made over into an empty registry. Each case runs in child
// processes of its own root, as the host and the tools would.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/base/PlatformRoot.h"
#include "Platform/registry/Registry.h"
#include "Platform/testing/ChildProcess.h"

namespace {

using znt::testing::ChildProcess;

LSTATUS OpenKept(HKEY* key, REGSAM sam = KEY_READ) {
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Kept", 0, sam, key);
}

LSTATUS ReadDword(HKEY key, DWORD* v) {
  DWORD size = sizeof(*v);
  return RegQueryValueExW(key, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(v), &size);
}

LSTATUS SetDword(HKEY key, DWORD v) {
  return RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof(v));
}

// The failure text names the database file, and says more than its name.
bool NamesFileAndCause(const std::string& cause = "") {
  const std::string text = platform::RegistryLastFailure();
  const std::string path = platform::RegistryDatabasePath();
  std::fprintf(stderr, "failure: %s\n", text.c_str());
  return text.find(path) != std::string::npos && text.size() > path.size() + 2 &&
         (cause.empty() || text.find(cause) != std::string::npos);
}

// args: the root, the value to store in Software\Kept.
ZNT_CHILD_ROLE(RegDamageSeed) {
  setenv("ZNT_PLATFORM_ROOT", args[0].c_str(), 1);
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Kept", 0, nullptr, 0, KEY_ALL_ACCESS,
                      nullptr, &key, nullptr) != ERROR_SUCCESS)
    return 1;
  const LSTATUS set = SetDword(key, static_cast<DWORD>(std::stoul(args[1])));
  RegCloseKey(key);
  return set == ERROR_SUCCESS ? 0 : 2;
}

// A root of its own below the test's, holding Software\Kept = v; the log is
// moved into the database file, so that the file alone holds everything.
std::string SeededRoot(const std::string& name, DWORD v) {
  const std::string root = platform::PlatformRoot() + "/" + name;
  std::filesystem::create_directories(root);
  EXPECT_EQ(ChildProcess::Start("RegDamageSeed", {root, std::to_string(v)}).Wait(), 0);
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open((root + "/registry/registry.db").c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  return root;
}

std::string Contents(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every kind of call fails as damage and names the file.
ZNT_CHILD_ROLE(RegDamageRead) {
  setenv("ZNT_PLATFORM_ROOT", args[0].c_str(), 1);
  HKEY key = nullptr;
  if (OpenKept(&key) != ERROR_CANTREAD) return 1;
  if (!NamesFileAndCause()) return 2;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\New", 0, nullptr, 0, KEY_ALL_ACCESS,
                      nullptr, &key, nullptr) != ERROR_CANTREAD)
    return 3;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, KEY_READ, &key) != ERROR_CANTREAD) return 4;
  return NamesFileAndCause() ? 0 : 5;
}

TEST(RegistryDamage, ADamagedFileIsReportedAndLeftAsItIs) {
  struct Case {
    const char* name;
    void (*damage)(const std::string& file);
  } cases[] = {
      {"truncated to 0 bytes", [](const std::string& file) {
         std::filesystem::resize_file(file, 0);
       }},
      {"zeroed header page", [](const std::string& file) {
         std::string bytes = Contents(file);
         std::fill(bytes.begin(), bytes.begin() + 4096, '\0');
         std::ofstream(file, std::ios::binary) << bytes;
       }},
      {"zeroed pages after the first", [](const std::string& file) {
         std::string bytes = Contents(file);
         ASSERT_GT(bytes.size(), 4096u);
         std::fill(bytes.begin() + 4096, bytes.end(), '\0');
         std::ofstream(file, std::ios::binary) << bytes;
       }},
      {"a database without the registry's tables", [](const std::string& file) {
         std::filesystem::remove(file);
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
         sqlite3_exec(db, "CREATE TABLE other(x)", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       }},
      {"not a database at all", [](const std::string& file) {
         std::ofstream(file, std::ios::binary) << std::string(10000, 'x');
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = SeededRoot("damaged" + std::to_string(n++), 1);
    const std::string file = root + "/registry/registry.db";
    c.damage(file);
    const std::string before = Contents(file);
    EXPECT_EQ(ChildProcess::Start("RegDamageRead", {root}).Wait(), 0);
    EXPECT_TRUE(Contents(file) == before) << "the damaged file was changed";
  }
}

// args: the root. Removes the open database file between two calls.
ZNT_CHILD_ROLE(RegDamageRemoved) {
  setenv("ZNT_PLATFORM_ROOT", args[0].c_str(), 1);
  HKEY key = nullptr;
  DWORD v = 0;
  if (OpenKept(&key, KEY_ALL_ACCESS) != ERROR_SUCCESS || ReadDword(key, &v) != ERROR_SUCCESS)
    return 1;
  const std::string file = platform::RegistryDatabasePath();
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((file + suffix).c_str());
  if (ReadDword(key, &v) != ERROR_CANTREAD) return 2;
  if (!NamesFileAndCause("removed")) return 3;
  // Still no registry of its own: neither a read nor a write starts one.
  if (SetDword(key, 5) != ERROR_CANTREAD) return 4;
  if (!NamesFileAndCause("removed")) return 5;
  HKEY other = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &other, nullptr) != ERROR_CANTREAD)
    return 6;
  struct stat st {};
  return stat(file.c_str(), &st) != 0 ? 0 : 7;
}

TEST(RegistryDamage, AFileRemovedWhileOpenIsReportedAtTheNextCall) {
  EXPECT_EQ(ChildProcess::Start("RegDamageRemoved", {SeededRoot("removed", 1)}).Wait(), 0);
}

// args: the root, a database file to move over the open one.
ZNT_CHILD_ROLE(RegDamageReplaced) {
  setenv("ZNT_PLATFORM_ROOT", args[0].c_str(), 1);
  HKEY key = nullptr;
  DWORD v = 0;
  if (OpenKept(&key) != ERROR_SUCCESS || ReadDword(key, &v) != ERROR_SUCCESS || v != 1) return 1;
  const std::string file = platform::RegistryDatabasePath();
  if (std::rename(args[1].c_str(), file.c_str()) != 0) return 2;
  if (ReadDword(key, &v) != ERROR_CANTREAD) return 3;
  if (!NamesFileAndCause("replaced")) return 4;
  // The handles of this process name rows of the file that was there: every
  // later call fails too, also one that opens afresh.
  RegCloseKey(key);
  if (OpenKept(&key) != ERROR_CANTREAD) return 5;
  return NamesFileAndCause("replaced") ? 0 : 6;
}

// args: the root, the value Software\Kept is to hold.
ZNT_CHILD_ROLE(RegDamageReadKept) {
  setenv("ZNT_PLATFORM_ROOT", args[0].c_str(), 1);
  HKEY key = nullptr;
  DWORD v = 0;
  if (OpenKept(&key) != ERROR_SUCCESS || ReadDword(key, &v) != ERROR_SUCCESS) return 1;
  return v == std::stoul(args[1]) ? 0 : 2;
}

TEST(RegistryDamage, AFileReplacedWhileOpenIsReportedAtTheNextCall) {
  const std::string other = SeededRoot("replacement", 2) + "/registry/registry.db";
  const std::string root = SeededRoot("replaced", 1);
  EXPECT_EQ(ChildProcess::Start("RegDamageReplaced", {root, other}).Wait(), 0);
  // A process started now reads the file that is there.
  EXPECT_EQ(ChildProcess::Start("RegDamageReadKept", {root, "2"}).Wait(), 0);
}

// args: the root, made read-only for this account.
ZNT_CHILD_ROLE(RegDamageReadOnly) {
  if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 10;
  setenv("ZNT_PLATFORM_ROOT", args[0].c_str(), 1);
  HKEY key = nullptr;
  const LSTATUS open = OpenKept(&key, KEY_ALL_ACCESS);
  if (open != ERROR_SUCCESS) {
    // The file cannot even be read here: said so, with the cause.
    return open == ERROR_CANTOPEN && NamesFileAndCause() ? 0 : 1;
  }
  DWORD v = 0;
  if (ReadDword(key, &v) != ERROR_SUCCESS || v != 1) return 2;
  if (SetDword(key, 3) != ERROR_CANTWRITE) return 3;
  return NamesFileAndCause("readonly") ? 0 : 4;
}

TEST(RegistryDamage, AReadOnlyFileServesReadsAndSaysWhyWritesFail) {
  // A root that every account can reach, made read-only for the child.
  std::string root = "/tmp/znt-readonly-damage.XXXXXX";
  ASSERT_NE(mkdtemp(root.data()), nullptr);
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  const std::string seeded = SeededRoot("readonly", 1);
  std::filesystem::create_directories(root + "/registry");
  std::filesystem::copy_file(seeded + "/registry/registry.db", root + "/registry/registry.db");
  ASSERT_EQ(chmod((root + "/registry/registry.db").c_str(), 0444), 0);
  ASSERT_EQ(chmod((root + "/registry").c_str(), 0555), 0);
  ASSERT_EQ(chmod(root.c_str(), 0555), 0);
  EXPECT_EQ(ChildProcess::Start("RegDamageReadOnly", {root}).Wait(), 0);
  chmod(root.c_str(), 0755);
  chmod((root + "/registry").c_str(), 0755);
  std::filesystem::remove_all(root);
}

}  // namespace
