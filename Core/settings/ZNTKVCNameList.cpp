/*
 * Searches linearly from the front; removing a name that is not in the list changes nothing.
 */
#include "Core/settings/ZNTKVCNameList.h"

#include <algorithm>

bool ZNTKVCNameList::Contains(const std::string& name) const {
  return std::find(begin(), end(), name) != end();
}

void ZNTKVCNameList::Remove(const std::string& name) {
  const auto it = std::find(begin(), end(), name);
  if (it != end()) erase(it);
}
