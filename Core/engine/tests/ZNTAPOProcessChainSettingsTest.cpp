// Which control values the blocks of a chain receive: the mode's own values,
// the public settings a control application stored in the registry, the
// tuned values a tuning tool keeps in shared memory (ordered by the tuning
// mode) and the chain entry's controls. The control and tuning applications
// are played by a child process that stores the values and holds the tuned
// block open while the chain is built.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/engine/ZNTAPOProcessChain.h"
#include "Core/engine/ZNTAPOTunedSettings.h"
#include "Core/engine/tests/ChainTestSupport.h"
#include "Core/engine/tests/ProcessLibraryFolders.h"
#include "Core/settings/ZNTPropertySet.h"
#include "Core/settings/ZNTPropertySetRegistry.h"
#include "Core/settings/ZNTPropertySetSharedMem.h"
#include "Platform/base/PlatformRoot.h"
#include "Platform/registry/Registry.h"
#include "Platform/testing/ChildProcess.h"

namespace {

using namespace znt::testing;

// The mode of these tests: "Gain" (-1 dB) is public, "Mute" private.
ZNTAPOOperatingMode GainMode(const std::string& speaker, std::vector<ZNTAPOProcessEntry> blocks,
                             ZNTKVCValueList entryControls = {}) {
  return Mode({Entry(kChannelClassAny, kChannelClassAny, /*render=*/true, std::move(blocks),
                     std::move(entryControls))},
              "Music", speaker, Values({{"Gain", "-100"}}), Values({{"Mute", "0"}}));
}

std::string Marker(const std::string& name) { return platform::PlatformRoot() + "/" + name; }

// Stores `gain` as the public "Gain" of the mode with speaker type `speaker`.
bool StorePublic(const std::string& speaker, const std::string& gain) {
  const ZNTAPOEndpointInfo endpoint = Endpoint(/*render=*/true);
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, endpoint.productKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  ZNTPropertySet set;
  set.SetString(u"Gain", gain);
  set.SetString(u"Not A Control", std::string("5"));
  ZNTPropertySetRegistry registry;
  registry.SetPropertySet(&set);
  const bool written = registry.SetKey(key) &&
                       registry.WriteBinary(GainMode(speaker, {}).GetModeKey().ToString().c_str());
  RegCloseKey(key);
  return written;
}

// The tuning tool: args are the speaker type, the tuned "Gain" and the
// tuning mode as text ("" stores none). Stores the public "Gain" -200, fills
// the tuned block, says "ready" and holds the block until "release".
ZNT_CHILD_ROLE(TuningTool) {
  if (args.size() != 3 || !StorePublic(args[0], "-200")) return 2;
  ZNTPropertySet set;
  set.SetString(u"Gain", args[1]);
  set.SetString(u"Other Tuned", std::string("7"));
  if (!args[2].empty()) set.SetString(u"KAPO3-Tuning Mode", args[2]);
  ZNTPropertySetSharedMem block;
  block.SetPropertySet(&set);
  if (!block.Open(ZNTAPOTunedSettings::MakeSharedMemoryName(Endpoint(/*render=*/true),
                                                            GainMode(args[0], {}))
                      .c_str(),
                  0) ||
      block.Store() != 0) {
    return 3;
  }
  TouchFile(Marker("ready"));
  if (!WaitForFile(Marker("release"), 60000)) return 4;
  // Change the tuned gain, as a tuning tool does while audio runs.
  if (WaitForFile(Marker("change"), 0)) {
    set.SetString(u"Gain", std::string("-700"));
    if (block.Store() != 0) return 5;
    TouchFile(Marker("changed"));
    if (!WaitForFile(Marker("end"), 60000)) return 6;
  }
  return 0;
}

class ProcessChainSettingsTest : public ::testing::Test {
 protected:
  // Nothing stored for the endpoint yet.
  void SetUp() override {
    HKEY root = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, znt_names::kProductKeyRoot, 0, KEY_ALL_ACCESS, &root) == ERROR_SUCCESS) {
      (void)RegDeleteTreeW(root, Endpoint(/*render=*/true).endpointGuid.text.c_str());
      RegCloseKey(root);
    }
  }

  // Starts the tuning tool and waits until its values are stored.
  ChildProcess StartTuningTool(const std::string& speaker, const std::string& gain,
                               const std::string& tuningMode) {
    std::remove(Marker("ready").c_str());
    std::remove(Marker("release").c_str());
    ChildProcess child = ChildProcess::Start("TuningTool", {speaker, gain, tuningMode});
    EXPECT_TRUE(WaitForFile(Marker("ready")));
    return child;
  }
  void Release(ChildProcess& child) {
    TouchFile(Marker("release"));
    EXPECT_EQ(child.Wait(), 0);
  }

  static INT32 GainOf(const ZNTAPOProcessChain& chain) {
    ZNTKVCValue gain;
    gain.name = "Gain";
    EXPECT_TRUE(chain.GetBlocks().at(0).controller->GetValue(gain));
    return gain.GetInt();
  }

  ScopedModulePath module_{ModuleFileBeside(u"")};
};

TEST_F(ProcessChainSettingsTest, TuningModeOrdersPublicAndTunedValuesAndEntryControlsWin) {
  struct Case {
    const char* name;
    const char* tuningMode;  // as the tuning tool stores it; "" stores none
    bool entryControl;       // the chain entry sets "Gain" -400
    INT32 sent;
  } cases[] = {
      {"mode 0: public over the mode's own", "0", false, -200},
      {"no tuning mode stored counts as 0", "", false, -200},
      {"mode 1: tuned, then public", "1", false, -200},
      {"mode 2: public, then tuned", "2", false, -300},
      {"mode 3: the mode's own values alone", "3", false, -100},
      {"an entry control wins in mode 2", "2", true, -400},
      {"an entry control wins in mode 3", "3", true, -400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess tool = StartTuningTool("Speakers", "-300", c.tuningMode);
    ZNTAPOProcessChain chain;
    ASSERT_TRUE(chain.Build(Config(Endpoint(true),
                                   GainMode("Speakers", {Tech("ZNT Gain")},
                                            c.entryControl ? Values({{"Gain", "-400"}}) : ZNTKVCValueList{}),
                                   kChannelClassStereo, kChannelClassStereo, 48000)));
    EXPECT_TRUE(chain.IsTunedLoaded());
    EXPECT_EQ(GainOf(chain), c.sent);
    Release(tool);
  }
}

TEST_F(ProcessChainSettingsTest, WithoutStoredValuesTheModesOwnStand) {
  ZNTAPOProcessChain chain;
  ASSERT_TRUE(chain.Build(Config(Endpoint(true), GainMode("Speakers", {Tech("ZNT Gain")}), kChannelClassStereo,
                                 kChannelClassStereo, 48000)));
  EXPECT_FALSE(chain.IsTunedLoaded());
  EXPECT_FALSE(chain.TunedSettingsChanged());
  EXPECT_EQ(GainOf(chain), -100);
}

TEST_F(ProcessChainSettingsTest, OnlyTheModesControlsAndTheEntrysAreSentEveryTime) {
  ScopedModulePath probe(ModuleFileBeside(u"probe"));
  ChildProcess tool = StartTuningTool("Speakers", "-300", "2");
  ZNTAPOProcessChain chain;
  const ZNTAPOChainConfiguration config =
      Config(Endpoint(/*render=*/true),
             GainMode("Speakers", {Tech("Probe", "p")}, Values({{"Entry Only", "1"}})),
             kChannelClassStereo, kChannelClassStereo, 48000);
  ASSERT_TRUE(chain.Build(config));
  ASSERT_TRUE(chain.Build(config));  // the same configuration sends everything again
  Release(tool);

  ZNTKVCValue log;
  log.name = "Log";
  ASSERT_TRUE(chain.GetBlocks().at(0).controller->GetValue(log));
  // Each value is offered as a number first; ascending names, twice over.
  const std::string once = "SetInt(Entry Only,1);SetText(Entry Only,1);SetInt(Gain,-300);SetText(Gain,-300);"
                           "SetInt(Mute,0);SetText(Mute,0);";
  EXPECT_EQ(log.GetString(), "Init(2,48000);" + once + "Init(2,48000);" + once);
}

TEST_F(ProcessChainSettingsTest, TunedChangesAreSeenOnce) {
  std::remove(Marker("changed").c_str());
  TouchFile(Marker("change"));
  ChildProcess tool = StartTuningTool("Speakers", "-300", "2");
  ZNTAPOProcessChain chain;
  ASSERT_TRUE(chain.Build(Config(Endpoint(true), GainMode("Speakers", {Tech("ZNT Gain")}), kChannelClassStereo,
                                 kChannelClassStereo, 48000)));
  ASSERT_TRUE(chain.IsTunedLoaded());
  EXPECT_FALSE(chain.TunedSettingsChanged());

  TouchFile(Marker("release"));
  ASSERT_TRUE(WaitForFile(Marker("changed")));
  EXPECT_TRUE(chain.TunedSettingsChanged());
  EXPECT_FALSE(chain.TunedSettingsChanged());
  EXPECT_EQ(GainOf(chain), -300);  // seen, not yet applied: the manager rebuilds

  TouchFile(Marker("end"));
  EXPECT_EQ(tool.Wait(), 0);
  std::remove(Marker("change").c_str());
}

TEST_F(ProcessChainSettingsTest, SpeakerTypeChangeReadsTheOtherModesSettings) {
  ASSERT_TRUE(StorePublic("Speakers", "-200"));
  ASSERT_TRUE(StorePublic("Headphones", "-500"));
  ZNTAPOProcessChain chain;
  ASSERT_TRUE(chain.Build(Config(Endpoint(true), GainMode("Speakers", {Tech("ZNT Gain")}), kChannelClassStereo,
                                 kChannelClassStereo, 48000)));
  EXPECT_EQ(GainOf(chain), -200);
  ASSERT_TRUE(chain.Build(Config(Endpoint(true), GainMode("Headphones", {Tech("ZNT Gain")}), kChannelClassStereo,
                                 kChannelClassStereo, 48000)));
  EXPECT_EQ(GainOf(chain), -500);
  EXPECT_EQ(chain.GetMode().GetModeKey().GetSpeakerType().GetString(), "Headphones");
}

}  // namespace
