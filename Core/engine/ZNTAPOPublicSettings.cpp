#include "Core/engine/ZNTAPOPublicSettings.h"

#include <utility>

#include "Core/engine/ZNTAPOProductKeyValue.h"
#include "Core/settings/ZNTKVCBridge.h"
#include "Platform/registry/Registry.h"

ZNTAPOPublicSettings::~ZNTAPOPublicSettings() {
  {
    ZNTAPOCriticalSection::Guard guard(m_sinkLock);
    m_sink = nullptr;
  }
  // Outside the sink lock: the watcher may be waiting for it.
  m_registry.WatchValue(/*enable=*/false, nullptr);
  ZNTAPOCriticalSection::Guard guard(m_dataLock);
  CloseKey();
}

void ZNTAPOPublicSettings::OnPropertyChanged(ZNTPropertySet*, const PropertyEntry& entry) {
  ZNTAPOCriticalSection::Guard guard(m_sinkLock);
  if (m_sink == nullptr) return;
  ZNTKVCValue value;
  if (PropertyToKVCValue(entry, value)) m_sink->OnPublicSettingChanged(this, value);
}

bool ZNTAPOPublicSettings::OnPropertySet(ZNTPropertySet*, const PropertyEntry&) { return false; }

void ZNTAPOPublicSettings::CloseKey() {
  // The store lets go of its key before the handle closes. With m_key null afterwards, a further
  // call, such as the destructor's after a failed Open, closes nothing twice.
  m_registry.SetKey(nullptr);
  if (m_key != nullptr) RegCloseKey(m_key);
  m_key = nullptr;
}

bool ZNTAPOPublicSettings::OpenKeyAndRead(const ZNTAPOEndpointInfo& endpoint,
                                          ZNTWString valueName, bool addMissing) {
  m_valueName = std::move(valueName);
  return OpenProductKeyValue(endpoint, kKeyAccess, &m_key, m_registry, m_values, m_valueName.c_str(),
                             addMissing);
}

bool ZNTAPOPublicSettings::Open(const ZNTAPOEndpointInfo& endpoint,
                                const ZNTAPOOperatingMode& mode) {
  SetNotify(nullptr);
  ZNTAPOCriticalSection::Guard guard(m_dataLock);
  m_values.RemoveNotify(this);
  m_values.AddNotify(this);
  m_values.Clear();
  KVCValueListToPropertySet(mode.GetPublicControls(), &m_values);

  // Stored values replace the defaults; other stored names are ignored.
  return OpenKeyAndRead(endpoint, mode.GetModeKey().ToString(), /*addMissing=*/false);
}

bool ZNTAPOPublicSettings::GetValues(ZNTKVCValueList& list, bool clear) {
  ZNTAPOCriticalSection::Guard guard(m_dataLock);
  if (clear) list.values.clear();
  if (m_registry.GetKey() == nullptr) return false;
  const bool read = m_registry.ReadBinary(m_valueName.c_str(), /*merge=*/true, /*overwriteExisting=*/true,
                                          /*addMissing=*/false);
  PropertySetToKVCValueList(m_values, list);
  return read;
}

bool ZNTAPOPublicSettings::SetNotify(IZNTAPOPublicSettingsNotify* sink) {
  {
    ZNTAPOCriticalSection::Guard guard(m_sinkLock);
    m_sink = sink;
  }
  // The watch is started and stopped outside the sink lock: stopping waits
  // for the watcher, which may be waiting for that lock to notify.
  ZNTWString valueName;
  {
    ZNTAPOCriticalSection::Guard guard(m_dataLock);
    valueName = m_valueName;
  }
  return m_registry.WatchValue(sink != nullptr, valueName.c_str());
}
