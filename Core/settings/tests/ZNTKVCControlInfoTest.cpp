/*
 * Checks how a control info is filled from a TechControlRecord, whose strings are raw pointers
 * that may be null. Every record goes through both setters, which differ only in where the scale
 * comes from. Each pass starts with a stale value name, so a setter that appended to the list or
 * left it alone would fail.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Core/settings/IZNTKVCController.h"
#include "Core/settings/ZNTKVCControlInfo.h"

namespace {

// The record keeps the pointers as given, so name, the array and its strings must outlive it. The
// two words get different values so that swapping them would show.
TechControlRecord MakeRecord(const char* name, UINT32 type, float scale,
                             const char* const* valueNames, UINT32 count) {
  TechControlRecord r{};
  r.name = name;
  r.firstWord = 0x11223344;
  r.secondWord = 0xFFFFFFFF;
  r.unused16[0] = 0xAA;
  r.valueNameCount = count;
  r.valueNames = valueNames;
  r.type = type;
  r.scale = scale;
  return r;
}

TEST(KVCControlInfoTest, Defaults) {
  std::vector<ZNTKVCControlInfo> infos(2);
  EXPECT_EQ(infos[1].name, "");
  EXPECT_EQ(infos[1].firstWord, 0u);
  EXPECT_EQ(infos[1].secondWord, 0u);
  EXPECT_EQ(infos[1].type, 5u);
  EXPECT_EQ(infos[1].scale, 1.0f);
  EXPECT_TRUE(infos[1].valueNames.empty());
}

// SetFromRecord ignores the record's scale and goes by type: with a record scale of 3.5, type 2
// gives 100 and type 3 gives 1, while SetFromRecordWithScale gives 3.5 for both. A null array
// counts as no names even with a count of 3. A null value name becomes an empty text and keeps its
// position, so "High" stays at index 2.
TEST(KVCControlInfoTest, SetFromRecord) {
  static const char* const kNames[] = {"Off", "Low", "High"};
  static const char* const kWithNull[] = {"Off", nullptr, "High"};
  struct Case {
    const char* what;
    TechControlRecord record;
    float scale, scaleWithOwn;
    std::vector<std::string> valueNames;
    const char* name;
  } cases[] = {
      {"type 2 scales by 100",
       MakeRecord("Gain", 2, 3.5f, kNames, 3),
       100.0f,
       3.5f,
       {"Off", "Low", "High"},
       "Gain"},
      {"type 3", MakeRecord("Mode", 3, 3.5f, kNames, 2), 1.0f, 3.5f, {"Off", "Low"}, "Mode"},
      {"null array with a count", MakeRecord("Gain", 1, 2.0f, nullptr, 3), 1.0f, 2.0f, {}, "Gain"},
      {"count 0", MakeRecord("Gain", 1, 2.0f, kNames, 0), 1.0f, 2.0f, {}, "Gain"},
      {"null name", MakeRecord(nullptr, 1, 1.0f, nullptr, 0), 1.0f, 1.0f, {}, ""},
      {"null value name",
       MakeRecord("Mode", 4, 1.0f, kWithNull, 3),
       1.0f,
       1.0f,
       {"Off", "", "High"},
       "Mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool withScale : {false, true}) {
      ZNTKVCControlInfo info;
      info.valueNames.assign({"stale"});
      if (withScale) {
        info.SetFromRecordWithScale(c.record);
      } else {
        info.SetFromRecord(c.record);
      }
      EXPECT_EQ(info.name, c.name);
      EXPECT_EQ(info.firstWord, 0x11223344u);
      EXPECT_EQ(info.secondWord, 0xFFFFFFFFu);
      EXPECT_EQ(info.type, c.record.type);
      EXPECT_EQ(info.scale, withScale ? c.scaleWithOwn : c.scale);
      EXPECT_EQ(static_cast<const std::vector<std::string>&>(info.valueNames), c.valueNames);
    }
  }
}

}  // namespace
