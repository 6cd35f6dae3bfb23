#include "Platform/registry/RegistryDatabase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "Platform/base/PlatformRoot.h"
#include "Platform/base/WideText.h"
#include "Platform/base/WinError.h"

namespace platform::registry {
namespace {

// Ten seconds of waiting for a lock held by another connection before a statement fails. The
// waiting thread holds mutex_ meanwhile, so other threads using the same object wait with it.
constexpr int kBusyTimeoutMs = 10000;

// Stored form of a name: its code units as bytes (native order).
std::string NameBytes(std::u16string_view name) {
  return std::string(reinterpret_cast<const char*>(name.data()), name.size() * sizeof(char16_t));
}

// Compared form: ASCII upper case, big-endian, so that byte order is code
// unit order.
std::string FoldBytes(std::u16string_view name) {
  // For example u"ab" becomes the bytes 00 41 00 42. SQLite compares blobs byte by byte, so the
  // high byte has to come first.
  std::string out;
  out.reserve(name.size() * 2);
  for (char16_t c : name) {
    const char16_t u = AsciiUpper(c);
    out.push_back(static_cast<char>(u >> 8));
    out.push_back(static_cast<char>(u & 0xFF));
  }
  return out;
}

std::u16string NameFromBlob(const void* blob, int bytes) {
  // Integer division drops an odd last byte: 5 bytes give 2 code units. With 0 or 1 bytes the copy
  // is skipped, which matters because SQLite returns a null pointer for an empty blob.
  std::u16string out(static_cast<size_t>(bytes) / 2, u'\0');
  if (bytes > 1) std::memcpy(out.data(), blob, out.size() * 2);
  return out;
}

// The cause of the last failure of a registry call on this thread, with the
// file it concerns ("" after a call that succeeded).
thread_local std::string t_lastFailure;

// Takes a connection's lock. The thread's failure text is made first: its
// first use on a thread registers its destructor with the C runtime, which
// takes the dynamic loader's lock, and a module being loaded on another
// thread holds that lock while its initialisers wait for the connection.
[[nodiscard]] std::unique_lock<std::mutex> LockConnection(std::mutex& mutex) {
  (void)t_lastFailure.size();
  return std::unique_lock<std::mutex>(mutex);
}

DWORD Fail(DWORD code, const std::string& file, const std::string& cause) {
  t_lastFailure = file + ": " + cause;
  return code;
}

// A statement or transaction of `db` failed: damage of the file (it is no
// database, or a page of it does not read as one) is ERROR_CANTREAD whatever
// the call; other failures are ERROR_CANTWRITE in a write and ERROR_CANTREAD
// in a read.
DWORD DatabaseFailure(sqlite3* db, bool write) {
  const int code = sqlite3_errcode(db);
  const bool damage = code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
  const char* file = sqlite3_db_filename(db, "main");
  return Fail(damage || !write ? ERROR_CANTREAD : ERROR_CANTWRITE,
              file != nullptr && file[0] != '\0' ? file : RegistryDatabase::DatabasePath(),
              sqlite3_errmsg(db));
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// A prepared statement of the connection, taken from its cache: prepared
// once per connection and SQL text, reset and unbound on scope exit. A
// statement of the same text that is in use already (a nested use) is
// prepared afresh and finalised on scope exit.
class RegistryDatabase::Statement {
 public:
  Statement(RegistryDatabase& owner, const char* sql) {
    auto it = owner.statements_.find(std::string_view(sql));
    if (it == owner.statements_.end()) {
      sqlite3_stmt* prepared = nullptr;
      if (sqlite3_prepare_v3(owner.db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &prepared, nullptr) != SQLITE_OK) {
        sqlite3_finalize(prepared);
        return;
      }
      it = owner.statements_.emplace(std::string(sql), CachedStatement{prepared, false}).first;
    }
    if (!it->second.inUse) {
      cached_ = &it->second;
      cached_->inUse = true;
      stmt_ = cached_->stmt;
    } else if (sqlite3_prepare_v2(owner.db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
  }
  ~Statement() {
    if (cached_ == nullptr) {
      sqlite3_finalize(stmt_);
      return;
    }
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    cached_->inUse = false;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  Statement& Bind(int i, int64_t v) {
    if (stmt_ != nullptr) sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  Statement& Bind(int i, const std::string& blob) {
    if (stmt_ != nullptr) {
      sqlite3_bind_blob(stmt_, i, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    }
    return *this;
  }
  Statement& BindBlob(int i, const void* data, size_t size) {
    if (stmt_ != nullptr) {
      // A zero-length blob, never NULL: data of 0 bytes are still data.
      sqlite3_bind_blob(stmt_, i, size == 0 ? "" : data, static_cast<int>(size), SQLITE_TRANSIENT);
    }
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() { return stmt_ == nullptr ? SQLITE_ERROR : sqlite3_step(stmt_); }
  // True when the statement ran to its end.
  bool Run() { return Step() == SQLITE_DONE; }
  int64_t Int(int col) { return sqlite3_column_int64(stmt_, col); }
  sqlite3_stmt* Raw() { return stmt_; }
  std::string Text(int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p == nullptr ? std::string() : std::string(p);
  }
  std::string Blob(int col) {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
    return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
  }
  std::u16string Name(int col) {
    return NameFromBlob(sqlite3_column_blob(stmt_, col), sqlite3_column_bytes(stmt_, col));
  }
  std::vector<BYTE> Bytes(int col) {
    const auto* p = static_cast<const BYTE*>(sqlite3_column_blob(stmt_, col));
    const int n = sqlite3_column_bytes(stmt_, col);
    return p == nullptr ? std::vector<BYTE>() : std::vector<BYTE>(p, p + n);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  CachedStatement* cached_ = nullptr;  // null for a statement of its own
};

// A transaction, rolled back on scope exit unless committed. Write
// transactions take the write lock at once (waiting up to the busy timeout),
// so that two writers never deadlock on an upgrade.
class RegistryDatabase::Transaction {
 public:
  Transaction(RegistryDatabase& owner, bool write) : owner_(owner), write_(write) {
    began_ = Statement(owner_, write ? "BEGIN IMMEDIATE" : "BEGIN").Run();
  }
  ~Transaction() {
    if (began_ && !done_) (void)Statement(owner_, "ROLLBACK").Run();
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  bool began() const { return began_; }
  // The error code of a failure inside this transaction (and its cause).
  DWORD Failure() const { return DatabaseFailure(owner_.db_, write_); }
  bool Commit() {
    done_ = Statement(owner_, "COMMIT").Run();
    return done_;
  }

 private:
  RegistryDatabase& owner_;
  bool write_;
  bool began_ = false;
  bool done_ = false;
};

RegistryDatabase::~RegistryDatabase() {
  CloseLocked();
}

void RegistryDatabase::CloseLocked() {
  for (auto& [sql, cached] : statements_) sqlite3_finalize(cached.stmt);
  statements_.clear();
  enumKey_ = {};
  enumValue_ = {};
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
  signal_.Close();
}

RegistryDatabase& RegistryDatabase::Shared() {
  static RegistryDatabase* shared = new RegistryDatabase;  // used until process exit
  return *shared;
}

std::string RegistryDatabase::Directory() { return PlatformRoot() + "/registry"; }
std::string RegistryDatabase::DatabasePath() { return Directory() + "/registry.db"; }
std::string RegistryDatabase::SignalPath() { return Directory() + "/changed"; }

std::string RegistryDatabase::LastFailure() { return t_lastFailure; }

DWORD RegistryDatabase::EnsureOpenLocked() {
  t_lastFailure.clear();
  if (db_ != nullptr) {
    // The file this connection has open must still be the one at its path.
    // A file removed or replaced meanwhile is never read or written on
    // unseen: the key handles of this process name rows of the file that
    // was there, so every later call of the process fails and says so; a
    // new process opens what is there now.
    struct stat st {};
    const bool exists = stat(openedPath_.c_str(), &st) == 0;
    if (exists && SameFile(st, opened_)) return ERROR_SUCCESS;
    CloseLocked();
    lost_ = exists ? "replaced" : "removed";
  }
  if (!lost_.empty()) {
    return Fail(ERROR_CANTREAD, openedPath_,
                "the database file was " + lost_ +
                    " while this process had it open; a process started now opens what is there");
  }
  const std::string path = DatabasePath();
  struct stat st {};
  const bool exists = stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return Fail(ERROR_CANTOPEN, path, std::strerror(errno));
  const std::string dir = Directory();
  if (!exists) {
    if (!MakeDirectories(dir)) return Fail(ERROR_CANTOPEN, dir, std::strerror(errno));
    if (const DWORD r = CreateDatabaseFileLocked(path); r != ERROR_SUCCESS) return r;
  }
  if (access(path.c_str(), R_OK) != 0) return Fail(ERROR_CANTOPEN, path, std::strerror(errno));
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    const std::string cause = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Fail(ERROR_CANTOPEN, path, cause);
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  db_ = db;
  // Without the signal the connection still reads and writes; its changes
  // wake no watcher.
  (void)signal_.Open(SignalPath());
  if (const DWORD r = CheckSchemaLocked(); r != ERROR_SUCCESS) {
    CloseLocked();
    return r;
  }
  // WAL mode is kept in the file (a read-only file keeps what it has).
  sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  // A process that opens the database first rebuilds the log's index from
  // every frame written since the log last started over: a short log keeps
  // that quick (a writer moves the log into the file once it holds this many
  // pages; the next write starts it over).
  sqlite3_exec(db_, "PRAGMA wal_autocheckpoint=64", nullptr, nullptr, nullptr);
  struct stat now {};
  if (stat(path.c_str(), &now) != 0) {
    CloseLocked();
    return Fail(ERROR_CANTREAD, path, "the database file was removed while it was opened");
  }
  opened_ = now;
  openedPath_ = path;
  return ERROR_SUCCESS;
}

// A new database is made whole under a name of its own and then linked to
// the path, which fails when another connection was quicker: a file at the
// path always holds the schema, so one without it is damage. The file gets
// the mode that lets the owner and the sharing group use it (SQLite gives
// its log files the mode of the database file).
DWORD RegistryDatabase::CreateDatabaseFileLocked(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const std::string temp = path + ".new." + std::to_string(getpid()) + "." +
                           std::to_string(counter.fetch_add(1));
  const int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
  if (fd < 0) return Fail(ERROR_CANTOPEN, temp, std::strerror(errno));
  close(fd);
  sqlite3* db = nullptr;
  std::string cause;
  if (sqlite3_open_v2(temp.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    cause = db != nullptr ? sqlite3_errmsg(db) : "cannot be opened";
  } else if (sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK ||
             !CreateSchema(db)) {
    cause = sqlite3_errmsg(db);
  }
  // The last connection's close moves everything into the file itself.
  if (sqlite3_close_v2(db) != SQLITE_OK && cause.empty()) cause = "cannot be closed";
  DWORD result = ERROR_SUCCESS;
  if (!cause.empty()) {
    result = Fail(ERROR_CANTOPEN, temp, cause);
  } else if (link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    result = Fail(ERROR_CANTOPEN, path, std::strerror(errno));
  }
  unlink(temp.c_str());
  unlink((temp + "-wal").c_str());
  unlink((temp + "-shm").c_str());
  return result;
}

bool RegistryDatabase::CreateSchema(sqlite3* db) {
  static const char* const kSchema =
      "BEGIN;"
      "CREATE TABLE keys("
      " id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL, name BLOB NOT NULL,"
      " fold BLOB NOT NULL, value_seq INTEGER NOT NULL DEFAULT 0,"
      " name_seq INTEGER NOT NULL DEFAULT 0, tree_value_seq INTEGER NOT NULL DEFAULT 0,"
      " tree_name_seq INTEGER NOT NULL DEFAULT 0, UNIQUE(parent, fold));"
      "CREATE TABLE vals("
      " id INTEGER PRIMARY KEY AUTOINCREMENT, key INTEGER NOT NULL, name BLOB NOT NULL,"
      " fold BLOB NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(key, fold));"
      "CREATE TABLE meta(k TEXT PRIMARY KEY, v INTEGER NOT NULL);"
      "INSERT INTO meta(k, v) VALUES('seq', 0);";
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  // HKEY_LOCAL_MACHINE, and HKEY_CLASSES_ROOT as HKLM\SOFTWARE\Classes.
  KeyId parent = 0;
  KeyId id = kLocalMachineId;
  for (const std::u16string name : {u"HKEY_LOCAL_MACHINE", u"SOFTWARE", u"Classes"}) {
    // A connection of its own, so statements of their own.
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO keys(id, parent, name, fold) VALUES(?1, ?2, ?3, ?4)",
                           -1, &insert, nullptr) != SQLITE_OK)
      return false;
    const std::string bytes = NameBytes(name);
    const std::string fold = FoldBytes(name);
    sqlite3_bind_int64(insert, 1, id);
    sqlite3_bind_int64(insert, 2, parent);
    sqlite3_bind_blob(insert, 3, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 4, fold.data(), static_cast<int>(fold.size()), SQLITE_TRANSIENT);
    const bool inserted = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_finalize(insert);
    if (!inserted) return false;
    parent = id++;
  }
  return sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Whether the open file is a whole registry database: it reads as an SQLite
// database throughout and holds the tables, the sequence and the two roots.
// A file without them is damage, never a new registry: ERROR_CANTREAD.
DWORD RegistryDatabase::CheckSchemaLocked() {
  const std::string path = DatabasePath();
  {
    Statement check(*this, "PRAGMA quick_check(3)");
    std::string found;
    int rc = SQLITE_ROW;
    while ((rc = check.Step()) == SQLITE_ROW) {
      const std::string line = check.Text(0);
      if (line == "ok" || line.starts_with("***")) continue;
      found += (found.empty() ? "" : "; ") + line;
    }
    if (rc != SQLITE_DONE) {
      const int code = sqlite3_errcode(db_);
      if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB)
        return DatabaseFailure(db_, /*write=*/false);
      return Fail(ERROR_CANTOPEN, path, sqlite3_errmsg(db_));
    }
    if (!found.empty()) return Fail(ERROR_CANTREAD, path, "the database is damaged: " + found);
  }
  Statement keys(*this,
                 "SELECT id, parent, name, fold, value_seq, name_seq, tree_value_seq,"
                 " tree_name_seq FROM keys WHERE id=?1");
  Statement vals(*this, "SELECT id, key, name, fold, type, data FROM vals LIMIT 1");
  Statement meta(*this, "SELECT v FROM meta WHERE k='seq'");
  if (!keys.ok() || !vals.ok() || !meta.ok()) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && st.st_size == 0)
      return Fail(ERROR_CANTREAD, path, "no registry database (the file is empty)");
    return Fail(ERROR_CANTREAD, path,
                std::string("no registry database (") + sqlite3_errmsg(db_) + ")");
  }
  const int rootRow = keys.Bind(1, kLocalMachineId).Step();
  const int valsRow = vals.Step();
  const int metaRow = meta.Step();
  if ((rootRow != SQLITE_ROW && rootRow != SQLITE_DONE) ||
      (valsRow != SQLITE_ROW && valsRow != SQLITE_DONE) ||
      (metaRow != SQLITE_ROW && metaRow != SQLITE_DONE)) {
    return DatabaseFailure(db_, /*write=*/false);
  }
  if (rootRow != SQLITE_ROW || metaRow != SQLITE_ROW) {
    return Fail(ERROR_CANTREAD, path, "no registry database (HKEY_LOCAL_MACHINE is missing)");
  }
  KeyId software = 0;
  KeyId classes = 0;
  if (FindChildLocked(kLocalMachineId, u"SOFTWARE", &software) != ERROR_SUCCESS ||
      FindChildLocked(software, u"Classes", &classes) != ERROR_SUCCESS) {
    if (!t_lastFailure.empty()) return ERROR_CANTREAD;
    return Fail(ERROR_CANTREAD, path, "no registry database (HKEY_CLASSES_ROOT is missing)");
  }
  classesId_ = classes;
  return ERROR_SUCCESS;
}

DWORD RegistryDatabase::ClassesRootId(KeyId* id) {
  const auto lock = LockConnection(mutex_);
  const DWORD r = EnsureOpenLocked();
  if (r != ERROR_SUCCESS) return r;
  *id = classesId_;
  return ERROR_SUCCESS;
}

DWORD RegistryDatabase::ExistsLocked(KeyId key) {
  Statement s(*this, "SELECT 1 FROM keys WHERE id=?1");
  const int rc = s.Bind(1, key).Step();
  if (rc == SQLITE_ROW) return ERROR_SUCCESS;
  return rc == SQLITE_DONE ? ERROR_KEY_DELETED : DatabaseFailure(db_, /*write=*/false);
}

DWORD RegistryDatabase::FindChildLocked(KeyId parent, const std::u16string& name, KeyId* id) {
  Statement s(*this, "SELECT id FROM keys WHERE parent=?1 AND fold=?2");
  const int rc = s.Bind(1, parent).Bind(2, FoldBytes(name)).Step();
  if (rc == SQLITE_ROW) {
    *id = s.Int(0);
    return ERROR_SUCCESS;
  }
  return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : DatabaseFailure(db_, /*write=*/false);
}

int64_t RegistryDatabase::NextSequenceLocked() {
  Statement s(*this, "UPDATE meta SET v=v+1 WHERE k='seq' RETURNING v");
  if (s.Step() != SQLITE_ROW) return -1;
  const int64_t v = s.Int(0);
  return s.Step() == SQLITE_DONE ? v : -1;
}

// Marks a change of the key's values (values) or of its subkeys (!values):
// the key's own counter, and the subtree counter of the key and of every
// ancestor.
bool RegistryDatabase::BumpLocked(KeyId key, bool values, int64_t seq) {
  Statement own(*this, values ? "UPDATE keys SET value_seq=?2 WHERE id=?1"
                            : "UPDATE keys SET name_seq=?2 WHERE id=?1");
  if (!own.Bind(1, key).Bind(2, seq).Run()) return false;
  Statement tree(*this,
                 values ? "WITH RECURSIVE up(id) AS (SELECT ?1 UNION ALL SELECT k.parent FROM keys"
                          " k JOIN up ON k.id=up.id WHERE k.parent<>0)"
                          " UPDATE keys SET tree_value_seq=?2 WHERE id IN up"
                        : "WITH RECURSIVE up(id) AS (SELECT ?1 UNION ALL SELECT k.parent FROM keys"
                          " k JOIN up ON k.id=up.id WHERE k.parent<>0)"
                          " UPDATE keys SET tree_name_seq=?2 WHERE id IN up");
  return tree.Bind(1, key).Bind(2, seq).Run();
}

void RegistryDatabase::SignalChange() {
  // Called after the commit: a watcher that wakes up sees the change.
  signal_.Bump();
}

// Runs body in a transaction on an existing key; a write that body reports
// as done is committed and then told to the watchers.
template <class Body>
DWORD RegistryDatabase::OnKey(KeyId key, bool write, Body body) {
  const auto lock = LockConnection(mutex_);
  if (const DWORD r = EnsureOpenLocked(); r != ERROR_SUCCESS) return r;
  Transaction txn(*this, write);
  if (!txn.began()) return txn.Failure();
  if (const DWORD r = ExistsLocked(key); r != ERROR_SUCCESS) return r;
  const DWORD r = body(txn);
  if (r != ERROR_SUCCESS || !write) return r;
  if (!txn.Commit()) return txn.Failure();
  SignalChange();
  return ERROR_SUCCESS;
}

DWORD RegistryDatabase::FindKey(KeyId base, const std::vector<std::u16string>& path, KeyId* id) {
  return OnKey(base, /*write=*/false, [&](Transaction& txn) -> DWORD {
    KeyId current = base;
    for (const auto& name : path) {
      if (const DWORD r = FindChildLocked(current, name, &current); r != ERROR_SUCCESS) return r;
    }
    *id = current;
    return ERROR_SUCCESS;
  });
}

DWORD RegistryDatabase::CreateKey(KeyId base, const std::vector<std::u16string>& path, KeyId* id,
                                  bool* created) {
  const auto lock = LockConnection(mutex_);
  if (const DWORD r = EnsureOpenLocked(); r != ERROR_SUCCESS) return r;
  Transaction txn(*this, /*write=*/true);
  if (!txn.began()) return txn.Failure();
  if (const DWORD r = ExistsLocked(base); r != ERROR_SUCCESS) return r;
  KeyId current = base;
  bool madeAny = false;
  bool madeLast = false;
  int64_t seq = 0;
  for (const auto& name : path) {
    KeyId child = 0;
    const DWORD r = FindChildLocked(current, name, &child);
    if (r == ERROR_SUCCESS) {
      current = child;
      madeLast = false;
      continue;
    }
    if (r != ERROR_FILE_NOT_FOUND) return r;
    if (seq == 0 && (seq = NextSequenceLocked()) < 0) return txn.Failure();
    Statement insert(*this, "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)");
    if (!insert.Bind(1, current).Bind(2, NameBytes(name)).Bind(3, FoldBytes(name)).Run()) {
      return txn.Failure();
    }
    if (!BumpLocked(current, /*values=*/false, seq)) return txn.Failure();
    current = sqlite3_last_insert_rowid(db_);
    madeAny = true;
    madeLast = true;
  }
  if (madeAny) {
    if (!txn.Commit()) return txn.Failure();
    SignalChange();
  }
  *id = current;
  if (created != nullptr) *created = madeLast;
  return ERROR_SUCCESS;
}

DWORD RegistryDatabase::DeleteKey(KeyId base, const std::vector<std::u16string>& path, bool tree) {
  return OnKey(base, /*write=*/true, [&](Transaction& txn) -> DWORD {
    KeyId target = base;
    KeyId parent = 0;
    for (const auto& name : path) {
      parent = target;
      if (const DWORD r = FindChildLocked(parent, name, &target); r != ERROR_SUCCESS) return r;
    }
    Statement children(*this, "SELECT 1 FROM keys WHERE parent=?1 LIMIT 1");
    const int hasChildren = children.Bind(1, target).Step();
    if (hasChildren != SQLITE_ROW && hasChildren != SQLITE_DONE) return txn.Failure();
    if (!tree && hasChildren == SQLITE_ROW) return ERROR_ACCESS_DENIED;
    const int64_t seq = NextSequenceLocked();
    if (seq < 0) return txn.Failure();
    // Everything below the target; the target itself too unless only its
    // contents go (empty path).
    const bool keepTarget = path.empty();
    static const char* const kBelow =
        "WITH RECURSIVE down(id) AS (SELECT id FROM keys WHERE parent=?1 UNION ALL"
        " SELECT k.id FROM keys k JOIN down ON k.parent=down.id) ";
    Statement dropValues(
        *this, (std::string(kBelow) + "DELETE FROM vals WHERE key IN down OR key=?1").c_str());
    if (!dropValues.Bind(1, target).Run()) return txn.Failure();
    Statement dropKeys(*this, (std::string(kBelow) + "DELETE FROM keys WHERE id IN down").c_str());
    if (!dropKeys.Bind(1, target).Run()) return txn.Failure();
    if (keepTarget) {
      if (!BumpLocked(target, /*values=*/true, seq) || !BumpLocked(target, /*values=*/false, seq))
        return txn.Failure();
    } else {
      Statement dropTarget(*this, "DELETE FROM keys WHERE id=?1");
      if (!dropTarget.Bind(1, target).Run()) return txn.Failure();
      if (!BumpLocked(parent, /*values=*/false, seq)) return txn.Failure();
    }
    return ERROR_SUCCESS;
  });
}

DWORD RegistryDatabase::QueryValue(KeyId key, std::u16string_view name, DWORD* type,
                                   std::vector<BYTE>* data) {
  return OnKey(key, /*write=*/false, [&](Transaction& txn) -> DWORD {
    Statement s(*this, "SELECT type, data FROM vals WHERE key=?1 AND fold=?2");
    const int rc = s.Bind(1, key).Bind(2, FoldBytes(name)).Step();
    if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW) return txn.Failure();
    *type = static_cast<DWORD>(s.Int(0));
    *data = s.Bytes(1);
    return ERROR_SUCCESS;
  });
}

DWORD RegistryDatabase::SetValue(KeyId key, std::u16string_view name, DWORD type, const BYTE* data,
                                 DWORD size) {
  return OnKey(key, /*write=*/true, [&](Transaction& txn) -> DWORD {
    // An existing value keeps its row (its place in the enumeration) and the
    // spelling of its first write.
    Statement upsert(
        *this,
        "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
        " ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data");
    upsert.Bind(1, key).Bind(2, NameBytes(name)).Bind(3, FoldBytes(name)).Bind(4, type);
    upsert.BindBlob(5, data, size);
    if (!upsert.Run()) return txn.Failure();
    const int64_t seq = NextSequenceLocked();
    if (seq < 0 || !BumpLocked(key, /*values=*/true, seq)) return txn.Failure();
    return ERROR_SUCCESS;
  });
}

DWORD RegistryDatabase::DeleteValue(KeyId key, std::u16string_view name) {
  return OnKey(key, /*write=*/true, [&](Transaction& txn) -> DWORD {
    Statement drop(*this, "DELETE FROM vals WHERE key=?1 AND fold=?2");
    if (!drop.Bind(1, key).Bind(2, FoldBytes(name)).Run()) return txn.Failure();
    if (sqlite3_changes(db_) == 0) return ERROR_FILE_NOT_FOUND;
    const int64_t seq = NextSequenceLocked();
    if (seq < 0 || !BumpLocked(key, /*values=*/true, seq)) return txn.Failure();
    return ERROR_SUCCESS;
  });
}

// Enumerations walk a key's entries by index, one call each. A call for the
// index after the last one answered, on a key whose entries have not
// changed since (its counter of that kind is the same), continues from the
// entry answered last instead of counting from the first, so that a whole
// enumeration costs one step per entry.
DWORD RegistryDatabase::EnumValue(KeyId key, DWORD index, std::u16string* name, DWORD* type,
                                  std::vector<BYTE>* data) {
  return OnKey(key, /*write=*/false, [&](Transaction& txn) -> DWORD {
    KeyCounters counters;
    if (const DWORD r = ReadCountersLocked(key, &counters); r != ERROR_SUCCESS) return r;
    const bool next = enumValue_.key == key && enumValue_.seq == counters.valueSeq &&
                      enumValue_.index + 1 == int64_t{index};
    Statement s(*this, next ? "SELECT name, type, data, id FROM vals WHERE key=?1 AND id>?2 ORDER BY id LIMIT 1"
                            : "SELECT name, type, data, id FROM vals WHERE key=?1 ORDER BY id LIMIT 1 OFFSET ?2");
    const int rc = s.Bind(1, key).Bind(2, next ? enumValue_.lastId : int64_t{index}).Step();
    enumValue_ = {};
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return txn.Failure();
    *name = s.Name(0);
    *type = static_cast<DWORD>(s.Int(1));
    *data = s.Bytes(2);
    enumValue_ = {key, index, counters.valueSeq, s.Int(3), {}};
    return ERROR_SUCCESS;
  });
}

DWORD RegistryDatabase::EnumKey(KeyId key, DWORD index, std::u16string* name) {
  return OnKey(key, /*write=*/false, [&](Transaction& txn) -> DWORD {
    KeyCounters counters;
    if (const DWORD r = ReadCountersLocked(key, &counters); r != ERROR_SUCCESS) return r;
    const bool next = enumKey_.key == key && enumKey_.seq == counters.nameSeq &&
                      enumKey_.index + 1 == int64_t{index};
    Statement s(*this, next ? "SELECT name, fold FROM keys WHERE parent=?1 AND fold>?2 ORDER BY fold LIMIT 1"
                            : "SELECT name, fold FROM keys WHERE parent=?1 ORDER BY fold LIMIT 1 OFFSET ?2");
    s.Bind(1, key);
    if (next) {
      s.Bind(2, enumKey_.lastFold);
    } else {
      s.Bind(2, int64_t{index});
    }
    const int rc = s.Step();
    enumKey_ = {};
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return txn.Failure();
    *name = s.Name(0);
    enumKey_ = {key, index, counters.nameSeq, 0, s.Blob(1)};
    return ERROR_SUCCESS;
  });
}

DWORD RegistryDatabase::ListSubkeyValues(KeyId key, std::u16string_view name,
                                         std::vector<SubkeyValue>* out) {
  return OnKey(key, /*write=*/false, [&](Transaction& txn) -> DWORD {
    Statement s(*this,
                "SELECT k.name, v.type, v.data FROM keys k LEFT JOIN vals v ON v.key=k.id AND v.fold=?2"
                " WHERE k.parent=?1 ORDER BY k.fold");
    s.Bind(1, key).Bind(2, FoldBytes(name));
    std::vector<SubkeyValue> list;
    for (int rc = s.Step();; rc = s.Step()) {
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return txn.Failure();
      SubkeyValue entry;
      entry.subkey = s.Name(0);
      entry.present = sqlite3_column_type(s.Raw(), 1) != SQLITE_NULL;
      if (entry.present) {
        entry.type = static_cast<DWORD>(s.Int(1));
        entry.data = s.Bytes(2);
      }
      list.push_back(std::move(entry));
    }
    *out = std::move(list);
    return ERROR_SUCCESS;
  });
}

DWORD RegistryDatabase::ListSubkeyStamps(KeyId key, std::vector<SubkeyStamp>* out) {
  return OnKey(key, /*write=*/false, [&](Transaction& txn) -> DWORD {
    Statement s(*this, "SELECT name, id, tree_value_seq, tree_name_seq FROM keys WHERE parent=?1 ORDER BY fold");
    s.Bind(1, key);
    std::vector<SubkeyStamp> list;
    for (int rc = s.Step();; rc = s.Step()) {
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return txn.Failure();
      list.push_back({s.Name(0), s.Int(1), s.Int(2), s.Int(3)});
    }
    *out = std::move(list);
    return ERROR_SUCCESS;
  });
}

DWORD RegistryDatabase::ReadCounters(KeyId key, KeyCounters* counters) {
  const auto lock = LockConnection(mutex_);
  if (const DWORD r = EnsureOpenLocked(); r != ERROR_SUCCESS) return r;
  return ReadCountersLocked(key, counters);
}

void RegistryDatabase::ReadCountersOfKeys(const std::vector<KeyId>& keys, std::vector<DWORD>* results,
                                          std::vector<KeyCounters>* counters) {
  results->assign(keys.size(), ERROR_CANTREAD);
  counters->assign(keys.size(), KeyCounters{});
  const auto lock = LockConnection(mutex_);
  if (EnsureOpenLocked() != ERROR_SUCCESS) return;
  Transaction txn(*this, /*write=*/false);
  if (!txn.began()) return;
  for (size_t i = 0; i < keys.size(); ++i) (*results)[i] = ReadCountersLocked(keys[i], &(*counters)[i]);
}

DWORD RegistryDatabase::ReadCountersLocked(KeyId key, KeyCounters* counters) {
  Statement s(*this,
              "SELECT value_seq, name_seq, tree_value_seq, tree_name_seq FROM keys WHERE id=?1");
  const int rc = s.Bind(1, key).Step();
  if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
  if (rc != SQLITE_ROW) return DatabaseFailure(db_, /*write=*/false);
  counters->valueSeq = s.Int(0);
  counters->nameSeq = s.Int(1);
  counters->treeValueSeq = s.Int(2);
  counters->treeNameSeq = s.Int(3);
  return ERROR_SUCCESS;
}

}  // namespace platform::registry
