// The module object of the system's DLL: its class table (the five APO
// classes with their registration scripts and cached class factories), its
// resources (the registration scripts as text, the type-library
// description) and its lock count. One global object, built by a static
// initialiser and alive until the module is unloaded; see
// Platform/atl/ComModule.h for the threads of each call. Private to the
// module's own sources.
#pragma once

#include "Platform/atl/ComModule.h"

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
