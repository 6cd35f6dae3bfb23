/*
 * Checks a single KVC value, which pairs a name with a holder of any type, and the name list used
 * beside it. Text form, number form and equality all depend on which type is held, so those tests
 * run through tables of held types. Types without a text form here read as empty text and 0 rather
 * than failing. The remaining tests cover name splitting, wide conversion, copying and removal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Core/settings/ZNTKVCNameList.h"
#include "Core/settings/ZNTKVCValue.h"

namespace {

ZNTKVCValue Make(const std::string& name, const boost::any& value) {
  ZNTKVCValue v;
  v.name = name;
  v.value = value;
  return v;
}

TEST(KVCValueTest, DefaultValue) {
  const ZNTKVCValue v;
  EXPECT_EQ(v.name, "");
  EXPECT_TRUE(v.value.empty());
  EXPECT_EQ(v.GetString(), "");
  EXPECT_EQ(v.GetInt(), 0);
  EXPECT_TRUE(v.ValueEquals(""));
}

// Floats print with nine significant digits, so 2.9f reads "2.9000001", and their number is cut
// toward zero: 2 and -2. NaN gives 0, and floats out of range stop at the int limits. A text must
// be a number as a whole: "4x2", " 42" and the overflowing "2147483648" all give 0 and are not
// clamped. Double, short, bool, wide text and bytes have no text here, although ValueToText gives
// them one.
TEST(KVCValueTest, TextAndNumberByHeldType) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    boost::any value;
    const char* text;
    int number;
  } cases[] = {
      {"long", ZNTLong(-7), "-7", -7},
      {"int", 42, "42", 42},
      {"float", 2.9f, "2.9000001", 2},
      {"negative float", -2.9f, "-2.9000001", -2},
      {"float nan", std::numeric_limits<float>::quiet_NaN(), "nan", 0},
      {"float above range", 3e9f, "3e+09", std::numeric_limits<int>::max()},
      {"float -inf", -inf, "-inf", std::numeric_limits<int>::min()},
      {"text", std::string("42"), "42", 42},
      {"text +", std::string("+42"), "+42", 42},
      {"text -", std::string("-42"), "-42", -42},
      {"text 4x2", std::string("4x2"), "4x2", 0},
      {"text blank", std::string(" 42"), " 42", 0},
      {"text empty", std::string(), "", 0},
      {"text overflow", std::string("2147483648"), "2147483648", 0},
      {"double", 1.5, "", 0},
      {"short", short(3), "", 0},
      {"bool", true, "", 0},
      {"wide", ZNTWString(u"42"), "", 0},
      {"bytes", std::vector<unsigned char>{1}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ZNTKVCValue v = Make("N", c.value);
    EXPECT_EQ(v.GetString(), c.text);
    EXPECT_EQ(v.GetInt(), c.number);
    EXPECT_TRUE(v.ValueEquals(c.text));
  }
}

// Equality needs the same name, case included, and the same text; the held type plays no part. The
// double 1.5 and true therefore compare equal, since both read as empty text.
TEST(KVCValueTest, EqualityComparesTextsAndNames) {
  struct Case {
    const char* what;
    ZNTKVCValue a, b;
    bool equal;
  } cases[] = {
      {"long and text", Make("G", ZNTLong(5)), Make("G", std::string("5")), true},
      {"int and long", Make("G", 5), Make("G", ZNTLong(5)), true},
      {"texts differ", Make("G", 5), Make("G", 6), false},
      {"names differ in case", Make("G", 5), Make("g", 5), false},
      {"no text forms", Make("G", 1.5), Make("G", true), true},
      {"no value and empty text", Make("G", boost::any()), Make("G", std::string()), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.a != c.b, !c.equal);
  }
}

// The name splits at its first colon, which belongs to neither part: "a:b:c" gives "a" and "b:c".
// Without a colon the whole name is the suffix.
TEST(KVCValueTest, NamePrefixAndSuffix) {
  struct Case {
    const char* name;
    const char* prefix;
    const char* suffix;
  } cases[] = {
      {"eq1:Gain", "eq1", "Gain"}, {"Gain", "", "Gain"}, {"a:b:c", "a", "b:c"},
      {":Gain", "", "Gain"},       {"eq1:", "eq1", ""},  {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ZNTKVCValue v = Make(c.name, boost::any());
    EXPECT_EQ(v.GetNamePrefix(), c.prefix);
    EXPECT_EQ(v.GetNameSuffix(), c.suffix);
  }
}

// A wide text that is empty or has no narrow form leaves the old value and its type in place, so
// SetWString cannot be used to clear a value.
TEST(KVCValueTest, SetWStringKeepsValueWithoutNarrowForm) {
  ZNTKVCValue v = Make("N", ZNTLong(3));
  v.SetWString(u"");
  EXPECT_EQ(boost::any_cast<ZNTLong>(v.value).value, 3);
  v.SetWString(u"\u20ac");
  EXPECT_EQ(boost::any_cast<ZNTLong>(v.value).value, 3);
  v.SetWString(u"caf\u00e9");
  EXPECT_EQ(boost::any_cast<std::string>(v.value), "caf\xe9");
  v.SetString("x");
  EXPECT_EQ(boost::any_cast<std::string>(v.value), "x");
}

// Bytes widen as unsigned: 0xFF must become U+00FF, where sign extension would give U+FFFF.
TEST(KVCValueTest, WideForms) {
  const ZNTKVCValue v = Make("caf\xe9", std::string("\xff"));
  EXPECT_EQ(v.GetWName(), u"caf\u00e9");
  EXPECT_EQ(v.GetWString(), u"\u00ff");
}

TEST(KVCValueTest, CopiesAreIndependent) {
  ZNTKVCValue a = Make("A", std::string("one"));
  ZNTKVCValue b(a);
  a.SetString("two");
  EXPECT_EQ(b.GetString(), "one");
  b = a;
  EXPECT_EQ(b.GetString(), "two");
  ZNTKVCValue& self = b;
  // Self-assignment: releasing the old value before copying would lose the text.
  b = self;
  EXPECT_EQ(b.GetString(), "two");
  EXPECT_EQ(b.name, "A");
}

TEST(KVCNameListTest, ContainsAndRemoveFirst) {
  ZNTKVCNameList names;
  names.assign({"a", "b", "a", "c"});
  EXPECT_TRUE(names.Contains("a"));
  EXPECT_FALSE(names.Contains("A"));
  // Only the first match goes; the second "a" stays and the order is kept.
  names.Remove("a");
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "c"}));
  names.Remove("zz");
  EXPECT_EQ(names.size(), 3u);
}

}  // namespace
