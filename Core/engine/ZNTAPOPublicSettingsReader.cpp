#include "Core/engine/ZNTAPOPublicSettingsReader.h"

#include "Core/settings/ZNTKVCBridge.h"
#include "Platform/registry/Registry.h"
#include "Platform/sync/Sync.h"

ZNTAPOPublicSettingsReader::~ZNTAPOPublicSettingsReader() {
  m_registry.WatchKey(nullptr);
  if (m_key != nullptr) RegCloseKey(m_key);
}

void ZNTAPOPublicSettingsReader::OnRegistryChanged(ZNTPropertySetRegistry*) {
  if (HANDLE event = m_event.load()) SetEvent(event);
}

bool ZNTAPOPublicSettingsReader::Open(const ZNTAPOEndpointInfo& endpoint,
                                      const ZNTAPOOperatingMode& mode, HANDLE event) {
  // Replaced before the early return, so a repeated Open for the same mode still switches events.
  // A null event leaves a running watch in place, whose calls then signal nothing.
  m_event.exchange(event);
  if (m_isOpen && IsEqualGUID(endpoint.endpointGuid.guid, m_endpointId.guid) &&
      mode.GetModeKey() == m_modeKey) {
    // Opened before without an event: watch from now on.
    if (event != nullptr && !m_watching) m_watching = m_registry.WatchKey(this);
    return true;
  }

  m_registry.WatchKey(nullptr);
  m_watching = false;
  if (m_key != nullptr) RegCloseKey(m_key);
  m_key = nullptr;
  m_defaults.values.clear();
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, endpoint.productKey.c_str(), 0, kKeyAccess, &m_key) !=
      ERROR_SUCCESS) {
    m_key = nullptr;
    m_isOpen = false;
    return false;
  }
  m_isOpen = m_registry.SetKey(m_key);
  m_registry.SetPropertySet(&m_values);
  m_valueName = mode.GetModeKey().ToString();
  m_defaults = mode.GetPublicControls();
  m_modeKey = mode.GetModeKey();
  m_endpointId = endpoint.endpointGuid;
  if (event != nullptr) m_watching = m_registry.WatchKey(this);
  return m_isOpen;
}

bool ZNTAPOPublicSettingsReader::Read(ZNTKVCValueList& list) {
  list.values.clear();
  if (!m_isOpen) return false;
  if (!m_registry.ReadBinary(m_valueName.c_str(), /*merge=*/false, /*overwriteExisting=*/false,
                             /*addMissing=*/false))
    return false;
  ZNTKVCValueList stored;
  PropertySetToKVCValueList(m_values, stored);
  list = m_defaults;
  list.Merge(stored, ZNTKVCValueList::kMergeUpdate);
  return true;
}
