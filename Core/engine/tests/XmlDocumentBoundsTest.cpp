/*
 * Pins down the limits that a raw document must keep before it is parsed: depth, elements,
 * attributes, text, total size and NUL bytes. Small helpers build documents that sit exactly at a
 * limit constant or one step past it, so the cases follow the constants when these change. Each
 * document goes as plain bytes to IsWithinDocumentBounds, which answers only yes or no. A wrong
 * answer therefore shows which case failed but not which limit was applied.
 */
#include <gtest/gtest.h>

#include <string>

#include "Core/engine/XmlDocumentBounds.h"

namespace {

// A count of 0 gives an empty string, and the pieces are joined with nothing between them.
std::string Repeat(const std::string& piece, size_t count) {
  std::string text;
  text.reserve(piece.size() * count);
  for (size_t i = 0; i < count; ++i) text += piece;
  return text;
}

// Every attribute starts with a space, so the result can follow a tag name directly, and the
// running number keeps the names distinct: a count of 2 gives " a0='v' a1='v'".
std::string Attributes(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += " a" + std::to_string(i) + "='v'";
  return text;
}

// Passes the length along with the pointer, so a NUL inside the string reaches the check instead
// of ending the text early.
bool Within(const std::string& text) {
  return IsWithinDocumentBounds(reinterpret_cast<const BYTE*>(text.data()), text.size());
}

// The cases come in pairs around a limit where they can. The root counts too, so
// kMaxDocumentElements - 1 children reach the element limit. Filling the document's attribute
// limit with elements of 8 attributes needs kMaxDocumentAttributes to be a multiple of 8;
// otherwise the case with one more would still be within. In the "</n/>" case, kMaxDocumentDepth -
// 1 open levels and three more "<n>" need kMaxDocumentDepth + 2 end tags.
TEST(XmlDocumentBounds, EachLimitAndWhatDoesNotCount) {
  const size_t text = kMaxDocumentTextBytes;
  struct Case {
    const char* name;
    std::string document;
    bool within;
  } cases[] = {
      {"empty", "", true},
      {"plain", "<?xml version=\"1.0\"?><r a=\"1\"><c>t</c></r>", true},
      {"attributes at the limit", "<r" + Attributes(kMaxAttributesPerElement) + "/>", true},
      {"one attribute more", "<r" + Attributes(kMaxAttributesPerElement + 1) + "/>", false},
      {"'=' in quoted values is no attribute",
       "<r a='" + Repeat("=", 200) + "' b=\"" + Repeat("=", 200) + "\"/>", true},
      {"'>' in a quoted value does not end the tag",
       "<r a='>'" + Attributes(kMaxAttributesPerElement) + "/>", false},
      {"markup in comments, PIs and declarations is not counted",
       "<r><!--" + Repeat("<a x='1' y='2'>", 100) + "--><?p " + Repeat("<b c='1'>", 100) + "?><!x" +
           Repeat(" a=", 100) + "></r>",
       true},
      {"depth at the limit", Repeat("<n>", kMaxDocumentDepth) + Repeat("</n>", kMaxDocumentDepth),
       true},
      {"one level more",
       Repeat("<n>", kMaxDocumentDepth + 1) + Repeat("</n>", kMaxDocumentDepth + 1), false},
      {"siblings and empty elements add no depth",
       "<r>" + Repeat("<n></n><e/>", kMaxDocumentDepth * 2) + "</r>", true},
      {"attributes of the document at the limit",
       "<r>" + Repeat("<e" + Attributes(8) + "/>", kMaxDocumentAttributes / 8) + "</r>", true},
      {"one attribute of the document more",
       "<r a='1'>" + Repeat("<e" + Attributes(8) + "/>", kMaxDocumentAttributes / 8) + "</r>",
       false},
      {"elements at the limit", "<r>" + Repeat("<e/>", kMaxDocumentElements - 1) + "</r>", true},
      {"one element more", "<r>" + Repeat("<e/>", kMaxDocumentElements) + "</r>", false},
      {"text at the limit", "<r>" + std::string(text, 't') + "</r>", true},
      {"one text byte more", "<r>" + std::string(text + 1, 't') + "</r>", false},
      {"cdata at the limit", "<r><![CDATA[" + std::string(text, 't') + "]]></r>", true},
      {"one cdata byte more", "<r><![CDATA[" + std::string(text + 1, 't') + "]]></r>", false},
      {"attribute value at the limit", "<r a='" + std::string(text, 'v') + "'/>", true},
      {"one value byte more", "<r a=\"" + std::string(text + 1, 'v') + "\"/>", false},
      {"unclosed value", "<r a='" + std::string(text + 1, 'v'), false},
      {"NUL byte", std::string("<r>a\0b</r>", 10), false},
      {"unclosed markup ends the document", "<r><!-- never closed", true},
      // The readers end a declaration at its first '>', quotes or not: what
      // follows is markup to them.
      {"a quote in a declaration hides nothing",
       "<r><!x \">" + std::string("<e") + Attributes(kMaxAttributesPerElement + 1) + "/>\"></r>",
       false},
      {"a quote in a doctype hides nothing",
       "<!DOCTYPE r '><r" + Attributes(kMaxAttributesPerElement + 1) + "/>'>", false},
      {"levels after a quoted declaration count",
       "<!x '>" + Repeat("<n>", kMaxDocumentDepth + 1) + "'>" + Repeat("</n>", kMaxDocumentDepth + 1),
       false},
      // An empty element is a level of its own.
      {"an empty element below the deepest level",
       Repeat("<n>", kMaxDocumentDepth) + "<e/>" + Repeat("</n>", kMaxDocumentDepth), false},
      // The configuration reader takes "</n/>" for an empty element "<n/>":
      // it closes nothing.
      {"an end tag closed as empty closes nothing",
       Repeat("<n>", kMaxDocumentDepth - 1) + Repeat("</n/><n>", 3) +
           Repeat("</n>", kMaxDocumentDepth + 2),
       false},
      {"an end tag closed as empty is an element",
       "<r>" + Repeat("</e/>", kMaxDocumentElements) + "</r>", false},
      // An end tag's attributes are parsed as a start tag's are.
      {"attributes of an end tag", "<r></r" + Attributes(kMaxAttributesPerElement + 1) + ">", false},
      {"attributes of end tags add up",
       "<r>" + Repeat("<e></e" + Attributes(8) + ">", kMaxDocumentAttributes / 8) + "</r a='1'>",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Within(c.document), c.within);
  }
}

TEST(XmlDocumentBounds, SizeAndBuffer) {
  // Short text runs, so only the size is beyond a limit.
  std::string big = Repeat("<e/>", kMaxDocumentBytes / 4);
  EXPECT_FALSE(Within(big + " "));
  EXPECT_FALSE(IsWithinDocumentBounds(nullptr, 1));
  // No bytes at all count as an empty document, so a null pointer is accepted with size 0 and
  // refused with any claimed length.
  EXPECT_TRUE(IsWithinDocumentBounds(nullptr, 0));
}

}  // namespace
