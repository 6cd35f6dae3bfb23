#include "Core/apo/ZNTAPORegistrationRecords.h"

#include "Core/apo/ZNTAPOClassIds.h"

namespace {
// No flag demands equal samples per frame, which agrees with a negotiation that lets the two sides
// differ in channels. Being compile-time constants, the flags and the text pointer below are ready
// before the record constructors run during static initialisation.
constexpr APO_FLAG kFlags = APO_FLAG_FRAMESPERSECOND_MUST_MATCH | APO_FLAG_BITSPERSAMPLE_MUST_MATCH;
constexpr const WCHAR* kCopyright = u"Copyright (c) Orvell. All rights reserved.";
}  // namespace

ZNT_RT_DATA ApoRegistrationRecord g_LfxApoRecord(CLSID_ZNT_LFX_APO_Tovan, u"ZNT LFX APO",
                                                 kCopyright, 1, 0, {IID_IZNT_LFX_APO_Tovan},
                                                 kFlags);
ZNT_RT_DATA ApoRegistrationRecord g_CaptureApoRecord(CLSID_ZNT_LFX_Capture_APO_Tovan,
                                                     u"ZNT LFX Capture APO", kCopyright, 1, 0,
                                                     {IID_IZNT_LFX_Capture_APO_Tovan}, kFlags);
ZNT_RT_DATA ApoRegistrationRecord g_SfxApoRecord(CLSID_QLM_SFX_APO, u"QLM SFX APO", kCopyright, 1,
                                                 0, {IID_IQLM_SFX_APO}, kFlags);
ZNT_RT_DATA ApoRegistrationRecord g_MfxApoRecord(CLSID_QLM_MFX_APO, u"QLM MFX APO", kCopyright, 1,
                                                 0, {IID_IQLM_MFX_APO}, kFlags);
ZNT_RT_DATA ApoRegistrationRecord g_EfxApoRecord(CLSID_QLM_EFX_APO, u"QLM EFX APO", kCopyright, 1,
                                                 0, {IID_IQLM_EFX_APO}, kFlags);
