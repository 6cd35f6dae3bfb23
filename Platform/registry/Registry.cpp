#include "Platform/registry/Registry.h"

#include <cstring>
#include <vector>

#include "Platform/base/WideText.h"
#include "Platform/registry/RegistryDatabase.h"
#include "Platform/registry/RegistryWatcher.h"
#include "Platform/sync/Sync.h"

namespace platform {

std::string RegistryDatabasePath() { return registry::RegistryDatabase::DatabasePath(); }
std::string RegistryLastFailure() { return registry::RegistryDatabase::LastFailure(); }


namespace registry {
namespace {

// The change kinds a caller may ask for. RegNotifyChangeKeyValue uses the mask twice: to refuse
// unknown bits and to strip REG_NOTIFY_THREAD_AGNOSTIC before arming.
constexpr DWORD kKnownFilters = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES |
                                REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY;

// An open key: the id of its row. Handles duplicated from one another share
// the object; its notification requests end with the last of them.
class KeyObject final : public KernelObject {
 public:
  explicit KeyObject(KeyId id) : id_(id) {}
  // Requests are armed under this object's address, so they must be cancelled before the memory is
  // freed and the address can belong to another key.
  ~KeyObject() override { RegistryWatcher::Instance().Cancel(this); }
  KeyId id() const { return id_; }

 private:
  const KeyId id_;
};

// The rights a handle gets for `sam`: generic rights mapped to key rights,
// the WOW64 view bits dropped.
ACCESS_MASK KeyAccess(REGSAM sam) {
  // Example: KEY_READ | KEY_WOW64_64KEY is 0x00020119 and becomes 0x00020019.
  ACCESS_MASK access = sam & ~(KEY_WOW64_64KEY | KEY_WOW64_32KEY);
  if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) access |= KEY_ALL_ACCESS;
  if (access & GENERIC_READ) access |= KEY_READ;
  if (access & GENERIC_WRITE) access |= KEY_WRITE;
  // Generic bits must not stay in the mask, because Resolve compares only specific key rights and
  // would find nothing in GENERIC_READ.
  return access & ~(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | MAXIMUM_ALLOWED);
}

// A key handle resolved: the row id, the object (held for the call) and the
// rights.
struct ResolvedKey {
  KeyId id = 0;
  ObjectRef<KeyObject> object;
  ACCESS_MASK access = 0;
};

// Turns an HKEY into a row id and checks that every bit of `needed` is granted; 0 accepts any key
// handle. The two roots are constants outside the handle table, so they leave out->object null.
// Example: KEY_SET_VALUE (0x0002) against a handle opened with KEY_READ (0x00020019) leaves 0
// after the mask, hence ERROR_ACCESS_DENIED.
DWORD Resolve(HKEY key, REGSAM needed, ResolvedKey* out) {
  if (key == HKEY_LOCAL_MACHINE) {
    out->id = kLocalMachineId;
    out->access = KEY_ALL_ACCESS;
  } else if (key == HKEY_CLASSES_ROOT) {
    // This root is an ordinary key with no fixed id, so the lookup can fail with a database error.
    if (const DWORD r = RegistryDatabase::Shared().ClassesRootId(&out->id); r != ERROR_SUCCESS) {
      return r;
    }
    out->access = KEY_ALL_ACCESS;
  } else {
    out->object = ReferenceHandle<KeyObject>(reinterpret_cast<HANDLE>(key), &out->access);
    if (!out->object) return ERROR_INVALID_HANDLE;
    out->id = out->object->id();
  }
  return (out->access & needed) == needed ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Splits a key path into its names. Null or "" is the empty path; one
// trailing '\' is allowed; empty or over-long names are refused.
bool SplitPath(LPCWSTR subKey, std::vector<std::u16string>* path) {
  const std::u16string_view text(subKey == nullptr ? u"" : subKey, WideLength(subKey));
  size_t start = 0;
  // With "A\B\" the names are "A" and "B"; start is then 4, the text size, and the loop ends,
  // which is why one trailing '\' passes. With "A\\B" (two separators) the second round finds
  // length 0 and fails, as does a leading '\'. Without a trailing '\', start ends one past the
  // size, so the test must be < and not !=.
  while (start < text.size()) {
    size_t end = text.find(u'\\', start);
    if (end == std::u16string_view::npos) end = text.size();
    const size_t length = end - start;
    // On failure *path may already hold the names before the bad one; callers must drop it.
    if (length == 0 || length > kRegMaxKeyNameLength) return false;
    path->emplace_back(text.substr(start, length));
    start = end + 1;
  }
  return true;
}

// The value name of a call: null is the default value ("").
bool ValueName(LPCWSTR name, std::u16string_view* out) {
  *out = std::u16string_view(name == nullptr ? u"" : name, WideLength(name));
  return out->size() <= kRegMaxValueNameLength;
}

// Each call makes a separate KeyObject, so two opens of the same key have separate notification
// requests, unlike two duplicates of one handle.
LSTATUS NewKeyHandle(KeyId id, REGSAM sam, HKEY* result) {
  HANDLE h = AddHandle(new KeyObject(id), KeyAccess(sam));
  if (h == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  *result = reinterpret_cast<HKEY>(h);
  return ERROR_SUCCESS;
}

// Copies a name into a caller's buffer of *length code units (NUL included);
// *length becomes the name's length.
LSTATUS CopyName(const std::u16string& name, LPWSTR buffer, DWORD* length) {
  if (buffer == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER;
  // The terminator needs room too: "abc" needs *length of at least 4 and returns 3. When the
  // buffer is too small, neither it nor *length changes.
  if (name.size() + 1 > *length) return ERROR_MORE_DATA;
  std::memcpy(buffer, name.data(), name.size() * sizeof(WCHAR));
  buffer[name.size()] = u'\0';
  *length = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// Copies value data into a caller's buffer of *size bytes (data may be null
// to learn the size); a buffer that is too small is left untouched.
LSTATUS CopyData(const std::vector<BYTE>& stored, BYTE* data, DWORD* size) {
  const auto needed = static_cast<DWORD>(stored.size());
  // Callers must have refused data without size already, since *size is read here unchecked.
  if (data != nullptr) {
    if (*size < needed) {
      *size = needed;
      return ERROR_MORE_DATA;
    }
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (needed > 0) std::memcpy(data, stored.data(), needed);
  }
  if (size != nullptr) *size = needed;
  return ERROR_SUCCESS;
}

}  // namespace
}  // namespace registry
}  // namespace platform

namespace platform {

LSTATUS ListSubkeyDwords(HKEY key, const WCHAR* name, std::vector<SubkeyDword>* out) {
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  std::u16string_view valueName;
  if (!registry::ValueName(name, &valueName)) return ERROR_INVALID_PARAMETER;
  registry::ResolvedKey k;
  if (const LSTATUS r = registry::Resolve(key, KEY_ENUMERATE_SUB_KEYS, &k); r != ERROR_SUCCESS) return r;
  std::vector<registry::RegistryDatabase::SubkeyValue> list;
  if (const LSTATUS r = registry::RegistryDatabase::Shared().ListSubkeyValues(k.id, valueName, &list);
      r != ERROR_SUCCESS) {
    return r;
  }
  out->clear();
  for (auto& entry : list) {
    SubkeyDword item;
    item.subkey = std::move(entry.subkey);
    item.hasValue = entry.present && entry.type == REG_DWORD && entry.data.size() == sizeof(DWORD);
    if (item.hasValue) std::memcpy(&item.value, entry.data.data(), sizeof(DWORD));
    out->push_back(std::move(item));
  }
  return ERROR_SUCCESS;
}

LSTATUS ListSubkeyStamps(HKEY key, std::vector<SubkeyStamp>* out) {
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  registry::ResolvedKey k;
  if (const LSTATUS r = registry::Resolve(key, KEY_ENUMERATE_SUB_KEYS, &k); r != ERROR_SUCCESS) return r;
  std::vector<registry::RegistryDatabase::SubkeyStamp> list;
  if (const LSTATUS r = registry::RegistryDatabase::Shared().ListSubkeyStamps(k.id, &list); r != ERROR_SUCCESS) {
    return r;
  }
  out->clear();
  for (auto& entry : list) out->push_back({std::move(entry.subkey), entry.id, entry.treeValueSeq, entry.treeNameSeq});
  return ERROR_SUCCESS;
}

}  // namespace platform

using platform::registry::KeyId;
using platform::registry::RegistryDatabase;
using platform::registry::ResolvedKey;

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM sam, HKEY* result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<std::u16string> path;
  if (!platform::registry::SplitPath(subKey, &path)) return ERROR_INVALID_PARAMETER;
  ResolvedKey base;
  // Opening needs no particular right on `key`; the new handle's rights come from `sam`.
  if (const LSTATUS r = platform::registry::Resolve(key, 0, &base); r != ERROR_SUCCESS) return r;
  KeyId id = 0;
  if (const LSTATUS r = RegistryDatabase::Shared().FindKey(base.id, path, &id);
      r != ERROR_SUCCESS) {
    return r;
  }
  return platform::registry::NewKeyHandle(id, sam, result);
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM sam,
                        const SECURITY_ATTRIBUTES*, HKEY* result, DWORD* disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<std::u16string> path;
  if (!platform::registry::SplitPath(subKey, &path)) return ERROR_INVALID_PARAMETER;
  ResolvedKey base;
  // The right is required even if the key turns out to exist already.
  if (const LSTATUS r = platform::registry::Resolve(key, KEY_CREATE_SUB_KEY, &base);
      r != ERROR_SUCCESS) {
    return r;
  }
  KeyId id = 0;
  bool created = false;
  if (const LSTATUS r = RegistryDatabase::Shared().CreateKey(base.id, path, &id, &created);
      r != ERROR_SUCCESS) {
    return r;
  }
  if (disposition != nullptr)
    *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return platform::registry::NewKeyHandle(id, sam, result);
}

LSTATUS RegCloseKey(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT) return ERROR_SUCCESS;
  // The type is checked first because CloseHandle would accept handles of other kinds, such as an
  // event.
  if (platform::LookupHandleAs<platform::registry::KeyObject>(reinterpret_cast<HANDLE>(key)) ==
      nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  return CloseHandle(reinterpret_cast<HANDLE>(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD*, DWORD* type, BYTE* data,
                         DWORD* size) {
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  std::u16string_view name;
  // An over-long name can't have been stored, so reading or deleting it reports a missing value,
  // while RegSetValueExW calls it a bad parameter.
  if (!platform::registry::ValueName(valueName, &name)) return ERROR_FILE_NOT_FOUND;
  ResolvedKey k;
  if (const LSTATUS r = platform::registry::Resolve(key, KEY_QUERY_VALUE, &k); r != ERROR_SUCCESS) {
    return r;
  }
  DWORD storedType = 0;
  std::vector<BYTE> stored;
  if (const LSTATUS r = RegistryDatabase::Shared().QueryValue(k.id, name, &storedType, &stored);
      r != ERROR_SUCCESS) {
    return r;
  }
  // Set before the copy, so a caller that gets ERROR_MORE_DATA knows the type as well as the size.
  if (type != nullptr) *type = storedType;
  return platform::registry::CopyData(stored, data, size);
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data,
                       DWORD size) {
  // Null data with size 0 is valid and stores an empty value.
  if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
  if (size > kRegMaxValueDataSize) return ERROR_INVALID_PARAMETER;
  std::u16string_view name;
  if (!platform::registry::ValueName(valueName, &name)) return ERROR_INVALID_PARAMETER;
  ResolvedKey k;
  if (const LSTATUS r = platform::registry::Resolve(key, KEY_SET_VALUE, &k); r != ERROR_SUCCESS) {
    return r;
  }
  return RegistryDatabase::Shared().SetValue(k.id, name, type, data, size);
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) {
  std::u16string_view name;
  if (!platform::registry::ValueName(valueName, &name)) return ERROR_FILE_NOT_FOUND;
  ResolvedKey k;
  if (const LSTATUS r = platform::registry::Resolve(key, KEY_SET_VALUE, &k); r != ERROR_SUCCESS) {
    return r;
  }
  return RegistryDatabase::Shared().DeleteValue(k.id, name);
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
  std::vector<std::u16string> path;
  if (!platform::registry::SplitPath(subKey, &path) || path.empty()) return ERROR_INVALID_PARAMETER;
  ResolvedKey base;
  if (const LSTATUS r = platform::registry::Resolve(key, 0, &base); r != ERROR_SUCCESS) return r;
  return RegistryDatabase::Shared().DeleteKey(base.id, path, /*tree=*/false);
}

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
  std::vector<std::u16string> path;
  if (!platform::registry::SplitPath(subKey, &path)) return ERROR_INVALID_PARAMETER;
  ResolvedKey base;
  if (const LSTATUS r = platform::registry::Resolve(key, 0, &base); r != ERROR_SUCCESS) return r;
  return RegistryDatabase::Shared().DeleteKey(base.id, path, /*tree=*/true);
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, DWORD* nameLength, DWORD*, DWORD* type,
                      BYTE* data, DWORD* dataSize) {
  if (name == nullptr || nameLength == nullptr || (data != nullptr && dataSize == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  ResolvedKey k;
  if (const LSTATUS r = platform::registry::Resolve(key, KEY_QUERY_VALUE, &k); r != ERROR_SUCCESS) {
    return r;
  }
  std::u16string storedName;
  DWORD storedType = 0;
  std::vector<BYTE> stored;
  if (const LSTATUS r =
          RegistryDatabase::Shared().EnumValue(k.id, index, &storedName, &storedType, &stored);
      r != ERROR_SUCCESS) {
    return r;
  }
  // The name is copied before the data, so on ERROR_MORE_DATA for the data *nameLength has already
  // shrunk. Example: a 256-unit buffer and the name "Path" leave 4, and a retry with that 4 fails
  // because 5 are needed; callers must restore the buffer size before each call.
  if (const LSTATUS r = platform::registry::CopyName(storedName, name, nameLength);
      r != ERROR_SUCCESS) {
    return r;
  }
  if (type != nullptr) *type = storedType;
  return platform::registry::CopyData(stored, data, dataSize);
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameLength, DWORD*,
                      LPWSTR keyClass, DWORD* classLength, FILETIME* lastWriteTime) {
  ResolvedKey k;
  if (const LSTATUS r = platform::registry::Resolve(key, KEY_ENUMERATE_SUB_KEYS, &k);
      r != ERROR_SUCCESS) {
    return r;
  }
  std::u16string storedName;
  if (const LSTATUS r = RegistryDatabase::Shared().EnumKey(k.id, index, &storedName);
      r != ERROR_SUCCESS) {
    return r;
  }
  // Null name or nameLength is refused only here, so a bad index or handle is reported first.
  if (const LSTATUS r = platform::registry::CopyName(storedName, name, nameLength);
      r != ERROR_SUCCESS) {
    return r;
  }
  // A class length of 0 leaves no room even for the terminator, so the buffer is left alone.
  if (keyClass != nullptr && classLength != nullptr && *classLength > 0) {
    keyClass[0] = u'\0';
    *classLength = 0;
  }
  if (lastWriteTime != nullptr) *lastWriteTime = FILETIME{0, 0};
  return ERROR_SUCCESS;
}

LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event,
                                BOOL asynchronous) {
  // At least one known bit is needed and no unknown one. REG_NOTIFY_THREAD_AGNOSTIC alone
  // (0x10000000) is refused; 0x10000004 passes and reaches the watcher as 0x4.
  if ((filter & platform::registry::kKnownFilters) == 0 ||
      (filter & ~(platform::registry::kKnownFilters | REG_NOTIFY_THREAD_AGNOSTIC)) != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  if (asynchronous && event == nullptr) return ERROR_INVALID_PARAMETER;
  // k lives until the function returns, so during a synchronous wait its reference keeps the
  // KeyObject alive. Closing the handle on another thread then can't cancel the request and leave
  // the wait without a signal.
  ResolvedKey k;
  if (const LSTATUS r = platform::registry::Resolve(key, KEY_NOTIFY, &k); r != ERROR_SUCCESS) {
    return r;
  }
  // The request keeps its own handle of the event, so the caller may close
  // its handle meanwhile. A request on a root belongs to no handle.
  HANDLE own = nullptr;
  HANDLE waitFor = nullptr;
  if (asynchronous) {
    if (!DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &own, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
      return ERROR_INVALID_HANDLE;
    }
  } else {
    // A private event stands in for the caller's: `own` goes to the watcher to be set, waitFor
    // stays here to be waited on and closed.
    waitFor = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (waitFor == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    if (!DuplicateHandle(GetCurrentProcess(), waitFor, GetCurrentProcess(), &own, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
      CloseHandle(waitFor);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  // `own` is handed over with the request and isn't closed here afterwards, whatever Arm returns.
  // For a root the object is null.
  const LSTATUS r = platform::registry::RegistryWatcher::Instance().Arm(
      k.object.get(), k.id, watchSubtree != FALSE, filter & platform::registry::kKnownFilters, own);
  if (waitFor != nullptr) {
    // Waiting is right only if the request was armed; otherwise nothing would set the event and
    // the call would block forever.
    if (r == ERROR_SUCCESS) WaitForSingleObject(waitFor, INFINITE);
    CloseHandle(waitFor);
  }
  return r;
}
