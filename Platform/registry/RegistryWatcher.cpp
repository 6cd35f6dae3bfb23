#include "Platform/registry/RegistryWatcher.h"

#include <thread>
#include <unordered_map>

#include "Platform/base/FaultInjection.h"
#include "Platform/registry/Registry.h"
#include "Platform/sync/Sync.h"

namespace platform::registry {

RegistryWatcher& RegistryWatcher::Instance() {
  static RegistryWatcher* watcher = new RegistryWatcher;  // its thread runs until process exit
  return *watcher;
}

bool RegistryWatcher::StartLocked() {
  if (started_) return true;
  // The signal file exists once the database was opened.
  KeyId ignored = 0;
  if (db_.ClassesRootId(&ignored) != ERROR_SUCCESS) return false;
  if (!signal_.Open(RegistryDatabase::SignalPath())) return false;
  try {
    std::thread([this] { ThreadMain(); }).detach();
  } catch (const std::system_error&) {
    signal_.Close();
    return false;
  }
  started_ = true;
  return true;
}

DWORD RegistryWatcher::Arm(const void* owner, KeyId key, bool subtree, DWORD filter, HANDLE event) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!StartLocked()) {
    CloseHandle(event);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  Request r{owner, key, subtree, filter, event, {}, false, nextSerial_++};
  if (const DWORD rc = db_.ReadCounters(key, &r.armed); rc != ERROR_SUCCESS) {
    CloseHandle(event);
    return rc;
  }
  requests_.push_back(r);
  return ERROR_SUCCESS;
}

void RegistryWatcher::Cancel(const void* owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = requests_.begin(); it != requests_.end();) {
    if (it->owner == owner) {
      SetEvent(it->event);
      CloseHandle(it->event);
      it = requests_.erase(it);
    } else {
      ++it;
    }
  }
}

bool RegistryWatcher::Fired(const Request& r, const KeyCounters& now) const {
  const bool values = (r.filter & REG_NOTIFY_CHANGE_LAST_SET) != 0;
  const bool names = (r.filter & REG_NOTIFY_CHANGE_NAME) != 0;
  if (r.subtree) {
    // Any difference counts, so several changes since arming fire once.
    return (values && now.treeValueSeq != r.armed.treeValueSeq) ||
           (names && now.treeNameSeq != r.armed.treeNameSeq);
  }
  return (values && now.valueSeq != r.armed.valueSeq) || (names && now.nameSeq != r.armed.nameSeq);
}

bool RegistryWatcher::CheckAll() {
  // Every armed key's counters in one read, however many requests there
  // are, and outside the watcher's lock, so that arming and cancelling never
  // wait for it. A request armed meanwhile is checked at the next wake: a
  // change after its arming comes after this round's drain of the signal.
  std::vector<KeyId> keys;
  std::unordered_map<KeyId, size_t> at;
  uint64_t armedBefore = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    armedBefore = nextSerial_;
    for (const Request& r : requests_) {
      if (r.deleted || at.contains(r.key)) continue;
      at.emplace(r.key, keys.size());
      keys.push_back(r.key);
    }
  }
  std::vector<DWORD> results;
  std::vector<KeyCounters> counters;
  db_.ReadCountersOfKeys(keys, &results, &counters);
  std::lock_guard<std::mutex> lock(mutex_);
  bool retry = false;
  for (auto it = requests_.begin(); it != requests_.end();) {
    const auto read = at.find(it->key);
    if (it->deleted || it->serial >= armedBefore || read == at.end()) {
      ++it;
      continue;
    }
    const KeyCounters now = counters[read->second];
    const DWORD rc =
        platform::ShouldFail("RegNotifyChangeKeyValue:check") ? ERROR_CANTREAD : results[read->second];
    // A key that is gone is no change of it: its request waits, unsignalled,
    // until the key's last handle closes. A read that failed is tried again
    // soon, so the change that woke the thread is not missed.
    if (rc == ERROR_KEY_DELETED) it->deleted = true;
    if (rc != ERROR_SUCCESS && rc != ERROR_KEY_DELETED) retry = true;
    const bool fired = rc == ERROR_SUCCESS && Fired(*it, now);
    if (fired) {
      SetEvent(it->event);
      CloseHandle(it->event);
      it = requests_.erase(it);
    } else {
      ++it;
    }
  }
  return retry;
}

void RegistryWatcher::ThreadMain() {
  constexpr int kRetryMs = 10;
  for (;;) {
    // The count before the check: a change made during it moves the count,
    // so the wait returns at once and the change is checked. A burst of
    // writes is one check.
    const uint32_t seen = signal_.Count();
    const bool retry = CheckAll();
    signal_.WaitWhile(seen, retry ? kRetryMs : -1);
  }
}

}  // namespace platform::registry
