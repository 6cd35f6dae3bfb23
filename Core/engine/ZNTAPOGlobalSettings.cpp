/*
 * Seeds a property set with the switch table's defaults, then has the inherited reader lay the
 * endpoint's stored registry values over them.
 */
#include "Core/engine/ZNTAPOGlobalSettings.h"

#include "Core/settings/ZNTKVCBridge.h"
#include "Core/settings/ZNTSystemNames.h"
#include "Platform/registry/Registry.h"

namespace {

ZNTKVCValue LongValue(const char* name, ZNTLong value) {
  ZNTKVCValue v;
  v.name = name;
  v.value = value;
  return v;
}

}  // namespace

ZNTAPOGlobalSettings::~ZNTAPOGlobalSettings() { SetNotify(nullptr); }

// Leaves the watch and the values as they were, so an earlier successful Open stays in effect.
bool ZNTAPOGlobalSettings::Open(const ZNTAPOEndpointInfo&, const ZNTAPOOperatingMode&) {
  return false;
}

bool ZNTAPOGlobalSettings::Open(const ZNTAPOEndpointInfo& endpoint) {
  SetNotify(nullptr);
  ZNTAPOCriticalSection::Guard guard(m_dataLock);
  m_values.AddNotify(this);
  m_defaults.values.clear();
  for (const ZNTAPOGlobalSwitch& s : kZNTAPOGlobalSwitches) {
    m_defaults.values[s.name] = LongValue(s.name, ZNTLong{s.defaultValue});
  }
  // Must come before the read: a stored 0 then replaces a default of 1, whereas the reverse order
  // would put the 1 back.
  KVCValueListToPropertySet(m_defaults, &m_values);

  return OpenKeyAndRead(endpoint, znt_names::kGlobalSettingsValue, /*addMissing=*/true);
}
