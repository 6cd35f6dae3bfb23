// IZNTAPOEndpointNotify: what the endpoint tools tell their listeners, and the
// change codes they deliver. A code names no endpoint and no data flow: it
// says only that a change of its kind happened to some endpoint.
#pragma once

#include "Platform/base/WinTypes.h"

enum EndpointChangeCode : int32_t {
  DefaultEndpointChanged = 0,  // a new default endpoint (any flow, any role)
  EndpointLost = 1,            // an endpoint became disabled, not present or unplugged
  EndpointActivated = 2,       // an endpoint became active
  SystemEffectsChanged = 3,    // an endpoint's system-effects switch changed
  NoChange = 4,                // nothing yet; never delivered
};

class IZNTAPOEndpointNotify {
 public:
  virtual ~IZNTAPOEndpointNotify() = default;
  // Called on the endpoint tools' worker thread, one code at a time.
  virtual void OnEndpointNotify(UINT32 code) = 0;
};
