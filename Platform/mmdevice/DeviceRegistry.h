// Inside the device stand-in: where endpoints live in the registry and how
// registry values become property values. Not for use outside
// Platform/mmdevice.
#pragma once

#include <string_view>
#include <vector>

#include "Platform/mmdevice/MMDevice.h"
#include "Platform/registry/Registry.h"

namespace platform::mmdevice_detail {

// HKLM path of the audio endpoints' tree.
inline constexpr const WCHAR* kAudioKeyPath =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio";
inline constexpr const WCHAR* kDeviceStateValue = u"DeviceState";

// "Render" or "Capture"; flow must be one of the two.
const WCHAR* FlowKeyName(EDataFlow flow);
// HKLM path of the flow's key, of one endpoint's key, and of its subkey
// ("Properties", "FxProperties").
ZNTWString FlowKeyPath(EDataFlow flow);
ZNTWString EndpointKeyPath(EDataFlow flow, std::u16string_view guidText);
ZNTWString EndpointSubkeyPath(EDataFlow flow, std::u16string_view guidText, const WCHAR* subkey);
// "{0.0.0.00000000}." + guid for render, "{0.0.1.00000000}." + guid for capture.
ZNTWString DeviceId(EDataFlow flow, std::u16string_view guidText);
// Splits a device id; false when it has neither prefix or no GUID part.
bool ParseDeviceId(std::u16string_view id, EDataFlow* flow, ZNTWString* guidText);
// The default-endpoint value of a role under the flow's key.
const WCHAR* DefaultValueName(ERole role);
// The stamps of the flow keys (each with its id and the counters of its
// whole subtree), in one read; false when they cannot be read that way.
bool ReadFlowStamps(std::vector<SubkeyStamp>* out);

struct RegValue {
  ZNTWString name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};
// Every value of an open key in enumeration order; false when the key
// cannot be enumerated to its end.
bool ReadValues(HKEY key, std::vector<RegValue>* values);
// The names of the subkeys of an open key (the endpoints of a flow key), in
// enumeration order.
std::vector<ZNTWString> SubkeyNames(HKEY key);
// Reads a DWORD value; false when absent or of another type or size.
bool ReadDword(HKEY key, const WCHAR* name, DWORD* value);
// Reads a REG_SZ value without its terminator; false when absent or not text.
bool ReadText(HKEY key, const WCHAR* name, ZNTWString* value);

// A registry value as a property value: REG_SZ and REG_EXPAND_SZ become
// VT_LPWSTR, a 4-byte REG_DWORD VT_UI4. False (value VT_EMPTY) for anything
// else or when the text cannot be allocated.
bool RegValueToPropVariant(const RegValue& value, PROPVARIANT* out);
// Writes a property value as a registry value of the open key: VT_LPWSTR as
// REG_SZ, VT_UI4 as REG_DWORD, VT_EMPTY deletes it. ERROR_INVALID_PARAMETER
// for any other type.
LSTATUS WritePropVariant(HKEY key, REFPROPERTYKEY property, const PROPVARIANT& value);

}  // namespace platform::mmdevice_detail
