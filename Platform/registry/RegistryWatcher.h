// The process's watcher of registry changes: the armed notification requests
// of every key handle of the process, and one thread that follows the
// database's change signal (ChangeSignal) and, after each change by any process,
// compares the change counters of the watched keys with those seen when the
// request was armed. A request whose counters moved has its event set once
// and is dropped; one whose key was deleted never fires for it and waits
// until its key object closes, which sets its event (as the platform does
// for a closed key). A read of the counters that failed (the database busy,
// say) is tried again every 10 ms until it succeeds.
// Internal to Platform/registry.
//
// Threads: Arm and Cancel may be called from any thread. The thread starts
// with the first Arm and runs until the process ends. It reads the counters
// outside the watcher's lock (so that arming never waits for a check) and
// then, under the lock, checks only the requests that were armed before the
// read, each against the counters of its own arming.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "Platform/registry/RegistryDatabase.h"

namespace platform::registry {

class RegistryWatcher {
 public:
  // The watcher of this process; never destroyed.
  static RegistryWatcher& Instance();

  // Arms one request for `owner` (the key object; its identity only) on key
  // `key`. Takes over `event` (a handle of its own, closed when the request
  // ends). Results: ERROR_SUCCESS; ERROR_KEY_DELETED; ERROR_CANTOPEN /
  // ERROR_CANTREAD; ERROR_NOT_ENOUGH_MEMORY (no watcher thread or change signal).
  DWORD Arm(const void* owner, KeyId key, bool subtree, DWORD filter, HANDLE event);

  // Ends the requests of `owner` (its last handle closed): sets their events
  // and drops them.
  void Cancel(const void* owner);

 private:
  struct Request {
    const void* owner;
    KeyId key;
    bool subtree;
    DWORD filter;
    HANDLE event;
    KeyCounters armed;
    bool deleted;  // the key is gone: never fires, ends with its owner
    uint64_t serial;  // order of arming
  };

  RegistryWatcher() = default;
  bool StartLocked();
  void ThreadMain();
  // Checks every request; true when a counter read failed, so that the
  // check must run again without waiting for another change.
  bool CheckAll();
  bool Fired(const Request& r, const KeyCounters& now) const;

  std::mutex mutex_;
  RegistryDatabase db_;            // the watcher's own connection; it locks itself
  uint64_t nextSerial_ = 0;        // guarded by mutex_
  std::vector<Request> requests_;  // guarded by mutex_
  ChangeSignal signal_;            // opened once, before the thread starts
  bool started_ = false;           // guarded by mutex_
};

}  // namespace platform::registry
