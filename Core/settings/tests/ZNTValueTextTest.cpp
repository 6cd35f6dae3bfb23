/*
 * Checks the conversions between typed values, narrow text, wide text and long integers. Most
 * output strings start out as "poison", so a conversion that leaves old content behind is caught.
 * The tables run each value through both the narrow and the wide form, with the expected wide text
 * built by NarrowToWide, which has a test of its own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Core/settings/ZNTValueText.h"

namespace {

// Floats carry up to 9 significant digits and doubles up to 17, enough to read the same value
// back: 0.1f gives 0.100000001. Byte vectors become upper-case hex without separators, two digits
// a byte.
TEST(ValueTextTest, TextFormByHeldType) {
  const float fnan = std::numeric_limits<float>::quiet_NaN();
  const double dinf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    boost::any value;
    const char* text;
  } cases[] = {
      {"int", -5, "-5"},
      {"int min", INT32_MIN, "-2147483648"},
      {"long max", ZNTLong(2147483647), "2147483647"},
      {"long min", ZNTLong(INT32_MIN), "-2147483648"},
      {"short min", short(-32768), "-32768"},
      {"float 0.1", 0.1f, "0.100000001"},
      {"float 1", 1.0f, "1"},
      {"float large", 1e20f, "1.00000002e+20"},
      {"double 0.1", 0.1, "0.10000000000000001"},
      {"double 0.5", 0.5, "0.5"},
      {"float nan", fnan, "nan"},
      {"float -nan", std::copysign(fnan, -1.0f), "-nan"},
      {"double -inf", -dinf, "-inf"},
      {"double inf", dinf, "inf"},
      {"bool true", true, "1"},
      {"bool false", false, "0"},
      {"byte vector", std::vector<unsigned char>{0x00, 0xAB, 0x10}, "00AB10"},
      {"char vector high byte", std::vector<char>{char(0x80)}, "80"},
      {"empty vector", std::vector<unsigned char>(), ""},
      {"narrow", std::string("caf\xe9"), "caf\xe9"},
      {"wide", ZNTWString(u"On"), "On"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string narrow = "poison";
    ASSERT_TRUE(ValueToText(c.value, narrow));
    EXPECT_EQ(narrow, c.text);
    ZNTWString wide = u"poison";
    ASSERT_TRUE(ValueToWideText(c.value, wide));
    ZNTWString expected;
    // The result is not checked because it is false for the empty vector's text; the output is
    // still cleared, which is what the comparison needs.
    NarrowToWide(c.text, expected);
    EXPECT_EQ(wide, expected);
  }
}

TEST(ValueTextTest, TextTypesKeepTheirWidthAndCodeUnits) {
  ZNTWString wide;
  ASSERT_TRUE(ValueToWideText(std::string("\xe9"), wide));
  EXPECT_EQ(wide, ZNTWString(1, WCHAR(0x00E9)));
  ASSERT_TRUE(ValueToWideText(ZNTWString(u"\u20ac"), wide));
  EXPECT_EQ(wide, u"\u20ac");

  std::string narrow = "poison";
  EXPECT_TRUE(ValueToText(ZNTWString(u"\u20ac"), narrow));  // no narrow form: empty, still true
  EXPECT_EQ(narrow, "");
  EXPECT_TRUE(ValueToText(std::string(), narrow));
  EXPECT_TRUE(ValueToWideText(ZNTWString(), wide));
  EXPECT_EQ(wide, u"");
}

// An empty any, an unsigned int, a long double and a single wide character have no text form. Both
// calls must return false and also clear their output.
TEST(ValueTextTest, NoTextForm) {
  const boost::any values[] = {boost::any(), 3u, 2.0L, ZNTWString::value_type(u'x')};
  for (const boost::any& v : values) {
    SCOPED_TRACE(v.type().name());
    std::string narrow = "poison";
    ZNTWString wide = u"poison";
    EXPECT_FALSE(ValueToText(v, narrow));
    EXPECT_FALSE(ValueToWideText(v, wide));
    EXPECT_EQ(narrow, "");
    EXPECT_EQ(wide, u"");
  }
}

// Each byte maps to the code unit of the same number, so 0x80 becomes 0x0080, and only units up to
// 0xFF can go back. Empty input returns false here, whereas ValueToText returns true for an empty
// string.
TEST(ValueTextTest, NarrowWideConversion) {
  ZNTWString wide = u"poison";
  EXPECT_TRUE(NarrowToWide("\x01\x7f\x80\xff", wide));
  EXPECT_EQ(wide, (ZNTWString{0x01, 0x7F, 0x80, 0xFF}));
  EXPECT_FALSE(NarrowToWide("", wide));
  EXPECT_EQ(wide, u"");

  std::string narrow = "poison";
  EXPECT_TRUE(WideToNarrow(u"\u00e9\u00ff!", narrow));
  EXPECT_EQ(narrow, "\xe9\xff!");
  narrow = "poison";
  EXPECT_FALSE(WideToNarrow(u"ab\u0100", narrow));  // no partial result
  EXPECT_EQ(narrow, "");
  narrow = "poison";
  EXPECT_FALSE(WideToNarrow(u"", narrow));
  EXPECT_EQ(narrow, "");
}

// The whole text must be a decimal number in the 32-bit range: one sign and leading zeros are
// accepted, blanks are not. 2147483647 passes and 2147483648 fails.
TEST(ValueTextTest, TextToLong) {
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  } cases[] = {
      {"42", true, 42},
      {"+42", true, 42},
      {"-0", true, 0},
      {"-2147483648", true, INT32_MIN},
      {"2147483647", true, INT32_MAX},
      {"007", true, 7},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {" 42", false, 0},
      {"42 ", false, 0},
      {"0x10", false, 0},
      {"1e3", false, 0},
      {"4.0", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"", false, 0},
      {"+-4", false, 0},
      {"4,2", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ZNTLong out = 777;
    EXPECT_EQ(TextToLong(c.text, out), c.ok);
    // A failed conversion must leave the output alone, so 777 has to survive.
    EXPECT_EQ(out.value, c.ok ? c.value : 777);
  }
}

}  // namespace
