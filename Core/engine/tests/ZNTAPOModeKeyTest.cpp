/*
 * Checks how a mode key is filled from a value list, when it counts as valid, how keys compare and
 * how they print. Two helpers wrap plain texts into a list and pass it through SetFromList, so
 * keys are built here the way a list builds them. The tests start from the default key, then try
 * near misses of the default texts, lists with missing or numeric values, and keys that differ but
 * print alike.
 */
#include <gtest/gtest.h>

#include "Core/engine/ZNTAPOModeKey.h"
#include "Core/settings/ZNTKVCValueList.h"

namespace {

ZNTKVCValue StringValue(const char* name, const char* text) {
  ZNTKVCValue value;
  value.name = name;
  value.SetString(text);
  return value;
}

// The result of SetFromList is dropped because the key takes the texts even when they make it
// invalid, and callers ask IsValid themselves.
ZNTAPOModeKey Key(const char* mode, const char* speaker) {
  ZNTKVCValueList list;
  list.values[kOperatingModeControl] = StringValue(kOperatingModeControl, mode);
  list.values[kSpeakerTypeControl] = StringValue(kSpeakerTypeControl, speaker);
  ZNTAPOModeKey key;
  (void)key.SetFromList(list);
  return key;
}

TEST(ZNTAPOModeKeyTest, DefaultKeyIsInvalidWithTheDefaultValues) {
  ZNTAPOModeKey key;
  EXPECT_FALSE(key.IsValid());
  EXPECT_EQ(key.GetOperatingMode().name, "KAPO3-Operating Mode");
  EXPECT_EQ(key.GetOperatingMode().GetString(), "KAPO3-Undefined");
  EXPECT_EQ(key.GetSpeakerType().name, "KAPO3-Speaker Type");
  EXPECT_EQ(key.GetSpeakerType().GetString(), "KAPO3-Disabled");
  EXPECT_EQ(key.ToString(), u"ApoOpMode:KAPO3-Undefined/KAPO3-Disabled");
}

TEST(ZNTAPOModeKeyTest, ValidityComparesBothTextsExactly) {
  struct Case {
    const char* mode;
    const char* speaker;
    bool valid;
  } cases[] = {
      {"Music", "Speakers", true},
      {"Music", "KAPO3-Disabled", false},
      {"KAPO3-Undefined", "Speakers", false},
      {"kapo3-undefined", "Speakers", true},
      {"Music", "KAPO3-DISABLED", true},
      {"KAPO3-Undefined ", "Speakers", true},
  };
  // One default text is enough to make the key invalid. Another letter case or a trailing space
  // makes it an ordinary text, so "KAPO3-Undefined " with "Speakers" is valid.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + "/" + c.speaker);
    EXPECT_EQ(Key(c.mode, c.speaker).IsValid(), c.valid);
  }
}

TEST(ZNTAPOModeKeyTest, SetFromListTakesTextsAndDefaultsMissingNames) {
  ZNTAPOModeKey key = Key("Music", "Speakers");
  ASSERT_TRUE(key.IsValid());

  // Only the speaker type: the operating mode goes back to its default.
  ZNTKVCValueList speakerOnly;
  speakerOnly.values[kSpeakerTypeControl] = StringValue(kSpeakerTypeControl, "Headphones");
  EXPECT_FALSE(key.SetFromList(speakerOnly));
  EXPECT_EQ(key.ToString(), u"ApoOpMode:KAPO3-Undefined/Headphones");

  EXPECT_FALSE(key.SetFromList(ZNTKVCValueList()));
  // "Headphones" from the previous call must be gone too: a list replaces both texts and keeps
  // nothing of the old key.
  EXPECT_EQ(key, ZNTAPOModeKey());

  // A number is held as its text; names are looked up exactly.
  ZNTKVCValueList numbered;
  ZNTKVCValue mode;
  mode.name = kOperatingModeControl;
  mode.value = ZNTLong(42);
  numbered.values[mode.name] = mode;
  numbered.values[kSpeakerTypeControl] = StringValue(kSpeakerTypeControl, "Speakers");
  // A lookup that ignored case could find "Other" here in place of "42".
  numbered.values["kapo3-operating mode"] = StringValue("kapo3-operating mode", "Other");
  EXPECT_TRUE(key.SetFromList(numbered));
  EXPECT_EQ(key.GetOperatingMode().GetString(), "42");
  // The pointer form of any_cast gives null on a type mismatch, so this proves the key turned the
  // ZNTLong into a std::string.
  EXPECT_NE(boost::any_cast<std::string>(&key.GetOperatingMode().value), nullptr);
  EXPECT_EQ(key.GetOperatingMode().name, kOperatingModeControl);
}

TEST(ZNTAPOModeKeyTest, EqualityIsByValueTextAndTextFormIsNotEscaped) {
  EXPECT_EQ(Key("Music", "Speakers"), Key("Music", "Speakers"));
  EXPECT_NE(Key("Music", "Speakers"), Key("music", "Speakers"));
  EXPECT_NE(Key("Music", "Speakers"), Key("Music", "Headphones"));

  // "a/b" + "c" and "a" + "b/c" are different keys with one text form.
  ZNTAPOModeKey slashInMode = Key("a/b", "c");
  ZNTAPOModeKey slashInSpeaker = Key("a", "b/c");
  EXPECT_NE(slashInMode, slashInSpeaker);
  EXPECT_EQ(slashInMode.ToString(), u"ApoOpMode:a/b/c");
  EXPECT_EQ(slashInSpeaker.ToString(), slashInMode.ToString());
}

}  // namespace
