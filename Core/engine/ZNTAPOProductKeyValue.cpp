#include "Core/engine/ZNTAPOProductKeyValue.h"

#include "Platform/registry/Registry.h"

bool OpenProductKeyValue(const ZNTAPOEndpointInfo& endpoint, REGSAM access, HKEY* key,
                         ZNTPropertySetRegistry& store, ZNTPropertySet& values, const WCHAR* valueName,
                         bool addMissing) {
  store.SetKey(nullptr);
  if (*key != nullptr) RegCloseKey(*key);
  *key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, endpoint.productKey.c_str(), 0, access, key) != ERROR_SUCCESS) {
    *key = nullptr;
    return false;
  }
  store.SetKey(*key);
  store.SetPropertySet(&values);
  store.ReadBinary(valueName, /*merge=*/true, /*overwriteExisting=*/true, addMissing);
  return true;
}
