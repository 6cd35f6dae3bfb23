// The descriptor blocks of ConvertStringSecurityDescriptorToSecurityDescriptorW
// and the objects that keep the text they were created with. Internal to
// Platform/kernel.
#pragma once

#include "Platform/base/WinTypes.h"

namespace platform::kernel {

// The descriptor text of the attributes, empty without attributes or
// descriptor (or for a block that is not one of ours).
ZNTWString SecurityTextOf(const SECURITY_ATTRIBUTES* attributes);

// A named object's record of its creation's descriptor.
class SecuredObject {
 public:
  virtual ~SecuredObject() = default;
  const ZNTWString& SecurityText() const { return securityText_; }

 protected:
  ZNTWString securityText_;  // written once, before the handle exists
};

}  // namespace platform::kernel
