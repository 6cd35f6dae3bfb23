// ConfigLoadStatus: the result of loading a configuration file, from its XML
// reading and from its signature check. The values are not contiguous.
#pragma once

#include "Platform/base/WinTypes.h"

enum ConfigLoadStatus : UINT32 {
  ConfigLoaded = 0,            // read, and the signature verifies against a trusted certificate
  ConfigEmptyProperties = 2,   // the properties element that decided has no child nodes
  ConfigModeWithoutKey = 3,    // an operating mode that was read has no valid mode key
  ConfigNotSigned = 4,         // the file carries no signature
  ConfigUnreadable = 6,        // not loadable or not a configuration document
  ConfigUntrusted = 7,         // no trusted certificate verifies the signature
};
