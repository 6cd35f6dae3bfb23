/*
 * Checks that braced GUID text is parsed into a binary GUID and its upper-case spelling, and that
 * other text is refused. The cases run through one table, each on a fresh object that already
 * holds a valid GUID, so the GUID_NULL and empty text expected after a refusal cannot just be
 * initial values.
 */
#include <gtest/gtest.h>

#include "Core/engine/GuidText.h"
#include "Platform/base/WideText.h"

namespace {

TEST(GuidTextTest, Parse) {
  constexpr GUID kPrefixSet = {0xB3F8FA53, 0x0004, 0x438E, {0x90, 0x03, 0x51, 0xA4, 0x6E, 0x13, 0x9B, 0xFC}};
  struct Case {
    const char* name;
    const char16_t* text;
    bool parses;
    GUID guid;
    const char16_t* upper;
  } cases[] = {
      {"lower case", u"{b3f8fa53-0004-438e-9003-51a46e139bfc}", true, kPrefixSet,
       u"{B3F8FA53-0004-438E-9003-51A46E139BFC}"},
      {"mixed case", u"{B3f8Fa53-0004-438E-9003-51a46E139BFC}", true, kPrefixSet,
       u"{B3F8FA53-0004-438E-9003-51A46E139BFC}"},
      {"no braces", u"b3f8fa53-0004-438e-9003-51a46e139bfc", false, GUID_NULL, u""},
      {"not hex", u"{g3f8fa53-0004-438e-9003-51a46e139bfc}", false, GUID_NULL, u""},
      {"trailing text", u"{b3f8fa53-0004-438e-9003-51a46e139bfc}x", false, GUID_NULL, u""},
      {"empty", u"", false, GUID_NULL, u""},
      {"null", nullptr, false, GUID_NULL, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuidText g;
    // A failed parse unsets what an earlier one set.
    ASSERT_TRUE(g.Parse(u"{00000000-0000-0000-0000-000000000001}"));
    EXPECT_EQ(g.Parse(c.text), c.parses);
    EXPECT_EQ(g.guid, c.guid);
    EXPECT_EQ(g.text, c.upper);
  }
  // An object that never parsed looks the same as one whose parse failed.
  const GuidText unset;
  EXPECT_EQ(unset.guid, GUID_NULL);
  EXPECT_TRUE(unset.text.empty());
}

}  // namespace
