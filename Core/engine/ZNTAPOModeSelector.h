// ZNTAPOModeSelector: the endpoint's current operating-mode key ("KAPO3-
// Operating Mode" and "KAPO3-Speaker Type"), kept as a property set in the
// REG_BINARY value "ZntApoCurrOpMode" under the endpoint's product key. A
// control application writes it to switch the endpoint to another mode; the
// selector watches the value and tells its sink when a value changes.
//
// Threads and locks:
// - Open runs before a sink is registered and takes no lock.
// - GetMode runs on the process manager's thread that builds chains (the
//   settings thread, or the thread that locks the manager), never on the
//   real-time thread, while the registry store's watcher thread merges
//   changes into the same thread-safe set; the set calls OnPropertyChanged
//   with its own lock held, which then takes the sink lock.
// - GetMode runs under the read lock, so that it replaces the set and takes
//   its values as one step however its callers are spread over threads; the
//   watcher's merges take the set's own lock, one value at a time.
// - Lock order: the read lock, then the set's lock, then the sink lock. The sink lock guards
//   only the sink pointer and the notification and is never held while
//   calling into the set or the store: SetNotify and the destructor change
//   the sink under it and then, after releasing it, join or leave the set
//   and start or stop the watch. Once SetNotify(null) or the destructor
//   returns, no notification runs.
//
// Stopping the watch (SetNotify, the destructor) blocks until the watcher
// thread has ended.
#pragma once

#include "Core/engine/IZNTAPOModeSelectorNotify.h"
#include "Core/engine/ZNTAPOCriticalSection.h"
#include "Core/engine/ZNTAPOEndpointInfo.h"
#include "Core/engine/ZNTAPOModeKey.h"
#include "Core/settings/ZNTPropertySetRegistry.h"
#include "Core/settings/ZNTPropertySetThreadsafe.h"
#include "Platform/base/WinTypes.h"

class ZNTAPOModeSelector : public IZNTPropertySetNotify {
 public:
  // Rights on the product key: query, set, notify, 64-bit view (0x113).
  static constexpr REGSAM kKeyAccess = 0x113;

  // No key, empty set and value name, no sink.
  ZNTAPOModeSelector() = default;
  // Drops the sink, then leaves the set, stops the watch and closes the key.
  ~ZNTAPOModeSelector() override;
  ZNTAPOModeSelector(const ZNTAPOModeSelector&) = delete;
  ZNTAPOModeSelector& operator=(const ZNTAPOModeSelector&) = delete;

  // A value of the set really changed (watcher thread, under the set's
  // lock): the sink, when set, hears of it when the entry is a long or a
  // text.
  void OnPropertyChanged(ZNTPropertySet* set, const PropertyEntry& entry) override;
  // False.
  bool OnPropertySet(ZNTPropertySet* set, const PropertyEntry& entry) override;

  // Puts the two values of defaults into the set (as text), opens the
  // endpoint's product key and merges the stored value into the set. True
  // when the key opened (a missing value leaves the defaults); false when it
  // did not, and the selector then has no key.
  virtual bool Open(const ZNTAPOEndpointInfo& endpoint, const ZNTAPOModeKey& defaults);

  // Reads the stored value again, replacing the set, and fills out from the
  // set (a name it lacks gives that value's default). True only when the
  // value was read and the key is valid; out is filled in every case. A
  // missing or empty value, or no key, leaves the set as it was and gives
  // false.
  virtual bool GetMode(ZNTAPOModeKey& out);

  // Sets the sink (null: none), then joins the set and starts the watch of
  // the value, or leaves the set and stops it. The result of starting or
  // stopping the watch.
  virtual bool SetNotify(IZNTAPOModeSelectorNotify* sink);

 protected:
  HKEY m_key = nullptr;                   // the product key while open
  ZNTPropertySetRegistry m_registry;      // moves m_values to and from the value; watches it
  ZNTPropertySetThreadsafe m_values;      // the two key values
  ZNTWString m_valueName;                 // "ZntApoCurrOpMode" once opened
  IZNTAPOModeSelectorNotify* m_sink ZNT_GUARDED_BY(m_sinkLock) = nullptr;  // not owned
  ZNTAPOCriticalSection m_sinkLock;       // guards m_sink and the notification
  ZNTAPOCriticalSection m_readLock;       // makes each GetMode one step
};
