/*
 * Builds small chain definitions and checks which entry a search by input mask, output mask and
 * direction returns, what is left in the caller's entry when nothing matches, and how a channel
 * count turns into the class bit used in those masks. Entries are told apart by the tech id of
 * their first process, so the tables can name the expected entry in words. Searches go through one
 * helper that also checks the entry passed in is untouched after a failure.
 */
#include <gtest/gtest.h>

#include "Core/engine/ZNTAPOChainDefinition.h"

namespace {

ZNTAPOChainEntry Entry(UINT32 in, UINT32 out, UINT8 render, const char* tech) {
  ZNTAPOChainEntry entry;
  entry.inputMask = in;
  entry.outputMask = out;
  entry.render = render;
  entry.processes.push_back({tech, "", ""});
  return entry;
}

// Finds and returns the tech id of the entry found, or "none".
std::string Found(const ZNTAPOChainDefinition& chains, UINT32 in, UINT32 out, bool render) {
  // 7 is neither render nor capture, so a failed search that writes either direction into the
  // entry shows up.
  ZNTAPOChainEntry found = Entry(0, 0, 7, "untouched");
  if (!chains.Find(in, out, found, render)) {
    EXPECT_EQ(found.processes.at(0).tech_id, "untouched") << "out changed by a failed search";
    EXPECT_EQ(found.render, 7);
    return "none";
  }
  return found.processes.at(0).tech_id;
}

TEST(ZNTAPOChainDefinitionTest, FindTakesTheFirstEntryThatMatchesMasksAndDirection) {
  ZNTAPOChainDefinition chains;
  // The order of the appends is part of the test. Stereo to stereo render fits the second, third
  // and fourth entries, and the second must win. The last entry has input mask 0, which fits no
  // stream, so a mono to stereo capture finds nothing although its output mask fits.
  chains.Append(Entry(kChannelClassStereo, kChannelClassStereo, 0, "capture stereo"));
  chains.Append(Entry(kChannelClassStereo | kChannelClassSurround51, kChannelClassStereo, 1,
                      "render stereo or 5.1 to stereo"));
  chains.Append(Entry(kChannelClassStereo, kChannelClassStereo, 1, "render stereo, second"));
  chains.Append(Entry(kChannelClassAny, kChannelClassAny, 1, "render any"));
  chains.Append(Entry(0, kChannelClassAny, 0, "capture without a known input"));

  struct Case {
    UINT32 in;
    UINT32 out;
    bool render;
    const char* expected;
  } cases[] = {
      {kChannelClassStereo, kChannelClassStereo, true, "render stereo or 5.1 to stereo"},
      {kChannelClassSurround51, kChannelClassStereo, true, "render stereo or 5.1 to stereo"},
      {kChannelClassStereo, kChannelClassStereo, false, "capture stereo"},
      {kChannelClassMono, kChannelClassMono, true, "render any"},
      {kChannelClassSurround51, kChannelClassSurround51, true, "render any"},
      {kChannelClassMono, kChannelClassStereo, false, "none"},
      {kChannelClassSurround51, kChannelClassStereo, false, "none"},
      // A query mask names one stream: 0 and all bits never find anything.
      {0, kChannelClassStereo, true, "none"},
      {kChannelClassStereo, 0, true, "none"},
      {kChannelClassAny, kChannelClassStereo, true, "none"},
      {kChannelClassStereo, kChannelClassAny, true, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in << " -> " << c.out << (c.render ? " render" : " capture"));
    EXPECT_EQ(Found(chains, c.in, c.out, c.render), c.expected);
  }
}

TEST(ZNTAPOChainDefinitionTest, FoundEntryIsACopyWithItsControls) {
  ZNTAPOChainEntry stored = Entry(kChannelClassAny, kChannelClassAny, 1, "ZNT Gain");
  stored.processes.push_back({"Downmix", "dm", "Sidechain Pipe"});
  ZNTKVCValue gain;
  gain.name = "g1:Gain";
  gain.SetString("-6");
  stored.controls.values[gain.name] = gain;
  ZNTAPOChainDefinition chains;
  chains.Append(stored);

  ZNTAPOChainEntry found;
  ASSERT_TRUE(chains.Find(kChannelClassMono, kChannelClassMono, found, true));
  ASSERT_EQ(found.processes.size(), 2u);
  EXPECT_EQ(found.processes[1].instance_id, "dm");
  EXPECT_EQ(found.processes[1].hook, "Sidechain Pipe");
  ASSERT_NE(found.controls.Find("g1:Gain"), nullptr);
  EXPECT_EQ(found.controls.Find("g1:Gain")->GetString(), "-6");

  // Emptying the copy must leave the stored entry with its control; shared storage would lose it
  // here.
  found.controls.values.clear();
  EXPECT_NE(chains.GetEntries()[0].controls.Find("g1:Gain"), nullptr);
}

TEST(ZNTAPOChainDefinitionTest, ChannelCountsMapToTheirClass) {
  struct Case {
    UINT32 channels;
    // 1, 2 and 6 channels give the bits 1, 2 and 4. A count without a class, such as 3 or 8, gives
    // 0, which as a query mask finds no entry.
    UINT32 mask;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {4, 0}, {6, 4}, {8, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    EXPECT_EQ(ChannelClassForChannelCount(c.channels), c.mask);
  }
}

}  // namespace
