/*
 * Keeps a process-wide list pairing class ids with the functions that create their objects,
 * searched linearly under one mutex. Registering a known id replaces its creator, so an id occurs
 * at most once and lookup and removal can stop at the first match.
 */
#include "Platform/com/ComClassTable.h"

#include <mutex>
#include <vector>

namespace {

struct ClassEntry {
  CLSID clsid;
  platform::ComCreator creator;
};

struct ClassTable {
  std::mutex lock;
  std::vector<ClassEntry> classes;  // guarded by lock
};

ClassTable& Table() {
  static ClassTable* table = new ClassTable;  // never destroyed: usable until process exit
  return *table;
}

}  // namespace

namespace platform {

ComCreator FindComClass(REFCLSID clsid) {
  ClassTable& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  for (const ClassEntry& e : table.classes) {
    // The pointer is returned by value and the lock ends here, so a creator the caller then runs
    // may use the table without deadlocking.
    if (e.clsid == clsid) return e.creator;
  }
  return nullptr;
}

void RegisterComClass(REFCLSID clsid, ComCreator creator) {
  ClassTable& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  for (ClassEntry& e : table.classes) {
    if (e.clsid == clsid) {
      e.creator = creator;
      return;
    }
  }
  table.classes.push_back({clsid, creator});
}

bool UnregisterComClass(REFCLSID clsid) {
  ClassTable& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  for (auto it = table.classes.begin(); it != table.classes.end(); ++it) {
    if (it->clsid == clsid) {
      table.classes.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace platform
