// The module's class table: the five APO classes in table order, each with
// its class id, its "REGISTRY" script and the creator its cached class
// factory calls (aggregated into an outer unknown when one is given).
// Constant data, initialised before any code of the module runs.
#pragma once

#include "Core/apo/ZNTAPOClassIds.h"
#include "Core/apo/module/ZNTAPOModule.h"
#include "Platform/atl/ComModule.h"

// Until a class is built into the module its factory makes nothing.
inline HRESULT NotServedYet(atl::ComModule*, IUnknown*, REFIID, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  return CLASS_E_CLASSNOTAVAILABLE;
}

inline constexpr atl::ClassEntry kClassTable[] = {
    {&CLSID_QLM_EFX_APO, kEfxScript, &NotServedYet},
    {&CLSID_ZNT_LFX_APO_Tovan, kLfxScript, &NotServedYet},
    {&CLSID_QLM_MFX_APO, kMfxScript, &NotServedYet},
    {&CLSID_QLM_SFX_APO, kSfxScript, &NotServedYet},
    {&CLSID_ZNT_LFX_Capture_APO_Tovan, kCaptureScript, &NotServedYet},
};
