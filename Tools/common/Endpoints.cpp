/*
 * Turns a GUID as typed, or a flow, into a FoundEndpoint that holds the device. FindEndpoint
 * normalises the text with ParseGuid, builds a device id for each flow in turn and asks the
 * enumerator for it; FindDefaultEndpoint asks for the flow's default instead. Both finish in
 * Describe, which fills the result. Failures come back as a Lookup value with a sentence for the
 * user. COM must be initialised on the calling thread first, since the enumerator is a COM object.
 */
#include "Tools/common/Endpoints.h"

#include "Tools/common/RegistryErrors.h"

#include "Platform/base/Guid.h"
#include "Platform/base/PlatformRoot.h"
#include "Platform/base/WideText.h"
#include "Platform/com/Com.h"
#include "Platform/mmdevice/DeviceControl.h"

namespace tools {

// Braces are added before parsing and the result is written from the parsed GUID, so neither case
// nor missing braces matter. *braced is set only on success.
bool ParseGuid(const std::string& text, ZNTWString* braced) {
  if (text.empty()) return false;
  const std::string withBraces = text.front() == '{' ? text : "{" + text + "}";
  GUID guid;
  if (FAILED(CLSIDFromString(platform::Utf8ToWide(withBraces).c_str(), &guid))) return false;
  *braced = platform::GuidToString(guid);
  return true;
}

const char* FlowName(EDataFlow flow) { return flow == eRender ? "render" : "capture"; }

// A GUID text holds no dot, so the last dot is the separator; an id without a dot comes back
// whole.
ZNTWString EndpointGuidOfId(const ZNTWString& id) {
  const size_t dot = id.rfind(u'.');
  return dot == ZNTWString::npos ? id : id.substr(dot + 1);
}

ComPtr<IMMDeviceEnumerator> DeviceEnumerator() {
  ComPtr<IMMDeviceEnumerator> enumerator;
  if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                              reinterpret_cast<void**>(enumerator.ReleaseAndGetAddressOf())))) {
    enumerator.Reset();
  }
  return enumerator;
}

namespace {

// Fills the endpoint from its device; false when its id cannot be read.
bool Describe(EDataFlow flow, ComPtr<IMMDevice> device, FoundEndpoint* endpoint) {
  LPWSTR id = nullptr;
  if (FAILED(device->GetId(&id))) return false;
  // GetId hands over ownership of its string, so it is copied and then freed at once.
  const ZNTWString text(id);
  CoTaskMemFree(id);
  endpoint->flow = flow;
  endpoint->guid = EndpointGuidOfId(text);
  // The result of GetState is ignored; the reset keeps the state of an earlier lookup into the
  // same object from lingering when the call sets nothing.
  endpoint->state = 0;
  device->GetState(&endpoint->state);
  endpoint->device = std::move(device);
  return true;
}

}  // namespace

Lookup FindEndpoint(const std::string& text, std::initializer_list<EDataFlow> flows,
                    FoundEndpoint* endpoint, std::string* error) {
  ZNTWString guid;
  if (!ParseGuid(text, &guid)) {
    *error = "\"" + text + "\" is no endpoint GUID; write it as {xxxxxxxx-xxxx-xxxx-xxxx-" +
             "xxxxxxxxxxxx} (apoctl endpoints lists them)";
    return Lookup::kNotAGuid;
  }
  ComPtr<IMMDeviceEnumerator> enumerator = DeviceEnumerator();
  if (!enumerator) {
    *error = "the device enumerator cannot be created";
    return Lookup::kNoEnumerator;
  }
  for (EDataFlow flow : flows) {
    const ZNTWString id = platform::AudioEndpointDeviceId(flow, guid);
    ComPtr<IMMDevice> device;
    if (const HRESULT hr = enumerator->GetDevice(id.c_str(), device.ReleaseAndGetAddressOf()); FAILED(hr)) {
      // Not in this flow, so the next one is tried; any other failure ends the search. The message
      // takes the low 16 bits as the Win32 code: 0x80070005 gives 5, access denied.
      if (hr == E_NOTFOUND) continue;
      *error = RegistryFailure("looking up endpoint " + platform::WideToUtf8(guid), static_cast<LSTATUS>(hr & 0xFFFF));
      return Lookup::kNoEnumerator;
    }
    if (!Describe(flow, device, endpoint)) {
      *error = "the id of endpoint " + platform::WideToUtf8(guid) + " cannot be read";
      return Lookup::kNoEnumerator;
    }
    return Lookup::kFound;
  }
  // The flow is named only when exactly one was asked; otherwise the hint offers render|capture.
  const std::string flowText = flows.size() == 1 ? std::string(FlowName(*flows.begin())) + " " : "";
  *error = "no " + flowText + "endpoint " + platform::WideToUtf8(guid) +
           "; apoctl endpoints lists them, apoctl add " +
           (flows.size() == 1 ? FlowName(*flows.begin()) : "render|capture") + " GUID adds one";
  return Lookup::kNotFound;
}

Lookup FindDefaultEndpoint(EDataFlow flow, FoundEndpoint* endpoint, std::string* error) {
  ComPtr<IMMDeviceEnumerator> enumerator = DeviceEnumerator();
  if (!enumerator) {
    *error = "the device enumerator cannot be created";
    return Lookup::kNoEnumerator;
  }
  ComPtr<IMMDevice> device;
  if (const HRESULT hr = enumerator->GetDefaultAudioEndpoint(flow, eConsole, device.ReleaseAndGetAddressOf());
      FAILED(hr)) {
    ComPtr<IMMDeviceCollection> devices;
    UINT count = 0;
    // Only a missing default leads to the list of active endpoints; other failures pass through
    // unchanged, so one branch reports both.
    const HRESULT listed =
        hr == E_NOTFOUND ? enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, devices.ReleaseAndGetAddressOf()) : hr;
    if (FAILED(listed)) {
      *error = RegistryFailure(std::string("finding the default ") + FlowName(flow) + " endpoint",
                               static_cast<LSTATUS>(listed & 0xFFFF));
      return Lookup::kNoEnumerator;
    }
    devices->GetCount(&count);
    if (count == 0 || FAILED(devices->Item(0, device.ReleaseAndGetAddressOf()))) {
      *error = std::string("no ") + FlowName(flow) + " endpoint in the platform root " +
               platform::PlatformRoot() + "; add one with apoctl add " + FlowName(flow) +
               " GUID (./scripts/demo.sh sets up a root with both)";
      return Lookup::kNotFound;
    }
  }
  if (!Describe(flow, device, endpoint)) {
    *error = "the endpoint's id cannot be read";
    return Lookup::kNoEnumerator;
  }
  return Lookup::kFound;
}

// A failure gives an empty text, the same as no default. The enumerator must not be null.
ZNTWString DefaultEndpointGuid(IMMDeviceEnumerator* enumerator, EDataFlow flow, ERole role) {
  ComPtr<IMMDevice> device;
  if (FAILED(enumerator->GetDefaultAudioEndpoint(flow, role, device.ReleaseAndGetAddressOf()))) {
    return {};
  }
  LPWSTR id = nullptr;
  if (FAILED(device->GetId(&id))) return {};
  const ZNTWString text(id);
  CoTaskMemFree(id);
  return EndpointGuidOfId(text);
}

}  // namespace tools
