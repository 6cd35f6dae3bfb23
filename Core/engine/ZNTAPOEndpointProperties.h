// The endpoint properties the system reads from an endpoint's Properties and
// FxProperties keys, as property keys: the one home of these names. The
// registry value name of each is PropertyKeyToValueName(key) ("{FMTID},pid",
// compared without regard to case), so tools and tests that write them use
// the same constants.
#pragma once

#include "Platform/base/Guid.h"
#include "Platform/mmdevice/MMDevice.h"

// The system's own property set: in an endpoint's Properties key its values
// point the system at another product key, configuration file or alternate
// key. {7A8B74C8-FA66-4460-8542-D6119C59E9D4}
inline constexpr GUID kZNTEndpointPropertySet = {0x7A8B74C8, 0xFA66, 0x4460,
                                                 {0x85, 0x42, 0xD6, 0x11, 0x9C, 0x59, 0xE9, 0xD4}};
inline constexpr PROPERTYKEY PKEY_ZNT_ProductKey = {kZNTEndpointPropertySet, 0};
inline constexpr PROPERTYKEY PKEY_ZNT_ConfigFile = {kZNTEndpointPropertySet, 2};
inline constexpr PROPERTYKEY PKEY_ZNT_AlternateKey = {kZNTEndpointPropertySet, 5};
// The prefix of the endpoint's description text.
// {B3F8FA53-0004-438E-9003-51A46E139BFC},6
inline constexpr PROPERTYKEY PKEY_ZNT_DescriptionPrefix = {
    {0xB3F8FA53, 0x0004, 0x438E, {0x90, 0x03, 0x51, 0xA4, 0x6E, 0x13, 0x9B, 0xFC}}, 6};
// The device's description text (PKEY_Device_DeviceDesc) and the two effect
// class ids of the FxProperties key (PKEY_FX_ModeEffectClsid,
// PKEY_FX_EndpointEffectClsid) are the platform's own keys.
