// The module's class table: the five APO classes in table order, each with
// its class id, its "REGISTRY" script and the creator its cached class
// factory calls (aggregated into an outer unknown when one is given).
// Constant data, initialised before any code of the module runs.
#pragma once

#include "Core/apo/CZNT_LFX_Capture_APO_Tovan.h"
#include "Core/apo/ZNTAPOClassIds.h"
#include "Core/apo/ZNTAPORenderClasses.h"
#include "Core/apo/module/ZNTAPOModule.h"
#include "Platform/atl/ComModule.h"

inline constexpr atl::ClassEntry kClassTable[] = {
    {&CLSID_QLM_EFX_APO, kEfxScript, &atl::CreateComInstance<CQLM_EFX_APO>},
    {&CLSID_ZNT_LFX_APO_Tovan, kLfxScript, &atl::CreateComInstance<CZNT_LFX_APO_Tovan>},
    {&CLSID_QLM_MFX_APO, kMfxScript, &atl::CreateComInstance<CQLM_MFX_APO>},
    {&CLSID_QLM_SFX_APO, kSfxScript, &atl::CreateComInstance<CQLM_SFX_APO>},
    {&CLSID_ZNT_LFX_Capture_APO_Tovan, kCaptureScript,
     &atl::CreateComInstance<CZNT_LFX_Capture_APO_Tovan>},
};
