// GuidText: a GUID together with the text it was read from, upper-cased. The
// form in which the system holds endpoint GUIDs (in key paths and object
// names) and effect class ids. A plain copyable value; no state beyond it.
#pragma once

#include "Platform/base/Guid.h"
#include "Platform/base/WinTypes.h"

struct GuidText {
  GUID guid = GUID_NULL;  // all zero when unset
  ZNTWString text;        // the parsed text, upper-cased; empty when unset

  // Unsets, then parses a braced GUID text ("{xxxxxxxx-xxxx-...}", hex digits
  // of either case). True with the GUID and the text upper-cased (ASCII
  // letters only; braces and hyphens stay); false, left unset, for null or
  // anything that is not a GUID text.
  bool Parse(const WCHAR* text);
};
