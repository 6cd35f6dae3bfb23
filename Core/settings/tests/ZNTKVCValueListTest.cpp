/*
 * Checks the keyed list of KVC values: exact lookup, the merge modes, removal by name, and
 * assignment that reports a change. Most tests build lists from literals and compare them as one
 * text in key order. That text shows values by their text form only, so it does not reveal a
 * change of held type.
 */
#include <gtest/gtest.h>

#include "Core/settings/ZNTKVCValueList.h"

namespace {

// Key and value name are set together because Describe expects them to be equal. A repeated name
// overwrites the earlier value.
ZNTKVCValueList List(std::initializer_list<std::pair<const char*, boost::any>> items) {
  ZNTKVCValueList list;
  for (const auto& [name, value] : items) {
    ZNTKVCValue& v = list.values[name];
    v.name = name;
    v.value = value;
  }
  return list;
}

// "name=text,..." in key order; checks that every key equals its value's name.
std::string Describe(const ZNTKVCValueList& list) {
  std::string out;
  for (const auto& [key, value] : list.values) {
    EXPECT_EQ(key, value.name);
    out += (out.empty() ? "" : ",") + key + "=" + value.GetString();
  }
  return out;
}

TEST(KVCValueListTest, FindIsExact) {
  ZNTKVCValueList list = List({{"gain", 1}});
  EXPECT_EQ(list.Find("Gain"), nullptr);
  ASSERT_NE(list.Find("gain"), nullptr);
  const ZNTKVCValueList& constant = list;
  EXPECT_EQ(constant.Find("gain"), list.Find("gain"));
  EXPECT_EQ(constant.Find("x"), nullptr);
}

// Both lists hold B, so each mode shows its rule. Mode 2 updates shared names only, giving B=20
// without C; mode 3 adds absent names only, keeping B=2; mode 1 does both. Mode 4 removes the
// names found in other. Mode 0 replaces the whole list, and so do the unlisted values 5 and -1.
TEST(KVCValueListTest, MergeModes) {
  struct Case {
    int mode;
    std::string result;
  } cases[] = {
      {0, "B=20,C=30"}, {1, "A=1,B=20,C=30"}, {2, "A=1,B=20"},   {3, "A=1,B=2,C=30"},
      {4, "A=1"},       {5, "B=20,C=30"},     {-1, "B=20,C=30"},
  };
  const ZNTKVCValueList other = List({{"B", 20}, {"C", 30}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ZNTKVCValueList list = List({{"A", 1}, {"B", 2}});
    list.Merge(other, c.mode);
    EXPECT_EQ(Describe(list), c.result);
  }
}

// Here other is the list being changed, so a replace that cleared first would lose everything, and
// mode 4 removes entries from the very list that names them.
TEST(KVCValueListTest, MergeWithItselfKeepsTheList) {
  for (int mode : {0, 1, 2, 3, 5}) {
    SCOPED_TRACE(mode);
    ZNTKVCValueList list = List({{"A", 1}, {"B", std::string("x")}});
    list.Merge(list, mode);
    EXPECT_EQ(Describe(list), "A=1,B=x");
  }
  ZNTKVCValueList list = List({{"A", 1}});
  list.Merge(list, 4);
  EXPECT_EQ(Describe(list), "");
}

// Mode 1 reaches modes 2 and 3 through the virtual table.
TEST(KVCValueListTest, CompositeModeGoesThroughVirtualMerge) {
  struct Counting : ZNTKVCValueList {
    std::vector<int> modes;
    void Merge(const ZNTKVCValueList& other, int mode) override {
      modes.push_back(mode);
      ZNTKVCValueList::Merge(other, mode);
    }
  } list;
  list.Merge(List({{"A", 1}}), 1);
  // One outer call is seen three times by an override, which must therefore not treat each call as
  // a separate merge.
  EXPECT_EQ(list.modes, (std::vector<int>{1, 2, 3}));
}

TEST(KVCValueListTest, RemoveNamesSkipsAbsentNames) {
  ZNTKVCValueList list = List({{"A", 1}, {"B", 2}});
  ZNTKVCNameList names;
  // "Z" is absent and "a" differs from "A" in case, so neither removes anything.
  names.assign({"Z", "a"});
  list.RemoveNames(names);
  EXPECT_EQ(Describe(list), "A=1,B=2");
  names.assign({"B"});
  list.RemoveNames(names);
  EXPECT_EQ(Describe(list), "A=1");
}

// Values are compared by text, so the number 1 and the text "1" count as equal. The case with C in
// place of B has the same size, which shows that comparing sizes is not enough.
TEST(KVCValueListTest, AssignIfChanged) {
  struct Case {
    const char* what;
    ZNTKVCValueList other;
    bool changed;
  } cases[] = {
      {"equal", List({{"A", 1}, {"B", std::string("x")}}), false},
      {"equal by text", List({{"A", std::string("1")}, {"B", std::string("x")}}), false},
      {"one name differs", List({{"A", 1}, {"C", std::string("x")}}), true},
      {"one value differs", List({{"A", 2}, {"B", std::string("x")}}), true},
      {"smaller", List({{"A", 1}}), true},
      {"empty", List({}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZNTKVCValueList list = List({{"A", 1}, {"B", std::string("x")}});
    const std::string before = Describe(list);
    EXPECT_EQ(list.AssignIfChanged(c.other), c.changed);
    EXPECT_EQ(Describe(list), c.changed ? Describe(c.other) : before);
  }
  ZNTKVCValueList list = List({{"A", 1}});
  // Assigning a list to itself reports no change.
  EXPECT_FALSE(list.AssignIfChanged(list));
}

TEST(KVCValueListTest, CopyIsIndependent) {
  ZNTKVCValueList a = List({{"A", 1}});
  ZNTKVCValueList b = a;
  a.Find("A")->value = 2;
  EXPECT_EQ(Describe(b), "A=1");
}

}  // namespace
