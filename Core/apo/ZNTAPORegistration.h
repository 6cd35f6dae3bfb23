// The APO registration records of the five classes, one process-wide record
// each, built by static initialisers when the module loads and kept in the
// real-time data section. The APO base class of every object keeps a
// pointer to its class's record; DllRegisterServer hands them to RegisterAPO.
// Read-only after construction; any thread.
#pragma once

#include "Platform/apo/BaseAudioProcessingObject.h"

extern CRegAPOProperties<1> g_ZNT_LFX_APO_TovanRecord;
extern CRegAPOProperties<1> g_ZNT_LFX_Capture_APO_TovanRecord;
extern CRegAPOProperties<1> g_QLM_SFX_APORecord;
extern CRegAPOProperties<1> g_QLM_MFX_APORecord;
extern CRegAPOProperties<1> g_QLM_EFX_APORecord;

// The records in the order of their registration: LFX, capture, SFX, MFX, EFX.
inline CRegAPOProperties<1>* const kApoRecordsInRegistrationOrder[] = {
    &g_ZNT_LFX_APO_TovanRecord, &g_ZNT_LFX_Capture_APO_TovanRecord, &g_QLM_SFX_APORecord,
    &g_QLM_MFX_APORecord, &g_QLM_EFX_APORecord};
