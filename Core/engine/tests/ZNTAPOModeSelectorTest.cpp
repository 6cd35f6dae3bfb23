// ZNT_TEST_THREADED
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Core/engine/ZNTAPOModeSelector.h"
#include "Core/engine/tests/EndpointSettingsFixture.h"
#include "Platform/testing/ChildProcess.h"

namespace {

using namespace settings_test;
using znt::testing::ChildProcess;

constexpr const char16_t* kModeValue = u"ZntApoCurrOpMode";

// Runs in the child process. The first argument is the product key, and the others are handled by
// RunWriter in the order given.
ZNT_CHILD_ROLE(ControlAppWrites) { return RunWriter(args); }

// The counter is atomic because the selector's watcher raises it while the test thread is running.
class ModeSink : public IZNTAPOModeSelectorNotify {
 public:
  void OnModeChanged() override { ++changes; }
  std::atomic<int> changes{0};
};

// Records the changes of the selector's set, beside the selector itself.
class ValueSink : public IZNTPropertySetNotify {
 public:
  // The name is narrowed character by character, which is enough for the ASCII names used here. A
  // value that is not a std::string is not copied, so it is recorded without its content.
  void OnPropertyChanged(ZNTPropertySet*, const PropertyEntry& entry) override {
    ZNTKVCValue v;
    v.name = std::string(entry.name.begin(), entry.name.end());
    if (entry.value.type() == typeid(std::string)) v.value = entry.value;
    recorder.Add(v.name + "=" + v.GetString());
  }
  bool OnPropertySet(ZNTPropertySet*, const PropertyEntry&) override { return false; }
  Recorder recorder;
};

// Opens the protected set to the tests, so they can read the merged values without GetMode and
// attach a sink of their own.
class ProbedSelector : public ZNTAPOModeSelector {
 public:
  ZNTPropertySet& values() { return m_values; }
};

std::string Mode(const ZNTAPOModeKey& key) {
  return key.GetOperatingMode().GetString() + "/" + key.GetSpeakerType().GetString();
}

class ModeSelectorTest : public settings_test::EndpointSettingsTest {};
class ModeSelectorAcrossProcessesTest : public settings_test::EndpointSettingsTest {};

TEST_F(ModeSelectorTest, GetModeReadsTheStoredKey) {
  struct Case {
    const char* what;
    StoredValue stored;
    bool valid;
    const char* mode;
  } cases[] = {
      {"no value: the key given to Open", {}, false, "Game/Headphones"},
      {"a valid key",
       {REG_BINARY, {"KAPO3-Operating Mode=SMusic", "KAPO3-Speaker Type=SSpeakers"}},
       true,
       "Music/Speakers"},
      {"only the operating mode", {REG_BINARY, {"KAPO3-Operating Mode=SMovie"}}, false,
       "Movie/KAPO3-Disabled"},
      {"wide texts", {REG_BINARY, {"KAPO3-Operating Mode=WMovie", "KAPO3-Speaker Type=WHeadphones"}},
       true, "Movie/Headphones"},
      {"a stored key that is invalid",
       {REG_BINARY, {"KAPO3-Operating Mode=SKAPO3-Undefined", "KAPO3-Speaker Type=SSpeakers"}},
       false,
       "KAPO3-Undefined/Speakers"},
      {"an empty value", {REG_BINARY}, false, "Game/Headphones"},
      {"not binary", {REG_DWORD, {}, {1, 0, 0, 0}}, false, "Game/Headphones"},
  };
  // The value is cleared before Open and stored only afterwards, and no notification is set. What
  // comes out was therefore read by GetMode itself, not merged by Open or by a watcher. False does
  // not mean that the key is left alone: with nothing readable stored, it still receives the texts
  // given to Open.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ZNTAPOEndpointInfo endpoint = MakeEndpoint();
    ASSERT_TRUE(PutValue(endpoint.productKey, kModeValue, {}));
    ZNTAPOModeSelector selector;
    ASSERT_TRUE(selector.Open(endpoint, Key("Game", "Headphones")));
    ASSERT_TRUE(PutValue(endpoint.productKey, kModeValue, c.stored));
    // Texts that no case expects, so a GetMode that returned false without filling the key would
    // be noticed.
    ZNTAPOModeKey out = Key("Stale", "Stale");
    EXPECT_EQ(selector.GetMode(out), c.valid);
    EXPECT_EQ(Mode(out), c.mode);
  }
}

TEST_F(ModeSelectorTest, OpenMergesTheStoredKeyOverTheDefaults) {
  const ZNTAPOEndpointInfo endpoint = MakeEndpoint();
  ASSERT_TRUE(WriteRecords(endpoint.productKey, kModeValue, {"KAPO3-Speaker Type=SHeadphones"}));
  ProbedSelector selector;
  // Here a missing name keeps the text given to Open: "Music" stays and only the speaker type
  // becomes "Headphones". GetMode differs, since a stored key without a speaker type gives
  // "KAPO3-Disabled" there.
  ASSERT_TRUE(selector.Open(endpoint, Key("Music", "Speakers")));
  std::string mode;
  std::string speaker;
  EXPECT_TRUE(selector.values().GetString(u"KAPO3-Operating Mode", mode));
  EXPECT_TRUE(selector.values().GetString(u"KAPO3-Speaker Type", speaker));
  EXPECT_EQ(mode + "/" + speaker, "Music/Headphones");
}

TEST_F(ModeSelectorTest, WithoutTheProductKeyNothingIsReadOrWatched) {
  ZNTAPOModeSelector selector;
  EXPECT_FALSE(selector.Open(MakeEndpoint(kGuidText, false), Key("Music", "Speakers")));
  ZNTAPOModeKey out;
  EXPECT_FALSE(selector.GetMode(out));
  EXPECT_EQ(Mode(out), "Music/Speakers");  // the defaults stay in the set

  // A selector reopened for a missing key forgets the old one.
  const ZNTAPOEndpointInfo good = MakeEndpoint(kOtherGuidText);
  ASSERT_TRUE(WriteRecords(good.productKey, kModeValue,
                           {"KAPO3-Operating Mode=SMovie", "KAPO3-Speaker Type=SSpeakers"}));
  ASSERT_TRUE(selector.Open(good, ZNTAPOModeKey()));
  EXPECT_TRUE(selector.GetMode(out));
  // If the old product key were still in use, the next GetMode would find "Movie/Speakers" and
  // return true.
  EXPECT_FALSE(selector.Open(MakeEndpoint(kGuidText, false), ZNTAPOModeKey()));
  EXPECT_FALSE(selector.GetMode(out));
}

TEST_F(ModeSelectorAcrossProcessesTest, OneNotificationPerChangedValue) {
  const ZNTAPOEndpointInfo endpoint = MakeEndpoint();
  ASSERT_TRUE(WriteRecords(endpoint.productKey, kModeValue,
                           {"KAPO3-Operating Mode=SMusic", "KAPO3-Speaker Type=SSpeakers"}));
  ProbedSelector selector;
  ASSERT_TRUE(selector.Open(endpoint, ZNTAPOModeKey()));
  ValueSink values;
  // Attached after Open, so the merge of the stored "Music/Speakers" is not recorded, and before
  // SetNotify, so later changes are.
  selector.values().AddNotify(&values);
  ModeSink sink;
  ASSERT_TRUE(selector.SetNotify(&sink));

  // Changes that follow each other closely may be read in one go, so the
  // writer waits until the first one was heard.
  const std::string heard = znt::testing::MarkerPath("heard");
  ChildProcess writer = ChildProcess::Start(
      "ControlAppWrites",
      {Narrow(endpoint.productKey),
       "ZntApoCurrOpMode|KAPO3-Operating Mode=SMovie|KAPO3-Speaker Type=SSpeakers", "@" + heard,
       "ZntApoCurrOpMode|KAPO3-Operating Mode=SMovie|KAPO3-Speaker Type=SSpeakers",  // again
       "QWORD|ZntApoCfgLatency",                                                     // latency cache
       "ApoOpMode:Movie/Speakers|Gain=L2",
       "ZntApoCurrOpMode|KAPO3-Operating Mode=SGame|KAPO3-Speaker Type=SHeadphones"});
  // The writer is held at the "@" marker until "Movie" has been recorded. Without this wait "Game"
  // could overwrite it unread, and the list below would be one entry short.
  ASSERT_TRUE(values.recorder.WaitFor(1));
  znt::testing::TouchFile(heard);
  ASSERT_EQ(writer.Wait(), 0);
  ASSERT_TRUE(values.recorder.WaitFor(3));
  // A last change from here: every earlier wake-up has been handled once the
  // set reports it.
  ASSERT_TRUE(WriteRecords(endpoint.productKey, kModeValue,
                           {"KAPO3-Operating Mode=SChat", "KAPO3-Speaker Type=SHeadphones"}));
  ASSERT_TRUE(values.recorder.WaitFor(4));
  // The repeated "Movie" and the two writes to other value names add nothing. "Movie" counts once,
  // "Game" with "Headphones" twice and "Chat" once, which makes four.
  EXPECT_EQ(values.recorder.Calls(),
            (std::vector<std::string>{"KAPO3-Operating Mode=Movie", "KAPO3-Operating Mode=Game",
                                      "KAPO3-Speaker Type=Headphones",
                                      "KAPO3-Operating Mode=Chat"}));
  // This has to come before the counter is read and before the value sink is removed, because
  // until it returns the watcher may still call both sinks.
  EXPECT_TRUE(selector.SetNotify(nullptr));  // waits for the watcher
  EXPECT_EQ(sink.changes.load(), 4);
  selector.values().RemoveNotify(&values);
}

TEST_F(ModeSelectorAcrossProcessesTest, GetModeRacesTheWatcherSafely) {
  const ZNTAPOEndpointInfo endpoint = MakeEndpoint();
  ZNTAPOModeSelector selector;
  ASSERT_TRUE(selector.Open(endpoint, Key("Music", "Speakers")));
  ModeSink sink;
  ASSERT_TRUE(selector.SetNotify(&sink));
  std::vector<std::string> writes = {Narrow(endpoint.productKey)};
  for (int i = 1; i <= 200; ++i) {
    // The speaker type is the same in all 200 writes and in the key given to Open, so a reader
    // that sees another text has caught a key halfway through a change.
    writes.push_back("ZntApoCurrOpMode|KAPO3-Operating Mode=SMode" + std::to_string(i) +
                     "|KAPO3-Speaker Type=SSpeakers");
  }
  ChildProcess writer = ChildProcess::Start("ControlAppWrites", writes);
  std::atomic<bool> done{false};
  // Wait blocks, so it has its own thread; both reading loops keep calling GetMode until the
  // writer has ended.
  std::thread waiter([&] {
    EXPECT_EQ(writer.Wait(), 0);
    done = true;
  });
  // This thread plays the settings thread, another one the real-time thread
  // after a pause; the watcher merges meanwhile.
  std::thread second([&] {
    while (!done) {
      ZNTAPOModeKey out;
      selector.GetMode(out);
      EXPECT_EQ(out.GetSpeakerType().GetString(), "Speakers");
    }
  });
  while (!done) {
    ZNTAPOModeKey out;
    selector.GetMode(out);
    EXPECT_EQ(out.GetSpeakerType().GetString(), "Speakers");
  }
  second.join();
  waiter.join();
  ZNTAPOModeKey out;
  EXPECT_TRUE(selector.GetMode(out));
  // The writer has exited by now, so the last of its writes, "Mode200", is the stored one.
  EXPECT_EQ(Mode(out), "Mode200/Speakers");
  EXPECT_TRUE(selector.SetNotify(nullptr));
}

}  // namespace
