// The module object of the system's DLL: its class table (the five APO
// classes with their registration scripts and cached class factories), its
// resources (the registration scripts as text, the type-library
// description) and its lock count. One global object, built by a static
// initialiser and alive until the module is unloaded; see
// Platform/atl/ComModule.h for the threads of each call. Private to the
// module's own sources.
#pragma once

#include "Platform/atl/ComModule.h"
#include "Platform/base/Guid.h"

// {7FBEFE6C-4533-4E2C-9740-2A7BB520AC16}: the module's type library.
inline constexpr GUID LIBID_ZNT_APO_TovanLib = {
    0x7FBEFE6C, 0x4533, 0x4E2C, {0x97, 0x40, 0x2A, 0x7B, 0xB5, 0x20, 0xAC, 0x16}};
// {553C48B2-BA6B-412B-9F8D-2B62B1B912AA}: the module's AppID.
inline constexpr GUID APPID_ZNT_APO_Tovan = {
    0x553C48B2, 0xBA6B, 0x412B, {0x9F, 0x8D, 0x2B, 0x62, 0xB1, 0xB9, 0x12, 0xAA}};

// Ids of the module's "REGISTRY" script resources and its "TYPELIB" resource.
inline constexpr UINT kAppIdScript = 101;
inline constexpr UINT kLfxScript = 102;
inline constexpr UINT kCaptureScript = 103;
inline constexpr UINT kSfxScript = 106;
inline constexpr UINT kMfxScript = 107;
inline constexpr UINT kEfxScript = 108;
inline constexpr UINT kTypeLibrary = 1;

class CZNT_APOModule : public atl::ComModule {
 public:
  // The module of the description below; Failed() when its lock could not
  // be initialised.
  CZNT_APOModule();
};

extern CZNT_APOModule g_Module;
