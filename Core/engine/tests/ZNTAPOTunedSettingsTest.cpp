// ZNT_TEST_THREADED
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/engine/ZNTAPOTunedSettings.h"
#include "Core/engine/tests/EndpointSettingsFixture.h"
#include "Core/settings/ZNTSharedMemory.h"
#include "Platform/kernel/Kernel.h"
#include "Platform/sync/Sync.h"
#include "Platform/testing/ChildProcess.h"

namespace {

using namespace settings_test;
using znt::testing::ChildProcess;

// Checks how control values stored in a named shared block are laid over seeded defaults, and how
// the tuning mode follows from them. A test or a child process plays the storing side with
// StoreTuned, then the settings object opens the same block by endpoint and mode and GetValues
// fetches the merged result. When Open is told that the block must exist, the storing side has to
// be holding it already. Child processes signal through marker files.
constexpr const char16_t* kBlock =
    u"Global\\{1E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}ApoOpMode:Music/Speakers";

// Plays the tuning application: stores args[3..] into block args[0], touches
// the file args[1] and keeps the block until the file args[2] appears.
ZNT_CHILD_ROLE(TuningAppStores) {
  // Declared before the block so that it is destroyed after it, as the block works on this set.
  ZNTPropertySet set;
  ZNTPropertySetSharedMem block;
  if (!StoreTuned(block, set, Widen(args[0]), {args.begin() + 3, args.end()})) return 1;
  znt::testing::TouchFile(args[1]);
  // The block lasts only while someone has it open, so leaving earlier could take the values away
  // before the parent opens it.
  znt::testing::WaitForFile(args[2], kGuardMs);
  return 0;
}

// Holds the block's mutex until told to let go.
ZNT_CHILD_ROLE(HoldTunedMutex) {
  // The suffix must match the block's own mutex name exactly, including case. Any other spelling
  // would create an unrelated mutex and block nobody.
  HANDLE h = CreateMutexW(nullptr, FALSE, (Widen(args[0]) + u"_MuteX").c_str());
  if (h == nullptr || WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return 1;
  znt::testing::TouchFile(args[1]);
  znt::testing::WaitForFile(args[2], kGuardMs);
  ReleaseMutex(h);
  return 0;
}

TEST(ZNTAPOTunedSettings, TheBlockIsNamedByTheEndpointGuidAndTheModeKey) {
  // The GUID is given in lower case, while the expected name has it in upper case. No registry key
  // is needed to form the name.
  ZNTAPOEndpointInfo endpoint =
      MakeEndpoint(u"{1e8a5d9f-aaaa-4bcd-8def-abcdef012345}", /*createKey=*/false);
  EXPECT_EQ(ZNTAPOTunedSettings::MakeSharedMemoryName(endpoint, MusicMode()), kBlock);
}

TEST(ZNTAPOTunedSettings, ABlockThatMustExistButDoesNotIsNotMade) {
  ZNTAPOTunedSettings tuned;
  EXPECT_FALSE(tuned.Open(MakeEndpoint(kGuidText, false), MusicMode(), true));
  // The failed Open must not leave a block behind.
  EXPECT_FALSE(ZNTSharedMemory::Exists(kBlock));
  ZNTKVCValueList list;
  EXPECT_FALSE(tuned.GetValues(list, true));
}

TEST(ZNTAPOTunedSettings, ANewBlockGivesThePublicAndPrivateControls) {
  ZNTAPOTunedSettings tuned;
  ASSERT_TRUE(tuned.Open(MakeEndpoint(kGuidText, false), MusicMode(), false));
  ZNTKVCValueList list;
  EXPECT_TRUE(tuned.GetValues(list, true));
  // Gain, Bass, Label, Internal and the tuning mode. Gain is both public and private but counts
  // once.
  EXPECT_EQ(list.values.size(), 5u);
  EXPECT_EQ(ValueText(list, "Gain"), "7");  // the private value wins
  EXPECT_EQ(ValueText(list, "Bass"), "0");
  EXPECT_EQ(ValueText(list, "Label"), "none");
  EXPECT_EQ(ValueText(list, "Internal"), "1");
  EXPECT_EQ(ValueText(list, "KAPO3-Tuning Mode"), "0");
  EXPECT_EQ(tuned.GetTuningMode(), 0u);

  // The seeded values were not written into the block.
  ZNTPropertySet seen;
  // A second, independent view of the same block, opened while the settings object still holds it,
  // shows what another process would find there.
  ZNTPropertySetSharedMem block;
  block.SetPropertySet(&seen);
  ASSERT_TRUE(block.Open(kBlock, 0));
  EXPECT_EQ(block.Load(false, false, false), SHAREDPS_OK);
  std::vector<PropertyEntry> entries;
  seen.GetEntries(entries);
  EXPECT_TRUE(entries.empty());
}

TEST(ZNTAPOTunedSettings, TheTuningModeAsTextOrNumber) {
  struct Case {
    // The letter after the equals sign selects the stored type and the rest is the value, so S2
    // and L2 both give mode 2. Text that is no number, such as "two", gives 0.
    const char* stored;
    UINT32 mode;
  } cases[] = {
      {"KAPO3-Tuning Mode=S2", 2},
      {"KAPO3-Tuning Mode=L2", 2},
      {"KAPO3-Tuning Mode=W1", 1},
      {"KAPO3-Tuning Mode=Stwo", 0},
      {"Gain=L3", 0},  // not stored: the seeded 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ZNTPropertySet set;
    ZNTPropertySetSharedMem tool;  // the tuning application's side
    ASSERT_TRUE(StoreTuned(tool, set, kBlock, {c.stored}));
    ZNTAPOTunedSettings tuned;
    ASSERT_TRUE(tuned.Open(MakeEndpoint(kGuidText, false), MusicMode(), true));
    EXPECT_EQ(tuned.GetTuningMode(), c.mode);
  }
}

TEST(ZNTAPOTunedSettingsAcrossProcesses, TheTuningApplicationsValuesComeOverTheSeed) {
  const std::string created = znt::testing::MarkerPath("created");
  const std::string leave = znt::testing::MarkerPath("leave");
  ChildProcess app = ChildProcess::Start(
      "TuningAppStores",
      {Narrow(kBlock), created, leave, "Gain=L9", "KAPO3-Tuning Mode=S2", "Extra=SX"});
  ASSERT_TRUE(znt::testing::WaitForFile(created, kGuardMs));

  ZNTAPOTunedSettings tuned;
  ASSERT_TRUE(tuned.Open(MakeEndpoint(kGuidText, false), MusicMode(), true));
  ZNTKVCValueList list = List({Text("Gain", "x"), Text("Bass", "x")});
  EXPECT_TRUE(tuned.GetValues(list, false));  // a given list has its names refreshed
  EXPECT_EQ(list.values.size(), 2u);
  // The stored 9 replaces the seeded 7. Bass was not stored, so its seeded 0 replaces the "x".
  EXPECT_EQ(ValueText(list, "Gain"), "9");
  EXPECT_EQ(ValueText(list, "Bass"), "0");
  EXPECT_TRUE(tuned.GetValues(list, true));
  EXPECT_EQ(ValueText(list, "Extra"), "X");  // new names are added
  EXPECT_EQ(tuned.GetTuningMode(), 2u);
  // The application is let go only after the last read that depends on its block.
  znt::testing::TouchFile(leave);
  EXPECT_EQ(app.Wait(), 0);

  tuned.Close();
  EXPECT_FALSE(tuned.GetValues(list, true));
}

TEST(ZNTAPOTunedSettingsAcrossProcesses, ABusyBlockKeepsTheValuesAsTheyWere) {
  ZNTPropertySet set;
  ZNTPropertySetSharedMem tool;
  ASSERT_TRUE(StoreTuned(tool, set, kBlock, {"Gain=L9", "KAPO3-Tuning Mode=L1"}));
  ZNTAPOTunedSettings tuned;
  ASSERT_TRUE(tuned.Open(MakeEndpoint(kGuidText, false), MusicMode(), true));
  // Mode 1 and Gain 9 are now the values last taken over, which the busy read below must fall back
  // on.
  ASSERT_EQ(tuned.GetTuningMode(), 1u);

  set.SetLong(u"Gain", 4);
  set.SetLong(u"KAPO3-Tuning Mode", 2);
  // Stored before the child takes the mutex, as a later store would itself find the block busy.
  // The block now holds 4 and 2, still unread by the settings object.
  ASSERT_EQ(tool.Store(), SHAREDPS_OK);
  const std::string held = znt::testing::MarkerPath("held");
  const std::string release = znt::testing::MarkerPath("release");
  ChildProcess holder = ChildProcess::Start("HoldTunedMutex", {Narrow(kBlock), held, release});
  ASSERT_TRUE(znt::testing::WaitForFile(held, kGuardMs));
  ZNTKVCValueList list;
  // The result is false because nothing new could be loaded, yet the list is still filled, with
  // the earlier 9 rather than the seeded 7.
  EXPECT_FALSE(tuned.GetValues(list, true));
  EXPECT_EQ(ValueText(list, "Gain"), "9");
  EXPECT_EQ(tuned.GetTuningMode(), 1u);
  znt::testing::TouchFile(release);
  EXPECT_EQ(holder.Wait(), 0);
  // Once the holder has gone, the same call picks up the waiting values without a new Open.
  EXPECT_TRUE(tuned.GetValues(list, true));
  EXPECT_EQ(ValueText(list, "Gain"), "4");
  EXPECT_EQ(tuned.GetTuningMode(), 2u);
}

}  // namespace
