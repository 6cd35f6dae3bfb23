/*
 * Seeds a property set from an operating mode's controls, then refreshes it from a named shared
 * block whenever values are asked for. Open comes first: it fills m_values and hands its address
 * to m_sharedMemory, so later loads land in the set that the getters read.
 */
#include "Core/engine/ZNTAPOTunedSettings.h"

#include "Core/settings/ZNTKVCBridge.h"
#include "Core/settings/ZNTSharedMemory.h"
#include "Core/settings/ZNTSystemNames.h"

ZNTWString ZNTAPOTunedSettings::MakeSharedMemoryName(const ZNTAPOEndpointInfo& endpoint,
                                                     const ZNTAPOOperatingMode& mode) {
  return znt_names::kGlobalPrefix + endpoint.endpointGuid.text + mode.GetModeKey().ToString();
}

bool ZNTAPOTunedSettings::Open(const ZNTAPOEndpointInfo& endpoint,
                               const ZNTAPOOperatingMode& mode, bool mustExist) {
  const ZNTWString name = MakeSharedMemoryName(endpoint, mode);
  if (mustExist && !ZNTSharedMemory::Exists(name.c_str())) return false;

  // Private values win on equal names; private names are added.
  ZNTKVCValueList seed = mode.GetPublicControls();
  // With public A=1 and private A=2, B=3, this pass gives A=2 and the next adds B=3.
  seed.Merge(mode.GetPrivateControls(), ZNTKVCValueList::kMergeUpdate);
  seed.Merge(mode.GetPrivateControls(), ZNTKVCValueList::kMergeAdd);
  m_values.Clear();
  KVCValueListToPropertySet(seed, &m_values);
  // Set after the seed, so a mode control of this name does not decide the tuning mode.
  m_values.SetLong(znt_names::kTuningModeControlW, 0);

  m_sharedMemory.SetPropertySet(&m_values);
  return m_sharedMemory.Open(name.c_str(), 0);
}

void ZNTAPOTunedSettings::Close() { m_sharedMemory.Close(); }

bool ZNTAPOTunedSettings::GetValues(ZNTKVCValueList& list, bool clear) {
  if (clear) list.values.clear();
  const UINT32 code =
      m_sharedMemory.Load(/*merge=*/true, /*overwriteExisting=*/true, /*addMissing=*/true);
  // Runs after a failed load too, so list still gets the last known values.
  PropertySetToKVCValueList(m_values, list);
  return code == SHAREDPS_OK;
}

UINT32 ZNTAPOTunedSettings::GetTuningMode() {
  (void)m_sharedMemory.Load(/*merge=*/true, /*overwriteExisting=*/true,
                            /*addMissing=*/true);  // the values as they were when it fails
  ZNTLong mode = 0;
  if (!m_values.GetLong(znt_names::kTuningModeControlW, mode)) return 0;
  // A negative value wraps: -1 returns 4294967295.
  return static_cast<UINT32>(mode.value);
}
