/*
 * Checks the conversions between property sets and KVC values at three levels: one entry, a whole
 * set into a list, and a list back into a set. The list tests build one side, convert, and compare
 * a flattened text or the stored entries. Stale names and texts are planted first, so that a value
 * left untouched can be told from one written empty.
 */
#include <gtest/gtest.h>

#include "Core/settings/ZNTKVCBridge.h"
#include "Core/settings/tests/RecordingSink.h"

namespace {

std::string Describe(const ZNTKVCValueList& list) {
  std::string out;
  for (const auto& [key, value] : list.values) {
    out += (out.empty() ? "" : ",") + key + "=" + (value.value.empty() ? "<none>" : "") +
           value.GetString();
  }
  return out;
}

// The result depends on the held type alone: a wide U+20AC returns true although "old" stays. The
// name is written even when the result is false, and becomes empty when it has no narrow form.
TEST(KVCBridgeTest, PropertyToKVCValueByType) {
  struct Case {
    const char* what;
    PropertyEntry entry;
    bool ok;
    const char* name;
    const char* text;  // out's value text; out starts holding the text "old"
  } cases[] = {
      {"long", {u"Gain", ZNTLong(-3)}, true, "Gain", "-3"},
      {"narrow", {u"Mode", std::string("On")}, true, "Mode", "On"},
      {"wide", {u"Mode", ZNTWString(u"On")}, true, "Mode", "On"},
      {"wide without narrow form", {u"Mode", ZNTWString(u"\u20ac")}, true, "Mode", "old"},
      {"int does not cross", {u"Gain", 3}, false, "Gain", "old"},
      {"float does not cross", {u"Gain", 1.5f}, false, "Gain", "old"},
      {"empty holder", {u"Gain", boost::any()}, false, "Gain", "old"},
      {"name without narrow form", {u"\u20ac", ZNTLong(1)}, true, "", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZNTKVCValue out;
    out.name = "stale";
    out.SetString("old");
    EXPECT_EQ(PropertyToKVCValue(c.entry, out), c.ok);
    EXPECT_EQ(out.name, c.name);
    EXPECT_EQ(out.GetString(), c.text);
  }
}

TEST(KVCBridgeTest, SetToEmptyListTakesEveryEntry) {
  ZNTPropertySet set;
  set.SetLong(u"B", 2);
  set.SetWString(u"A", u"wide");
  set.Set(u"C", 1.5);
  set.SetString(u"D", "text");
  ZNTKVCValueList list;
  PropertySetToKVCValueList(set, list);
  // The double under C does not cross, yet its name is still listed, without a value.
  EXPECT_EQ(Describe(list), "A=wide,B=2,C=<none>,D=text");
  EXPECT_NE(boost::any_cast<ZNTLong>(&list.Find("B")->value), nullptr);
}

TEST(KVCBridgeTest, SetToNonEmptyListRefreshesWithoutAdding) {
  ZNTPropertySet set;
  set.SetLong(u"gain", 9);  // names compare without regard to case in the set
  set.SetWString(u"Mode", u"\u20ac");
  set.Set(u"Float", 2.5f);
  set.SetString(u"Extra", "x");
  ZNTKVCValueList list;
  for (const char* name : {"Gain", "Mode", "Float", "Missing"}) {
    list.values[name].name = name;
    list.values[name].SetString("old");
  }
  PropertySetToKVCValueList(set, list);
  // Only Gain takes a new value: Mode has no narrow form, Float does not cross, Missing is not in
  // the set, and Extra is not added.
  EXPECT_EQ(Describe(list), "Float=old,Gain=9,Missing=old,Mode=old");
}

TEST(KVCBridgeTest, ListToSetStoresNarrowTexts) {
  ZNTKVCValueList list;
  ZNTKVCValue& a = list.values["Gain"];
  a.name = "Gain";
  a.value = ZNTLong(7);
  ZNTKVCValue& b = list.values["Ratio"];
  b.name = "Ratio";
  b.value = 0.5f;
  ZNTKVCValue& c = list.values["Flag"];
  c.name = "Flag";
  c.value = true;

  ZNTPropertySet set;
  set.SetString(u"gain", "7");  // already the same text: no change
  znt_test::RecordingSink sink;
  set.AddNotify(&sink);
  KVCValueListToPropertySet(list, &set);

  std::vector<PropertyEntry> entries;
  set.GetEntries(entries);
  ASSERT_EQ(entries.size(), 3u);
  for (const PropertyEntry& e : entries) {
    EXPECT_NE(boost::any_cast<std::string>(&e.value), nullptr);
  }
  // The entry already in the set keeps its place and its spelling; Flag and Ratio follow in the
  // list's key order.
  EXPECT_EQ(entries[0].name, u"gain");
  EXPECT_EQ(boost::any_cast<std::string>(entries[1].value), "");  // bool has no control text
  EXPECT_EQ(boost::any_cast<std::string>(entries[2].value), "0.5");
  // Flag and Ratio are the two changes; the number 7 becomes the text "7", which gain already
  // held.
  EXPECT_EQ(sink.Count(true), 2u);
}

}  // namespace
