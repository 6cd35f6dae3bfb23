/*
 * Keeps a mode key in one property set: Open seeds it with defaults and merges the registry value
 * over them. Open must come first, because GetMode and SetNotify use the key and value name it
 * sets. Watched changes reach the sink through OnPropertyChanged.
 */
#include "Core/engine/ZNTAPOModeSelector.h"

#include "Core/engine/ZNTAPOProductKeyValue.h"
#include "Core/settings/ZNTKVCBridge.h"
#include "Core/settings/ZNTSystemNames.h"
#include "Platform/registry/Registry.h"

ZNTAPOModeSelector::~ZNTAPOModeSelector() {
  {
    // Taking the lock waits out a notification in progress, which holds it throughout.
    ZNTAPOCriticalSection::Guard guard(m_sinkLock);
    m_sink = nullptr;
  }
  m_values.RemoveNotify(this);
  m_registry.WatchValue(/*enable=*/false, nullptr);
  m_registry.SetKey(nullptr);
  if (m_key != nullptr) RegCloseKey(m_key);
}

void ZNTAPOModeSelector::OnPropertyChanged(ZNTPropertySet*, const PropertyEntry& entry) {
  ZNTAPOCriticalSection::Guard guard(m_sinkLock);
  if (m_sink == nullptr) return;
  ZNTKVCValue value;
  // The converted value is dropped: conversion serves as a type test, and OnModeChanged carries no
  // value.
  if (PropertyToKVCValue(entry, value)) m_sink->OnModeChanged();
}

bool ZNTAPOModeSelector::OnPropertySet(ZNTPropertySet*, const PropertyEntry&) { return false; }

bool ZNTAPOModeSelector::Open(const ZNTAPOEndpointInfo& endpoint, const ZNTAPOModeKey& defaults) {
  ZNTKVCValueList list;
  for (const ZNTKVCValue* v : {&defaults.GetOperatingMode(), &defaults.GetSpeakerType()}) {
    list.values[v->name] = *v;
  }
  KVCValueListToPropertySet(list, &m_values);

  m_valueName = znt_names::kCurrentOpModeValue;
  return OpenProductKeyValue(endpoint, kKeyAccess, &m_key, m_registry, m_values, m_valueName.c_str(),
                             /*addMissing=*/true);
}

bool ZNTAPOModeSelector::GetMode(ZNTAPOModeKey& out) {
  ZNTAPOCriticalSection::Guard guard(m_readLock);
  const bool read = m_registry.GetKey() != nullptr &&
                    m_registry.ReadBinary(m_valueName.c_str(), /*merge=*/false, /*overwriteExisting=*/false,
                                         /*addMissing=*/false);
  ZNTKVCValueList list;
  PropertySetToKVCValueList(m_values, list);
  // Runs even after a failed read, so out can hold a valid key from earlier values while the
  // result is false.
  const bool valid = out.SetFromList(list);
  return read && valid;
}

bool ZNTAPOModeSelector::SetNotify(IZNTAPOModeSelectorNotify* sink) {
  {
    ZNTAPOCriticalSection::Guard guard(m_sinkLock);
    // Set before AddNotify, so the first change already finds its sink.
    m_sink = sink;
  }
  if (sink != nullptr) {
    m_values.AddNotify(this);
    return m_registry.WatchValue(/*enable=*/true, m_valueName.c_str());
  }
  m_values.RemoveNotify(this);
  return m_registry.WatchValue(/*enable=*/false, nullptr);
}
