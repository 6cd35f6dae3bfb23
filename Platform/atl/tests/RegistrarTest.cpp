/*
 * Tests the registrar by running small scripts and comparing the resulting registry tree with an
 * expected dump. Most scripts work below the scratch key T in HKEY_CLASSES_ROOT, which the fixture
 * clears before and after each test. One larger script covers the grammar and is used both to
 * register and to unregister. Shorter ones prepare leftovers, add foreign keys or contain a single
 * error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/atl/Registrar.h"
#include "Platform/testing/RegistryDump.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class RegistrarTest : public ::testing::Test {
 protected:
  void SetUp() override { znt::testing::Clear(u"T"); }
  void TearDown() override { znt::testing::Clear(u"T"); }
  atl::Registrar registrar;
};

// Mixes a plain key, a ForceRemove key and a NoRemove root, with both number forms and both
// replacements, so one run reaches most of the grammar.
constexpr const char* kScript = R"(
HKCR
{
  NoRemove T
  {
    'A.1' = s 'Class A'   // a default value
    {
      CLSID = s '{00000000-0000-0000-0000-000000000001}'
    }
    ForceRemove '{C}' = s 'Forced'
    {
      val AppID = s '%APPID%'
      val Count = d 0x1F
      val Zero = d 0
      InprocServer32 = s '%MODULE%'
      {
        val ThreadingModel = s 'Both'
      }
    }
  }
}
)";

// In the dump a key's subkeys come before its values, "s:" marks a string and "d:" a number in
// decimal: the script's 0x1F appears as 31.
const std::vector<std::string> kRegistered = {
    "T",
    "T\\A.1",
    "T\\A.1\\CLSID",
    "T\\A.1\\CLSID|=s:{00000000-0000-0000-0000-000000000001}",
    "T\\A.1|=s:Class A",
    "T\\{C}",
    "T\\{C}\\InprocServer32",
    "T\\{C}\\InprocServer32|=s:/opt/it's 100%{odd}\\x.dll",
    "T\\{C}\\InprocServer32|ThreadingModel=s:Both",
    "T\\{C}|=s:Forced",
    "T\\{C}|AppID=s:{APP}",
    "T\\{C}|Count=d:31",
    "T\\{C}|Zero=d:0",
};

TEST_F(RegistrarTest, RegisterWritesKeysDefaultsAndValuesWithReplacementsAsData) {
  registrar.AddReplacement(u"APPID", u"{APP}");
  // Quotes, percent signs and braces in a value stay data.
  registrar.AddReplacement(u"MODULE", u"/opt/it's 100%{odd}\\x.dll");
  ASSERT_EQ(registrar.Register(kScript), S_OK);
  EXPECT_EQ(znt::testing::Dump(u"T"), kRegistered);
  // Again: the same tree.
  ASSERT_EQ(registrar.Register(kScript), S_OK);
  EXPECT_EQ(znt::testing::Dump(u"T"), kRegistered);
}

TEST_F(RegistrarTest, ForceRemoveDropsWhatWasThereBefore) {
  registrar.AddReplacement(u"APPID", u"{APP}");
  registrar.AddReplacement(u"MODULE", u"/opt/it's 100%{odd}\\x.dll");
  // Puts a subkey and a value below {C} that the main script does not name. Without ForceRemove
  // they would survive and spoil the comparison.
  ASSERT_EQ(
      registrar.Register("HKCR { T { '{C}' { Stale { val Old = s 'x' } val Older = d 1 } } }"),
      S_OK);
  ASSERT_EQ(registrar.Register(kScript), S_OK);
  EXPECT_EQ(znt::testing::Dump(u"T"), kRegistered);
}

TEST_F(RegistrarTest, UnregisterKeepsNoRemoveAndForeignKeysAndToleratesMissingOnes) {
  registrar.AddReplacement(u"APPID", u"{APP}");
  registrar.AddReplacement(u"MODULE", u"m");
  ASSERT_EQ(registrar.Register(kScript), S_OK);
  // Someone else's key below a key of the script.
  ASSERT_EQ(registrar.Register("HKCR { T { 'A.1' { Foreign = s 'f' } } }"), S_OK);
  // {C} goes with its subtree and A.1 loses its default value and CLSID. A.1 itself stays because
  // Foreign is not named by the script.
  ASSERT_EQ(registrar.Unregister(kScript), S_OK);
  EXPECT_THAT(znt::testing::Dump(u"T"),
              ElementsAre("T", "T\\A.1", "T\\A.1\\Foreign", "T\\A.1\\Foreign|=s:f"));
  ASSERT_EQ(registrar.Unregister(kScript), S_OK);
  // T is a plain key here, but it still holds A.1, which this script does not name, so T stays.
  EXPECT_EQ(registrar.Unregister("HKCR { T { Missing { Deeper = s 'x' { val V = d 1 } } } }"),
            S_OK);
  // Now that Foreign is named it can go, which leaves A.1 empty and lets it go too.
  ASSERT_EQ(registrar.Unregister("HKCR { NoRemove T { 'A.1' { Foreign } } }"), S_OK);
  EXPECT_THAT(znt::testing::Dump(u"T"), ElementsAre("T"));
}

TEST_F(RegistrarTest, UnregisterOfAPlainKeyTakesItsWholeKey) {
  ASSERT_EQ(registrar.Register("HKCR { T { K = s 'd' { val V = d 1 Sub } } }"), S_OK);
  // The script names everything inside K, so nothing foreign is left to keep it. A key without a
  // value or block, such as Sub, is valid as well.
  ASSERT_EQ(registrar.Unregister("HKCR { NoRemove T { K = s 'd' { val V = d 1 Sub } } }"), S_OK);
  EXPECT_THAT(znt::testing::Dump(u"T"), ElementsAre("T"));
  // T itself was not NoRemove here: a second script that names it takes it.
  ASSERT_EQ(registrar.Unregister("HKCR { T }"), S_OK);
  EXPECT_THAT(znt::testing::Dump(u"T"), IsEmpty());
}

// Each case adds one error behind a valid block. Parsing must finish before the first write, so
// not even the valid part may appear.
TEST_F(RegistrarTest, MalformedScriptsWriteNothing) {
  registrar.AddReplacement(u"KNOWN", u"k");
  // The numeric limit is tested just past its edge: 4294967296 is one more than the largest 32-bit
  // value.
  const struct {
    const char* name;
    const char* script;
  } cases[] = {
      {"unknown hive", "HKCU { T }"},
      {"no opening brace", "HKCR T"},
      {"unclosed block", "HKCR { T { A }"},
      {"unclosed quote", "HKCR { T { 'A } }"},
      {"unknown value kind", "HKCR { T { A = x 'y' } }"},
      {"value without text", "HKCR { T { A = s } }"},
      {"number out of range", "HKCR { T { val N = d 4294967296 } }"},
      {"number with letters", "HKCR { T { val N = d 12ab } }"},
      {"empty name", "HKCR { T { '' } }"},
      {"unknown replacement", "HKCR { T { A = s '%UNKNOWN%' } }"},
      {"unterminated replacement", "HKCR { T { A = s '%KNOWN' } }"},
      {"stray character", "HKCR { T { A ; } }"},
      {"val outside a key", "HKCR { val X = s 'y' }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Something valid first, so a partial write would show.
    const std::string script = std::string("HKCR { T { Good = s 'g' } } ") + c.script;
    EXPECT_EQ(registrar.Register(script), E_INVALIDARG);
    EXPECT_THAT(znt::testing::Dump(u"T"), IsEmpty());
    // Unregistration parses with the same strictness and reports the same error.
    EXPECT_EQ(registrar.Unregister(script), E_INVALIDARG);
  }
}

TEST_F(RegistrarTest, PercentPercentAndQuoteQuoteAndHklm) {
  // Inside quotes, two quotes stand for one and two percent signs for one, so the key is it's and
  // its value 100%.
  ASSERT_EQ(registrar.Register("HKCR { T { 'it''s' = s '100%%' } }"), S_OK);
  EXPECT_THAT(znt::testing::Dump(u"T"), ElementsAre("T", "T\\it's", "T\\it's|=s:100%"));
  // The quoted name holds a backslash and so creates a path of two levels in one step.
  ASSERT_EQ(registrar.Register("HKEY_LOCAL_MACHINE { 'Software\\RegistrarTest' { val V = d 7 } }"),
            S_OK);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\RegistrarTest", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD v = 0;
  DWORD size = sizeof(v);
  EXPECT_EQ(RegQueryValueExW(key, u"V", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(v, 7u);
  RegCloseKey(key);
  // The short hive name reaches the same hive as the long one above. Software must be NoRemove
  // here, since it is shared with others.
  ASSERT_EQ(registrar.Unregister("HKLM { NoRemove Software { RegistrarTest { val V = d 7 } } }"),
            S_OK);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\RegistrarTest", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  // Only the test's own key may be gone; its parent must still open.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
}

}  // namespace
