/*
 * Turns GUID text into a value and its upper-case spelling, clearing both before it parses.
 */
#include "Core/engine/GuidText.h"

#include "Platform/base/WideText.h"

bool GuidText::Parse(const WCHAR* source) {
  guid = GUID_NULL;
  text.clear();
  // A failed conversion can only touch this local, so guid stays GUID_NULL.
  GUID parsed = GUID_NULL;
  if (CLSIDFromString(source, &parsed) != S_OK) return false;
  guid = parsed;
  text = source;
  for (WCHAR& c : text) c = platform::AsciiUpper(c);
  return true;
}
