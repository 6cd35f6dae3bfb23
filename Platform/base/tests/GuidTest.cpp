/*
 * Checks the conversion between a GUID and its braced text in both directions, around one sample
 * value. Parsing is tried with lower, upper and mixed case and with malformed text. Writing is
 * checked by its exact characters and by parsing the result back.
 */
#include "Platform/base/Guid.h"

#include <iterator>

#include <gtest/gtest.h>

namespace {

constexpr GUID kSample = {0xB3F8FA53, 0x0004, 0x438E, {0x90, 0x03, 0x51, 0xA4, 0x6E, 0x13, 0x9B, 0xFC}};

TEST(GuidTest, ParsesBracedTextOfEitherCase) {
  struct Case {
    const char16_t* text;
  } cases[] = {
      {u"{b3f8fa53-0004-438e-9003-51a46e139bfc}"},
      {u"{B3F8FA53-0004-438E-9003-51A46E139BFC}"},
      {u"{b3F8fA53-0004-438e-9003-51A46e139BfC}"},
  };
  for (const Case& c : cases) {
    // The cast makes the trace print the address instead of trying to stream char16_t text.
    SCOPED_TRACE(testing::Message() << static_cast<const void*>(c.text));
    GUID g{};
    ASSERT_EQ(CLSIDFromString(c.text, &g), S_OK);
    EXPECT_EQ(g, kSample);
  }
}

TEST(GuidTest, RefusesMalformedTextAndLeavesOutputAlone) {
  const char16_t* cases[] = {
      u"",
      u"b3f8fa53-0004-438e-9003-51a46e139bfc",     // no braces
      u"{b3f8fa53-0004-438e-9003-51a46e139bfc",    // no closing brace
      u"{b3f8fa53-0004-438e-9003-51a46e139bfc}x",  // trailing text
      u"{b3f8fa53-0004-438e-9003-51a46e139bf}",    // short
      u"{b3f8fa5300004-438e-9003-51a46e139bfc}",   // hyphen missing
      u"{b3f8fa53-0004-438e-9003-51a46e139bfg}",   // not hex
      u"{b3f8fa53-0004-438e-9003-51a4-e139bfc}",   // hyphen in the last group
      u"{ 3f8fa53-0004-438e-9003-51a46e139bfc}",
      u"Some.ProgId",
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const char16_t* text = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i);
    GUID g = kSample;
    // Several cases begin with the sample's own first group, so Data1 must differ from it: a
    // parser that writes that field before it refuses the text would then be noticed.
    g.Data1 = 0x12345678;
    const GUID before = g;
    EXPECT_EQ(CLSIDFromString(text, &g), CO_E_CLASSSTRING);
    EXPECT_EQ(g, before);
  }
  GUID g{};
  EXPECT_EQ(CLSIDFromString(nullptr, &g), CO_E_CLASSSTRING);
  EXPECT_EQ(CLSIDFromString(u"{b3f8fa53-0004-438e-9003-51a46e139bfc}", nullptr), E_INVALIDARG);
}

TEST(GuidTest, WritesBracedUpperCaseTextThatParsesBack) {
  WCHAR buffer[39];
  // 32 hex digits, 4 hyphens, 2 braces and the NUL make 39; the result counts the NUL.
  ASSERT_EQ(StringFromGUID2(kSample, buffer, 39), 39);
  EXPECT_EQ(ZNTWString(buffer), u"{B3F8FA53-0004-438E-9003-51A46E139BFC}");
  GUID back{};
  ASSERT_EQ(CLSIDFromString(buffer, &back), S_OK);
  EXPECT_EQ(back, kSample);
  EXPECT_EQ(platform::GuidToString(kSample), u"{B3F8FA53-0004-438E-9003-51A46E139BFC}");
}

TEST(GuidTest, StringFromGuidNeedsRoomForTheNul) {
  WCHAR buffer[39];
  // 38 units would hold the text but not its NUL, so the call gives 0.
  EXPECT_EQ(StringFromGUID2(kSample, buffer, 38), 0);
  EXPECT_EQ(StringFromGUID2(kSample, nullptr, 39), 0);
}

}  // namespace
