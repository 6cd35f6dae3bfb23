// ZNTAPOGlobalSettings: the endpoint-wide switches, kept as a property set in
// the REG_BINARY value "ZntApoGlobal" under the endpoint's product key:
// "KAPO3-Process Enable" (default 1; 0 bypasses every chain of the endpoint)
// and "KAPO3-Mic Monitor Enable" (default 0, stored and reported only).
// Defaults are held as text ("1", "0"); stored values keep their record
// types.
//
// A public-settings object in all but its opening: the values are read with
// the base's GetValues and watched with the base's SetNotify, with the same
// threads and locks (see ZNTAPOPublicSettings).
#pragma once

#include "Core/engine/ZNTAPOPublicSettings.h"
#include "Core/settings/ZNTSystemNames.h"
#include "Platform/base/WinTypes.h"

// The switches "ZntApoGlobal" holds and the value each has when none is
// stored: the one list that these settings, the control tool and the host
// use.
struct ZNTAPOGlobalSwitch {
  const char* name;
  const WCHAR* wideName;
  LONG defaultValue;
  const char* meaning;  // what the values do, for the tools' help
};
inline constexpr ZNTAPOGlobalSwitch kZNTAPOGlobalSwitches[] = {
    {znt_names::kProcessEnableControl, znt_names::kProcessEnableControlW, 1,
     "0 bypasses every chain of the endpoint"},
    {znt_names::kMicMonitorEnableControl, znt_names::kMicMonitorEnableControlW, 0,
     "stored and reported only"},
};

class ZNTAPOGlobalSettings : public ZNTAPOPublicSettings {
 public:
  ZNTAPOGlobalSettings() = default;
  // Stops the watch before the base part goes, so that the watcher never
  // notifies through an object being torn down.
  ~ZNTAPOGlobalSettings() override;

  // The global settings have no modes: does nothing, false.
  bool Open(const ZNTAPOEndpointInfo& endpoint, const ZNTAPOOperatingMode& mode) override;

  // Stops watching, puts the defaults into the set, opens the endpoint's
  // product key and merges the stored value into the set: stored values
  // replace the defaults and stored names the defaults lack are added. True
  // when the key opened (a missing or empty value leaves the defaults);
  // false, with the defaults, when it did not.
  virtual bool Open(const ZNTAPOEndpointInfo& endpoint);
};
