// ZNTAPOTunedSettings: the tuning values that a tuning tool keeps in named
// shared memory for one endpoint and operating mode, under
// "Global\" + endpoint GUID text + "ApoOpMode:<mode>/<speaker>" with the
// block's "_MuteX" mutex, including "KAPO3-Tuning Mode", which decides how
// they combine with the public values.
//
// No lock of its own: one thread at a time uses an object (a chain's
// settings thread, or the real-time thread when it builds a chain after a
// pause). Every read of the block waits up to 500 ms for its mutex; that is
// the only blocking. The destructor closes the block and does not block.
#pragma once

#include "Core/engine/ZNTAPOEndpointInfo.h"
#include "Core/engine/ZNTAPOOperatingMode.h"
#include "Core/settings/ZNTKVCValueList.h"
#include "Core/settings/ZNTPropertySet.h"
#include "Core/settings/ZNTPropertySetSharedMem.h"
#include "Platform/base/WinTypes.h"

class ZNTAPOTunedSettings {
 public:
  ZNTAPOTunedSettings() = default;
  virtual ~ZNTAPOTunedSettings() = default;
  ZNTAPOTunedSettings(const ZNTAPOTunedSettings&) = delete;
  ZNTAPOTunedSettings& operator=(const ZNTAPOTunedSettings&) = delete;

  // Seeds the values with the mode's public controls and its private ones
  // over them (as text) and "KAPO3-Tuning Mode" = long 0, then opens the
  // block (65,536 bytes when new); the seeded values are not written into
  // it. With mustExist, a block that nobody created gives false and nothing
  // changes. Otherwise the result of opening the block.
  virtual bool Open(const ZNTAPOEndpointInfo& endpoint, const ZNTAPOOperatingMode& mode,
                    bool mustExist);
  // Unmaps and closes the block.
  virtual void Close();
  // Merges the block's records over the values (adding new names) and puts
  // the values into list (emptied first when clear; an empty list receives
  // every entry, a non-empty one has its names refreshed). True when the
  // block was read (an empty block changes nothing); false, with the values
  // as they were, when it is not open, busy beyond 500 ms or unreadable.
  virtual bool GetValues(ZNTKVCValueList& list, bool clear);

  // "KAPO3-Tuning Mode" after merging the block as GetValues does: a long,
  // or a text of decimal digits; 0 when the value is neither.
  UINT32 GetTuningMode();

  // "Global\" + the endpoint's GUID text + the mode key's text form.
  static ZNTWString MakeSharedMemoryName(const ZNTAPOEndpointInfo& endpoint,
                                         const ZNTAPOOperatingMode& mode);

 protected:
  ZNTPropertySetSharedMem m_sharedMemory;  // mirrors m_values in the block
  ZNTPropertySet m_values;
};
