// ZNTKVCNameList: an ordered list of control names. No lock.
#pragma once

#include <string>
#include <vector>

class ZNTKVCNameList : public std::vector<std::string> {
 public:
  virtual ~ZNTKVCNameList() = default;
  // Whether an element equals name (byte for byte).
  virtual bool Contains(const std::string& name) const;
  // Erases the first element equal to name; the others keep their order.
  virtual void Remove(const std::string& name);
};
