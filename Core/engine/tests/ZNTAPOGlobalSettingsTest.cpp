// ZNT_TEST_THREADED
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/engine/ZNTAPOGlobalSettings.h"
#include "Core/engine/tests/EndpointSettingsFixture.h"
#include "Platform/testing/ChildProcess.h"

namespace {

using namespace settings_test;
using znt::testing::ChildProcess;

// Checks how the endpoint-wide settings are read and watched. The tests open the settings on a
// test endpoint, then compare the resulting list or the notifications with what was written to the
// registry. Reading lays the stored records over built-in defaults, and watching reports a setting
// when its value changes, even if another process wrote it. Opening has to succeed first, since a
// failed open leaves not even the defaults to read.
constexpr const char16_t* kGlobalValue = u"ZntApoGlobal";
constexpr const char* kEnable = "KAPO3-Process Enable";
constexpr const char* kMicMonitor = "KAPO3-Mic Monitor Enable";

// Runs in a separate process when ChildProcess::Start is given this name. The first argument is
// the registry key, the others are one string per write, and the returned number is what Wait()
// yields.
ZNT_CHILD_ROLE(ControlAppWrites) { return RunWriter(args); }

class GlobalSettingsTest : public settings_test::EndpointSettingsTest {};
class GlobalSettingsAcrossProcessesTest : public settings_test::EndpointSettingsTest {};

TEST_F(GlobalSettingsTest, StoredValuesReplaceAndExtendTheDefaults) {
  struct Case {
    const char* what;
    // A record is a name, "=", a type letter and the value, so "Vendor=SQ" reads back as "Q" and a
    // record ending in "=L0" as "0".
    std::vector<std::string> stored;  // empty: no value
    bool read;
    const char* enable;
    const char* micMonitor;
    const char* vendor;
  } cases[] = {
      {"first start: processing on", {}, false, "1", "0", "<missing>"},
      {"switched off", {"KAPO3-Process Enable=L0"}, true, "0", "0", "<missing>"},
      {"a name the defaults lack is added",
       {"KAPO3-Mic Monitor Enable=L1", "Vendor=SQ"},
       true,
       "1",
       "1",
       "Q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ZNTAPOEndpointInfo endpoint = MakeEndpoint();
    ASSERT_TRUE(PutValue(endpoint.productKey, kGlobalValue, {REG_BINARY, c.stored}));

    ZNTAPOGlobalSettings global;
    ASSERT_TRUE(global.Open(endpoint));
    ZNTKVCValueList list;
    // False means that no stored value was read, not that the list is empty: the first case
    // returns false and still gets the defaults "1" and "0".
    EXPECT_EQ(global.GetValues(list, true), c.read);
    EXPECT_EQ(ValueText(list, kEnable), c.enable);
    EXPECT_EQ(list.Find(kEnable)->GetInt(), std::stoi(c.enable));
    EXPECT_EQ(ValueText(list, kMicMonitor), c.micMonitor);
    EXPECT_EQ(ValueText(list, "Vendor"), c.vendor);
  }
}

TEST_F(GlobalSettingsTest, WithoutTheProductKeyOnlyTheDefaults) {
  ZNTAPOGlobalSettings global;
  EXPECT_FALSE(global.Open(MakeEndpoint(kGuidText, false)));
  ZNTKVCValueList list;
  EXPECT_FALSE(global.GetValues(list, true));
  // A missing value still yields the defaults, but a missing key yields no entries at all.
  EXPECT_TRUE(list.values.empty());
  // The per-mode open of the base does nothing here.
  EXPECT_FALSE(static_cast<ZNTAPOPublicSettings&>(global).Open(MakeEndpoint(), MusicMode()));
  EXPECT_FALSE(global.GetValues(list, true));
}

TEST_F(GlobalSettingsAcrossProcessesTest, AWriterProcessSwitchesProcessingOff) {
  const ZNTAPOEndpointInfo endpoint = MakeEndpoint();
  ZNTAPOGlobalSettings global;
  ASSERT_TRUE(global.Open(endpoint));  // first start: no value yet
  SettingSink sink;
  // The sink must be in place before the writer starts. With no value stored, processing counts as
  // on, so the first L0 is already a change.
  ASSERT_TRUE(global.SetNotify(&sink));

  const std::string key = Narrow(endpoint.productKey);
  // Just the first of these writes may be heard: the repeat leaves the setting at 0, and the last
  // two go to values outside the global settings.
  ChildProcess writer =
      ChildProcess::Start("ControlAppWrites", {key, "ZntApoGlobal|KAPO3-Process Enable=L0",
                                               "ZntApoGlobal|KAPO3-Process Enable=L0",  // again
                                               "QWORD|ZntApoCfgLatency",  // the latency cache
                                               "ApoOpMode:Music/Speakers|Gain=L3"});
  ASSERT_EQ(writer.Wait(), 0);
  // A last change: every earlier wake-up has been handled once it is heard.
  ASSERT_TRUE(WriteRecords(endpoint.productKey, kGlobalValue,
                           {"KAPO3-Process Enable=L0", "KAPO3-Mic Monitor Enable=L1"}));
  ASSERT_TRUE(sink.recorder.WaitFor(2));
  EXPECT_EQ(sink.recorder.Calls(), (std::vector<std::string>{"KAPO3-Process Enable=0",
                                                             "KAPO3-Mic Monitor Enable=1"}));
  // The sink is declared after the settings object and so is destroyed before it; it is detached
  // here while it still exists.
  EXPECT_TRUE(global.SetNotify(nullptr));

  // Opening again stops the watch and reads the stored values.
  ASSERT_TRUE(global.Open(endpoint));
  ZNTKVCValueList list;
  EXPECT_TRUE(global.GetValues(list, true));
  EXPECT_EQ(ValueText(list, kEnable), "0");
}

}  // namespace
