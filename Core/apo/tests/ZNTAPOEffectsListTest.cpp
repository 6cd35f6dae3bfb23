// ZNT_TEST_THREADED
// The effects list worked out from the stored settings of a real endpoint
// (device registry, product key, signed configuration file), and the
// registry watcher that sets the engine's event for changes made by another
// process.
#include "Core/apo/ZNTAPOEffectsList.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Core/engine/ZNTAPOConfigurationFile.h"
#include "Core/settings/ZNTPropertySet.h"
#include "Core/settings/ZNTSystemNames.h"
#include "Platform/apo/Apo.h"
#include "Platform/base/CoTaskMem.h"
#include "Platform/base/FaultInjection.h"
#include "Platform/base/PlatformRoot.h"
#include "Platform/base/WideText.h"
#include "Platform/mmdevice/DeviceControl.h"
#include "Platform/module/PathTranslation.h"
#include "Platform/registry/Registry.h"
#include "Core/apo/tests/RegistryChangeWriter.h"
#include "Platform/testing/ChildProcess.h"

namespace {

// The same GUID as the next constant, differing only in the case of its hex letters. The table
// test passes both spellings and expects equal lists, so endpoint lookup must not depend on case.
constexpr char16_t kEndpoint[] = u"{1E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}";
constexpr char16_t kEndpointLower[] = u"{1e8a5d9f-aaaa-4bcd-8def-abcdef012345}";
// Differs from the first endpoint in one digit and is registered as unplugged, so it stands for a
// known endpoint that must still report no effects.
constexpr char16_t kOtherEndpoint[] = u"{2E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}";
constexpr GUID kNoMode = {};

// EXPECT rather than ASSERT, since a function that returns a value cannot use ASSERT. An
// unreadable file records a failure and yields empty text.
std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The configuration file an endpoint uses by default, below the platform root.
void PlaceConfiguration(const char* source) {
  // The product names its file by a platform path. The test writes through the host path, whose
  // separator is '/', so cutting at the last '/' leaves the directory that must exist before the
  // file can be opened.
  const std::string host = platform::HostPathFromPlatform(GetConfigFilePath());
  ASSERT_TRUE(platform::MakeDirectories(host.substr(0, host.rfind('/'))));
  // Truncation replaces whatever an earlier case placed at the same path, and binary mode keeps
  // the bytes exactly as in the source file.
  std::ofstream out(host, std::ios::binary | std::ios::trunc);
  out << ReadFile(source);
  // ASSERT in a void helper returns from the helper only: the calling test records the failure and
  // runs on.
  ASSERT_TRUE(out.good());
}

// The result is ignored on purpose: a file that is already absent is the state wanted.
void RemoveConfiguration() {
  std::remove(platform::HostPathFromPlatform(GetConfigFilePath()).c_str());
}

// A REG_BINARY value of property records under HKLM `keyPath`.
void StoreRecords(const ZNTWString& keyPath, const ZNTWString& valueName,
                  const std::vector<PropertyEntry>& entries) {
  // The records go through the product's own Serialize, so the tests carry no second description
  // of the binary layout that could drift from it.
  ZNTPropertySet set;
  for (const PropertyEntry& e : entries) set.Set(e.name.c_str(), e.value);
  std::vector<unsigned char> bytes;
  ASSERT_TRUE(set.Serialize(bytes));
  HKEY key = nullptr;
  // Opens the key or creates it together with any missing parents, so this works right after a
  // test has deleted the whole root.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, valueName.c_str(), 0, REG_BINARY, bytes.data(),
                           static_cast<DWORD>(bytes.size())),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// These two keep the stored type apart: Text(name, "1") holds a string and Long(name, 1) a number.
// The mixed table rows depend on that difference.
PropertyEntry Text(const char16_t* name, const char* text) { return {name, std::string(text)}; }
PropertyEntry Long(const char16_t* name, int32_t value) { return {name, ZNTLong(value)}; }

// Built from the upper-case spelling only. Registry key names ignore case, so the rows with the
// lower-case GUID still reach the values stored here.
ZNTWString ProductKey() { return ZNTWString(znt_names::kProductKeyRoot) + u"\\" + kEndpoint; }

void StoreCurrentMode(const char* mode) {
  // The speaker type must agree with the "/Speakers" suffix used when control values are stored.
  // With mode "Music" the matching value is named "ApoOpMode:Music/Speakers".
  StoreRecords(ProductKey(), znt_names::kCurrentOpModeValue,
               {Text(znt_names::kOperatingModeControlW, mode),
                Text(znt_names::kSpeakerTypeControlW, "Speakers")});
}

// Turns a list into text so that a mismatch prints readable GUIDs. Order counts in the comparison,
// and an empty list becomes empty text.
std::string Describe(const std::vector<GUID>& list) {
  std::string text;
  for (const GUID& g : list) text += platform::WideToUtf8(platform::GuidToString(g)) + " ";
  return text;
}

// One call through the object, the list copied out and freed as the engine does.
struct ListResult {
  HRESULT hr;
  std::vector<GUID> effects;
};
// Without an event the call also ends any watcher that an earlier call on the same list started;
// several watcher tests use it for just that.
ListResult Call(ZNTAPOEffectsList& list, UINT32 kind, const GUID& mode, const ZNTWString& guid,
                HANDLE event = nullptr) {
  GUID* ids = reinterpret_cast<GUID*>(0x1);  // poisoned: must be written
  UINT count = 0xDEAD;
  ListResult r{list.GetEffectsList(kind, mode, guid, &ids, &count, event), {}};
  if (SUCCEEDED(r.hr)) {
    // On success the two outputs must agree: no effects means a null pointer with count 0, two
    // effects a non-null pointer with count 2.
    EXPECT_EQ(ids == nullptr, count == 0);
    if (ids != nullptr) r.effects.assign(ids, ids + count);
    // Freed only after success. After a failure the pointer may still hold the poison value 0x1,
    // which was never allocated.
    CoTaskMemFree(ids);
  }
  return r;
}

class EffectsListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One active and one unplugged endpoint are registered before each test, so an empty list for
    // the second comes from its state and not from an unknown GUID.
    ASSERT_EQ(platform::AddAudioEndpoint(eRender, kEndpoint, DEVICE_STATE_ACTIVE), ERROR_SUCCESS);
    ASSERT_EQ(platform::AddAudioEndpoint(eRender, kOtherEndpoint, DEVICE_STATE_UNPLUGGED),
              ERROR_SUCCESS);
    ASSERT_EQ(list.Initialized(), S_OK);
  }

  // A new fixture is built for each test, so a watcher started on this list cannot outlive the
  // test: it ends when the member is destroyed.
  ZNTAPOEffectsList list;
};

// Which file lies at the default configuration path during a row. An unsigned or untrusted one
// must yield no mode effects, while a missing one still leaves speaker protection among the
// endpoint effects, which do not need the file.
enum class Config { kTrusted, kUnsigned, kUntrusted, kMissing };

// All rows share one list object and one registry, so each row first clears the stored values and
// sets the configuration file. No row may rely on what an earlier one left behind.
TEST_F(EffectsListTest, EffectsByKindEndpointModeAndStoredValues) {
  const GUID kEq = AUDIO_EFFECT_TYPE_EQUALIZER;
  const GUID kBass = AUDIO_EFFECT_TYPE_BASS_BOOST;
  const GUID kGuard = AUDIO_EFFECT_TYPE_SPEAKER_PROTECTION;
  // The Part's mixed public values: a long 1 and a text "1" count, "true" does not.
  const std::vector<PropertyEntry> mixed = {Long(u"VELQIN-GEQ Enable", 1),
                                            Text(u"VELQIN-KZHD Boost Enable", "1"),
                                            Text(u"VELQIN-MelvHD Enable", "true")};
  // The same three values give different lists by mode: under "Music" all three effects are
  // reported, under "Movie" only bass boost, because the other two names are not public controls
  // there.
  const std::vector<PropertyEntry> allOn = {Long(u"VELQIN-GEQ Enable", 1),
                                            Long(u"VELQIN-MelvHD Enable", 1),
                                            Long(u"VELQIN-KZHD Boost Enable", 1)};
  struct Case {
    const char* name;
    // As the row names show, 0 asks for local, 1 for stream, 2 for mode and 3 for endpoint
    // effects.
    UINT32 kind;
    const char16_t* guid;
    GUID mode;
    Config config;
    const char* currentMode;  // null: nothing stored
    // Values stored for the current mode, or null for none. They are written only when currentMode
    // is set too, because the mode is part of the value's name.
    const std::vector<PropertyEntry>* stored;
    std::vector<GUID> expected;
  };
  // For the mixed row under "Music", the long 1 turns the equalizer on, the text "1" turns bass
  // boost on, and "true" leaves loudness off, giving equalizer then bass boost. The "Night" row
  // stores no control value, so its equalizer comes from the configuration's default.
  const Case cases[] = {
      {.name = "local effects report nothing", .kind = 0, .guid = kEndpoint, .mode = kNoMode,
       .config = Config::kTrusted, .currentMode = "Music", .stored = &allOn, .expected = {}},
      {.name = "stream effects report nothing", .kind = 1, .guid = kEndpoint, .mode = kNoMode,
       .config = Config::kTrusted, .currentMode = "Music", .stored = &allOn, .expected = {}},
      {.name = "endpoint effects without a configuration", .kind = 3, .guid = kEndpoint,
       .mode = kNoMode, .config = Config::kMissing, .currentMode = nullptr, .stored = nullptr,
       .expected = {kGuard}},
      {.name = "endpoint GUID in lower case", .kind = 3, .guid = kEndpointLower, .mode = kNoMode,
       .config = Config::kMissing, .currentMode = nullptr, .stored = nullptr,
       .expected = {kGuard}},
      {.name = "not initialised for discovery", .kind = 3, .guid = u"", .mode = kNoMode,
       .config = Config::kTrusted, .currentMode = nullptr, .stored = nullptr, .expected = {}},
      {.name = "an endpoint that is not active", .kind = 3, .guid = kOtherEndpoint,
       .mode = kNoMode, .config = Config::kTrusted, .currentMode = nullptr, .stored = nullptr,
       .expected = {}},
      {.name = "raw processing mode", .kind = 3, .guid = kEndpoint,
       .mode = AUDIO_SIGNALPROCESSINGMODE_RAW, .config = Config::kTrusted,
       .currentMode = nullptr, .stored = nullptr, .expected = {}},
      {.name = "mode effects from mixed stored values", .kind = 2, .guid = kEndpoint,
       .mode = kNoMode, .config = Config::kTrusted, .currentMode = "Music", .stored = &mixed,
       .expected = {kEq, kBass}},
      {.name = "mode effects, GUID in lower case", .kind = 2, .guid = kEndpointLower,
       .mode = kNoMode, .config = Config::kTrusted, .currentMode = "Music", .stored = &mixed,
       .expected = {kEq, kBass}},
      {.name = "all three in table order", .kind = 2, .guid = kEndpoint, .mode = kNoMode,
       .config = Config::kTrusted, .currentMode = "Music", .stored = &allOn,
       .expected = {kEq, AUDIO_EFFECT_TYPE_LOUDNESS_EQUALIZER, kBass}},
      {.name = "unsigned configuration decides nothing", .kind = 2, .guid = kEndpoint,
       .mode = kNoMode, .config = Config::kUnsigned, .currentMode = "Music", .stored = &allOn,
       .expected = {}},
      {.name = "untrusted configuration decides nothing", .kind = 2, .guid = kEndpoint,
       .mode = kNoMode, .config = Config::kUntrusted, .currentMode = "Music", .stored = &allOn,
       .expected = {}},
      {.name = "no current mode stored", .kind = 2, .guid = kEndpoint, .mode = kNoMode,
       .config = Config::kTrusted, .currentMode = nullptr, .stored = &allOn, .expected = {}},
      {.name = "stored names that are no public control of the mode", .kind = 2,
       .guid = kEndpoint, .mode = kNoMode, .config = Config::kTrusted, .currentMode = "Movie",
       .stored = &allOn, .expected = {kBass}},
      {.name = "the mode's default without a stored value", .kind = 2, .guid = kEndpoint,
       .mode = kNoMode, .config = Config::kTrusted, .currentMode = "Night", .stored = nullptr,
       .expected = {kEq}},
      {.name = "mode effects in raw mode", .kind = 2, .guid = kEndpoint,
       .mode = AUDIO_SIGNALPROCESSINGMODE_RAW, .config = Config::kTrusted,
       .currentMode = "Music", .stored = &allOn, .expected = {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the current mode and control values of the previous row. The result is not checked,
    // as the root may not exist yet.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, znt_names::kProductKeyRoot);
    switch (c.config) {
      case Config::kTrusted: PlaceConfiguration(ZNT_EFFECTS_CONFIG); break;
      case Config::kUnsigned: PlaceConfiguration(ZNT_UNSIGNED_EFFECTS_CONFIG); break;
      case Config::kUntrusted: PlaceConfiguration(ZNT_UNTRUSTED_EFFECTS_CONFIG); break;
      case Config::kMissing: RemoveConfiguration(); break;
    }
    if (c.currentMode != nullptr) StoreCurrentMode(c.currentMode);
    // The row without a current mode therefore writes nothing to the registry, although it names a
    // set of values.
    if (c.stored != nullptr && c.currentMode != nullptr) {
      StoreRecords(ProductKey(), u"ApoOpMode:" + platform::Utf8ToWide(c.currentMode) + u"/Speakers",
                   *c.stored);
    }
    const ListResult r = Call(list, c.kind, c.mode, c.guid);
    // Having nothing to report is a success: an inactive endpoint, raw mode and a refused
    // configuration all return S_OK with an empty list.
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(Describe(r.effects), Describe(c.expected));
  }
}

TEST_F(EffectsListTest, NullOutputsAreRefusedBeforeAnythingHappens) {
  GUID* ids = nullptr;
  // A marker value: it must still be 7 after the refused call, which shows that the valid output
  // was not touched either.
  UINT count = 7;
  EXPECT_EQ(list.GetEffectsList(3, kNoMode, kEndpoint, nullptr, &count, nullptr), E_POINTER);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(list.GetEffectsList(3, kNoMode, kEndpoint, &ids, nullptr, nullptr), E_POINTER);
}

TEST_F(EffectsListTest, AListThatCannotBeAllocated) {
  const std::vector<GUID> two = {AUDIO_EFFECT_TYPE_EQUALIZER, AUDIO_EFFECT_TYPE_BASS_BOOST};
  GUID* ids = reinterpret_cast<GUID*>(0x1);
  UINT count = 0xDEAD;
  {
    // The failure lasts for the enclosing block only, so the same copy can succeed afterwards.
    platform::ScopedFailure failure("CoTaskMemAlloc");
    EXPECT_EQ(CopyEffectsList(two, &ids, &count), E_OUTOFMEMORY);
  }
  // When allocation fails the pointer is cleared but the count keeps its old value, so a caller
  // has to go by the result code and not by the count.
  EXPECT_EQ(ids, nullptr);
  EXPECT_EQ(count, 0xDEADu);
  ASSERT_EQ(CopyEffectsList(two, &ids, &count), S_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(ids[0], AUDIO_EFFECT_TYPE_EQUALIZER);
  EXPECT_EQ(ids[1], AUDIO_EFFECT_TYPE_BASS_BOOST);
  CoTaskMemFree(ids);
}

TEST_F(EffectsListTest, EventCopyHasOnlyTheRightToSet) {
  // A manual-reset event stays set until it is reset, so the later wait on the original can see
  // what was set through the copy.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE old = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE field = old;
  // The field is both input and output: the handle it holds is closed and replaced by the copy.
  ASSERT_TRUE(ZNTAPOEffectsList::DuplicateEventHandle(&field, event));
  EXPECT_FALSE(CloseHandle(old));  // the old handle in the field was closed
  EXPECT_NE(field, event);
  // The copy refers to the same event object, so setting it must signal the original, which is
  // checked two lines below.
  EXPECT_TRUE(SetEvent(field));
  EXPECT_EQ(WaitForSingleObject(field, 0), WAIT_FAILED);  // no right to wait
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);

  EXPECT_FALSE(ZNTAPOEffectsList::DuplicateEventHandle(&field, reinterpret_cast<HANDLE>(0x7777)));
  // A failed duplication leaves null in the field, not the earlier copy, so nothing can go on
  // signalling an event that was meant to be replaced.
  EXPECT_EQ(field, nullptr);
  // Only the original is left to close: the old handle was closed by the first duplication and the
  // field is null.
  CloseHandle(event);
}

TEST_F(EffectsListTest, AnEventThatCannotBeDuplicatedFailsTheCall) {
  // With a usable configuration and an active endpoint, the event is the only thing in these calls
  // that can make them fail.
  PlaceConfiguration(ZNT_EFFECTS_CONFIG);
  GUID* ids = reinterpret_cast<GUID*>(0x1);
  UINT count = 0xDEAD;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  {
    platform::ScopedFailure failure("DuplicateHandle");
    // Here a valid event meets an injected failure, and just failing is required. The next call
    // passes a value that is no handle and pins the exact error code.
    EXPECT_TRUE(FAILED(list.GetEffectsList(3, kNoMode, kEndpoint, &ids, &count, event)));
  }
  EXPECT_EQ(list.GetEffectsList(3, kNoMode, kEndpoint, &ids, &count,
                                reinterpret_cast<HANDLE>(0x7777)),
            HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
  EXPECT_EQ(ids, reinterpret_cast<GUID*>(0x1));  // neither output written
  EXPECT_EQ(count, 0xDEADu);
  CloseHandle(event);
}

// ---- The watcher and another process ----------------------------------------

class EffectsWatcherTest : public EffectsListTest {
 protected:
  // Runs before the fixture's members are destroyed, so the list may still be watching while these
  // handles are closed. That works because the list signals its own duplicate, not the caller's
  // handle.
  void TearDown() override {
    for (HANDLE e : events_) CloseHandle(e);
  }
  HANDLE NewEvent() {
    // Manual reset and initially unset: a notification stays visible through any number of
    // zero-length waits until a test resets the event.
    events_.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    return events_.back();
  }
  // Changes are made until another object's watcher sees them; `unwatched`,
  // whose watcher is gone, is not set by them.
  void ExpectNotSetByChanges(HANDLE unwatched, const char* subKey) {
    // Reset first, because the event may still be set from the time when it was watched. Call this
    // only once that watcher has ended.
    ResetEvent(unwatched);
    // Absence cannot be awaited, so a second list serves as the yardstick: once its event is set,
    // changes have demonstrably been delivered, and a zero wait on the unwatched event is enough.
    ZNTAPOEffectsList witness;
    HANDLE witnessEvent = NewEvent();
    // Kind 0 with an empty GUID does no registry work, so the witness's own call adds no change to
    // the ones being tested.
    ASSERT_EQ(Call(witness, 0, kNoMode, u"", witnessEvent).hr, S_OK);
    apotest::ChangeAndExpectSet(witnessEvent, subKey);
    EXPECT_EQ(WaitForSingleObject(unwatched, 0), WAIT_TIMEOUT);
  }

 private:
  std::vector<HANDLE> events_;
};

TEST_F(EffectsWatcherTest, ChangesOfAnotherProcessSetTheEngineEvent) {
  HANDLE event = NewEvent();
  ASSERT_EQ(Call(list, 3, kNoMode, kEndpoint, event).hr, S_OK);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "the call's own work is not a change";
  apotest::ChangeAndExpectSet(event, "Elsewhere");
  // Once set it is set again for later changes: the watch is armed anew.
  ResetEvent(event);
  // This change lies two levels down, so the watch must cover the whole subtree and not just
  // direct children.
  apotest::ChangeAndExpectSet(event, "Deeper\\Still");
}

// Opens without creating, so the check itself causes no change that a watcher could hear. Any
// failure to open counts as absent.
bool KeyExists(const ZNTWString& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

// The enumeration of the first call creates the endpoint's product key (and
// the root when it is missing); that is the call's own work, not a change
// the engine must hear of.
TEST_F(EffectsWatcherTest, AFirstCallThatCreatesTheProductKeySetsNoEvent) {
  PlaceConfiguration(ZNT_EFFECTS_CONFIG);
  const struct {
    const char* name;
    UINT32 kind;
    // Null deletes nothing further: only the endpoint's product key is missing then, and the root
    // stays.
    const char16_t* deleted;  // below HKLM, before the call
  } cases[] = {
      {"endpoint effects, root present, no product key", 3, nullptr},
      {"endpoint effects, no root", 3, znt_names::kProductKeyRoot},
      {"endpoint effects, not even the maker's key", 3, u"Software\\Orvell"},
      {"mode effects, root present, no product key", 2, nullptr},
      {"mode effects, no root", 2, znt_names::kProductKeyRoot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HKEY root = nullptr;
    // Every row starts with the root present, whatever the previous row deleted; the row's own
    // deletion then sets the wanted state.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, znt_names::kProductKeyRoot, 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &root, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(root);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, ProductKey().c_str());
    if (c.deleted != nullptr) RegDeleteTreeW(HKEY_LOCAL_MACHINE, c.deleted);
    // Without this precondition the later check that the call made the key would prove nothing.
    ASSERT_FALSE(KeyExists(ProductKey()));
    // The previous row's watcher still runs during the deletions above and may signal its event. A
    // fresh event keeps those signals out of this row.
    HANDLE event = NewEvent();
    ASSERT_EQ(Call(list, c.kind, kNoMode, kEndpoint, event).hr, S_OK);
    ASSERT_TRUE(KeyExists(ProductKey())) << "the call made the product key";
    // No wait is long enough to show that nothing comes; this one gives a
    // notification of the call's own writes ample time to arrive.
    EXPECT_EQ(WaitForSingleObject(event, 300), WAIT_TIMEOUT);
    // Shows that the silence before was not that of a dead watcher: a real change is still heard.
    apotest::ChangeAndExpectSet(event, "AfterTheFirstCall");
  }
}

// The watch is armed before the call returns: a change made at once after it
// is never lost.
TEST_F(EffectsWatcherTest, AChangeRightAfterTheCallAlwaysSetsTheEvent) {
  // A watch armed too late would lose a change only now and then, so the race is tried many times.
  constexpr int kRepeats = 200;
  constexpr int kGuardMs = 5000;  // only against a change that was lost
  HANDLE event = NewEvent();
  HKEY key = nullptr;
  // Opened once before the loop, so that only a single value write separates the return of the
  // call from the change.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (ProductKey() + u"\\Quick").c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  for (DWORD i = 0; i < kRepeats; ++i) {
    SCOPED_TRACE(i);
    ResetEvent(event);
    // Kind 0 does no registry work: the call returns as fast as it can.
    ASSERT_EQ(Call(list, 0, kNoMode, u"", event).hr, S_OK);
    // The loop counter is the data, so each round writes a value that differs from the last. DWORD
    // gives it the four bytes that REG_DWORD needs.
    ASSERT_EQ(RegSetValueExW(key, u"Written", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i),
                             sizeof(i)),
              ERROR_SUCCESS);
    // The wait ends as soon as the event is set, so the long limit costs time only when a change
    // is lost.
    ASSERT_EQ(WaitForSingleObject(event, kGuardMs), WAIT_OBJECT_0) << "the change was lost";
  }
  RegCloseKey(key);
}

TEST_F(EffectsWatcherTest, AMissingRootIsWatchedOnceItExistsAndNeverCreatedForTheWatch) {
  const struct {
    const char* name;
    const char16_t* deleted;
  } cases[] = {
      {"the root is missing", znt_names::kProductKeyRoot},
      {"the maker's key is missing too", u"Software\\Orvell"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, c.deleted);
    HANDLE event = NewEvent();
    // Not in discovery mode: the call itself creates no product key.
    ASSERT_EQ(Call(list, 2, kNoMode, u"", event).hr, S_OK);
    // The watcher ended (joined by a call without an event) has made nothing.
    ASSERT_EQ(Call(list, 2, kNoMode, u"").hr, S_OK);
    // In the second row this is the parent key, so both checks are needed there: neither the root
    // nor anything above it may be created just to have something to watch.
    EXPECT_FALSE(KeyExists(c.deleted));
    EXPECT_FALSE(KeyExists(znt_names::kProductKeyRoot));

    ASSERT_EQ(Call(list, 2, kNoMode, u"", event).hr, S_OK);
    // Keys made elsewhere that are not the root tell the engine nothing.
    HKEY other = nullptr;
    // In the second row this also creates the missing parent key, one step on the way to the root,
    // and even that must not signal the engine.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Orvell\\Other", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &other, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(other);
    EXPECT_EQ(WaitForSingleObject(event, 200), WAIT_TIMEOUT);
    // The root made by another process is heard, and watched from then on.
    apotest::ChangeAndExpectSet(event, "Later");
    ResetEvent(event);
    // The first change created the root. This one lies deeper below it, so it is heard only if the
    // watch has moved on to the root's subtree.
    apotest::ChangeAndExpectSet(event, "Later\\Again");
    // Ends the watcher before the next row deletes the keys, so that deletion happens unwatched.
    ASSERT_EQ(Call(list, 2, kNoMode, u"").hr, S_OK);
  }
}

TEST_F(EffectsWatcherTest, RawModeAndNoEffectsStillWatch) {
  HANDLE event = NewEvent();
  // Raw mode reports no effects, but the event must be taken all the same, or the engine would
  // miss every later change.
  const ListResult r = Call(list, 2, AUDIO_SIGNALPROCESSINGMODE_RAW, kEndpoint, event);
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_TRUE(r.effects.empty());
  apotest::ChangeAndExpectSet(event, "Raw");
}

TEST_F(EffectsWatcherTest, ANewEventReplacesTheFirstAndNoEventStopsWatching) {
  HANDLE first = NewEvent();
  HANDLE second = NewEvent();
  ASSERT_EQ(Call(list, 3, kNoMode, kEndpoint, first).hr, S_OK);
  ASSERT_EQ(Call(list, 3, kNoMode, kEndpoint, second).hr, S_OK);
  // The first watcher was joined by the second call: nothing sets it now.
  ResetEvent(first);
  // Waiting for the second event first proves that a change was delivered, which makes the zero
  // wait on the first event meaningful.
  apotest::ChangeAndExpectSet(second, "Replaced");
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);

  // A call without an event leaves no watcher.
  ASSERT_EQ(Call(list, 3, kNoMode, kEndpoint).hr, S_OK);
  ExpectNotSetByChanges(second, "Unwatched");
}

TEST_F(EffectsWatcherTest, DestroyingTheListStopsItsWatcher) {
  HANDLE event = NewEvent();
  {
    // Destroyed at the end of the block, which must stop its watcher. The event belongs to the
    // fixture and stays valid for the check afterwards.
    ZNTAPOEffectsList own;
    ASSERT_EQ(Call(own, 3, kNoMode, kEndpoint, event).hr, S_OK);
  }
  ExpectNotSetByChanges(event, "AfterDestruction");
}

}  // namespace
