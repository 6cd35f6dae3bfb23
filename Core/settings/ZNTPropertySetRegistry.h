// ZNTPropertySetRegistry: moves the values of a ZNTPropertySet to and from
// one registry key, and can watch that key for changes on a thread of its
// own.
//
// Two forms: the whole set as one REG_BINARY value of property records
// (ReadBinary, WriteBinary), or one registry value per property
// (ReadAllValues, WriteAllValues). The store works on a set it does not own
// and keeps its own duplicate of the key handed to SetKey; every operation
// that reads or writes needs both and fails (false) without them. No
// operation throws; every registry failure makes the result false.
//
// Threads: the owner calls the operations on its thread. The watcher (started
// by WatchValue or WatchKey) re-reads the watched value with ReadBinary, or
// calls the sink, on its own thread after each change of any value of the
// key; the set's notifications of a re-read run there too. Every change made
// after WatchValue or WatchKey returned is seen: the watcher arms the change
// notification before it starts to read or to call the sink, and the watch
// operations return once the first notification is armed.
//
// The reads of the store (ReadBinary, ReadAllValues) run one at a time under
// the store's re-entrant read lock, so other threads may read through the
// store while its watcher reads too, and a read that replaces the set
// (Clear, then Deserialize) is never interleaved with another. The read lock
// is held while the set notifies its sinks and comes right before the set's
// own lock in the lock order: a sink of the set must not read through the
// store from inside its callback unless on the reading thread, and code that
// holds a lock taken by such a sink must not read through the store. The
// last value name has a lock of its own, held for no call, so the writes
// (autosave included, which runs under the set's lock) take no read lock.
// The sink of WatchKey is called without any lock of the store. The owner
// gives the store a set that other threads may use too (a
// ZNTPropertySetThreadsafe) and does not change the store's set, key or
// watch while it watches. Stopping the watcher (WatchValue, WatchKey, the
// destructor) blocks until the watcher has ended (see ZNTThreadBasic::Stop).
#pragma once

#include <mutex>

#include "Core/settings/ZNTPropertySet.h"
#include "Core/settings/ZNTThreadBasic.h"
#include "Platform/base/WinTypes.h"

class ZNTPropertySetRegistry;

class IZNTPropertySetRegistrySimpleNotify {
 public:
  virtual ~IZNTPropertySetRegistrySimpleNotify() = default;
  // Called on the watcher thread after each change of the watched key.
  virtual void OnRegistryChanged(ZNTPropertySetRegistry* registry) = 0;
};

class ZNTPropertySetRegistry : public IZNTPropertySetNotify, public IZNTThreadBasicWorker {
 public:
  ZNTPropertySetRegistry();
  // Stops the watcher, unregisters from the set when autosave is on, closes
  // the key duplicate. Writes nothing.
  ~ZNTPropertySetRegistry() override;

  // With autosave on: writes the whole set with WriteBinary.
  void OnPropertyChanged(ZNTPropertySet* set, const PropertyEntry& entry) override;
  // False.
  bool OnPropertySet(ZNTPropertySet* set, const PropertyEntry& entry) override;

  // Records the set (not owned); with autosave on, moves the registration
  // from the old set to the new one.
  virtual void SetPropertySet(ZNTPropertySet* set);
  // Closes the earlier duplicate; keeps a duplicate of key (same access,
  // inheritable). True when a duplicate is held. The caller keeps its handle.
  virtual bool SetKey(HKEY key);
  // The duplicate; null when none.
  virtual HKEY GetKey();
  // Reads the whole set from one REG_BINARY value: merged (with the two
  // merge rules) or replacing the entries. False, with the set as it was,
  // when the value is absent, of another type, empty or changed size while
  // being read; without merge, also when the records do not parse.
  virtual bool ReadBinary(const WCHAR* valueName, bool merge, bool overwriteExisting,
                          bool addMissing);
  // Writes the whole set as one REG_BINARY value (null name: the name of the
  // last successful ReadBinary or WriteBinary). False, writing nothing, for
  // an empty set or one with an entry that has no record.
  virtual bool WriteBinary(const WCHAR* valueName);
  // Replaces the entries by every value of the key (one property per value).
  // True when every value could be read; values of other types are skipped.
  virtual bool ReadAllValues();
  // Writes every entry as its own value; true when every write succeeded.
  virtual bool WriteAllValues();
  // Turns autosave on or off: while on, each change of the set writes it
  // with WriteBinary, under the last value name (or, when there is none yet,
  // the name given here).
  virtual void SetAutoSave(bool enable, const WCHAR* name);
  // Stops the watcher; with enable, starts it to re-read valueName after
  // each change of the key. Returns true, or whether the watcher started.
  virtual bool WatchValue(bool enable, const WCHAR* valueName);
  // Stops the watcher; with a sink, starts it to call the sink after each
  // change. Returns true, or whether the watcher started.
  virtual bool WatchKey(IZNTPropertySetRegistrySimpleNotify* sink);

  // The watcher loop (on the watcher thread).
  bool Run(ZNTThreadBasic* thread, HANDLE stopEvent) override;

  // One registry value into a value of the set by the per-value reading
  // rules; false when the value cannot be read or has no such form.
  bool ReadValue(const WCHAR* valueName, boost::any& out);
  // One property as its own registry value by the per-value writing rules.
  bool WriteValue(const PropertyEntry& entry);

 protected:
  ZNTPropertySet* m_set = nullptr;  // not owned
  ZNTWString m_lastValueName;       // last ReadBinary/WriteBinary; guarded by m_nameLock
  HKEY m_key = nullptr;             // own duplicate, closed with CloseHandle
  bool m_autoSave = false;          // registered as a sink of m_set
  ZNTWString m_autoSaveName;
  ZNTWString m_watchedValueName;                          // empty when the sink is called
  ZNTThreadBasic m_watcher;                               // runs this store as its worker
  IZNTPropertySetRegistrySimpleNotify* m_sink = nullptr;  // not owned

 private:
  void StopWatcher();
  // Starts the watcher and waits until it armed its first notification (or
  // gave up).
  bool StartWatcher();

  ZNTWString LastValueName();
  void SetLastValueName(const ZNTWString& name);

  std::recursive_mutex m_readLock;  // see Threads above
  std::mutex m_nameLock;            // guards m_lastValueName; held for no call
  HANDLE m_armed = nullptr;         // auto-reset; set by each run of the watcher once armed
};
