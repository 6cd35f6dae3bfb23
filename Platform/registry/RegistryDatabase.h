// One connection to the registry database below the platform root, and the
// operations of the registry calls on it. Internal to Platform/registry.
//
// Layout: table `keys` (id, parent, name, fold, four change counters) and
// table `vals` (id, key, name, fold, type, data). Names are stored as UTF-16;
// `fold` is the ASCII-upper-cased name in big-endian code units, so that
// uniqueness and ordering ignore ASCII case. Ids are never reused, so a
// handle to a deleted key can never reach a newer key.
//
// Change counters of a key (each the number of the last change that touched
// it, from one sequence over the whole database): value_seq (a value of the
// key set or deleted), name_seq (a subkey created or deleted), and
// tree_value_seq / tree_name_seq (the same anywhere in the key's subtree,
// the key included). Writers bump them in the writing transaction and then
// bump the change signal (ChangeSignal) that the watchers of every process
// follow.
//
// Statements are prepared once per connection and kept until it closes.
//
// Threads: every member takes the object's lock; one thread at a time uses
// the connection.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/base/WinTypes.h"
#include "Platform/registry/ChangeSignal.h"

namespace platform::registry {

using KeyId = int64_t;
constexpr KeyId kLocalMachineId = 1;

struct KeyCounters {
  int64_t valueSeq = 0;
  int64_t nameSeq = 0;
  int64_t treeValueSeq = 0;
  int64_t treeNameSeq = 0;
};

class RegistryDatabase {
 public:
  RegistryDatabase() = default;
  ~RegistryDatabase();
  RegistryDatabase(const RegistryDatabase&) = delete;
  RegistryDatabase& operator=(const RegistryDatabase&) = delete;

  // The connection of the registry calls of this process; never destroyed.
  static RegistryDatabase& Shared();

  // Directory of the database and of its signal file below the root.
  static std::string Directory();
  static std::string DatabasePath();
  static std::string SignalPath();

  // The file and cause of the last failure of a call on this thread, "" when
  // its last call succeeded.
  static std::string LastFailure();

  // Id of HKEY_CLASSES_ROOT (HKLM\SOFTWARE\Classes). Opens the database when
  // needed: ERROR_SUCCESS, ERROR_CANTOPEN or ERROR_CANTREAD (see below).
  DWORD ClassesRootId(KeyId* id);

  // The key at `path` below `base`: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND,
  // ERROR_KEY_DELETED (base is gone).
  DWORD FindKey(KeyId base, const std::vector<std::u16string>& path, KeyId* id);
  // As FindKey, creating what is missing; *created tells whether the last
  // component was new.
  DWORD CreateKey(KeyId base, const std::vector<std::u16string>& path, KeyId* id, bool* created);
  // Deletes the key at `path` below base (path empty: only its contents).
  // Without `tree`, a key with subkeys is refused (ERROR_ACCESS_DENIED).
  DWORD DeleteKey(KeyId base, const std::vector<std::u16string>& path, bool tree);

  DWORD QueryValue(KeyId key, std::u16string_view name, DWORD* type, std::vector<BYTE>* data);
  DWORD SetValue(KeyId key, std::u16string_view name, DWORD type, const BYTE* data, DWORD size);
  DWORD DeleteValue(KeyId key, std::u16string_view name);
  // The index-th value by first write, or ERROR_NO_MORE_ITEMS.
  DWORD EnumValue(KeyId key, DWORD index, std::u16string* name, DWORD* type,
                  std::vector<BYTE>* data);
  // The index-th subkey by folded name, or ERROR_NO_MORE_ITEMS.
  DWORD EnumKey(KeyId key, DWORD index, std::u16string* name);

  // Every subkey of `key` by folded name, each with the type and data of its
  // value `name` (type REG_NONE and no data where it has none), read in one
  // transaction: ERROR_SUCCESS, ERROR_KEY_DELETED, ERROR_CANTREAD.
  struct SubkeyValue {
    std::u16string subkey;
    DWORD type = 0;
    bool present = false;
    std::vector<BYTE> data;
  };
  DWORD ListSubkeyValues(KeyId key, std::u16string_view name, std::vector<SubkeyValue>* out);

  // Every subkey of `key` by folded name with its id and its subtree
  // counters, in one transaction: ERROR_SUCCESS, ERROR_KEY_DELETED,
  // ERROR_CANTREAD. Ids are never reused and the counters only grow, so an
  // unchanged (id, counters) triple is an unchanged subtree.
  struct SubkeyStamp {
    std::u16string subkey;
    KeyId id = 0;
    int64_t treeValueSeq = 0;
    int64_t treeNameSeq = 0;
  };
  DWORD ListSubkeyStamps(KeyId key, std::vector<SubkeyStamp>* out);

  // The counters of a key: ERROR_SUCCESS, ERROR_KEY_DELETED when it is gone.
  DWORD ReadCounters(KeyId key, KeyCounters* counters);
  // The counters of many keys, read in one transaction: results[i] is what
  // ReadCounters(keys[i]) answers. A failed transaction answers
  // ERROR_CANTREAD for every key.
  void ReadCountersOfKeys(const std::vector<KeyId>& keys, std::vector<DWORD>* results,
                          std::vector<KeyCounters>* counters);

 private:
  class Statement;
  class Transaction;

  struct CachedStatement {
    sqlite3_stmt* stmt = nullptr;
    bool inUse = false;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };
  // Where the last enumeration call of a kind ended, to continue from there.
  struct EnumPosition {
    KeyId key = 0;
    int64_t index = -1;
    int64_t seq = -1;     // the key's counter of that kind when answered
    int64_t lastId = 0;   // values: the row answered
    std::string lastFold; // subkeys: the folded name answered
  };

  template <class Body>
  DWORD OnKey(KeyId key, bool write, Body body);
  // Opens the database at the path at the first call, and at each later one
  // checks that the open file is still the one there. Only a missing file is
  // created (whole, with the schema). ERROR_CANTREAD: the file is damaged (no
  // SQLite database, a page that does not read, no registry schema) or was
  // removed or replaced while open, which fails every later call as well.
  // ERROR_CANTOPEN: the file or its folder cannot be made or opened. The
  // path is the one below the root at the first open.
  DWORD EnsureOpenLocked();
  void CloseLocked();
  DWORD ReadCountersLocked(KeyId key, KeyCounters* counters);
  static DWORD CreateDatabaseFileLocked(const std::string& path);
  static bool CreateSchema(sqlite3* db);
  DWORD CheckSchemaLocked();
  DWORD ExistsLocked(KeyId key);
  DWORD FindChildLocked(KeyId parent, const std::u16string& name, KeyId* id);
  int64_t NextSequenceLocked();
  bool BumpLocked(KeyId key, bool values, int64_t seq);
  void SignalChange();

  std::mutex mutex_;
  sqlite3* db_ = nullptr;  // guarded by mutex_
  ChangeSignal signal_;    // guarded by mutex_
  KeyId classesId_ = 0;    // guarded by mutex_
  struct stat opened_ {};    // the file db_ opened; guarded by mutex_
  std::string openedPath_;  // its path; guarded by mutex_
  std::string lost_;        // "removed" or "replaced" while open; guarded by mutex_
  std::unordered_map<std::string, CachedStatement, TextHash, std::equal_to<>> statements_;  // guarded by mutex_
  EnumPosition enumKey_;    // guarded by mutex_
  EnumPosition enumValue_;  // guarded by mutex_
};

}  // namespace platform::registry
