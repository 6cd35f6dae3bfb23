// The document bounds against the two XML readers of a configuration: the
// configuration reader (tinyxml2, as the loader sets it up) and the signature
// check's reader. Property: whenever the bounds accept some bytes, the
// document each reader builds from them holds no more elements, attributes
// (of one element and of the document) and levels than the bounds allow;
// whenever they refuse them, the load gives "unreadable" and so does the
// signature check, and a document the configuration reader refuses loads as
// "unreadable" too. Besides libFuzzer's own edits the mutator inserts the
// pieces of markup where a reader and a scanner can part ways (quotes,
// declarations, comments, processing instructions, CDATA, attributes, end
// tags) so that inputs reach the bounds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>

#include <tinyxml2.h>

#include "Core/engine/XmlDocumentBounds.h"
#include "Core/engine/XmlSignatureCheck.h"
#include "Core/engine/ZNTAPOConfigurationFile.h"
#include "Core/engine/fuzz/ConfigurationModel.h"
#include "Platform/cryptxml/DocumentShape.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

const ZNTWString kPath = u"C:\\ProgramData\\Fuzz\\bounds.xml";

// What the configuration reader builds, in the terms of the bounds.
CryptXmlDocumentShape MeasureTinyXml(const uint8_t* data, size_t size, bool& parsed) {
  CryptXmlDocumentShape shape;
  tinyxml2::XMLDocument document(/*processEntities=*/true);
  parsed = document.Parse(reinterpret_cast<const char*>(data), size) == tinyxml2::XML_SUCCESS;
  if (!parsed) return shape;
  shape.parsed = true;
  // Depth-first, without recursion.
  const tinyxml2::XMLNode* node = document.FirstChild();
  size_t depth = 1;
  while (node != nullptr) {
    if (const tinyxml2::XMLElement* element = node->ToElement(); element != nullptr) {
      ++shape.elements;
      size_t attributes = 0;
      for (const tinyxml2::XMLAttribute* a = element->FirstAttribute(); a; a = a->Next())
        ++attributes;
      shape.attributes += attributes;
      if (attributes > shape.mostAttributes) shape.mostAttributes = attributes;
      if (depth > shape.depth) shape.depth = depth;
    }
    if (node->FirstChild() != nullptr) {
      node = node->FirstChild();
      ++depth;
      continue;
    }
    while (node != nullptr && node->NextSibling() == nullptr) {
      node = node->Parent();
      --depth;
      if (node == &document) node = nullptr;
    }
    if (node != nullptr) node = node->NextSibling();
  }
  return shape;
}

void CheckWithin(const char* reader, const CryptXmlDocumentShape& shape, const uint8_t* data,
                 size_t size) {
  if (shape.elements <= kMaxDocumentElements && shape.attributes <= kMaxDocumentAttributes &&
      shape.mostAttributes <= kMaxAttributesPerElement && shape.depth <= kMaxDocumentDepth)
    return;
  std::fprintf(stderr,
               "the bounds accept a document the %s builds beyond them: %zu elements, %zu "
               "attributes, %zu of one element, %zu levels\n%.*s\n",
               reader, shape.elements, shape.attributes, shape.mostAttributes, shape.depth,
               static_cast<int>(size), reinterpret_cast<const char*>(data));
  std::abort();
}

void Fail(const char* what, ConfigLoadStatus status) {
  std::fprintf(stderr, "%s gave %u\n", what, static_cast<unsigned>(status));
  std::abort();
}

// --- Edits ---------------------------------------------------------------

using Random = std::minstd_rand;

size_t Pick(Random& random, size_t n) { return n == 0 ? 0 : random() % n; }

std::string Piece(Random& random) {
  static const char* kPieces[] = {
      "\"", "'", ">", "<", "/>", "</n>", "<n>", "<n/>", "<!x \"", "<!x '", "<!DOCTYPE r [",
      "]>", "<!--", "-->", "<?p ", "?>", "<![CDATA[", "]]>", "=", " a=\"\"", " b='v'",
      "</n a=\"\"", " xmlns:p=\"u\"", " p:c=\"\"", "<r>", "</r>", "&lt;", "\n",
  };
  switch (Pick(random, 4)) {
    case 0: {  // many attributes at once
      std::string text;
      for (size_t i = 0, n = 1 + Pick(random, kMaxAttributesPerElement + 2); i < n; ++i)
        text += " a" + std::to_string(i) + "=\"\"";
      return text;
    }
    case 1: {  // many levels at once
      std::string text;
      for (size_t i = 0, n = 1 + Pick(random, kMaxDocumentDepth + 2); i < n; ++i) text += "<n>";
      return text;
    }
    default:
      return kPieces[Pick(random, std::size(kPieces))];
  }
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int randomSeed) {
  Random random(randomSeed);
  if (Pick(random, 3) == 0) return LLVMFuzzerMutate(data, size, maxSize);
  std::string text(reinterpret_cast<const char*>(data), size);
  for (size_t edits = 1 + Pick(random, 3); edits > 0; --edits) {
    const size_t at = Pick(random, text.size() + 1);
    if (Pick(random, 5) == 0 && !text.empty()) {
      text.erase(at, 1 + Pick(random, 8));
    } else if (Pick(random, 4) == 0 && !text.empty()) {
      // A copy of some stretch of the input elsewhere (closing tags for the
      // levels, repeated elements).
      const size_t from = Pick(random, text.size());
      const std::string copy = text.substr(from, 1 + Pick(random, 64));
      text.insert(at, copy);
    } else {
      text.insert(at, Piece(random));
    }
  }
  if (text.size() > maxSize) return LLVMFuzzerMutate(data, size, maxSize);
  std::memcpy(data, text.data(), text.size());
  return text.size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bool within = IsWithinDocumentBounds(data, size);
  bool tinyParsed = false;
  if (within) {
    CheckWithin("configuration reader", MeasureTinyXml(data, size, tinyParsed), data, size);
    CheckWithin("signature check's reader",
                CryptXmlMeasureDocument(data, static_cast<ULONG>(size)), data, size);
  } else if (CheckXmlSignatureData(data, static_cast<DWORD>(size)) != XmlSignatureUnreadable) {
    Fail("the signature check of bytes beyond the bounds", ConfigUnreadable);
  }
  if (!znt::fuzz::WriteFile(kPath, data, size)) return 0;
  ZNTAPOConfigurationFile config;
  const ConfigLoadStatus status = config.Load(kPath, 0, kApoLocationPreBlue);
  if (!within && status != ConfigUnreadable) Fail("a load of bytes beyond the bounds", status);
  if (within && !tinyParsed && status != ConfigUnreadable)
    Fail("a load of bytes the configuration reader refuses", status);
  return 0;
}
