// A registry key handle closed when it goes out of scope, for the tools that
// open keys on many paths. Not copyable; one owner.
#pragma once

#include "Platform/registry/Registry.h"

namespace platform {

class ScopedKey {
 public:
  ScopedKey() = default;
  ~ScopedKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;

  // Where an open or create call puts the new handle.
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace platform
