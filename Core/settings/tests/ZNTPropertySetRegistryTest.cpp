// ZNT_TEST_THREADED
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Core/settings/ZNTPropertySetRegistry.h"
#include "Core/settings/ZNTPropertySetThreadsafe.h"
#include "Core/settings/ZNTValueText.h"
#include "Core/settings/tests/RecordingSink.h"
#include "Platform/base/PlatformRoot.h"
#include "Platform/base/WideText.h"
#include "Platform/registry/Registry.h"
#include "Platform/sync/Sync.h"
#include "Platform/testing/ChildProcess.h"

namespace {

using znt::testing::ChildProcess;

constexpr DWORD kGuardMs = 30000;  // only against a hang; never a bound on speed
// The child processes started below write through the same helpers, so this path is where they and
// the test meet.
constexpr const WCHAR* kKeyPath = u"Software\\Orvell\\APO\\{ENDPOINT}";
// Enough for a whole store: query for reading, set for writing and autosave, notify for the
// watchers.
constexpr REGSAM kWriterRights = KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_NOTIFY | KEY_WOW64_64KEY;

// Creates the key if it is missing and returns null on failure. The handle carries just the rights
// in sam, which is how the tests make stores that cannot write or cannot watch. The caller closes
// it.
HKEY OpenKey(REGSAM sam) {
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKeyPath, 0, nullptr, 0, sam, nullptr, &key, nullptr);
  return key;
}

// Writes through a handle of its own and not through the store, so to a watcher it looks like a
// change from outside.
void SetRaw(const WCHAR* name, DWORD type, const std::vector<BYTE>& data) {
  HKEY key = OpenKey(KEY_SET_VALUE);
  ASSERT_EQ(RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size())),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// Asks twice: the first call, without a buffer, gives the type and size, and the second fetches
// the data. When the value is absent the result is false and data keeps its old content.
bool GetRaw(const WCHAR* name, DWORD* type, std::vector<BYTE>* data) {
  HKEY key = OpenKey(KEY_QUERY_VALUE);
  DWORD size = 0;
  bool ok = RegQueryValueExW(key, name, nullptr, type, nullptr, &size) == ERROR_SUCCESS;
  if (ok) {
    data->resize(size);
    ok = RegQueryValueExW(key, name, nullptr, type, data->data(), &size) == ERROR_SUCCESS;
  }
  RegCloseKey(key);
  return ok;
}

// Entries without a record are left out silently, because the result of Serialize is dropped.
std::vector<BYTE> Records(ZNTPropertySet& set) {
  std::vector<unsigned char> bytes;
  set.Serialize(bytes);
  return bytes;
}

// Gives the bytes of a REG_SZ value: "ab" becomes 6 bytes with its terminator and 4 without. Zero
// units inside the text are kept, which the REG_MULTI_SZ cases rely on.
std::vector<BYTE> Wide(const std::u16string& text, bool withNul = true) {
  std::vector<BYTE> bytes(text.size() * 2);
  std::memcpy(bytes.data(), text.data(), bytes.size());
  if (withNul) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

std::vector<BYTE> Dword(uint32_t v) {
  std::vector<BYTE> bytes(4);
  std::memcpy(bytes.data(), &v, 4);
  return bytes;
}

// The value as a number; -12345 when absent.
int32_t LongOf(ZNTPropertySet& set, const WCHAR* name) {
  // The result of GetLong is not looked at, so an absent name is recognised by this preset
  // surviving the call. Tests must not store -12345 themselves.
  ZNTLong v = -12345;
  set.GetLong(name, v);
  return v.value;
}

// Every case starts without the key, whatever the cases before it in the
// same process left there.
class CleanKey : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing key is the normal state for the first case and counts as success.
    const LSTATUS r = RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKeyPath);
    ASSERT_TRUE(r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND) << r;
  }
};
using ZNTPropertySetRegistryKey = CleanKey;
using ZNTPropertySetRegistryWatch = CleanKey;
using ZNTPropertySetRegistryLife = CleanKey;

// A store with a set and its own duplicate of a writer key.
class RegistryStore : public CleanKey {
 protected:
  void SetUp() override {
    // Must come first: deleting the key after the store has its handle would leave the store with
    // a handle to a deleted key.
    CleanKey::SetUp();
    HKEY key = OpenKey(kWriterRights);
    ASSERT_NE(key, nullptr);
    store_.SetPropertySet(&set_);
    ASSERT_TRUE(store_.SetKey(key));
    RegCloseKey(key);  // the store keeps its own duplicate
  }
  // Declared before store_ so that it is destroyed after it: the store unregisters from its set in
  // its destructor and needs the set alive then.
  ZNTPropertySetThreadsafe set_;
  ZNTPropertySetRegistry store_;
};

// ---- Key -----------------------------------------------------------------------

TEST_F(ZNTPropertySetRegistryKey, SetKeyKeepsADuplicate) {
  ZNTPropertySetRegistry store;
  EXPECT_EQ(store.GetKey(), nullptr);
  HKEY key = OpenKey(KEY_QUERY_VALUE);
  ASSERT_TRUE(store.SetKey(key));
  EXPECT_NE(store.GetKey(), nullptr);
  EXPECT_NE(store.GetKey(), key);
  RegCloseKey(key);
  // The duplicate has the same rights: it reads and cannot write.
  DWORD size = 0;
  // "Not found" instead of "access denied" shows that the duplicate may query.
  EXPECT_EQ(RegQueryValueExW(store.GetKey(), u"absent", nullptr, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegSetValueExW(store.GetKey(), u"v", 0, REG_DWORD, Dword(1).data(), 4),
            ERROR_ACCESS_DENIED);
  HKEY duplicate = store.GetKey();
  // Passing null reports false but still drops the key held before, so false does not mean that
  // nothing changed.
  EXPECT_FALSE(store.SetKey(nullptr));
  EXPECT_EQ(store.GetKey(), nullptr);
  EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(duplicate)));  // closed by the store
}

// A store needs both halves, and each one missing makes the calls return false. The set here is
// not empty, so WriteBinary cannot be failing for want of entries.
TEST_F(ZNTPropertySetRegistryKey, NothingWorksWithoutSetOrKey) {
  ZNTPropertySet set;
  set.SetLong(u"A", 1);
  ZNTPropertySetRegistry noKey;
  noKey.SetPropertySet(&set);
  EXPECT_FALSE(noKey.WriteBinary(u"V"));
  EXPECT_FALSE(noKey.ReadBinary(u"V", false, false, false));
  EXPECT_FALSE(noKey.ReadAllValues());
  EXPECT_FALSE(noKey.WriteAllValues());
  ZNTPropertySetRegistry noSet;
  HKEY key = OpenKey(kWriterRights);
  noSet.SetKey(key);
  RegCloseKey(key);
  EXPECT_FALSE(noSet.WriteBinary(u"V"));
  EXPECT_FALSE(noSet.ReadAllValues());
}

// ---- The binary form ---------------------------------------------------------------

TEST_F(RegistryStore, ReadBinaryRefusesWhatIsNotAUsableBinaryValue) {
  ZNTPropertySet records;
  records.SetLong(u"Gain", 4);
  SetRaw(u"Dword", REG_DWORD, Dword(1));
  SetRaw(u"Empty", REG_BINARY, {});
  // The bytes are good records, so the value type alone is the reason for the refusal.
  SetRaw(u"Text", REG_SZ, Records(records));
  set_.SetLong(u"Kept", 1);
  for (const WCHAR* name : {u"Absent", u"Dword", u"Empty", u"Text"}) {
    SCOPED_TRACE(platform::WideToUtf8(name));
    // Replacing and merging must both refuse before the set is touched. Deserialize clears the set
    // even for an empty stream, so type and size have to be checked ahead of it.
    for (bool merge : {false, true}) {
      EXPECT_FALSE(store_.ReadBinary(name, merge, true, true));
      EXPECT_EQ(LongOf(set_, u"Kept"), 1);  // untouched, not even cleared
    }
  }
}

TEST_F(RegistryStore, ReadBinaryReplacesOrMerges) {
  ZNTPropertySet stored;
  stored.SetLong(u"Gain", 4);
  stored.SetLong(u"New", 9);
  SetRaw(u"ZntApoGlobal", REG_BINARY, Records(stored));

  set_.SetLong(u"Gain", 1);
  set_.SetLong(u"Own", 2);
  // The arguments after the name are merge, overwrite and add missing. Here Gain goes from 1 to 4,
  // Own stays and New is not added.
  EXPECT_TRUE(store_.ReadBinary(u"ZntApoGlobal", true, true, false));
  EXPECT_EQ(LongOf(set_, u"Gain"), 4);
  EXPECT_EQ(LongOf(set_, u"Own"), 2);
  EXPECT_EQ(LongOf(set_, u"New"), -12345);  // not added

  // Without merge the set is replaced as a whole, and New arrives although adding is off.
  EXPECT_TRUE(store_.ReadBinary(u"ZntApoGlobal", false, false, false));
  EXPECT_EQ(LongOf(set_, u"Own"), -12345);  // replaced
  EXPECT_EQ(LongOf(set_, u"New"), 9);

  // Five bytes are less than the 12-byte header of a record, so this value has a usable type and
  // size but fails while being parsed.
  SetRaw(u"Broken", REG_BINARY, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_FALSE(store_.ReadBinary(u"Broken", false, false, false));
  // The last value name is still that of the last success.
  set_.SetLong(u"Written", 3);
  // A null name stands for the last value name used with success, here ZntApoGlobal and not
  // Broken.
  EXPECT_TRUE(store_.WriteBinary(nullptr));
  DWORD type = 0;
  std::vector<BYTE> data;
  ASSERT_TRUE(GetRaw(u"ZntApoGlobal", &type, &data));
  EXPECT_EQ(data, Records(set_));
}

TEST_F(RegistryStore, WriteBinaryWritesNothingForAnEmptyOrIncompleteSet) {
  // Serialize reports success for an empty set, so the store has to refuse this case itself.
  EXPECT_FALSE(store_.WriteBinary(u"V"));
  set_.SetLong(u"Fine", 1);
  set_.SetWString(u"EmptyText", u"");  // has no record
  EXPECT_FALSE(store_.WriteBinary(u"V"));
  DWORD type = 0;
  std::vector<BYTE> data;
  // Not even the record for Fine was written: an incomplete set leaves no partial value behind.
  EXPECT_FALSE(GetRaw(u"V", &type, &data));
  ZNTPropertySet good;
  good.SetLong(u"Fine", 1);
  ZNTPropertySetRegistry other;
  other.SetPropertySet(&good);
  // SetKey duplicates the handle, so both stores can be given the same one and each closes its
  // own.
  other.SetKey(store_.GetKey());
  EXPECT_TRUE(other.WriteBinary(u"V"));
  ASSERT_TRUE(GetRaw(u"V", &type, &data));
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(data, Records(good));
}

// SetKey accepts a key that cannot write; the lack of the right shows only when a write is tried.
TEST_F(ZNTPropertySetRegistryKey, AReaderKeyCannotWrite) {
  HKEY reader = OpenKey(0x111);
  ZNTPropertySet set;
  set.SetLong(u"A", 1);
  ZNTPropertySetRegistry store;
  store.SetPropertySet(&set);
  ASSERT_TRUE(store.SetKey(reader));
  RegCloseKey(reader);
  EXPECT_FALSE(store.WriteBinary(u"V"));
  EXPECT_FALSE(store.WriteAllValues());
}

// ---- One value per property -----------------------------------------------------------

TEST_F(RegistryStore, ReadAllValuesFollowsTheReadingTable) {
  const struct {
    const char* label;
    DWORD type;
    std::vector<BYTE> data;
    bool read;
    boost::any expected;
  } cases[] = {
      {"dword -1", REG_DWORD, Dword(0xFFFFFFFF), true, ZNTLong(-1)},
      {"short dword", REG_DWORD, {1, 2, 3}, false, {}},
      {"binary", REG_BINARY, {1, 2}, true, std::vector<char>{1, 2}},
      {"empty binary", REG_BINARY, {}, true, std::vector<char>{}},
      {"text", REG_SZ, Wide(u"ab"), true, ZNTWString(u"ab")},
      {"text up to its first NUL", REG_SZ, Wide(std::u16string(u"a\0b", 3)), true,
       ZNTWString(u"a")},
      {"empty text", REG_SZ, {}, true, ZNTWString()},
      {"text without NUL", REG_SZ, Wide(u"ab", /*withNul=*/false), false, {}},
      {"odd text", REG_SZ, {'a', 0, 0}, false, {}},
      {"expand kept", REG_EXPAND_SZ, Wide(u"%ProgramData%"), true, ZNTWString(u"%ProgramData%")},
      {"multi: first string", REG_MULTI_SZ, Wide(std::u16string(u"one\0two\0", 8)), true,
       ZNTWString(u"one")},
      {"multi: one NUL", REG_MULTI_SZ, {0, 0}, true, ZNTWString()},
      {"multi: one NUL at end only", REG_MULTI_SZ, Wide(u"one"), false, {}},
      {"multi: empty", REG_MULTI_SZ, {}, false, {}},
      {"qword", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, false, {}},
      {"none", REG_NONE, {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HKEY key = OpenKey(KEY_ALL_ACCESS);
    RegDeleteTreeW(key, nullptr);
    RegCloseKey(key);
    SetRaw(u"Value", c.type, c.data);
    set_.SetLong(u"Stale", 1);
    EXPECT_EQ(store_.ReadAllValues(), c.read);
    EXPECT_EQ(LongOf(set_, u"Stale"), -12345);  // cleared first
    boost::any got;
    EXPECT_EQ(set_.Get(u"value", got), c.read);
    if (c.read) EXPECT_TRUE(ValuesEqual(got, c.expected));
  }
}

TEST_F(RegistryStore, ReadAllValuesReadsEveryValueInOrderAndNotifies) {
  EXPECT_TRUE(store_.ReadAllValues());  // no values: true, empty
  std::vector<PropertyEntry> entries;
  set_.GetEntries(entries);
  EXPECT_TRUE(entries.empty());

  SetRaw(u"{7A8B74C8-FA66-4460-8542-D6119C59E9D4},0", REG_SZ, Wide(u"Software\\Other"));
  SetRaw(u"Skipped", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0});
  SetRaw(u"Count", REG_DWORD, Dword(7));
  znt_test::RecordingSink sink;
  set_.AddNotify(&sink);
  // The skipped value lies between two good ones, so the count and names below also show that
  // reading went on after it.
  EXPECT_FALSE(store_.ReadAllValues());  // the QWORD is skipped, the others read
  // The sink is local and set_ outlives it, so it has to be removed before this scope ends.
  set_.RemoveNotify(&sink);
  set_.GetEntries(entries);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, u"{7A8B74C8-FA66-4460-8542-D6119C59E9D4},0");
  EXPECT_EQ(entries[1].name, u"Count");
  // One change is reported for each value read and none for the skipped one.
  EXPECT_EQ(sink.Count(true), 2u);
}

TEST_F(RegistryStore, WriteAllValuesFollowsTheWritingTable) {
  // Integers widen with their sign, so short -1 is written as 0xFFFFFFFF and not 0x0000FFFF. Empty
  // vectors and empty wide text become a DWORD 0, which means that reading them back gives a long
  // and not an empty value.
  const struct {
    const char* label;
    boost::any value;
    DWORD type;
    std::vector<BYTE> data;
  } cases[] = {
      {"int", 5, REG_DWORD, Dword(5)},
      {"long", ZNTLong(-2), REG_DWORD, Dword(0xFFFFFFFE)},
      {"short sign-extended", static_cast<short>(-1), REG_DWORD, Dword(0xFFFFFFFF)},
      {"bool", true, REG_DWORD, Dword(1)},
      {"char vector", std::vector<char>{1, 2}, REG_BINARY, {1, 2}},
      {"byte vector", std::vector<unsigned char>{3}, REG_BINARY, {3}},
      {"empty vector", std::vector<unsigned char>{}, REG_DWORD, Dword(0)},
      {"float 0.5", 0.5f, REG_SZ, Wide(platform::Utf8ToWide(FloatToText(0.5f)))},
      {"text", std::string("abc"), REG_SZ, Wide(u"abc")},
      {"wide text", ZNTWString(u"x\u00e9"), REG_SZ, Wide(u"x\u00e9")},
      {"empty wide text", ZNTWString(), REG_DWORD, Dword(0)},
  };
  for (const auto& c : cases) {
    // The label serves as property name and as value name, so one call writes the whole table and
    // each row finds its own value afterwards.
    set_.Set(platform::Utf8ToWide(c.label).c_str(), c.value);
  }
  EXPECT_TRUE(store_.WriteAllValues());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_TRUE(GetRaw(platform::Utf8ToWide(c.label).c_str(), &type, &data));
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(data, c.data);
  }
  // A value without a registry form is not written, and the result says so.
  set_.Clear();
  set_.Set(u"Nothing", boost::any());
  set_.SetLong(u"Something", 1);
  // A value that cannot be written does not stop the others: Something is stored even though the
  // result is false.
  EXPECT_FALSE(store_.WriteAllValues());
  DWORD type = 0;
  std::vector<BYTE> data;
  EXPECT_FALSE(GetRaw(u"Nothing", &type, &data));
  EXPECT_TRUE(GetRaw(u"Something", &type, &data));
  ZNTPropertySet empty;
  store_.SetPropertySet(&empty);
  // An empty set is a success here, unlike WriteBinary, which returns false for it.
  EXPECT_TRUE(store_.WriteAllValues());
}

// ---- Autosave ------------------------------------------------------------------------

TEST_F(RegistryStore, AutosaveWritesEveryChange) {
  store_.SetAutoSave(/*enable=*/true, u"Auto");
  set_.SetLong(u"A", 1);  // no value read or written yet: under the autosave name
  DWORD type = 0;
  std::vector<BYTE> data;
  ASSERT_TRUE(GetRaw(u"Auto", &type, &data));
  EXPECT_EQ(data, Records(set_));

  ZNTPropertySet stored;
  stored.SetLong(u"A", 2);
  SetRaw(u"X", REG_BINARY, Records(stored));
  ASSERT_TRUE(store_.ReadBinary(u"X", false, false, false));
  set_.SetLong(u"B", 3);  // now under the last value name
  ASSERT_TRUE(GetRaw(u"X", &type, &data));
  EXPECT_EQ(data, Records(set_));

  // Moving to another set moves the registration.
  ZNTPropertySetThreadsafe other;
  store_.SetPropertySet(&other);
  set_.SetLong(u"C", 4);
  ASSERT_TRUE(GetRaw(u"X", &type, &data));
  EXPECT_NE(data, Records(set_));
  other.SetLong(u"D", 5);
  ASSERT_TRUE(GetRaw(u"X", &type, &data));
  EXPECT_EQ(data, Records(other));

  store_.SetAutoSave(/*enable=*/false, nullptr);
  other.SetLong(u"E", 6);
  ASSERT_TRUE(GetRaw(u"X", &type, &data));
  EXPECT_NE(data, Records(other));
  EXPECT_FALSE(store_.OnPropertySet(&other, PropertyEntry{u"E", ZNTLong(6)}));
}

// ---- Watcher -------------------------------------------------------------------------

// Counts the set's notifications and signals each one.
class SignallingSink : public IZNTPropertySetNotify, public IZNTPropertySetRegistrySimpleNotify {
 public:
  // An auto-reset event: several callbacks before a wait merge into one signal. Waiters therefore
  // check the counters or the set again and never count wake-ups.
  SignallingSink() { event = CreateEventW(nullptr, FALSE, FALSE, nullptr); }
  ~SignallingSink() override { CloseHandle(event); }
  void OnPropertyChanged(ZNTPropertySet*, const PropertyEntry&) override {
    // Counted before the event is set, so a woken waiter finds the new number.
    changed.fetch_add(1);
    SetEvent(event);
  }
  bool OnPropertySet(ZNTPropertySet*, const PropertyEntry&) override {
    set.fetch_add(1);
    SetEvent(event);
    return false;
  }
  void OnRegistryChanged(ZNTPropertySetRegistry* registry) override {
    registryChanged.fetch_add(1);
    from = registry;
    SetEvent(event);
  }
  HANDLE event;
  std::atomic<int> changed{0};
  std::atomic<int> set{0};
  std::atomic<int> registryChanged{0};
  std::atomic<ZNTPropertySetRegistry*> from{nullptr};
};

// Waits, one callback at a time, until seen() holds.
template <class Seen>
bool WaitUntil(HANDLE sinkEvent, Seen seen) {
  // The condition is tested before the first wait, so a callback that has already come and gone is
  // not missed. After a timeout it is tested once more, and that answer is returned. The guard
  // time applies to each wait and not to the whole loop.
  while (!seen()) {
    if (WaitForSingleObject(sinkEvent, kGuardMs) != WAIT_OBJECT_0) return seen();
  }
  return true;
}

// Writes once and waits until `seen` holds: the watch operations return with
// the change notification armed, so one write made after them is seen.
template <class Write, class Seen>
bool WriteOnceAndWait(HANDLE sinkEvent, Write write, Seen seen) {
  // Writes a single time with argument 0; a second write would hide a lost first notification.
  write(0);
  return WaitUntil(sinkEvent, seen);
}

// Replaces the whole value with a set holding only Gain, in the form WatchValue reads. Child
// processes use it too.
void WriteRecords(const WCHAR* name, ZNTLong gain) {
  ZNTPropertySet stored;
  stored.SetLong(u"Gain", gain);
  SetRaw(name, REG_BINARY, Records(stored));
}

TEST_F(RegistryStore, WatchValueReadsFirstAndAfterEveryChangeOfTheKey) {
  WriteRecords(u"ZntApoCurrOpMode", 1);
  // Differs from the stored 1, so the loop below can tell that the first read has happened.
  set_.SetLong(u"Gain", 0);
  SignallingSink sink;
  set_.AddNotify(&sink);
  ASSERT_TRUE(store_.WatchValue(true, u"ZntApoCurrOpMode"));
  while (LongOf(set_, u"Gain") != 1) {  // the first read, before any change
    ASSERT_EQ(WaitForSingleObject(sink.event, kGuardMs), WAIT_OBJECT_0);
  }
  // Another value of the key changes: the watched value is read again.
  const int before = sink.set.load();
  EXPECT_TRUE(WriteOnceAndWait(
      sink.event, [](int i) { SetRaw(u"Unrelated", REG_DWORD, Dword(static_cast<uint32_t>(i))); },
      [&] { return sink.set.load() > before; }));
  EXPECT_TRUE(WriteOnceAndWait(
      sink.event, [](int) { WriteRecords(u"ZntApoCurrOpMode", 2); },
      [&] { return LongOf(set_, u"Gain") == 2; }));
  // The watcher is stopped before the sink is removed and destroyed, since it calls the sink
  // through the set.
  EXPECT_TRUE(store_.WatchValue(false, nullptr));
  set_.RemoveNotify(&sink);
}

TEST_F(RegistryStore, WatchKeyCallsTheSink) {
  SignallingSink sink;
  ASSERT_TRUE(store_.WatchKey(&sink));
  EXPECT_TRUE(WriteOnceAndWait(
      sink.event, [](int i) { SetRaw(u"Any", REG_DWORD, Dword(static_cast<uint32_t>(i))); },
      [&] { return sink.registryChanged.load() > 0; }));
  EXPECT_EQ(sink.from.load(), &store_);
  // Stopping here matters because store_ outlives the local sink.
  EXPECT_TRUE(store_.WatchKey(nullptr));
}

// Waits until the process's registry watcher has checked every change made
// so far: a later change of another key has fired.
void SettleRegistryWatcher() {
  HKEY sentinel = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\StoreSentinel", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &sentinel, nullptr),
            ERROR_SUCCESS);
  HANDLE checked = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(RegNotifyChangeKeyValue(sentinel, FALSE, REG_NOTIFY_CHANGE_LAST_SET, checked, TRUE),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(sentinel, u"tick", 0, REG_DWORD, Dword(1).data(), 4), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(checked, kGuardMs), WAIT_OBJECT_0);
  CloseHandle(checked);
  RegCloseKey(sentinel);
}

// The watched key deleted: no change, as on the platform, so the sink is not
// called and the watcher keeps waiting until it is stopped.
TEST_F(RegistryStore, DeletingTheWatchedKeyIsNoChange) {
  SignallingSink sink;
  ASSERT_TRUE(store_.WatchKey(&sink));
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKeyPath), ERROR_SUCCESS);
  SettleRegistryWatcher();
  EXPECT_EQ(WaitForSingleObject(sink.event, 100), WAIT_TIMEOUT);
  EXPECT_EQ(sink.registryChanged.load(), 0);
  EXPECT_TRUE(store_.WatchKey(nullptr));
}

// The store's own key closed while its watcher waits: the watcher holds a
// duplicate, so the notification stays armed (no close signal) and later
// changes still reach the sink.
TEST_F(RegistryStore, ClosingTheStoresKeyKeepsTheWatcherArmed) {
  SignallingSink sink;
  ASSERT_TRUE(store_.WatchKey(&sink));
  EXPECT_FALSE(store_.SetKey(nullptr));  // closes the store's duplicate
  SettleRegistryWatcher();
  EXPECT_EQ(WaitForSingleObject(sink.event, 100), WAIT_TIMEOUT);
  EXPECT_EQ(sink.registryChanged.load(), 0);
  EXPECT_TRUE(WriteOnceAndWait(
      sink.event, [](int i) { SetRaw(u"Any", REG_DWORD, Dword(static_cast<uint32_t>(i))); },
      [&] { return sink.registryChanged.load() > 0; }));
  EXPECT_TRUE(store_.WatchKey(nullptr));
}

// Stopping works as a plain no-op with true, even on a store that has neither a set nor a key.
TEST_F(ZNTPropertySetRegistryWatch, StoppingAWatcherThatIsNotThere) {
  ZNTPropertySetRegistry store;
  EXPECT_TRUE(store.WatchValue(false, u"V"));
  EXPECT_TRUE(store.WatchKey(nullptr));
}

TEST_F(ZNTPropertySetRegistryWatch, AKeyWithoutNotifyRightEndsTheWatcher) {
  // Opened without KEY_NOTIFY, so a change notification cannot be registered on it.
  HKEY key = OpenKey(KEY_QUERY_VALUE);
  ZNTPropertySetThreadsafe set;
  ZNTPropertySetRegistry store;
  store.SetPropertySet(&set);
  store.SetKey(key);
  RegCloseKey(key);
  SignallingSink sink;
  // The true result says only that the watcher was started, not that it can watch.
  EXPECT_TRUE(store.WatchKey(&sink));  // starts, then leaves its loop at once
  store.WatchKey(nullptr);
  EXPECT_EQ(sink.registryChanged.load(), 0);
}

// Plays the control application: writes the watched value.
ZNT_CHILD_ROLE(ControlAppWrites) {
  WriteRecords(u"ZntApoGlobal", static_cast<int32_t>(std::stol(args[0])));
  return 0;
}

TEST_F(RegistryStore, AChangeByAnotherProcessIsReadBack) {
  WriteRecords(u"ZntApoGlobal", 0);
  set_.SetLong(u"Gain", -1);
  SignallingSink sink;
  set_.AddNotify(&sink);
  ASSERT_TRUE(store_.WatchValue(true, u"ZntApoGlobal"));
  int written = 0;
  EXPECT_TRUE(WriteOnceAndWait(
      sink.event,
      [&](int i) {
        written = i + 1;
        EXPECT_EQ(ChildProcess::Start("ControlAppWrites", {std::to_string(written)}).Wait(), 0);
      },
      [&] { return LongOf(set_, u"Gain") == written; }));
  store_.WatchValue(/*enable=*/false, nullptr);
  set_.RemoveNotify(&sink);
}

// Holds the watcher thread in its first change callback (of the set, or of
// the store's sink) until released, and signals every callback.
class HoldingSink : public SignallingSink {
 public:
  HoldingSink() {
    // Both events are manual-reset and stay set: WaitEntered succeeds even if the callback came
    // first, and a release is not used up.
    entered_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    release_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~HoldingSink() override {
    CloseHandle(entered_);
    CloseHandle(release_);
  }
  void OnPropertyChanged(ZNTPropertySet* set, const PropertyEntry& entry) override {
    // Counts and signals first, so the test can see the callback while the thread is held.
    SignallingSink::OnPropertyChanged(set, entry);
    Hold();
  }
  void OnRegistryChanged(ZNTPropertySetRegistry* registry) override {
    SignallingSink::OnRegistryChanged(registry);
    Hold();
  }
  bool WaitEntered() { return WaitForSingleObject(entered_, kGuardMs) == WAIT_OBJECT_0; }
  void Release() { SetEvent(release_); }

 private:
  void Hold() {
    // Only the first callback blocks. The later ones pass through, or the change made during the
    // hold could never be reported.
    if (held_.exchange(true)) return;
    SetEvent(entered_);
    // The wait is limited, so a test that ends early without Release does not block the watcher
    // thread forever.
    WaitForSingleObject(release_, kGuardMs);
  }
  HANDLE entered_;
  HANDLE release_;
  std::atomic<bool> held_{false};
};

// A change made by another process while the watcher's callback holds its
// thread is still seen once the callback returns; and a change made right
// after the watch operation returned is seen at all.
TEST_F(RegistryStore, AChangeWhileTheWatcherIsBusyIsNotLost) {
  for (const bool watchKey : {false, true}) {
    SCOPED_TRACE(watchKey ? "WatchKey" : "WatchValue");
    WriteRecords(u"ZntApoGlobal", 0);
    // Has to come before AddNotify. In the second round Gain is still 2 from the first, and with
    // the sink in place this change would hold the test thread itself.
    set_.SetLong(u"Gain", 0);
    HoldingSink sink;
    set_.AddNotify(&sink);
    ASSERT_TRUE(watchKey ? store_.WatchKey(&sink) : store_.WatchValue(true, u"ZntApoGlobal"));
    ASSERT_EQ(ChildProcess::Start("ControlAppWrites", {"1"}).Wait(), 0);
    // Guarantees that the next write falls into the time in which the watcher thread is held.
    ASSERT_TRUE(sink.WaitEntered());
    ASSERT_EQ(ChildProcess::Start("ControlAppWrites", {"2"}).Wait(), 0);
    sink.Release();
    if (watchKey) {
      // At least two calls, one for each write; the comparison leaves room for more.
      EXPECT_TRUE(WaitUntil(sink.event, [&] { return sink.registryChanged.load() >= 2; }));
      EXPECT_TRUE(store_.WatchKey(nullptr));
    } else {
      EXPECT_TRUE(WaitUntil(sink.event, [&] { return LongOf(set_, u"Gain") == 2; }));
      EXPECT_TRUE(store_.WatchValue(false, nullptr));
    }
    set_.RemoveNotify(&sink);
  }
}

// Writes Gain 1..args[1] as records into the value args[0].
ZNT_CHILD_ROLE(ControlAppWritesMany) {
  const std::u16string name = platform::Utf8ToWide(args[0]);
  const int count = std::stoi(args[1]);
  // Counting upwards makes the last write recognisable: the value ends as args[1].
  for (int i = 1; i <= count; ++i) WriteRecords(name.c_str(), i);
  return 0;
}

// A sink that takes a moment over each change, as a watcher thread does on
// a loaded machine.
class SlowSink : public SignallingSink {
 public:
  void OnPropertyChanged(ZNTPropertySet* set, const PropertyEntry& entry) override {
    // The delay comes before the signal, so writes pile up while the watcher is still busy with an
    // earlier one.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    SignallingSink::OnPropertyChanged(set, entry);
  }
};

// Under a stream of writes by several processes, the watched value's last
// write is the one the set ends with.
TEST_F(RegistryStore, TheLastOfManyChangesIsRead) {
  WriteRecords(u"ZntApoGlobal", 0);
  set_.SetLong(u"Gain", 0);
  SlowSink sink;
  set_.AddNotify(&sink);
  ASSERT_TRUE(store_.WatchValue(true, u"ZntApoGlobal"));
  constexpr int kWrites = 300;
  std::vector<ChildProcess> writers;
  for (const char* other : {"Other1", "Other2", "Other3"}) {
    writers.push_back(ChildProcess::Start("ControlAppWritesMany", {other, "50"}));
  }
  writers.push_back(ChildProcess::Start("ControlAppWritesMany",
                                        {"ZntApoGlobal", std::to_string(kWrites)}));
  for (ChildProcess& writer : writers) ASSERT_EQ(writer.Wait(), 0);
  EXPECT_TRUE(WaitUntil(sink.event, [&] { return LongOf(set_, u"Gain") == kWrites; }));
  store_.WatchValue(/*enable=*/false, nullptr);
  set_.RemoveNotify(&sink);
}

// Reads through the store on this thread race the watcher's own reads while
// another process keeps writing: no data race on the store, and every read
// that replaced the set left one whole version in it.
TEST_F(RegistryStore, ReadsRacingTheWatcherAreSafe) {
  WriteRecords(u"ZntApoGlobal", 0);
  ASSERT_TRUE(store_.WatchValue(true, u"ZntApoGlobal"));
  ChildProcess writer = ChildProcess::Start("ControlAppWritesMany", {"ZntApoGlobal", "300"});
  for (int i = 0; i < 300; ++i) {
    if (store_.ReadBinary(u"ZntApoGlobal", /*merge=*/false, /*overwriteExisting=*/false,
                          /*addMissing=*/false)) {
      EXPECT_NE(LongOf(set_, u"Gain"), -12345);
    }
    store_.ReadBinary(u"ZntApoGlobal", /*merge=*/true, /*overwriteExisting=*/true,
                      /*addMissing=*/false);
  }
  EXPECT_EQ(writer.Wait(), 0);
  store_.WatchValue(/*enable=*/false, nullptr);
}

TEST_F(ZNTPropertySetRegistryLife, TheDestructorStopsWatchingAndUnregisters) {
  ZNTPropertySetThreadsafe set;
  SignallingSink sink;
  {
    ZNTPropertySetRegistry store;
    store.SetPropertySet(&set);
    HKEY key = OpenKey(kWriterRights);
    store.SetKey(key);
    RegCloseKey(key);
    store.SetAutoSave(/*enable=*/true, u"Auto");
    ASSERT_TRUE(store.WatchKey(&sink));
  }
  set.SetLong(u"After", 1);  // the store is gone: nothing is written
  DWORD type = 0;
  std::vector<BYTE> data;
  EXPECT_FALSE(GetRaw(u"Auto", &type, &data));
}

}  // namespace
