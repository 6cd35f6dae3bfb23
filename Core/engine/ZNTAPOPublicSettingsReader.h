// ZNTAPOPublicSettingsReader: reads the public values of one operating mode
// of one endpoint (the REG_BINARY value "ApoOpMode:<mode>/<speaker>" under
// the product key) without writing, and, when given an event, signals it
// after every change of any value under the product key. Each process chain
// has one; the process manager's settings thread keeps one to learn of
// changes.
//
// Threads: Open and Read run on the owner's thread (one at a time). The
// registry store's watcher thread calls OnRegistryChanged, which only reads
// the event; the event is exchanged and read atomically, so Open may replace
// it while the watcher signals. The reader does not own the event.
//
// Stopping the watch (an Open for another endpoint or mode, the destructor)
// blocks until the watcher thread has ended.
#pragma once

#include <atomic>

#include "Core/engine/GuidText.h"
#include "Core/engine/ZNTAPOEndpointInfo.h"
#include "Core/engine/ZNTAPOModeKey.h"
#include "Core/engine/ZNTAPOOperatingMode.h"
#include "Core/settings/ZNTKVCValueList.h"
#include "Core/settings/ZNTPropertySet.h"
#include "Core/settings/ZNTPropertySetRegistry.h"
#include "Platform/base/WinTypes.h"

class ZNTAPOPublicSettingsReader : public IZNTPropertySetRegistrySimpleNotify {
 public:
  // Rights on the product key: query, notify, 64-bit view (0x111).
  static constexpr REGSAM kKeyAccess = 0x111;

  ZNTAPOPublicSettingsReader() = default;
  // Stops the watch and closes the key.
  ~ZNTAPOPublicSettingsReader() override;
  ZNTAPOPublicSettingsReader(const ZNTAPOPublicSettingsReader&) = delete;
  ZNTAPOPublicSettingsReader& operator=(const ZNTAPOPublicSettingsReader&) = delete;

  // Watcher thread: signals the event, when one is set.
  void OnRegistryChanged(ZNTPropertySetRegistry* registry) override;

  // Takes event (may be null) first of all. Open already for the same
  // endpoint GUID and mode key: true, and nothing else changes, except that
  // a reader that was not watching starts watching when it now has an
  // event. Otherwise stops watching, opens the endpoint's product key and,
  // when it opened, points the reader at the mode's value and public
  // controls and watches the key when an event is set. True when open.
  virtual bool Open(const ZNTAPOEndpointInfo& endpoint, const ZNTAPOOperatingMode& mode,
                    HANDLE event);

  // list becomes the public controls' defaults with the stored values over
  // them (stored names that are no public control are ignored); true. False
  // with list empty when the reader is not open or the value is missing,
  // empty, not binary or not parseable.
  virtual bool Read(ZNTKVCValueList& list);

 protected:
  std::atomic<HANDLE> m_event{nullptr};  // not owned; exchanged and read atomically
  ZNTPropertySet m_values;               // the stored records of the last Read
  ZNTPropertySetRegistry m_registry;     // reads the value; watches the key
  ZNTWString m_valueName;                // the mode's registry value
  HKEY m_key = nullptr;                  // the product key
  GuidText m_endpointId;                 // the endpoint it is open for
  ZNTAPOModeKey m_modeKey;               // the mode it is open for
  ZNTKVCValueList m_defaults;            // the public controls of the mode
  bool m_isOpen = false;
  bool m_watching = false;               // the store's watcher calls this reader
};
