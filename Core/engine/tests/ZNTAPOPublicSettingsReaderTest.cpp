// ZNT_TEST_THREADED
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/engine/ZNTAPOPublicSettingsReader.h"
#include "Core/engine/tests/EndpointSettingsFixture.h"
#include "Platform/sync/Sync.h"
#include "Platform/testing/ChildProcess.h"

namespace {

using namespace settings_test;
using znt::testing::ChildProcess;

// These tests drive a reader that loads one operating mode's public settings from an endpoint's
// product key and signals a caller's event when that key changes. Each test makes an endpoint,
// puts values under its key, opens the reader for a mode and compares what Read leaves in the
// list. The tests across processes have a child process do the writing, then wait on the event.
// Events are declared before the reader so that they are destroyed after it.
constexpr const char16_t* kMusicValue = u"ApoOpMode:Music/Speakers";

ZNT_CHILD_ROLE(ControlAppWrites) { return RunWriter(args); }

// The event resets itself: a successful wait uses the signal up, so one write's signal cannot
// satisfy the check for the next write unless the key was reported more than once.
class Event {
 public:
  Event() : handle(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~Event() { CloseHandle(handle); }
  // The wait is bounded, so a missing notification ends as a failed expectation instead of a hang.
  bool Signalled() const { return WaitForSingleObject(handle, kGuardMs) == WAIT_OBJECT_0; }
  HANDLE handle;
};

class PublicSettingsReaderTest : public settings_test::EndpointSettingsTest {};
class PublicSettingsReaderAcrossProcessesTest : public settings_test::EndpointSettingsTest {};

TEST_F(PublicSettingsReaderTest, ReadGivesTheDefaultsWithStoredPublicValues) {
  struct Case {
    const char* what;
    StoredValue stored;
    bool read;
  } cases[] = {
      {"stored values", {REG_BINARY, {"Gain=L5", "Treble=L9"}}, true},
      {"no value", {}, false},
      {"an empty value", {REG_BINARY}, false},
      {"not binary", {REG_DWORD, {}, {1, 0, 0, 0}}, false},
      {"records that do not parse", {REG_BINARY, {}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ZNTAPOEndpointInfo endpoint = MakeEndpoint();
    ASSERT_TRUE(PutValue(endpoint.productKey, kMusicValue, c.stored));
    ZNTAPOPublicSettingsReader reader;
    ASSERT_TRUE(reader.Open(endpoint, MusicMode(), nullptr));
    // The list starts with an unrelated entry. A failing Read has to empty it and a successful one
    // has to replace it, so leftovers would show in either branch.
    ZNTKVCValueList list = List({Text("Stale", "x")});
    EXPECT_EQ(reader.Read(list), c.read);
    if (!c.read) {
      EXPECT_TRUE(list.values.empty());
      continue;
    }
    // Three entries are the music mode's public controls Gain, Bass and Label. Only Gain is
    // stored, as 5, so Bass keeps its default 0.
    EXPECT_EQ(list.values.size(), 3u);
    EXPECT_EQ(ValueText(list, "Gain"), "5");
    EXPECT_EQ(ValueText(list, "Bass"), "0");
    EXPECT_EQ(list.Find("Treble"), nullptr);  // stored, but no public control
  }
}

TEST_F(PublicSettingsReaderTest, WithoutTheProductKeyNothingIsRead) {
  Event event;  // outlives the reader, which does not own it
  ZNTAPOPublicSettingsReader reader;
  // The false argument leaves the product key out, so Open fails, and the later Read must fail too
  // and still clear the list.
  EXPECT_FALSE(reader.Open(MakeEndpoint(kGuidText, false), MusicMode(), event.handle));
  ZNTKVCValueList list = List({Text("Stale", "x")});
  EXPECT_FALSE(reader.Read(list));
  EXPECT_TRUE(list.values.empty());
}

TEST_F(PublicSettingsReaderTest, ReopenedForAnotherModeReadsThatModesValue) {
  const ZNTAPOEndpointInfo endpoint = MakeEndpoint();
  ASSERT_TRUE(WriteRecords(endpoint.productKey, kMusicValue, {"Gain=L5"}));
  ASSERT_TRUE(WriteRecords(endpoint.productKey, u"ApoOpMode:Movie/Speakers", {"Gain=L6"}));
  ZNTAPOPublicSettingsReader reader;
  ASSERT_TRUE(reader.Open(endpoint, MusicMode(), nullptr));
  ZNTKVCValueList list;
  ASSERT_TRUE(reader.Read(list));
  EXPECT_EQ(ValueText(list, "Gain"), "5");
  // There is no close in between: opening for another mode must switch both the value that is read
  // and the set of controls.
  ASSERT_TRUE(reader.Open(endpoint, MovieMode(), nullptr));
  ASSERT_TRUE(reader.Read(list));
  EXPECT_EQ(ValueText(list, "Gain"), "6");
  EXPECT_EQ(list.Find("Bass"), nullptr);  // the other mode's public controls
}

// The watch covers the key as a whole, not just the opened mode's value, so whoever owns the event
// has to expect wake-ups that leave its own settings unchanged.
TEST_F(PublicSettingsReaderAcrossProcessesTest, AnyValueOfTheKeySignalsTheEvent) {
  const ZNTAPOEndpointInfo endpoint = MakeEndpoint();
  Event event;  // outlives the reader, which does not own it
  ZNTAPOPublicSettingsReader reader;
  ASSERT_TRUE(reader.Open(endpoint, MusicMode(), event.handle));
  const std::vector<std::string> writes = {
      "ApoOpMode:Music/Speakers|Gain=L1",  // the mode's own value
      "ApoOpMode:Movie/Speakers|Gain=L2",  // another mode's
      "QWORD|ZntApoCfgLatency",            // the latency cache
  };
  for (const std::string& write : writes) {
    SCOPED_TRACE(write);
    ChildProcess writer = ChildProcess::Start("ControlAppWrites", {Narrow(endpoint.productKey), write});
    ASSERT_EQ(writer.Wait(), 0);
    EXPECT_TRUE(event.Signalled());
  }
}

TEST_F(PublicSettingsReaderAcrossProcessesTest, OpeningAgainForTheSameModeReplacesOnlyTheEvent) {
  struct Case {
    const char* what;
    bool firstWithEvent;
  } cases[] = {
      {"watching already: the watch goes on with the new event", true},
      {"opened without an event: it watches from now on", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ZNTAPOEndpointInfo endpoint = MakeEndpoint();
    ASSERT_TRUE(WriteRecords(endpoint.productKey, kMusicValue, {"Gain=L5"}));
    Event first;  // the events outlive the reader, which does not own them
    Event second;
    ZNTAPOPublicSettingsReader reader;
    ASSERT_TRUE(reader.Open(endpoint, MusicMode(), c.firstWithEvent ? first.handle : nullptr));
    ZNTAPOOperatingMode sameMode = MusicMode();
    // Had this list been taken over, Gain would no longer be a public control and the check for 5
    // below would fail.
    sameMode.GetPublicControls() = List({Text("Other", "1")});  // same key: not taken over
    EXPECT_TRUE(reader.Open(endpoint, sameMode, second.handle));
    ZNTKVCValueList list;
    ASSERT_TRUE(reader.Read(list));
    EXPECT_EQ(ValueText(list, "Gain"), "5");

    ChildProcess writer = ChildProcess::Start(
        "ControlAppWrites", {Narrow(endpoint.productKey), "ApoOpMode:Music/Speakers|Gain=L7"});
    ASSERT_EQ(writer.Wait(), 0);
    EXPECT_TRUE(second.Signalled());
    // No reopening is needed after the signal: Read goes to the registry again and finds 7 in
    // place of 5.
    ASSERT_TRUE(reader.Read(list));
    EXPECT_EQ(ValueText(list, "Gain"), "7");
  }
}

}  // namespace
