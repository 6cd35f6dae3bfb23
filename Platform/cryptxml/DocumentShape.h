// The shape of the document that CryptXmlOpenToDecode parses from some bytes:
// how many elements and attributes it holds and how deep it nests. Not part
// of the platform's interface: the stand-in's own tests and fuzz targets use
// it to hold other code's view of a document against the parser's.
#pragma once

#include <cstddef>

#include "Platform/base/WinTypes.h"

struct CryptXmlDocumentShape {
  bool parsed = false;          // the parser took the bytes (else all counts are 0)
  size_t elements = 0;
  size_t attributes = 0;        // namespace declarations included
  size_t mostAttributes = 0;    // of one element
  size_t depth = 0;             // elements open at once, the root included
};

// Parses `data` exactly as CryptXmlOpenToDecode does.
CryptXmlDocumentShape CryptXmlMeasureDocument(const BYTE* data, ULONG size);
