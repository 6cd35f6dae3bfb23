// Endpoint lookup for the tools: GUID texts as users type them, and the
// endpoints of the platform root by GUID, by flow or as the default.
#pragma once

#include <initializer_list>
#include <string>

#include "Platform/com/ComPtr.h"
#include "Platform/mmdevice/MMDevice.h"

namespace tools {

// "{GUID}" or "GUID", hex digits of either case, to the braced upper-case
// text the system names endpoints by. False for anything else.
bool ParseGuid(const std::string& text, ZNTWString* braced);

// "render" or "capture".
const char* FlowName(EDataFlow flow);

// The endpoint GUID at the end of a device id ("{0.0.0.00000000}.{GUID}").
ZNTWString EndpointGuidOfId(const ZNTWString& id);

// The system's device enumerator; null when it cannot be created.
ComPtr<IMMDeviceEnumerator> DeviceEnumerator();

// One endpoint as found.
struct FoundEndpoint {
  EDataFlow flow = eRender;
  ZNTWString guid;  // braced upper-case
  ComPtr<IMMDevice> device;
  DWORD state = 0;  // DEVICE_STATE_*
};

enum class Lookup {
  kFound,
  kNotAGuid,      // the text is no GUID (a usage fault)
  kNotFound,      // no endpoint of that GUID in the flows asked
  kNoEnumerator,  // the platform could not be used
};

// The endpoint of the GUID `text` among `flows`, tried in order, in any
// state. Anything but kFound sets `error` to a sentence (without the
// tool's name) that says what to do.
Lookup FindEndpoint(const std::string& text, std::initializer_list<EDataFlow> flows,
                    FoundEndpoint* endpoint, std::string* error);

// The default endpoint of the flow (console role), else its first active
// one; kNotFound when the flow has none.
Lookup FindDefaultEndpoint(EDataFlow flow, FoundEndpoint* endpoint, std::string* error);

// The GUID of the flow's default endpoint for the role, empty when none.
ZNTWString DefaultEndpointGuid(IMMDeviceEnumerator* enumerator, EDataFlow flow, ERole role);

}  // namespace tools
