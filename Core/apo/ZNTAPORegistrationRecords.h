// The APO registration records of the five APO classes: one interface each
// (the class's own), 12 = frames per second and bits per sample must match,
// version 1.0, one input and one output connection, no instance limit. The
// records are process-wide objects built by static initialisers and kept in
// the real-time data section; the base APO class of every object keeps a
// pointer to its class's record. Read-only after load, any thread.
#pragma once

#include "Platform/apo/BaseAudioProcessingObject.h"

using ApoRegistrationRecord = CRegAPOProperties<1>;

extern ApoRegistrationRecord g_LfxApoRecord;      // "ZNT LFX APO"
extern ApoRegistrationRecord g_CaptureApoRecord;  // "ZNT LFX Capture APO"
extern ApoRegistrationRecord g_SfxApoRecord;      // "QLM SFX APO"
extern ApoRegistrationRecord g_MfxApoRecord;      // "QLM MFX APO"
extern ApoRegistrationRecord g_EfxApoRecord;      // "QLM EFX APO"
