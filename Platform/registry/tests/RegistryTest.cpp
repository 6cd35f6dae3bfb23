// ZNT_TEST_THREADED
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Platform/base/FaultInjection.h"
#include "Platform/base/PlatformRoot.h"
#include "Platform/base/WideText.h"
#include "Platform/registry/Registry.h"
#include "Platform/sync/Sync.h"
#include "Platform/testing/ChildProcess.h"
#include "Platform/testing/ModuleFiles.h"

namespace {

using platform::Utf8ToWide;
using znt::testing::ChildProcess;

constexpr DWORD kGuardMs = 30000;  // only against a hang; never a bound on speed

// A key handle closed on scope exit.
class Key {
 public:
  Key() = default;
  explicit Key(HKEY k) : key_(k) {}
  // A copy would hold the same handle, and both destructors would close it; the second close would
  // then act on a value this object no longer owns.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { Reset(); }
  // Setting key_ to null after the close makes a second Reset, or the destructor after an explicit
  // Reset, do nothing. The notification tests call it directly where the moment of closing is what
  // they check.
  void Reset() {
    if (key_ != nullptr) RegCloseKey(key_);
    key_ = nullptr;
  }
  // The handle held so far is closed before the address is given out, so one Key can take several
  // results in turn without leaking. It follows that a Key must not be both base and target of one
  // Create call: with Create(k.get(), path, &k) the base would be closed before the registry call
  // uses it.
  HKEY* out() {
    Reset();
    return &key_;
  }
  HKEY get() const { return key_; }
  // Gives up ownership without closing, for a handle that is closed by other means. The destructor
  // then finds null and leaves the handle value alone.
  HKEY release() {
    HKEY k = key_;
    key_ = nullptr;
    return k;
  }

 private:
  HKEY key_ = nullptr;
};

// Opens the key if it exists and makes it otherwise; a caller that must know which passes
// disposition. The handle already in key is closed first, even when the call then fails.
LSTATUS Create(HKEY base, const char16_t* path, Key* key, REGSAM sam = KEY_ALL_ACCESS,
               DWORD* disposition = nullptr) {
  return RegCreateKeyExW(base, path, 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr, key->out(),
                         disposition);
}

// Stores the four bytes as they lie in memory. On a little-endian machine 7 becomes 07 00 00 00,
// which is why the tests compare with Bytes({7, 0, 0, 0}). A null name writes the default value.
LSTATUS SetDword(HKEY key, const char16_t* name, DWORD v) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof(v));
}

// The value's type and bytes, or an empty optional-like pair with ok false.
struct Read {
  // The result of the last query made; the other two members describe a stored value only when
  // this is ERROR_SUCCESS.
  LSTATUS status;
  DWORD type;
  std::vector<BYTE> data;
};
// Asks twice: first without a buffer for the size, then with a buffer of that size. An empty value
// gives size 0 and an empty vector. If another writer enlarged the value between the two queries,
// the second one's status says so, so callers have to look at status before they trust data.
Read ReadValue(HKEY key, const char16_t* name) {
  Read r{0, 0xDEAD, {}};
  DWORD size = 0;
  r.status = RegQueryValueExW(key, name, nullptr, &r.type, nullptr, &size);
  if (r.status != ERROR_SUCCESS) return r;
  r.data.resize(size);
  r.status = RegQueryValueExW(key, name, nullptr, &r.type, r.data.data(), &size);
  // The second query writes back the size it found, so a value that shrank since the first query
  // loses the surplus bytes here.
  r.data.resize(size);
  return r;
}

// Takes ints so that numbers such as 0xFF and characters such as 'a' can stand in one list; each
// is cut to its low eight bits.
std::vector<BYTE> Bytes(std::initializer_list<int> list) {
  std::vector<BYTE> out;
  for (int b : list) out.push_back(static_cast<BYTE>(b));
  return out;
}

std::string Root() { return platform::PlatformRoot(); }

// ---- Keys -----------------------------------------------------------------

TEST(RegistryKeys, CreateOpensExistingAndMakesIntermediates) {
  Key a;
  DWORD disposition = 0;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Orvell\\APO", &a, KEY_ALL_ACCESS, &disposition),
            ERROR_SUCCESS);
  // Holds only on a root where this key was not made before, so the test needs a fresh registry or
  // at least one without this path.
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  // The second path differs from the first in case and ends in a separator, and still has to reach
  // the same key. A trailing separator is thus accepted, while a leading or doubled one is
  // refused, as MalformedNamesAreRefused checks.
  Key b;
  ASSERT_EQ(
      Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\orvell\\apo\\", &b, KEY_ALL_ACCESS, &disposition),
      ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

  Key opened;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\ORVELL", 0, KEY_READ, opened.out()),
            ERROR_SUCCESS);
  // The created spelling is kept.
  WCHAR name[64];
  // Goes in as the capacity of the buffer in characters and comes back as the length of the name
  // without its NUL: 64 in, 3 out for "APO". The string built from it below would not match if the
  // NUL were counted.
  DWORD length = 64;
  ASSERT_EQ(RegEnumKeyExW(opened.get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name, length), u"APO");
}

TEST(RegistryKeys, OpenNeverCreates) {
  // The same open is made twice because the first would reveal nothing by itself if it had made
  // the key as a side effect; the second would then succeed.
  Key k;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Missing", 0, KEY_READ, k.out()),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Missing", 0, KEY_READ, k.out()),
            ERROR_FILE_NOT_FOUND);
}

TEST(RegistryKeys, MalformedNamesAreRefused) {
  // The limit applies to one component, not to the whole path: "Software\" followed by a name of
  // the full length is longer than the limit and still accepted.
  const std::u16string longest(kRegMaxKeyNameLength, u'k');
  const struct {
    const char* label;
    std::u16string path;
    LSTATUS expected;
  } cases[] = {
      {"leading separator", u"\\Software", ERROR_INVALID_PARAMETER},
      {"empty component", u"Software\\\\X", ERROR_INVALID_PARAMETER},
      {"name of 255", u"Software\\" + longest, ERROR_SUCCESS},
      {"name of 256", u"Software\\" + longest + u"k", ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Key k;
    EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, c.path.c_str(), &k), c.expected);
  }
  // The path and rights here are acceptable; the missing place for the resulting handle alone
  // makes the call fail.
  Key k;
  EXPECT_EQ(
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"X", 0, nullptr, 0, KEY_READ, nullptr, nullptr, nullptr),
      ERROR_INVALID_PARAMETER);
}

TEST(RegistryKeys, ClassesRootIsSoftwareClasses) {
  // Writes through one name of the key and reads through the other. The lookup also spells {X} as
  // {x}, so it passes only if case is ignored below the alias as well.
  Key clsid;
  ASSERT_EQ(Create(HKEY_CLASSES_ROOT, u"CLSID\\{X}", &clsid), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(clsid.get(), u"v", 7), ERROR_SUCCESS);
  Key viaMachine;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\CLSID\\{x}", 0, KEY_READ,
                          viaMachine.out()),
            ERROR_SUCCESS);
  EXPECT_EQ(ReadValue(viaMachine.get(), u"v").data, Bytes({7, 0, 0, 0}));
  // Closing a predefined root reports success although no call opened it, so code that closes
  // whatever base it was given needs no special case for this one.
  EXPECT_EQ(RegCloseKey(HKEY_CLASSES_ROOT), ERROR_SUCCESS);
}

TEST(RegistryKeys, EnumerationIsOrderedIgnoringCaseAndEnds) {
  Key parent;
  // The children are made out of order and in mixed case. Ordering by plain character code would
  // put capitals first and give Alpha, GAMMA, beta; ignoring case gives Alpha, beta, GAMMA.
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Enum", &parent), ERROR_SUCCESS);
  for (const char16_t* name : {u"beta", u"Alpha", u"GAMMA"}) {
    Key child;
    ASSERT_EQ(Create(parent.get(), name, &child), ERROR_SUCCESS);
  }
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    WCHAR name[16];
    // Has to be set again on each pass, because the call overwrites it with the length of the
    // name. Left alone it would be 4 after "beta", and "GAMMA", which needs 6 with its NUL, would
    // fail with ERROR_MORE_DATA.
    DWORD length = 16;
    const LSTATUS r =
        RegEnumKeyExW(parent.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr);
    // The only normal way out of the loop. Any other failure ends the test in the next line, so an
    // error cannot keep the loop running.
    if (r == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(r, ERROR_SUCCESS);
    names.emplace_back(name, length);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"beta", u"GAMMA"}));
  WCHAR tiny[5];  // "Alpha" needs 6 with its NUL
  DWORD length = 5;
  EXPECT_EQ(RegEnumKeyExW(parent.get(), 0, tiny, &length, nullptr, nullptr, nullptr, nullptr),
            ERROR_MORE_DATA);
}

// The name at `index` among the subkeys of `key`, or empty at the end.
std::u16string SubkeyAt(HKEY key, DWORD index) {
  // Every failure gives an empty string, also a name that does not fit in 32 characters with its
  // NUL, so this serves only for tests with short names. A caller cannot tell the end of the key
  // from an error.
  WCHAR name[32];
  DWORD length = 32;
  if (RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) return {};
  return std::u16string(name, length);
}
// The counterpart of SubkeyAt for values. A value whose own name is empty would look like the end
// here, so the walk below uses named values only.
std::u16string ValueAt(HKEY key, DWORD index) {
  WCHAR name[32];
  DWORD length = 32;
  if (RegEnumValueW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) return {};
  return std::u16string(name, length);
}

// An enumeration walked index by index answers, at each index, what a fresh
// walk of the key as it is then would answer, whatever changed between two
// calls, and whatever other key was walked in between.
TEST(RegistryKeys, EachIndexOfAWalkAnswersTheKeyAsItIsThen) {
  // What happens to the keys after indexes 0 and 1 have been answered and before the walk goes on.
  // kSkipIndex changes nothing in the registry, only the index asked for next.
  enum Change { kNone, kAddBefore, kAddAfter, kRemoveAnswered, kSetValue, kWalkOther, kSkipIndex };
  using Names = std::vector<std::u16string>;
  const struct {
    const char* name;
    Change change;
    // The two lists differ because subkeys come in name order while values come in the order of
    // their first write. The walk is compared from index 2 on, but the lists name every entry so
    // that the index can be used directly.
    Names subkeys;  // the whole walk after the change
    Names values;
  } cases[] = {
      {"nothing changes", kNone, {u"b", u"d", u"f", u"h"}, {u"b", u"d", u"f", u"h"}},
      {"entries added before the last one answered", kAddBefore, {u"a", u"b", u"d", u"f", u"h"},
       {u"d", u"f", u"h", u"b"}},
      {"entries added after it", kAddAfter, {u"b", u"d", u"e", u"f", u"h"}, {u"b", u"d", u"f", u"h", u"e"}},
      {"the entries answered last removed", kRemoveAnswered, {u"b", u"f", u"h"}, {u"b", u"f", u"h"}},
      {"a value rewritten in place", kSetValue, {u"b", u"d", u"f", u"h"}, {u"b", u"d", u"f", u"h"}},
      {"another key walked in between", kWalkOther, {u"b", u"d", u"f", u"h"}, {u"b", u"d", u"f", u"h"}},
      {"an index skipped", kSkipIndex, {u"b", u"d", u"f", u"h"}, {u"b", u"d", u"f", u"h"}},
  };
  // Each row builds both keys afresh, walks two steps, makes its change, finishes the walk and
  // deletes everything again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Key parent;
    Key other;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Walk\\Parent", &parent), ERROR_SUCCESS);
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Walk\\Other", &other), ERROR_SUCCESS);
    // The other key gets the same entries as the parent, so both have an index 3 to answer when
    // kWalkOther jumps there.
    for (const char16_t* name : {u"b", u"d", u"f", u"h"}) {
      Key child;
      ASSERT_EQ(Create(parent.get(), name, &child), ERROR_SUCCESS);
      ASSERT_EQ(SetDword(parent.get(), name, 1), ERROR_SUCCESS);
      ASSERT_EQ(Create(other.get(), name, &child), ERROR_SUCCESS);
      ASSERT_EQ(SetDword(other.get(), name, 1), ERROR_SUCCESS);
    }
    // These four calls bring both walks to index 1 before anything changes. Without them the
    // change would come before the walk and not in the middle of it.
    ASSERT_EQ(SubkeyAt(parent.get(), 0), u"b");
    ASSERT_EQ(ValueAt(parent.get(), 0), u"b");
    ASSERT_EQ(SubkeyAt(parent.get(), 1), u"d");
    ASSERT_EQ(ValueAt(parent.get(), 1), u"d");
    DWORD next = 2;
    Key made;
    switch (c.change) {
      case kNone: break;
      case kAddBefore:
        // The new subkey sorts first and moves the rest up by one: index 2, which was "f", is now
        // "d", so the walk must answer "d" a second time.
        ASSERT_EQ(Create(parent.get(), u"a", &made), ERROR_SUCCESS);
        // Values have no name order to insert into, so an earlier entry is taken out and written
        // again. That leaves d, f, h, b, and index 2 is now "h" where it was "f".
        ASSERT_EQ(RegDeleteValueW(parent.get(), u"b"), ERROR_SUCCESS);
        ASSERT_EQ(SetDword(parent.get(), u"b", 1), ERROR_SUCCESS);  // now the newest value
        break;
      case kAddAfter:
        // The same name lands in different places: as a subkey "e" comes between "d" and "f" and
        // is the answer at index 2, as a value it goes to the end, at index 4, and index 2 stays
        // "f".
        ASSERT_EQ(Create(parent.get(), u"e", &made), ERROR_SUCCESS);
        ASSERT_EQ(SetDword(parent.get(), u"e", 1), ERROR_SUCCESS);
        break;
      case kRemoveAnswered:
        // With "d" gone the lists are b, f, h. Index 2 is now "h", and "f", moved to index 1, is
        // not answered in this walk at all; a remembered position that simply went on would
        // wrongly give "f".
        ASSERT_EQ(RegDeleteKeyW(parent.get(), u"d"), ERROR_SUCCESS);
        ASSERT_EQ(RegDeleteValueW(parent.get(), u"d"), ERROR_SUCCESS);
        break;
      // Rewriting the data must not move the value: "d" stays at index 1 and the walk goes on with
      // "f".
      case kSetValue: ASSERT_EQ(SetDword(parent.get(), u"d", 2), ERROR_SUCCESS); break;
      case kWalkOther:
        // Index 3 is asked of the other key directly, which moves that walk to its end. The
        // parent's next answer still has to be "f", from its own index 2.
        EXPECT_EQ(SubkeyAt(other.get(), 3), u"h");
        EXPECT_EQ(ValueAt(other.get(), 3), u"h");
        break;
      case kSkipIndex: next = 3; break;
    }
    // Subkeys and values alternate, as a reader of both kinds does.
    for (DWORD i = next; i <= c.subkeys.size() || i <= c.values.size(); ++i) {
      // The loop goes one index past the end of the longer list, where an empty string is
      // expected. With four entries it asks 2, 3 and 4, and 4 shows that the walk ends there.
      EXPECT_EQ(SubkeyAt(parent.get(), i), i < c.subkeys.size() ? c.subkeys[i] : u"") << "subkey " << i;
      EXPECT_EQ(ValueAt(parent.get(), i), i < c.values.size() ? c.values[i] : u"") << "value " << i;
    }
    made.Reset();
    parent.Reset();
    other.Reset();
    // Without this the next row would start with this row's entries, such as a left-over "a" or
    // "e", and its expected lists would not hold.
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Walk"), ERROR_SUCCESS);
  }
}

TEST(RegistryKeys, DeleteKeyRefusesSubkeysAndDeleteTreeRemovesAll) {
  Key k;
  // One call makes Del, A and B, which gives A the subkey that the refusal below depends on.
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Del\\A\\B", &k), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(k.get(), u"x", 1), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Del\\A"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Del\\Nope"), ERROR_FILE_NOT_FOUND);
  // An empty name is refused rather than taken as the base key itself, so a call with an empty
  // path cannot delete the key it starts from.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""), ERROR_INVALID_PARAMETER);

  // The open handle of a deleted key fails cleanly, and a new key of the
  // same name is another key.
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Del"), ERROR_SUCCESS);
  // The handle k stays valid as a handle but its key is gone, hence ERROR_KEY_DELETED and not
  // ERROR_INVALID_HANDLE.
  EXPECT_EQ(ReadValue(k.get(), u"x").status, ERROR_KEY_DELETED);
  Key again;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Del\\A\\B", &again), ERROR_SUCCESS);
  // ERROR_FILE_NOT_FOUND means the key is there and the value is not: x = 1 of the deleted key did
  // not come back with the new one.
  EXPECT_EQ(ReadValue(again.get(), u"x").status, ERROR_FILE_NOT_FOUND);
  // The path exists again by now, but the old handle must not reach the new key through it;
  // otherwise this write would put x = 2 there.
  EXPECT_EQ(SetDword(k.get(), u"x", 2), ERROR_KEY_DELETED);

  // A tree delete without a subkey empties the key and keeps it.
  Key top;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Del", 0, KEY_ALL_ACCESS, top.out()),
            ERROR_SUCCESS);
  ASSERT_EQ(SetDword(top.get(), u"y", 1), ERROR_SUCCESS);
  // The null subkey stands for the key of the handle. The two checks that follow get "no such
  // value" and "no more items" instead of ERROR_KEY_DELETED, which shows that the key itself
  // outlived the call, without the value y and without the subkey A.
  EXPECT_EQ(RegDeleteTreeW(top.get(), nullptr), ERROR_SUCCESS);
  EXPECT_EQ(ReadValue(top.get(), u"y").status, ERROR_FILE_NOT_FOUND);
  WCHAR name[8];
  DWORD length = 8;
  EXPECT_EQ(RegEnumKeyExW(top.get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
}

// ---- Handles and rights ---------------------------------------------------

TEST(RegistryHandles, RightsOfTheHandleAreEnforced) {
  Key full;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Rights", &full), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(full.get(), u"v", 1), ERROR_SUCCESS);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  const struct {
    const char* label;
    REGSAM sam;
    // The expected answer for each kind of call. In enumKeys ERROR_SUCCESS stands for "permitted";
    // the key has no subkeys at that point, so the call itself then answers ERROR_NO_MORE_ITEMS.
    LSTATUS query, set, notify, enumKeys, create;
  } cases[] = {
      {"reader 0x111", 0x111, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_SUCCESS,
       ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
      {"writer only", KEY_SET_VALUE, ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_ACCESS_DENIED,
       ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
      {"KEY_READ", KEY_READ, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_SUCCESS,
       ERROR_ACCESS_DENIED},
      {"KEY_WRITE", KEY_WRITE, ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_ACCESS_DENIED,
       ERROR_ACCESS_DENIED, ERROR_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Key k;
    // The open succeeds in every row, whatever rights it asks for; what the handle lacks shows
    // only when a call needs it.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Rights", 0, c.sam, k.out()),
              ERROR_SUCCESS);
    DWORD size = 4;
    DWORD v = 0;
    EXPECT_EQ(RegQueryValueExW(k.get(), u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
              c.query);
    EXPECT_EQ(SetDword(k.get(), u"v", 2), c.set);
    // Deleting a name that does not exist tells the two checks apart: a handle with the right gets
    // as far as the lookup and finds nothing, one without it is refused first, whether or not the
    // name exists.
    EXPECT_EQ(RegDeleteValueW(k.get(), u"absent"),
              c.set == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
    // The same event serves all rows. No row waits on it, so it does not matter whether an earlier
    // row's writes or closing handle left it set.
    EXPECT_EQ(RegNotifyChangeKeyValue(k.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE),
              c.notify);
    WCHAR name[8];
    DWORD length = 8;
    EXPECT_EQ(RegEnumKeyExW(k.get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr),
              c.enumKeys == ERROR_SUCCESS ? ERROR_NO_MORE_ITEMS : c.enumKeys);
    Key sub;
    // Only the last row is allowed to create. A row with the right to enumerate placed after it
    // would find "Sub" and get ERROR_SUCCESS where ERROR_NO_MORE_ITEMS is expected, so new rows
    // belong before it.
    EXPECT_EQ(Create(k.get(), u"Sub", &sub), c.create);
  }
  CloseHandle(event);
}

TEST(RegistryHandles, KeysAreTableHandles) {
  Key k;
  // Opened with the rights that the first row of the rights test shows to allow reading and refuse
  // writing, so the copy made below has something to inherit.
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Dup", &k, 0x111), ERROR_SUCCESS);
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(k.get()),
                              GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS));
  HKEY dup = reinterpret_cast<HKEY>(copy);
  // Same key, same rights: reads work, writes are refused.
  Key writer;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Dup", &writer), ERROR_SUCCESS);
  // Written through a separate handle with full rights, because neither k nor its copy may write.
  ASSERT_EQ(SetDword(writer.get(), u"v", 5), ERROR_SUCCESS);
  EXPECT_EQ(ReadValue(dup, u"v").data, Bytes({5, 0, 0, 0}));
  EXPECT_EQ(SetDword(dup, u"v", 6), ERROR_ACCESS_DENIED);
  // The original closes with CloseHandle; the copy lives on.
  EXPECT_TRUE(CloseHandle(reinterpret_cast<HANDLE>(k.release())));
  // k has been closed by now, with release() keeping its destructor from closing it a second time.
  // That the read still works shows that the key stays open as long as one handle of it is left.
  EXPECT_EQ(ReadValue(dup, u"v").status, ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(dup), ERROR_SUCCESS);
  // This test creates no handle between the two closes, so the closed value has not been given out
  // again here and the second close has to be refused.
  EXPECT_EQ(RegCloseKey(dup), ERROR_INVALID_HANDLE);
  EXPECT_EQ(ReadValue(dup, u"v").status, ERROR_INVALID_HANDLE);
  // A handle of another kind is not a key.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(ReadValue(reinterpret_cast<HKEY>(event), u"v").status, ERROR_INVALID_HANDLE);
  // The refusal must leave the event open; it is still the test's to close in the next line.
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(event)), ERROR_INVALID_HANDLE);
  CloseHandle(event);
}

// ---- Values ---------------------------------------------------------------

TEST(RegistryValues, DataComeBackByteForByte) {
  Key k;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Values", &k), ERROR_SUCCESS);
  const struct {
    const char16_t* name;
    // Stored as given and not checked against the data: the rows include text of three bytes, a
    // REG_DWORD of three bytes and a type number that is not one of the named ones.
    DWORD type;
    std::vector<BYTE> data;
  } cases[] = {
      {u"none", REG_NONE, Bytes({1, 2})},
      {u"text without NUL", REG_SZ, Bytes({'a', 0, 'b', 0})},
      {u"odd text", REG_SZ, Bytes({'a', 0, 'b'})},
      {u"expand", REG_EXPAND_SZ, Bytes({'%', 0, 'X', 0, '%', 0, 0, 0})},
      {u"empty binary", REG_BINARY, {}},
      {u"dword", REG_DWORD, Bytes({0xFF, 0xFF, 0xFF, 0xFF})},
      {u"short dword", REG_DWORD, Bytes({1, 2, 3})},
      {u"qword", REG_QWORD, Bytes({1, 2, 3, 4, 5, 6, 7, 8})},
      {u"multi", REG_MULTI_SZ, Bytes({'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0})},
      {u"odd type", 0x1234, Bytes({9})},
  };
  for (const auto& c : cases) {
    // All values are written before the first is read, so a write that disturbed another value
    // would show in the second loop. For the empty row data() may be null, which is allowed with
    // size 0, as LimitsOfNamesAndData checks.
    ASSERT_EQ(RegSetValueExW(k.get(), c.name, 0, c.type, c.data.data(),
                             static_cast<DWORD>(c.data.size())),
              ERROR_SUCCESS);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.name));
    const Read r = ReadValue(k.get(), c.name);
    EXPECT_EQ(r.status, ERROR_SUCCESS);
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.data, c.data);
  }
}

TEST(RegistryValues, QueryReportsSizeAndLeavesSmallBufferUntouched) {
  Key k;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Query", &k), ERROR_SUCCESS);
  // The eight bytes all differ, so a copy that is cut short or out of order cannot match by
  // chance.
  const uint64_t q = 0x1122334455667788ull;
  ASSERT_EQ(RegSetValueExW(k.get(), u"q", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&q), 8),
            ERROR_SUCCESS);
  DWORD type = 0;
  DWORD size = 0;
  // Without a buffer the call is a question for type and size and succeeds; it is not treated as a
  // buffer that is too small.
  EXPECT_EQ(RegQueryValueExW(k.get(), u"q", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_QWORD);
  EXPECT_EQ(size, 8u);

  BYTE small[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  // Says 4 going in and 8 coming back, so a caller that gets ERROR_MORE_DATA knows at once how
  // much to allocate.
  size = sizeof(small);
  EXPECT_EQ(RegQueryValueExW(k.get(), u"q", nullptr, &type, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 8u);
  // The data are copied whole or not at all: the first four bytes of q would also have fitted, and
  // they must not appear.
  EXPECT_EQ(std::vector<BYTE>(small, small + 4), Bytes({0xAA, 0xAA, 0xAA, 0xAA}));

  uint64_t out = 0;
  size = 16;  // a larger buffer gets the true size back
  EXPECT_EQ(RegQueryValueExW(k.get(), u"q", nullptr, nullptr, reinterpret_cast<BYTE*>(&out), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(out, q);
  EXPECT_EQ(size, 8u);

  EXPECT_EQ(RegQueryValueExW(k.get(), u"absent", nullptr, &type, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
  // A buffer without a size is refused, since the call could not know how much it may write.
  EXPECT_EQ(RegQueryValueExW(k.get(), u"q", nullptr, &type, small, nullptr),
            ERROR_INVALID_PARAMETER);
}

TEST(RegistryValues, NamesIgnoreAsciiCaseAndMayHoldAnyCharacter) {
  Key k;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Names", &k), ERROR_SUCCESS);
  const struct {
    // The name as stored and another spelling that must find it. The backslash row differs from a
    // key path, where that character separates components; in a value name it is an ordinary
    // character.
    std::u16string written, readAs;
  } cases[] = {
      {u"ApoOpMode:Music/Speakers", u"apoopmode:MUSIC/speakers"},
      {u"{7A8B74C8-FA66-4460-8542-D6119C59E9D4},0", u"{7a8b74c8-fa66-4460-8542-d6119c59e9d4},0"},
      {u"back\\slash", u"BACK\\SLASH"},
      {u"\u00e9t\u00e9 \u4e2d", u"\u00e9T\u00e9 \u4e2d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.written));
    ASSERT_EQ(SetDword(k.get(), c.written.c_str(), 3), ERROR_SUCCESS);
    // In the last row only "t" changes to "T", an ASCII letter; the accented letters are the same
    // on both sides.
    EXPECT_EQ(ReadValue(k.get(), c.readAs.c_str()).status, ERROR_SUCCESS);
  }
  // Non-ASCII letters are not folded.
  EXPECT_EQ(ReadValue(k.get(), u"\u00c9t\u00e9 \u4e2d").status, ERROR_FILE_NOT_FOUND);
  // Null and "" are the default value.
  ASSERT_EQ(SetDword(k.get(), nullptr, 9), ERROR_SUCCESS);
  // Written with a null name and read with an empty one, so the two must lead to the same value.
  EXPECT_EQ(ReadValue(k.get(), u"").data, Bytes({9, 0, 0, 0}));
}

TEST(RegistryValues, EnumerationKeepsFirstWriteOrderAndSpelling) {
  Key k;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\EnumValues", &k), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(k.get(), u"Zeta", 1), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(k.get(), u"alpha", 2), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(k.get(), u"ZETA", 3), ERROR_SUCCESS);  // replaces, keeps place and spelling
  std::vector<std::pair<std::u16string, DWORD>> seen;
  for (DWORD i = 0;; ++i) {
    WCHAR name[32];
    // The length and the data size are both overwritten by the call, so both are set again on
    // every pass, like the length in the key enumeration.
    DWORD length = 32;
    DWORD type = 0;
    DWORD v = 0;
    DWORD size = sizeof(v);
    const LSTATUS r = RegEnumValueW(k.get(), i, name, &length, nullptr, &type,
                                    reinterpret_cast<BYTE*>(&v), &size);
    if (r == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(r, ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    seen.emplace_back(std::u16string(name, length), v);
  }
  // Two entries, not three: "ZETA" found the value "Zeta" and changed its data from 1 to 3,
  // without adding an entry or moving it behind "alpha".
  EXPECT_EQ(seen, (std::vector<std::pair<std::u16string, DWORD>>{{u"Zeta", 3}, {u"alpha", 2}}));

  WCHAR name[4];  // "Zeta" needs 5
  DWORD length = 4;
  EXPECT_EQ(RegEnumValueW(k.get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr),
            ERROR_MORE_DATA);
  WCHAR big[8];
  // Now the name fits and the data do not: two bytes are offered for a REG_DWORD. Either shortage
  // gives ERROR_MORE_DATA, and for the data the size reports the four bytes needed.
  length = 8;
  BYTE data[2];
  DWORD size = sizeof(data);
  EXPECT_EQ(RegEnumValueW(k.get(), 0, big, &length, nullptr, nullptr, data, &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 4u);
}

TEST(RegistryValues, LimitsOfNamesAndData) {
  Key k;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Limits", &k), ERROR_SUCCESS);
  const std::u16string longest(kRegMaxValueNameLength, u'n');
  const std::vector<BYTE> biggest(kRegMaxValueDataSize, 0x5A);
  const struct {
    const char* label;
    std::u16string name;
    // Kept apart from the data because all rows write from one shared buffer, and only the size
    // passed to the call differs.
    size_t size;
    LSTATUS expected;
  } cases[] = {
      {"longest name", longest, 4, ERROR_SUCCESS},
      {"name one too long", longest + u"n", 4, ERROR_INVALID_PARAMETER},
      {"largest data", u"big", kRegMaxValueDataSize, ERROR_SUCCESS},
      {"data one too large", u"bigger", kRegMaxValueDataSize + 1, ERROR_INVALID_PARAMETER},
  };
  // One byte longer than the limit, so that the row one too large still points at memory that
  // really has that many bytes.
  std::vector<BYTE> data(kRegMaxValueDataSize + 1, 0x5A);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(RegSetValueExW(k.get(), c.name.c_str(), 0, REG_BINARY, data.data(),
                             static_cast<DWORD>(c.size)),
              c.expected);
  }
  // After the loop the accepted values are read back whole, and the refused one must have left
  // nothing behind, not even an empty value.
  EXPECT_EQ(ReadValue(k.get(), longest.c_str()).status, ERROR_SUCCESS);
  EXPECT_EQ(ReadValue(k.get(), u"big").data, biggest);
  EXPECT_EQ(ReadValue(k.get(), u"bigger").status, ERROR_FILE_NOT_FOUND);
  // A null pointer is an error only if the size says there is something to read; with size 0, just
  // below, it stores an empty value.
  EXPECT_EQ(RegSetValueExW(k.get(), u"null data", 0, REG_BINARY, nullptr, 4),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegSetValueExW(k.get(), u"null empty", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
  EXPECT_EQ(ReadValue(k.get(), u"null empty").data, std::vector<BYTE>());
}

TEST(RegistryValues, DeleteValue) {
  Key k;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\DeleteValue", &k), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(k.get(), u"Gone", 1), ERROR_SUCCESS);
  // The delete finds the value under another spelling. The second delete uses the original one and
  // fails, so nothing was left under either.
  EXPECT_EQ(RegDeleteValueW(k.get(), u"GONE"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(k.get(), u"Gone"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ReadValue(k.get(), u"Gone").status, ERROR_FILE_NOT_FOUND);
}

TEST(RegistryValues, ConcurrentWritersLoseNothing) {
  Key k;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Threads", &k), ERROR_SUCCESS);
  constexpr int kThreads = 4;
  constexpr int kWrites = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. k may be
    // captured by reference, as the threads are joined before it goes out of scope; all four use
    // the one handle at the same time.
    threads.emplace_back([&k, t] {
      for (int i = 0; i < kWrites; ++i) {
        // The names run from "t0_0" to "t3_49" with no duplicates, so every write has to add a
        // value of its own.
        const std::u16string name = Utf8ToWide("t" + std::to_string(t) + "_" + std::to_string(i));
        EXPECT_EQ(SetDword(k.get(), name.c_str(), static_cast<DWORD>(i)), ERROR_SUCCESS);
        // Each thread must see its own write at once, while the others are still writing.
        EXPECT_EQ(ReadValue(k.get(), name.c_str()).status, ERROR_SUCCESS);
      }
    });
  }
  for (auto& th : threads) th.join();
  DWORD count = 0;
  WCHAR name[16];
  // The length is set again in the loop's last part, since each call replaces it. The longest
  // name, such as "t3_49", needs 6 characters with its NUL, so a buffer that is too small cannot
  // be what ends the count early.
  for (DWORD length = 16; RegEnumValueW(k.get(), count, name, &length, nullptr, nullptr, nullptr,
                                        nullptr) == ERROR_SUCCESS;
       length = 16) {
    ++count;
  }
  // 4 threads with 50 writes each make 200 values; a smaller count means that a write reported as
  // successful was lost.
  EXPECT_EQ(count, static_cast<DWORD>(kThreads * kWrites));
}

// ---- Change notification within the process -------------------------------

// A watch under test and a sentinel watch on another key: once a write to
// the sentinel's key has been seen, every earlier change has been checked,
// so a watch that has not fired by then will not fire for those changes.
class RegistryNotify : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Watched", &watched_), ERROR_SUCCESS);
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Sentinel", &sentinel_), ERROR_SUCCESS);
    // Both events reset themselves: a wait that succeeds takes the signal away. A test can
    // therefore wait for one firing and then check that no second one follows.
    event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    sentinelEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  }
  // Runs before the members are destroyed, so a request may still be armed on watched_ when its
  // event is closed. That is allowed, because a request keeps a handle of its own, as
  // TheEventMayBeClosedEarly checks.
  void TearDown() override {
    CloseHandle(event_);
    CloseHandle(sentinelEvent_);
  }
  // Waits until every change made so far has been checked.
  void Settle() {
    // The sentinel is armed before its key is written; the other way round the write could be over
    // before the watch began, and the wait would run into its limit.
    ASSERT_EQ(RegNotifyChangeKeyValue(sentinel_.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET,
                                      sentinelEvent_, TRUE),
              ERROR_SUCCESS);
    // The same number is written every time. This relies on a write of unchanged data counting as
    // a change, which the row "unchanged data" below checks.
    ASSERT_EQ(SetDword(sentinel_.get(), u"tick", 1), ERROR_SUCCESS);
    ASSERT_EQ(WaitForSingleObject(sentinelEvent_, kGuardMs), WAIT_OBJECT_0);
  }
  // Looks without waiting and takes the signal away if there is one, so a second call answers
  // false. An answer of false says that nothing will fire only after Settle.
  bool Fired() { return WaitForSingleObject(event_, 0) == WAIT_OBJECT_0; }

  Key watched_;
  Key sentinel_;
  HANDLE event_ = nullptr;
  // Used by Settle; the test of the synchronous request uses it instead to tell its writer thread
  // to stop.
  HANDLE sentinelEvent_ = nullptr;
};

TEST_F(RegistryNotify, WhatFiresForWhichWatch) {
  enum class Change { kSetValue, kDeleteValue, kCreateKey, kSetValueElsewhere };
  const struct {
    const char* label;
    BOOL subtree;
    DWORD filter;
    Change change;
    const char16_t* path;  // below the watched key ("" the key itself)
    bool fires;
  } cases[] = {
      {"value of the key", FALSE, REG_NOTIFY_CHANGE_LAST_SET, Change::kSetValue, u"", true},
      {"unchanged data", FALSE, REG_NOTIFY_CHANGE_LAST_SET, Change::kSetValue, u"", true},
      {"value deleted", FALSE, REG_NOTIFY_CHANGE_LAST_SET, Change::kDeleteValue, u"", true},
      {"value of a subkey, no subtree", FALSE, REG_NOTIFY_CHANGE_LAST_SET, Change::kSetValue,
       u"Sub", false},
      {"subkey created, values only", FALSE, REG_NOTIFY_CHANGE_LAST_SET, Change::kCreateKey,
       u"New1", false},
      {"subkey created, names", FALSE, REG_NOTIFY_CHANGE_NAME, Change::kCreateKey, u"New2", true},
      {"value of an existing subkey, subtree 15", TRUE, 15, Change::kSetValue, u"Sub", true},
      {"key created deep below, subtree 15", TRUE, 15, Change::kCreateKey, u"Sub\\Deeper\\Deepest",
       true},
      {"key created below, subtree values only", TRUE, REG_NOTIFY_CHANGE_LAST_SET,
       Change::kCreateKey, u"Sub\\Other", false},
      {"existing key opened", TRUE, 15, Change::kCreateKey, u"Sub", false},
      {"another key", TRUE, 15, Change::kSetValueElsewhere, u"Software\\Elsewhere", false},
  };
  // The rows build on each other. The first writes "other", the second writes the same data again,
  // and the third needs the value to be there to delete it. "Sub" is made in the fourth row and
  // counts as existing in the later ones, so rows cannot be reordered or removed freely.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(RegNotifyChangeKeyValue(watched_.get(), c.subtree, c.filter, event_, TRUE),
              ERROR_SUCCESS);
    Key target;
    switch (c.change) {
      case Change::kSetValue:
        // With an empty path this opens the watched key a second time, so the change comes through
        // another handle than the one watched. With "Sub" it makes the key in the first row that
        // uses it and only opens it later, which is what lets the subtree row test the value write
        // alone.
        ASSERT_EQ(Create(watched_.get(), c.path, &target), ERROR_SUCCESS);
        ASSERT_EQ(SetDword(target.get(), u"other", 1), ERROR_SUCCESS);
        break;
      case Change::kDeleteValue:
        ASSERT_EQ(RegDeleteValueW(watched_.get(), u"other"), ERROR_SUCCESS);
        break;
      case Change::kCreateKey:
        // Create on a key that exists only opens it, and opening is no change: this is the row
        // "existing key opened", which must stay silent even though it watches the whole subtree.
        ASSERT_EQ(Create(watched_.get(), c.path, &target), ERROR_SUCCESS);
        break;
      case Change::kSetValueElsewhere:
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, c.path, &target), ERROR_SUCCESS);
        ASSERT_EQ(SetDword(target.get(), u"other", 1), ERROR_SUCCESS);
        break;
    }
    Settle();
    EXPECT_EQ(Fired(), c.fires);
    // A request that fired is used up; one that did not is still pending and would fire during a
    // later row. All rows that expect silence have a filter that takes value writes on the key
    // itself, so the write below ends them. A new silent row without such a filter would run into
    // the time limit here.
    if (!c.fires) {
      // Use the pending request up, so the next row starts clean.
      ASSERT_EQ(SetDword(watched_.get(), u"flush", 1), ERROR_SUCCESS);
      ASSERT_EQ(WaitForSingleObject(event_, kGuardMs), WAIT_OBJECT_0);
    }
  }
}

TEST_F(RegistryNotify, FiresOnceUntilArmedAgain) {
  ASSERT_EQ(
      RegNotifyChangeKeyValue(watched_.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, event_, TRUE),
      ERROR_SUCCESS);
  ASSERT_EQ(SetDword(watched_.get(), u"a", 1), ERROR_SUCCESS);
  ASSERT_EQ(WaitForSingleObject(event_, kGuardMs), WAIT_OBJECT_0);
  // The request was used up by the first write, so this one has no watch to meet. Settle then
  // makes sure it has been looked at before the test concludes that nothing fired.
  ASSERT_EQ(SetDword(watched_.get(), u"a", 2), ERROR_SUCCESS);
  Settle();
  EXPECT_FALSE(Fired());
  ASSERT_EQ(
      RegNotifyChangeKeyValue(watched_.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, event_, TRUE),
      ERROR_SUCCESS);
  // Only the new request can report this write, so the signal shows that a key can be watched
  // again after it has fired.
  ASSERT_EQ(SetDword(watched_.get(), u"a", 3), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(event_, kGuardMs), WAIT_OBJECT_0);
}

// A change whose check could not read the counters (the database busy)
// still fires once the reads succeed again, without another change.
TEST_F(RegistryNotify, AChangeCheckedWhileReadsFailFiresWhenTheyRecover) {
  ASSERT_EQ(
      RegNotifyChangeKeyValue(watched_.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, event_, TRUE),
      ERROR_SUCCESS);
  // Switched on after arming, so the request itself is set up undisturbed, and before the write,
  // so that no check of this write can succeed too early.
  platform::InjectFailure("RegNotifyChangeKeyValue:check", 1000000);
  ASSERT_EQ(SetDword(watched_.get(), u"a", 1), ERROR_SUCCESS);
  // The watcher checks (and fails) meanwhile; nothing can fire.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(Fired());
  platform::InjectFailure("RegNotifyChangeKeyValue:check", 0);
  // Nothing has been written since the failure was switched off, so the signal can only stem from
  // the write made while the reads failed.
  EXPECT_EQ(WaitForSingleObject(event_, kGuardMs), WAIT_OBJECT_0);
}

TEST_F(RegistryNotify, WorksOnADuplicateAndIsSignalledWhenTheLastHandleCloses) {
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(watched_.get()),
                              GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS));
  // Armed through the copy while the change is made through the original: the watch concerns the
  // key and not one particular handle of it.
  ASSERT_EQ(RegNotifyChangeKeyValue(reinterpret_cast<HKEY>(copy), FALSE, REG_NOTIFY_CHANGE_LAST_SET,
                                    event_, TRUE),
            ERROR_SUCCESS);
  ASSERT_EQ(SetDword(watched_.get(), u"a", 1), ERROR_SUCCESS);
  ASSERT_EQ(WaitForSingleObject(event_, kGuardMs), WAIT_OBJECT_0);

  // Armed, then one handle of the key closed: the request goes on; with the
  // last one it ends, and its event is set.
  ASSERT_EQ(RegNotifyChangeKeyValue(reinterpret_cast<HKEY>(copy), FALSE, REG_NOTIFY_CHANGE_LAST_SET,
                                    event_, TRUE),
            ERROR_SUCCESS);
  // This closes the very handle the request was armed with. It still must not fire, since watched_
  // holds the same key open.
  CloseHandle(copy);
  EXPECT_FALSE(Fired());
  watched_.Reset();
  // Fired does not wait, so the event has to be set by the time the closing call returns. The wait
  // also takes the signal away, which the last check of this test needs.
  EXPECT_TRUE(Fired());
  // Nothing is left to fire for later changes.
  Key writer;
  // Both earlier handles are closed, so the key is opened again just to make a change that an
  // abandoned request might still react to.
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Watched", &writer), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(writer.get(), u"a", 2), ERROR_SUCCESS);
  Settle();
  EXPECT_FALSE(Fired());
}

TEST_F(RegistryNotify, DeletingTheWatchedKeyDoesNotNotify) {
  const struct {
    const char* label;
    BOOL subtree;
    DWORD filter;
    bool tree;  // RegDeleteTreeW (with a subkey below) or RegDeleteKeyW
  } cases[] = {
      {"values, key deleted", FALSE, REG_NOTIFY_CHANGE_LAST_SET, false},
      {"names, key deleted", FALSE, REG_NOTIFY_CHANGE_NAME, false},
      {"subtree 15, tree deleted", TRUE, 15, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Key gone;
    // Made again in every row, because the row before deleted it.
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Doomed", &gone), ERROR_SUCCESS);
    if (c.tree) {
      Key below;
      ASSERT_EQ(Create(gone.get(), u"Below", &below), ERROR_SUCCESS);
    }
    // Stays set once signalled, so looking at it does not change it and the two checks below see
    // its real state.
    HANDLE closeSignal = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(RegNotifyChangeKeyValue(gone.get(), c.subtree, c.filter, closeSignal, TRUE),
              ERROR_SUCCESS);
    // The parent hears of the deletion (a subkey of it went).
    Key parent;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software", &parent), ERROR_SUCCESS);
    HANDLE parentEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(RegNotifyChangeKeyValue(parent.get(), FALSE, REG_NOTIFY_CHANGE_NAME, parentEvent, TRUE),
              ERROR_SUCCESS);
    ASSERT_EQ(c.tree ? RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Doomed")
                     : RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Doomed"),
              ERROR_SUCCESS);
    // Waiting for the parent shows that the deletion was noticed at all; without it, silence on
    // the deleted key could just mean that no check had happened yet.
    EXPECT_EQ(WaitForSingleObject(parentEvent, kGuardMs), WAIT_OBJECT_0);
    Settle();
    // Must be looked at before gone is closed, since closing the last handle sets this event.
    EXPECT_EQ(WaitForSingleObject(closeSignal, 0), WAIT_TIMEOUT);
    // The deleted key cannot be armed again; its request ends with the handle.
    EXPECT_EQ(RegNotifyChangeKeyValue(gone.get(), c.subtree, c.filter, closeSignal, TRUE),
              ERROR_KEY_DELETED);
    gone.Reset();
    // The event is set by the close, although the attempt to arm the deleted key again was refused
    // just before: the refusal did not take the first request away.
    EXPECT_EQ(WaitForSingleObject(closeSignal, 0), WAIT_OBJECT_0);
    CloseHandle(parentEvent);
    CloseHandle(closeSignal);
  }
}

TEST_F(RegistryNotify, TheEventMayBeClosedEarly) {
  HANDLE callerEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Key other;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Other", &other), ERROR_SUCCESS);
  ASSERT_EQ(
      RegNotifyChangeKeyValue(other.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, callerEvent, TRUE),
      ERROR_SUCCESS);
  CloseHandle(callerEvent);  // the request keeps its own handle of the event
  ASSERT_EQ(
      RegNotifyChangeKeyValue(watched_.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, event_, TRUE),
      ERROR_SUCCESS);
  // This makes the request fire whose event the test has already closed. The write to the other
  // key follows it, and its signal shows that watching goes on afterwards.
  ASSERT_EQ(SetDword(other.get(), u"v", 1), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(watched_.get(), u"v", 1), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(event_, kGuardMs), WAIT_OBJECT_0);
}

TEST_F(RegistryNotify, BadArguments) {
  // A filter that asks for nothing and one with an unknown bit are both refused instead of being
  // armed as a watch that could not fire.
  EXPECT_EQ(RegNotifyChangeKeyValue(watched_.get(), FALSE, 0, event_, TRUE),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegNotifyChangeKeyValue(watched_.get(), FALSE, 0x40, event_, TRUE),
            ERROR_INVALID_PARAMETER);
  // The event may be missing only in a synchronous request, which the next test makes; here there
  // would be no way to report the change.
  EXPECT_EQ(
      RegNotifyChangeKeyValue(watched_.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, TRUE),
      ERROR_INVALID_PARAMETER);
  // A value that is not an open handle gets a different error from a missing one, so a caller can
  // tell the two mistakes apart.
  EXPECT_EQ(RegNotifyChangeKeyValue(watched_.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET,
                                    reinterpret_cast<HANDLE>(0x12345), TRUE),
            ERROR_INVALID_HANDLE);
}

TEST_F(RegistryNotify, SynchronousRequestBlocksUntilTheChange) {
  // One write would not do: it could come before the main thread has armed its request, which
  // would then wait for a change that is already past. The thread therefore writes again about
  // every 5 ms until it is told to stop.
  std::thread writer([this] {
    // Keeps writing until the waiter has seen a change.
    while (WaitForSingleObject(sentinelEvent_, 5) != WAIT_OBJECT_0) {
      SetDword(watched_.get(), u"sync", 1);
    }
  });
  EXPECT_EQ(
      RegNotifyChangeKeyValue(watched_.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE),
      ERROR_SUCCESS);
  // Has to come before the join, as the writer leaves its loop only on this signal.
  SetEvent(sentinelEvent_);
  writer.join();
}

// ---- Across processes -----------------------------------------------------

// A thread's first registry call while another thread loads a module whose
// initialiser reads the registry (the loader's lock held): the first call
// takes the connection, and the initialiser waits for it.
ZNT_CHILD_ROLE(RegFirstCallDuringALoad) {
  const std::string root = platform::PlatformRoot();
  // Marks left by an earlier run would upset the order: an old "load-started" would start the
  // second thread before the load is under way, and an old "first-call" would let the initialiser
  // read without waiting.
  std::filesystem::remove(root + "/load-started");
  std::filesystem::remove(root + "/first-call");
  std::thread loader([] {
    HMODULE module = LoadLibraryW(znt::testing::FileBesideExecutable(u"regloadread.dll").c_str());
    if (module != nullptr) FreeLibrary(module);
  });
  if (!znt::testing::WaitForFile(root + "/load-started", kGuardMs)) return 1;
  std::thread first([&] {
    // The mark is made just before the call, since the initialiser waits for it and pauses before
    // it reads. The call has to come from a new thread, because a thread that has used the
    // registry already would no longer be making its first call.
    znt::testing::TouchFile(root + "/first-call");
    Key k;
    (void)RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, k.out());
  });
  first.join();
  loader.join();
  // Written only after both threads have ended, so the file itself tells the parent that neither
  // is stuck.
  znt::testing::TouchFile(root + "/both-done");
  return 0;
}

TEST(RegistryAcrossThreads, AFirstCallDuringAModuleLoadThatReadsTheRegistryEnds) {
  // Removed before the child starts, or a file left from an earlier run would let the test pass
  // without waiting.
  std::filesystem::remove(Root() + "/both-done");
  ChildProcess child = ChildProcess::Start("RegFirstCallDuringALoad");
  // A deadlock never ends: the child is given far longer than it needs.
  const bool done = znt::testing::WaitForFile(Root() + "/both-done", 15000);
  // A child that is stuck would not end by itself, so it is killed, and its exit code is asked for
  // only if it finished.
  if (!done) child.Kill();
  EXPECT_TRUE(done) << "the first call and the load waited for each other";
  if (done) EXPECT_EQ(child.Wait(), 0);
}

ZNT_CHILD_ROLE(RegWriteValue) {
  Key k;
  if (Create(HKEY_LOCAL_MACHINE, u"Software\\Shared", &k) != ERROR_SUCCESS) return 1;
  // With an argument the role waits for that file before it writes; without one it writes at once.
  if (!args.empty()) znt::testing::WaitForFile(args[0], kGuardMs);
  return SetDword(k.get(), u"FromChild", 42) == ERROR_SUCCESS ? 0 : 2;
}

ZNT_CHILD_ROLE(RegWaitForChange) {
  Key k;
  if (Create(HKEY_LOCAL_MACHINE, u"Software\\Shared", &k) != ERROR_SUCCESS) return 1;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (RegNotifyChangeKeyValue(k.get(), TRUE, 15, event, TRUE) != ERROR_SUCCESS) return 2;
  // The file is made after the watch is armed, so a parent that waits for it cannot make its
  // change too early and have it missed.
  znt::testing::TouchFile(args[0]);
  return WaitForSingleObject(event, kGuardMs) == WAIT_OBJECT_0 ? 0 : 3;
}

TEST(RegistryAcrossProcesses, AWriteIsSeenAndNotifiedInTheOtherProcess) {
  Key k;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Shared", &k), ERROR_SUCCESS);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Armed before the writer is started, so the child's write cannot come before the watch.
  ASSERT_EQ(RegNotifyChangeKeyValue(k.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE),
            ERROR_SUCCESS);
  ChildProcess writer = ChildProcess::Start("RegWriteValue");
  ASSERT_EQ(writer.Wait(), 0);
  EXPECT_EQ(WaitForSingleObject(event, kGuardMs), WAIT_OBJECT_0);
  EXPECT_EQ(ReadValue(k.get(), u"FromChild").data, Bytes({42, 0, 0, 0}));
  CloseHandle(event);
}

TEST(RegistryAcrossProcesses, AWatcherInTheOtherProcessIsNotified) {
  const std::string armed = Root() + "/armed";
  ChildProcess watcher = ChildProcess::Start("RegWaitForChange", {armed});
  ASSERT_TRUE(znt::testing::WaitForFile(armed, kGuardMs));
  Key k;
  // The change is the creation of "Below", two levels under Software and one below the watched
  // key. It must not exist yet, since opening an existing key notifies no one.
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Shared\\Below", &k), ERROR_SUCCESS);
  EXPECT_EQ(watcher.Wait(), 0);
}

// A second process holds the write lock of the database for a while; a write
// made meanwhile waits for it and is not lost.
ZNT_CHILD_ROLE(RegHoldDatabaseLock) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(platform::RegistryDatabasePath().c_str(), &db, SQLITE_OPEN_READWRITE,
                      nullptr) != SQLITE_OK) {
    return 1;
  }
  // BEGIN IMMEDIATE takes the write lock right away, while a plain BEGIN would take it only at the
  // first write, and the mark below would then promise a lock that is not held.
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return 2;
  znt::testing::TouchFile(args[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  // Marked before the lock goes, so a write that waited for it finds the mark.
  znt::testing::TouchFile(args[1]);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return 0;
}

TEST(RegistryAcrossProcesses, AWriteWaitsForALockedDatabase) {
  Key k;
  // The key is made before the lock is taken, so that only the value write below has to wait.
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Locked", &k), ERROR_SUCCESS);
  const std::string locked = Root() + "/locked";
  const std::string releasing = Root() + "/releasing";
  ChildProcess holder = ChildProcess::Start("RegHoldDatabaseLock", {locked, releasing});
  ASSERT_TRUE(znt::testing::WaitForFile(locked, kGuardMs));
  EXPECT_EQ(SetDword(k.get(), u"waited", 1), ERROR_SUCCESS);
  // The holder makes this file just before it lets the lock go. A write that had not waited would
  // return some 700 ms earlier and not find it.
  EXPECT_EQ(access(releasing.c_str(), F_OK), 0) << "the write ended before the lock was released";
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_EQ(ReadValue(k.get(), u"waited").data, Bytes({1, 0, 0, 0}));
}

// A fresh process reads "Counter" below Software\Kept and compares it with
// the expected value (args[0]).
ZNT_CHILD_ROLE(RegReadCounter) {
  Key k;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Kept", 0, KEY_READ, k.out()) !=
      ERROR_SUCCESS) {
    return 1;
  }
  DWORD v = 0;
  DWORD size = sizeof(v);
  if (RegQueryValueExW(k.get(), u"Counter", nullptr, nullptr, reinterpret_cast<BYTE*>(&v),
                       &size) != ERROR_SUCCESS) {
    return 2;
  }
  // The exit codes 1, 2 and 3 tell a missing key, a missing value and a wrong number apart; a
  // number that lags behind means the writer's last change did not arrive.
  return v == static_cast<DWORD>(std::stoul(args[0])) ? 0 : 3;
}

// Another user of the database that opens a connection, reads and closes it
// again; closing, the last user of a database folds its log into it and
// removes the log.
ZNT_CHILD_ROLE(RegOpenAndCloseConnection) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(platform::RegistryDatabasePath().c_str(), &db, SQLITE_OPEN_READWRITE,
                      nullptr) != SQLITE_OK) {
    return 1;
  }
  // SQLite opens the file and its log only when a statement needs them, so without this read the
  // connection would not count as a user of the database and its closing would test nothing.
  const int rc = sqlite3_exec(db, "SELECT count(*) FROM keys", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return rc == SQLITE_OK ? 0 : 2;
}

// This process holds two connections (the calls' own and the watcher's);
// other processes that open and close theirs meanwhile must never take the
// database for unused and drop its log, or later writes of this process
// would reach no one else.
TEST(RegistryAcrossProcesses, WritesStayVisibleWhileOthersOpenAndClose) {
  Key k;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Kept", &k), ERROR_SUCCESS);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Each round writes a different number, so a write that stays invisible cannot be missed: if the
  // third were lost, the fresh process would read 2 and report a mismatch.
  for (DWORD i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    // Each arming uses the watcher's connection.
    ASSERT_EQ(RegNotifyChangeKeyValue(k.get(), TRUE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE),
              ERROR_SUCCESS);
    // The other connection comes and goes after the watch is armed and before the write, so both
    // the notification and the value read by the next child depend on the log still being shared.
    ASSERT_EQ(ChildProcess::Start("RegOpenAndCloseConnection").Wait(), 0);
    ASSERT_EQ(SetDword(k.get(), u"Counter", i), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(event, kGuardMs), WAIT_OBJECT_0);
    EXPECT_EQ(ChildProcess::Start("RegReadCounter", {std::to_string(i)}).Wait(), 0);
  }
  CloseHandle(event);
}

// The registry works from a static initialiser of a process that has not
// reached main yet (here: the child, whose role is known from its
// environment).
LSTATUS g_staticRead = -1;
// Runs in every process that starts this program, so it leaves at once unless the process has the
// matching role. The -1 in g_staticRead is a constant set before any such initialiser runs, so it
// cannot overwrite the result stored here.
const bool g_staticInit = [] {
  const char* role = std::getenv("ZNT_TEST_CHILD_ROLE");
  if (role == nullptr || std::strcmp(role, "RegStaticInitRead") != 0) return false;
  HKEY key = nullptr;
  g_staticRead = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Shared", 0, KEY_READ, &key);
  if (g_staticRead == ERROR_SUCCESS) {
    DWORD v = 0;
    DWORD size = sizeof(v);
    g_staticRead =
        RegQueryValueExW(key, u"Static", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
    // Marks a read that succeeded but gave the wrong number, so that the role does not take it for
    // a success.
    if (g_staticRead == ERROR_SUCCESS && v != 77) g_staticRead = 99;
    RegCloseKey(key);
  }
  return true;
}();

// Passes only if the initialiser recognised the role and its read gave the expected value; the
// role itself makes no registry call.
ZNT_CHILD_ROLE(RegStaticInitRead) { return g_staticInit && g_staticRead == ERROR_SUCCESS ? 0 : 1; }

TEST(RegistryAcrossProcesses, UsableFromStaticInitialisers) {
  Key k;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Shared", &k), ERROR_SUCCESS);
  // Stored before the child is started, because the child reads it before its main begins.
  ASSERT_EQ(SetDword(k.get(), u"Static", 77), ERROR_SUCCESS);
  EXPECT_EQ(ChildProcess::Start("RegStaticInitRead").Wait(), 0);
}

// A root that cannot be created: every call reports that the database cannot
// be opened.
ZNT_CHILD_ROLE(RegMissingRoot) {
  // Set before the first registry call of the child, so that no call has used another root yet.
  setenv("ZNT_PLATFORM_ROOT", args[0].c_str(), 1);
  Key k;
  if (Create(HKEY_LOCAL_MACHINE, u"Software\\X", &k) != ERROR_CANTOPEN) return 1;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, k.out()) != ERROR_CANTOPEN) {
    return 2;
  }
  return RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, nullptr, 0, KEY_READ, nullptr, k.out(),
                         nullptr) == ERROR_CANTOPEN
             ? 0
             : 3;
}

TEST(RegistryRoot, MissingRootGivesACleanError) {
  // A plain file stands where a folder would be needed. No folder can be made below it, not even
  // by root, so the test does not depend on permission bits.
  const std::string file = Root() + "/plain-file";
  znt::testing::TouchFile(file);
  EXPECT_EQ(ChildProcess::Start("RegMissingRoot", {file + "/below"}).Wait(), 0);
}

// A root that this account may only read: writes fail and change nothing.
ZNT_CHILD_ROLE(RegReadOnlyRoot) {
  // Permission bits do not stop root, so the child first changes to another account. The group has
  // to go first: after setuid the process would no longer be allowed to change it.
  if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 10;
  Key k;
  const LSTATUS open =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Kept", 0, KEY_ALL_ACCESS, k.out());
  // Two outcomes are accepted: the key opens and the write then fails, or the database cannot be
  // opened at all. A write that succeeds, or any other error from the open, is a failure.
  if (open == ERROR_SUCCESS) {
    if (SetDword(k.get(), u"v", 2) == ERROR_SUCCESS) return 1;
  } else if (open != ERROR_CANTOPEN) {
    return 2;
  }
  Key created;
  return Create(HKEY_LOCAL_MACHINE, u"Software\\New", &created) == ERROR_SUCCESS ? 3 : 0;
}

ZNT_CHILD_ROLE(RegSeedRoot) {
  Key k;
  if (Create(HKEY_LOCAL_MACHINE, u"Software\\Kept", &k) != ERROR_SUCCESS) return 1;
  return SetDword(k.get(), u"v", 1) == ERROR_SUCCESS ? 0 : 2;
}

ZNT_CHILD_ROLE(RegCheckRoot) {
  Key k;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Kept", 0, KEY_READ, k.out()) != ERROR_SUCCESS) {
    return 1;
  }
  // Seeded with 1, while the read-only child tried to store 2 and to create Software\New. The role
  // checks that neither attempt left a trace.
  if (ReadValue(k.get(), u"v").data != Bytes({1, 0, 0, 0})) return 2;
  Key absent;
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\New", 0, KEY_READ, absent.out()) ==
                 ERROR_FILE_NOT_FOUND
             ? 0
             : 3;
}

TEST(RegistryRoot, ReadOnlyRootRefusesWritesAndKeepsData) {
  // A root of its own that every account can reach, set up and checked by
  // children of this account, made read-only for the child between.
  const std::string ownRoot = Root();
  std::string root = "/tmp/znt-readonly.XXXXXX";
  ASSERT_NE(mkdtemp(root.data()), nullptr);
  // mkdtemp makes a folder that only its owner can enter, which would keep the other account out
  // before it ever reached the registry.
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  setenv("ZNT_PLATFORM_ROOT", root.c_str(), 1);
  // The seeding is left to a child process that inherits the variable set above, so this process
  // does not open the database of the temporary root itself.
  ASSERT_EQ(ChildProcess::Start("RegSeedRoot").Wait(), 0);
  const std::string dir = root + "/registry";
  ASSERT_EQ(chmod(root.c_str(), 0555), 0);
  // Without write permission on the folder no new files, such as a database log, can be made in it
  // either; making the database file read-only would not prevent that.
  ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    chmod(entry.path().c_str(), 0444);
  }
  // The result is kept and checked only after the permissions are restored, since a failed
  // assertion here would leave a folder that cannot be cleaned up.
  const int child = ChildProcess::Start("RegReadOnlyRoot").Wait();
  ASSERT_EQ(chmod(dir.c_str(), 0770), 0);
  ASSERT_EQ(chmod(root.c_str(), 0770), 0);
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    chmod(entry.path().c_str(), 0660);
  }
  EXPECT_EQ(child, 0);
  EXPECT_EQ(ChildProcess::Start("RegCheckRoot").Wait(), 0);
  // Put back before the test ends, so that later tests and the children they start use the common
  // root again.
  setenv("ZNT_PLATFORM_ROOT", ownRoot.c_str(), 1);
  std::filesystem::remove_all(root);
}

// Watches a key as an account that may only read the registry: says so in
// the marker folder (args[0]) once armed, and ends 0 when told of a change.
ZNT_CHILD_ROLE(RegWatchAsReader) {
  if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 10;
  Key k;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Kept", 0, KEY_READ, k.out()) != ERROR_SUCCESS) return 1;
  if (SetDword(k.get(), u"v", 5) == ERROR_SUCCESS) return 2;  // it must not be able to write
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (RegNotifyChangeKeyValue(k.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE) != ERROR_SUCCESS) {
    return 3;
  }
  // Made after the watch is armed; the parent starts its writer only once this file exists.
  znt::testing::TouchFile(args[0] + "/armed");
  return WaitForSingleObject(event, kGuardMs) == WAIT_OBJECT_0 ? 0 : 4;
}

ZNT_CHILD_ROLE(RegWriteKept) {
  Key k;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Kept", 0, KEY_ALL_ACCESS, k.out()) != ERROR_SUCCESS) {
    return 1;
  }
  return SetDword(k.get(), u"v", 3) == ERROR_SUCCESS ? 0 : 2;
}

TEST(RegistryRoot, AnAccountThatMayOnlyReadIsToldOfChanges) {
  // As in the read-only root above; the registry's files are made readable
  // to every account but writable to none (as root: the watcher runs as
  // another account), then writable again for the writer.
  const std::string ownRoot = Root();
  std::string root = "/tmp/znt-reader.XXXXXX";
  ASSERT_NE(mkdtemp(root.data()), nullptr);
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  const std::string marks = root + "/marks";
  ASSERT_TRUE(std::filesystem::create_directory(marks));
  // The watcher runs as another account and has to create its mark here; the registry's own folder
  // gives it no right to do so.
  ASSERT_EQ(chmod(marks.c_str(), 0777), 0);
  setenv("ZNT_PLATFORM_ROOT", root.c_str(), 1);
  ASSERT_EQ(ChildProcess::Start("RegSeedRoot").Wait(), 0);
  const std::string dir = root + "/registry";
  // Changes the files that exist at the moment of the call and leaves the folder itself as it is.
  const auto mode = [&](mode_t files) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) chmod(entry.path().c_str(), files);
  };
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  mode(0444);
  ChildProcess watcher = ChildProcess::Start("RegWatchAsReader", {marks});
  // Kept in a variable instead of asserted, so that the variable and the folder are still put
  // right at the end when the watcher did not get this far.
  const bool armed = znt::testing::WaitForFile(marks + "/armed", kGuardMs);
  mode(0660);
  // The writer is started only for a watcher that is armed; it stores 3 where the seed left 1.
  if (armed) EXPECT_EQ(ChildProcess::Start("RegWriteKept").Wait(), 0);
  EXPECT_TRUE(armed);
  // If the watcher was not armed its exit code is not asked for, and -1 takes its place so that
  // the check fails.
  EXPECT_EQ(armed ? watcher.Wait() : -1, 0);
  setenv("ZNT_PLATFORM_ROOT", ownRoot.c_str(), 1);
  std::filesystem::remove_all(root);
}

}  // namespace
