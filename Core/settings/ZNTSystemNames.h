// ZNTSystemNames: the names of the system that several layers share, in one
// place: control and hook names, technology names the system itself knows,
// registry keys and values, and the names of shared kernel objects. Plain
// constants; nothing to own or lock.
//
// Control, hook and technology names travel narrow in control records, chain
// entries and the processing library's calls, and wide as property-set names;
// both spellings are given where both are used, and a check below keeps each
// pair equal. Registry and kernel-object names are wide only. Every text is
// exact: case counts ("_MuteX" and "_Mutex" are different suffixes).
#pragma once

#include "Platform/base/WinTypes.h"

namespace znt_names {

// --- Controls -------------------------------------------------------------
// Global switch of all processing; the only global value the system acts on.
inline constexpr const char* kProcessEnableControl = "KAPO3-Process Enable";
inline constexpr const WCHAR* kProcessEnableControlW = u"KAPO3-Process Enable";
// Global value kept beside the switch; stored and reported, not acted on.
inline constexpr const char* kMicMonitorEnableControl = "KAPO3-Mic Monitor Enable";
inline constexpr const WCHAR* kMicMonitorEnableControlW = u"KAPO3-Mic Monitor Enable";
// Tuned-settings value that orders where a mode's values come from.
inline constexpr const char* kTuningModeControl = "KAPO3-Tuning Mode";
inline constexpr const WCHAR* kTuningModeControlW = u"KAPO3-Tuning Mode";
// The two values of a mode key, with the values that make a key invalid.
inline constexpr const char* kOperatingModeControl = "KAPO3-Operating Mode";
inline constexpr const WCHAR* kOperatingModeControlW = u"KAPO3-Operating Mode";
inline constexpr const char* kSpeakerTypeControl = "KAPO3-Speaker Type";
inline constexpr const WCHAR* kSpeakerTypeControlW = u"KAPO3-Speaker Type";
inline constexpr const char* kUndefinedOperatingMode = "KAPO3-Undefined";
inline constexpr const char* kDisabledSpeakerType = "KAPO3-Disabled";
// Configuration property that picks the peak meters, and its three texts
// (metering modes 1, 2 and 3; any other text is mode 0).
inline constexpr const char* kMeteringModeProperty = "KAPO3-Metering Mode";
inline constexpr const char* kMeteringInput = "KAPO3-Input";
inline constexpr const char* kMeteringOutput = "KAPO3-Output";
inline constexpr const char* kMeteringBoth = "KAPO3-Both";

// --- Chain entries, hooks and technologies ----------------------------------
// Hook of a chain entry that joins the side-chain pipe; also created as a
// technology on render chains.
inline constexpr const char* kSidechainHook = "Sidechain Pipe";
// Built-in blocks of a chain entry, by tech_id.
inline constexpr const char* kDownmixTech = "Downmix";
inline constexpr const char* kUpmixTech = "Upmix";
// Technologies that take part in the side-chain exchange: the receiver reads
// what the sender offers.
inline constexpr const char* kReceiverTech = "ZNT KIRO+";
inline constexpr const char* kSenderTech = "ZNT AEC/NR";

// --- Registry -------------------------------------------------------------
// Product key root under HKLM; an endpoint's product key is this, a
// backslash and the endpoint GUID text.
inline constexpr const WCHAR* kProductKeyRoot = u"Software\\Orvell\\APO";
// Value under the root that asks for the effects-property keys to be made.
inline constexpr const WCHAR* kInitFxPropertiesValue = u"InitFxProperties";
// Values under an endpoint's product key.
inline constexpr const WCHAR* kGlobalSettingsValue = u"ZntApoGlobal";       // REG_BINARY
inline constexpr const WCHAR* kCurrentOpModeValue = u"ZntApoCurrOpMode";    // REG_BINARY
inline constexpr const WCHAR* kOpModeValuePrefix = u"ApoOpMode:";           // + mode "/" speaker
inline constexpr const WCHAR* kLatencyCacheIdValue = u"ZntApoCfgLatencyCacheId";  // REG_QWORD
inline constexpr const WCHAR* kLatencyValue = u"ZntApoCfgLatency";          // REG_QWORD
inline constexpr const WCHAR* kTechDllPathValue = u"ZntApoTechDllPath";     // REG_SZ
inline constexpr const WCHAR* kInitCountValue = u"ZntApoInitCount";         // REG_DWORD
// The render objects' instance limit: REG_DWORD "BypassCount" under HKLM
// kBypassCountKey.
inline constexpr const WCHAR* kBypassCountKey = u"Software\\QLM\\QLM Marlo";
inline constexpr const WCHAR* kBypassCountValue = u"BypassCount";

// --- Kernel objects ---------------------------------------------------------
// Prefix of every shared object name of the system (global namespace).
inline constexpr const WCHAR* kGlobalPrefix = u"Global\\";
// Tuned settings: mapping "Global\" + endpoint GUID text + mode-key text,
// its mutex the mapping name + kTunedMutexSuffix.
inline constexpr const WCHAR* kTunedMutexSuffix = u"_MuteX";
// Peak meters: mapping kMeterPrefix + description text + kMeterInfix + index,
// its mutex the mapping name + kMeterMutexSuffix.
inline constexpr const WCHAR* kMeterPrefix = u"Global\\ZNT_";
inline constexpr const WCHAR* kMeterInfix = u"_Meter_";
inline constexpr const WCHAR* kMeterMutexSuffix = u"_Mutex";
// Held by a capture object while it is locked (and by a capture-role manager
// that feeds the pipe); render-side managers watch for it.
inline constexpr const WCHAR* kCaptureApoMutexName = u"Global\\ZNT_CaptureApoPresent";

// True when the narrow text widens byte for byte to the wide one.
consteval bool SameText(const char* narrow, const WCHAR* wide) {
  for (; *narrow != '\0' || *wide != u'\0'; ++narrow, ++wide) {
    if (static_cast<WCHAR>(static_cast<unsigned char>(*narrow)) != *wide) return false;
  }
  return true;
}
static_assert(SameText(kProcessEnableControl, kProcessEnableControlW));
static_assert(SameText(kMicMonitorEnableControl, kMicMonitorEnableControlW));
static_assert(SameText(kTuningModeControl, kTuningModeControlW));
static_assert(SameText(kOperatingModeControl, kOperatingModeControlW));
static_assert(SameText(kSpeakerTypeControl, kSpeakerTypeControlW));

}  // namespace znt_names
