// XmlDocumentBounds: the limits of what a configuration document may hold,
// checked on its bytes in one linear pass before any XML library sees them.
// A real configuration is a few kilobytes with a handful of attributes per
// element; both XML libraries that read a configuration spend time that
// grows with the square of the attributes of one element, and much time on
// each attribute and element, so a document beyond these limits is refused
// before the expensive work, and a load (with the process-wide signature
// lock held) ends in bounded time.
//
// Threads: any thread; no state.
#pragma once

#include <cstddef>

#include "Platform/base/WinTypes.h"

// Bytes of a configuration file; larger files are not read.
inline constexpr DWORD kMaxDocumentBytes = 4u * 1024 * 1024;
// Elements in the document (start tags, and end tags closed as empty).
inline constexpr size_t kMaxDocumentElements = 65536;
// Levels of elements, the root the first; an empty element is a level too.
inline constexpr size_t kMaxDocumentDepth = 32;
// Attributes (namespace declarations included) of one element, and of the
// whole document.
inline constexpr size_t kMaxAttributesPerElement = 16;
inline constexpr size_t kMaxDocumentAttributes = 65536;
// Bytes of one text run between two pieces of markup, of one CDATA section
// and of one attribute value.
inline constexpr size_t kMaxDocumentTextBytes = 64 * 1024;

// True when `data` (any bytes) stays within every limit above and holds no
// NUL byte (which is no XML character, and where one reader would stop while
// another reads on). The pass counts as the XML readers do: comments,
// processing instructions and CDATA sections are skipped to their ends, a
// declaration ("<!" and anything else) to its first '>' whatever quotes it
// holds, quoted attribute values in start and end tags may hold '>' and '<',
// and every '=' outside quotes inside a start or end tag counts as one
// attribute, an empty element counts as a level, and an end tag that ends
// in "/>" counts as the empty element the configuration reader takes it for,
// so the counts are never below what a reader builds. A document
// that is not well formed may pass; the readers refuse it.
[[nodiscard]] bool IsWithinDocumentBounds(const BYTE* data, size_t size);
