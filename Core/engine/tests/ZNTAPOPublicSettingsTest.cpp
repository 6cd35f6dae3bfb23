// ZNT_TEST_THREADED
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Core/engine/ZNTAPOPublicSettings.h"
#include "Core/engine/tests/EndpointSettingsFixture.h"
#include "Platform/sync/Sync.h"
#include "Platform/testing/ChildProcess.h"

namespace {

using namespace settings_test;
using znt::testing::ChildProcess;

constexpr const char16_t* kMusicValue = u"ApoOpMode:Music/Speakers";

ZNT_CHILD_ROLE(ControlAppWrites) { return RunWriter(args); }

class PublicSettingsTest : public settings_test::EndpointSettingsTest {};
class PublicSettingsAcrossProcessesTest : public settings_test::EndpointSettingsTest {};

TEST_F(PublicSettingsTest, OpenAndGetValuesTakeStoredValuesOfPublicControlsOnly) {
  struct Case {
    const char* what;
    StoredValue stored;
    bool read;  // GetValues' result
    const char* gain;
    const char* bass;
  } cases[] = {
      {"no value", {}, false, "0", "0"},
      {"stored values", {REG_BINARY, {"Gain=L5", "Bass=S3", "Treble=L9"}}, true, "5", "3"},
      {"an empty value", {REG_BINARY}, false, "0", "0"},
      {"not binary", {REG_DWORD, {}, {1, 0, 0, 0}}, false, "0", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ZNTAPOEndpointInfo endpoint = MakeEndpoint();
    ASSERT_TRUE(PutValue(endpoint.productKey, kMusicValue, c.stored));

    ZNTAPOPublicSettings settings;
    ASSERT_TRUE(settings.Open(endpoint, MusicMode()));
    ZNTKVCValueList list;
    list.values["Stale"] = Text("Stale", "x");
    EXPECT_EQ(settings.GetValues(list, true), c.read);
    EXPECT_EQ(list.values.size(), 3u);
    EXPECT_EQ(ValueText(list, "Gain"), c.gain);
    EXPECT_EQ(ValueText(list, "Bass"), c.bass);
    EXPECT_EQ(ValueText(list, "Label"), "none");
    EXPECT_EQ(list.Find("Treble"), nullptr);  // stored, but no public control
  }
}

TEST_F(PublicSettingsTest, GetValuesReadsTheRegistryAgainAndRefreshesAGivenList) {
  const ZNTAPOEndpointInfo endpoint = MakeEndpoint();
  ZNTAPOPublicSettings settings;
  ASSERT_TRUE(settings.Open(endpoint, MusicMode()));
  ASSERT_TRUE(WriteRecords(endpoint.productKey, kMusicValue, {"Gain=L4", "Label=Wloud"}));

  // A list that already has names keeps them and only takes their values.
  ZNTKVCValueList list = List({Text("Gain", "x"), Text("Other", "kept")});
  EXPECT_TRUE(settings.GetValues(list, false));
  EXPECT_EQ(list.values.size(), 2u);
  EXPECT_EQ(ValueText(list, "Gain"), "4");
  EXPECT_EQ(ValueText(list, "Other"), "kept");

  ZNTKVCValueList all;
  EXPECT_TRUE(settings.GetValues(all, true));
  EXPECT_EQ(ValueText(all, "Label"), "loud");
}

TEST_F(PublicSettingsTest, WithoutTheProductKeyNothingIsRead) {
  ZNTAPOEndpointInfo endpoint = MakeEndpoint(kGuidText, /*createKey=*/false);
  ZNTAPOPublicSettings settings;
  EXPECT_FALSE(settings.Open(endpoint, MusicMode()));
  ZNTKVCValueList list;
  EXPECT_FALSE(settings.GetValues(list, true));
  EXPECT_TRUE(list.values.empty());

  // Reopened for a missing key after a good one: the old key is gone too.
  const ZNTAPOEndpointInfo good = MakeEndpoint(kOtherGuidText);
  ASSERT_TRUE(settings.Open(good, MusicMode()));
  EXPECT_FALSE(settings.Open(endpoint, MusicMode()));
  EXPECT_FALSE(settings.GetValues(list, true));
  EXPECT_TRUE(list.values.empty());
}

TEST_F(PublicSettingsAcrossProcessesTest, OneCallbackPerValueThatReallyChanged) {
  const ZNTAPOEndpointInfo endpoint = MakeEndpoint();
  ASSERT_TRUE(WriteRecords(endpoint.productKey, kMusicValue, {"Gain=L1", "Bass=L2"}));
  ZNTAPOPublicSettings settings;
  ASSERT_TRUE(settings.Open(endpoint, MusicMode()));
  SettingSink sink;
  ASSERT_TRUE(settings.SetNotify(&sink));

  const std::string music = "ApoOpMode:Music/Speakers";
  ChildProcess writer = ChildProcess::Start(
      "ControlAppWrites",
      {Narrow(endpoint.productKey),
       music + "|Gain=L5|Bass=L2|Treble=L8",  // Gain changes; Treble is no public control
       music + "|Gain=L5|Bass=L2|Treble=L9",  // written again unchanged
       "ApoOpMode:Movie/Speakers|Gain=L6",    // another mode's value
       "QWORD|ZntApoCfgLatency",              // another value of the key
       music + "|Gain=L5|Bass=L3"});          // Bass changes
  ASSERT_EQ(writer.Wait(), 0);
  // A last change from here: every wake-up of the writer's values has been
  // handled once it is reported.
  ASSERT_TRUE(WriteRecords(endpoint.productKey, kMusicValue, {"Gain=L5", "Bass=L3", "Label=Send"}));
  ASSERT_TRUE(sink.recorder.WaitFor(3));
  EXPECT_EQ(sink.recorder.Calls(), (std::vector<std::string>{"Gain=5", "Bass=3", "Label=end"}));
  EXPECT_TRUE(settings.SetNotify(nullptr));
}

TEST_F(PublicSettingsAcrossProcessesTest, ReadsRaceTheWatcherSafely) {
  const ZNTAPOEndpointInfo endpoint = MakeEndpoint();
  ZNTAPOPublicSettings settings;
  ASSERT_TRUE(settings.Open(endpoint, MusicMode()));
  SettingSink sink;
  ASSERT_TRUE(settings.SetNotify(&sink));
  std::vector<std::string> writes = {Narrow(endpoint.productKey)};
  for (int i = 1; i <= 200; ++i) {
    writes.push_back("ApoOpMode:Music/Speakers|Gain=L" + std::to_string(i) + "|Bass=L" +
                     std::to_string(i % 2));
  }
  ChildProcess writer = ChildProcess::Start("ControlAppWrites", writes);
  // Reads on this thread while the watcher merges the writer's values.
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    EXPECT_EQ(writer.Wait(), 0);
    done = true;
  });
  while (!done) {
    ZNTKVCValueList list;
    settings.GetValues(list, /*clear=*/true);
    EXPECT_EQ(list.values.size(), 3u);
  }
  waiter.join();
  ZNTKVCValueList list;
  EXPECT_TRUE(settings.GetValues(list, true));
  EXPECT_EQ(ValueText(list, "Gain"), "200");
  EXPECT_TRUE(settings.SetNotify(nullptr));
}

// ---- Stopping the watch while the watcher notifies -------------------------------

// Another sink of the value set, called before the settings object: it keeps
// the watcher inside the notification until the owner has begun to stop the
// watch, so that the settings object's own notification comes while the
// owner is stopping it.
class HoldingSink : public IZNTPropertySetNotify {
 public:
  HoldingSink()
      : entered(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        go(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~HoldingSink() override {
    CloseHandle(entered);
    CloseHandle(go);
  }
  void OnPropertyChanged(ZNTPropertySet*, const PropertyEntry&) override {
    SetEvent(entered);
    WaitForSingleObject(go, kGuardMs);
    // Long enough for the owner to be inside the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  bool OnPropertySet(ZNTPropertySet*, const PropertyEntry&) override { return false; }
  HANDLE entered;
  HANDLE go;
};

class ProbedSettings : public ZNTAPOPublicSettings {
 public:
  ~ProbedSettings() override { SetNotify(nullptr); }
  ZNTPropertySet& values() { return m_values; }
};

TEST_F(PublicSettingsTest, StoppingTheWatchDuringANotificationEnds) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destructor" : "SetNotify(null)");
    const ZNTAPOEndpointInfo endpoint = MakeEndpoint();
    ASSERT_TRUE(WriteRecords(endpoint.productKey, kMusicValue, {"Gain=L1"}));
    struct Rig {
      HoldingSink holder;  // at the lower address: notified first
      std::optional<ProbedSettings> settings;
    } rig;
    rig.settings.emplace();
    ASSERT_LT(static_cast<void*>(static_cast<IZNTPropertySetNotify*>(&rig.holder)),
              static_cast<void*>(static_cast<IZNTPropertySetNotify*>(&*rig.settings)));
    ASSERT_TRUE(rig.settings->Open(endpoint, MusicMode()));
    rig.settings->values().AddNotify(&rig.holder);
    SettingSink sink;
    ASSERT_TRUE(rig.settings->SetNotify(&sink));

    ASSERT_TRUE(WriteRecords(endpoint.productKey, kMusicValue, {"Gain=L2"}));
    ASSERT_EQ(WaitForSingleObject(rig.holder.entered, kGuardMs), WAIT_OBJECT_0);
    SetEvent(rig.holder.go);
    if (destroy) {
      rig.settings.reset();
    } else {
      EXPECT_TRUE(rig.settings->SetNotify(nullptr));
    }
    // Returned: the watcher has ended and the sink heard nothing after it.
    const size_t heard = sink.recorder.Calls().size();
    EXPECT_LE(heard, 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sink.recorder.Calls().size(), heard);
  }
}

}  // namespace
