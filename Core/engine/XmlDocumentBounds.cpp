#include "Core/engine/XmlDocumentBounds.h"

#include <string_view>

bool IsWithinDocumentBounds(const BYTE* data, size_t size) {
  if (size > kMaxDocumentBytes) return false;
  if (size == 0) return true;
  if (data == nullptr) return false;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string_view::npos) return false;

  constexpr auto npos = std::string_view::npos;
  size_t elements = 0;
  size_t allAttributes = 0;
  size_t depth = 0;
  size_t i = 0;
  // Moves past the end of markup that runs from `open` to `close`; false
  // when `open` is not there. Unclosed markup ends the document.
  auto skip = [&](std::string_view open, std::string_view close, size_t limit) {
    if (text.compare(i, open.size(), open) != 0) return true;
    const size_t end = text.find(close, i + open.size());
    const size_t length = (end == npos ? size : end) - (i + open.size());
    i = end == npos ? size : end + close.size();
    return length <= limit;
  };
  while (i < size) {
    if (text[i] != '<') {
      const size_t next = text.find('<', i);
      const size_t end = next == npos ? size : next;
      if (end - i > kMaxDocumentTextBytes) return false;
      i = end;
      continue;
    }
    if (text.compare(i, 4, "<!--") == 0) {
      (void)skip("<!--", "-->", size);
      continue;
    }
    if (text.compare(i, 9, "<![CDATA[") == 0) {
      if (!skip("<![CDATA[", "]]>", kMaxDocumentTextBytes)) return false;
      continue;
    }
    if (text.compare(i, 2, "<?") == 0) {
      (void)skip("<?", "?>", size);
      continue;
    }
    if (text.compare(i, 2, "<!") == 0) {
      // A declaration (DOCTYPE and the like) ends at its first '>', quotes
      // or not, as the configuration reader ends it; the signature check's
      // reader refuses a DOCTYPE and every other declaration. What follows
      // is markup to both, so it is counted.
      (void)skip("<!", ">", size);
      continue;
    }
    const bool endTag = text.compare(i, 2, "</") == 0;
    // A start or end tag up to its '>', quoted values included.
    size_t attributes = 0;
    bool selfClosing = false;
    for (++i; i < size && text[i] != '>'; ++i) {
      const char c = text[i];
      if (c == '"' || c == '\'') {
        const size_t close = text.find(c, i + 1);
        const size_t end = close == npos ? size : close;
        if (end - (i + 1) > kMaxDocumentTextBytes) return false;
        i = end == size ? size - 1 : end;
      } else if (c == '=') {
        ++attributes;
      }
      selfClosing = c == '/';
    }
    ++i;  // past the '>'
    // The configuration reader parses an end tag's attributes as a start
    // tag's (and then drops the tag), so they count alike.
    if (attributes > kMaxAttributesPerElement) return false;
    allAttributes += attributes;
    if (allAttributes > kMaxDocumentAttributes) return false;
    // "</n/>" is an empty element "<n/>" to the configuration reader: it
    // closes nothing.
    if (endTag && !selfClosing) {
      if (depth > 0) --depth;
      continue;
    }
    if (++elements > kMaxDocumentElements) return false;
    // An empty element is a level of its own too, just not one that stays
    // open.
    if (depth + 1 > kMaxDocumentDepth) return false;
    if (!selfClosing) ++depth;
  }
  return true;
}
