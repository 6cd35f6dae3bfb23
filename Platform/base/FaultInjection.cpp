/*
 * Keeps a map from fault point to failures left, guarded by a mutex, with an atomic count of armed
 * points beside it. Arming and clearing update both under the lock; a check reads the count first
 * and locks just when it is not zero.
 */
#include "Platform/base/FaultInjection.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

namespace platform {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, int, std::less<>> armed;  // guarded by mutex
  std::atomic<int> armedPoints{0};
};

Registry& Faults() {
  static Registry* registry = new Registry;  // never destroyed: used from static destructors
  return *registry;
}

}  // namespace

void InjectFailure(std::string_view point, int count) {
  Registry& r = Faults();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (count <= 0) {
    auto it = r.armed.find(point);
    if (it != r.armed.end()) r.armed.erase(it);
  } else {
    // Arming again replaces the count left; it does not add.
    r.armed[std::string(point)] = count;
  }
  r.armedPoints.store(static_cast<int>(r.armed.size()), std::memory_order_release);
}

void ClearInjectedFailures() {
  Registry& r = Faults();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.armed.clear();
  r.armedPoints.store(0, std::memory_order_release);
}

bool ShouldFail(std::string_view point) {
  Registry& r = Faults();
  if (r.armedPoints.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.armed.find(point);
  if (it == r.armed.end()) return false;
  // With count 2, the first check leaves 1, the second reaches 0 and erases the entry, and the
  // third returns false.
  if (--it->second == 0) r.armed.erase(it);
  r.armedPoints.store(static_cast<int>(r.armed.size()), std::memory_order_release);
  return true;
}

}  // namespace platform
