// ZNTAPOPublicSettings: the public controls of one operating mode of one
// endpoint, with the values that a control application stored for them in
// the REG_BINARY value "ApoOpMode:<mode>/<speaker>" under the endpoint's
// product key; tells a sink about every stored value that really changes.
// The global settings are a subclass (ZNTAPOGlobalSettings).
//
// Threads and locks:
// - Open and GetValues run on the owner's threads, ordered by the data lock.
// - SetNotify with a sink starts the registry store's watcher thread, which
//   re-reads the value after every change of the product key and merges it
//   into the value set; each value that changes reaches OnPropertyChanged
//   there, under the value set's lock, which then takes the sink lock and
//   calls the sink.
// - Lock order: data lock, then the value set's lock, then the sink lock.
//   The sink lock is held only to read or write the sink pointer and around
//   a notification, never while calling into the set or the store. So
//   SetNotify and the destructor drop the sink under the sink lock (waiting
//   for a notification that is running) and stop the watch after releasing
//   it: the watcher may be waiting for that lock in its next notification.
//   Once SetNotify(null) or the destructor returns, no notification runs.
// - The value set is thread-safe: the watcher merges into it while GetValues
//   reads it on another thread.
//
// Stopping the watch (SetNotify, Open, the destructor) blocks until the
// watcher thread has ended. A sink must not call back into this object. A
// subclass's destructor calls SetNotify(null) first, so that the watcher
// never notifies through an object whose derived part is already gone.
#pragma once

#include "Core/engine/IZNTAPOPublicSettingsNotify.h"
#include "Core/engine/ZNTAPOCriticalSection.h"
#include "Core/engine/ZNTAPOEndpointInfo.h"
#include "Core/engine/ZNTAPOOperatingMode.h"
#include "Core/settings/ZNTKVCValueList.h"
#include "Core/settings/ZNTPropertySetRegistry.h"
#include "Core/settings/ZNTPropertySetThreadsafe.h"
#include "Platform/base/WinTypes.h"

class ZNTAPOPublicSettings : public IZNTPropertySetNotify {
 public:
  // Rights on the product key: query, set, notify, 64-bit view (0x113).
  static constexpr REGSAM kKeyAccess = 0x113;

  ZNTAPOPublicSettings() = default;
  // Drops the sink, then stops the watch and closes the key.
  ~ZNTAPOPublicSettings() override;
  ZNTAPOPublicSettings(const ZNTAPOPublicSettings&) = delete;
  ZNTAPOPublicSettings& operator=(const ZNTAPOPublicSettings&) = delete;

  // A value of the set changed (watcher thread): the sink, when set, gets
  // the entry as a control value (long and texts only).
  void OnPropertyChanged(ZNTPropertySet* set, const PropertyEntry& entry) override;
  // False.
  bool OnPropertySet(ZNTPropertySet* set, const PropertyEntry& entry) override;

  // Stops watching, fills the set with the mode's public controls (as text),
  // opens the endpoint's product key and merges the stored values over
  // them; stored names that are no public control are ignored. True when
  // the key opened, also when the value is missing or unreadable (the
  // defaults stay). False when the key does not open: the object then has
  // no key until the next Open.
  virtual bool Open(const ZNTAPOEndpointInfo& endpoint, const ZNTAPOOperatingMode& mode);

  // Reads the stored value again over the set and puts the set into list
  // (emptied first when clear): an empty list receives every entry, a
  // non-empty one has its names refreshed. True when the value was read;
  // false with the set's values when it is missing or unreadable; false with
  // list untouched (apart from the clear) when there is no key.
  virtual bool GetValues(ZNTKVCValueList& list, bool clear);

  // Sets the sink (null: none) and starts or stops the watch of the value.
  // The result of starting or stopping it.
  virtual bool SetNotify(IZNTAPOPublicSettingsNotify* sink);

 protected:
  // Closes the key and forgets the store's duplicate.
  void CloseKey() ZNT_REQUIRES(m_dataLock);
  // Under m_dataLock: m_valueName = valueName, the product key of endpoint
  // opened in place of the previous one, and the stored values read over
  // m_values (addMissing: also names m_values does not have). False, with no
  // key kept, when the product key does not open.
  bool OpenKeyAndRead(const ZNTAPOEndpointInfo& endpoint, ZNTWString valueName, bool addMissing)
      ZNT_REQUIRES(m_dataLock);

  ZNTPropertySetRegistry m_registry;   // moves m_values to and from the value; watches it
  ZNTPropertySetThreadsafe m_values;   // the current values; this object is a sink of it
  ZNTWString m_valueName ZNT_GUARDED_BY(m_dataLock);  // the registry value
  ZNTKVCValueList m_defaults;          // default values (global settings)
  ZNTAPOCriticalSection m_dataLock;    // orders Open and GetValues
  ZNTAPOCriticalSection m_sinkLock;    // guards m_sink and every notification
  IZNTAPOPublicSettingsNotify* m_sink ZNT_GUARDED_BY(m_sinkLock) = nullptr;  // not owned
  HKEY m_key ZNT_GUARDED_BY(m_dataLock) = nullptr;  // the product key
};
