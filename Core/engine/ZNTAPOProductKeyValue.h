// OpenProductKeyValue: what the settings objects that keep one REG_BINARY
// value under an endpoint's product key (the mode selector, the public and
// the global settings) do to open it: the key opened in place of the one
// they held, handed with their set to their registry store, and the stored
// value merged over the set. Called on the owner's thread, under whatever
// lock the owner keeps for its key; takes no lock itself.
#pragma once

#include "Core/engine/ZNTAPOEndpointInfo.h"
#include "Core/settings/ZNTPropertySetRegistry.h"
#include "Platform/base/WinTypes.h"

// Detaches `store` from its key and closes *key; opens the product key of
// `endpoint` with `access` into *key, attaches it and `values` to `store` and
// merges `valueName` over `values` (existing names overwritten; names the
// set lacks added only with addMissing). True when the key opened, whether
// or not the value was there; false, with *key null and the store without a
// key, when it did not.
bool OpenProductKeyValue(const ZNTAPOEndpointInfo& endpoint, REGSAM access, HKEY* key,
                         ZNTPropertySetRegistry& store, ZNTPropertySet& values, const WCHAR* valueName,
                         bool addMissing);
