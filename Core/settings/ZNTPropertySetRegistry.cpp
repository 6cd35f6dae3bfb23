#include "Core/settings/ZNTPropertySetRegistry.h"

#include <cstring>
#include <vector>

#include "Core/settings/ZNTValueText.h"
#include "Platform/registry/Registry.h"
#include "Platform/sync/Sync.h"

namespace {

constexpr DWORD kEnumNameChars = 65535;

// A registry value's type and bytes: false when it cannot be read, or when
// it changed size between the size query and the read.
bool QueryValue(HKEY key, const WCHAR* name, DWORD* type, std::vector<BYTE>* data) {
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, type, nullptr, &size) != ERROR_SUCCESS) return false;
  data->assign(size, 0);
  DWORD read = size;
  DWORD readType = 0;
  // A value that grew since the size query makes this call fail, and one that shrank shows in
  // read. The type is compared too, since it may have been replaced by a value of equal size but
  // another type.
  if (RegQueryValueExW(key, name, nullptr, &readType, data->data(), &read) != ERROR_SUCCESS ||
      read != size || readType != *type) {
    return false;
  }
  return true;
}

bool SetDword(HKEY key, const WCHAR* name, uint32_t v) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof(v)) ==
         ERROR_SUCCESS;
}

template <class Vector>
bool SetBytes(HKEY key, const WCHAR* name, const Vector& bytes) {
  // An empty vector is stored as the number 0, so ReadValue gives it back as ZNTLong 0 and not as
  // a vector.
  if (bytes.empty()) return SetDword(key, name, 0);
  return RegSetValueExW(key, name, 0, REG_BINARY, reinterpret_cast<const BYTE*>(bytes.data()),
                        static_cast<DWORD>(bytes.size())) == ERROR_SUCCESS;
}

// Copies whole code units only: 5 bytes give 2 units and the last byte is dropped. Callers that
// need an even size check data.size() themselves.
ZNTWString TextUnits(const std::vector<BYTE>& data) {
  ZNTWString text(data.size() / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), data.data(), text.size() * 2);
  return text;
}

}  // namespace

ZNTPropertySetRegistry::ZNTPropertySetRegistry() {
  // An auto-reset event, initially unset: each wait in StartWatcher consumes one signal, so the
  // next start waits for its own run and not for an earlier one.
  m_armed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

ZNTPropertySetRegistry::~ZNTPropertySetRegistry() {
  // The watcher goes first, because Run uses the event, the names, the sink, the set and the key
  // that are given up below. With auto-save on, the set must still exist here for RemoveNotify.
  StopWatcher();
  if (m_armed != nullptr) CloseHandle(m_armed);
  m_watchedValueName.clear();
  m_sink = nullptr;
  if (m_autoSave && m_set != nullptr) m_set->RemoveNotify(this);
  m_set = nullptr;
  if (m_key != nullptr) CloseHandle(reinterpret_cast<HANDLE>(m_key));
  m_key = nullptr;
}

void ZNTPropertySetRegistry::StopWatcher() { m_watcher.Stop(0); }

// Returns only after Run has tried to arm its notification, so a change made after a successful
// start is not missed. True means that the watcher was started; it does not tell whether the key
// could be opened.
bool ZNTPropertySetRegistry::StartWatcher() {
  if (!m_watcher.Start(this)) return false;
  // Every run of the watcher sets the event once, armed or not.
  if (m_armed != nullptr) WaitForSingleObject(m_armed, INFINITE);
  return true;
}

// The watcher changes this name through ReadBinary while other threads may read it. The copy is
// made under the lock, so no reference to the member gets out.
ZNTWString ZNTPropertySetRegistry::LastValueName() {
  std::lock_guard<std::mutex> lock(m_nameLock);
  return m_lastValueName;
}

void ZNTPropertySetRegistry::SetLastValueName(const ZNTWString& name) {
  std::lock_guard<std::mutex> lock(m_nameLock);
  m_lastValueName = name;
}

void ZNTPropertySetRegistry::OnPropertyChanged(ZNTPropertySet*, const PropertyEntry&) {
  if (!m_autoSave) return;
  // Under the last value name; before any read or write, under the name
  // given to SetAutoSave.
  const ZNTWString last = LastValueName();
  WriteBinary(last.empty() ? m_autoSaveName.c_str() : last.c_str());
}

// Nothing to save yet: at this point the entries still hold the old value. The write follows in
// OnPropertyChanged, once the new one is stored.
bool ZNTPropertySetRegistry::OnPropertySet(ZNTPropertySet*, const PropertyEntry&) { return false; }

// Keeps the rule that this object is registered with m_set exactly while auto-save is on and a set
// is attached. SetAutoSave and the destructor rely on it when they unregister.
void ZNTPropertySetRegistry::SetPropertySet(ZNTPropertySet* set) {
  if (m_autoSave) {
    if (m_set != nullptr) m_set->RemoveNotify(this);
    if (set != nullptr) set->AddNotify(this);
  }
  m_set = set;
}

// Keeps a duplicate, so the caller still owns the handle it passed. The previous key is closed
// first in any case: after null or a failed duplication there is no key, and reads and writes
// return false.
bool ZNTPropertySetRegistry::SetKey(HKEY key) {
  if (m_key != nullptr) {
    CloseHandle(reinterpret_cast<HANDLE>(m_key));
    m_key = nullptr;
  }
  if (key == nullptr) return false;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(key), GetCurrentProcess(),
                       &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return false;
  }
  m_key = reinterpret_cast<HKEY>(copy);
  return true;
}

HKEY ZNTPropertySetRegistry::GetKey() { return m_key; }

bool ZNTPropertySetRegistry::ReadBinary(const WCHAR* valueName, bool merge, bool overwriteExisting,
                                        bool addMissing) {
  // Recursive, because the merge below calls the sinks of the set on this thread, and such a sink
  // may come back into ReadBinary or ReadAllValues.
  std::lock_guard<std::recursive_mutex> lock(m_readLock);
  if (m_set == nullptr || m_key == nullptr || valueName == nullptr) return false;
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(m_key, valueName, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_BINARY || size == 0) {
    return false;
  }
  std::vector<unsigned char> data(size);
  DWORD read = size;
  if (RegQueryValueExW(m_key, valueName, nullptr, &type, data.data(), &read) != ERROR_SUCCESS ||
      type != REG_BINARY || read == 0) {
    return false;
  }
  data.resize(read);  // a value that shrank meanwhile is read as it is now
  bool result = true;
  if (merge) {
    m_set->DeserializeMerge(data, overwriteExisting, addMissing);
  } else {
    m_set->Clear();
    result = m_set->Deserialize(data);
  }
  // A merge counts as successful even when no record was usable. Without merge, a stream that
  // breaks off leaves the entries read so far in the set, but the last value name stays as it was.
  if (result) SetLastValueName(valueName);
  return result;
}

bool ZNTPropertySetRegistry::WriteBinary(const WCHAR* valueName) {
  if (m_set == nullptr || m_key == nullptr) return false;
  const ZNTWString name = valueName == nullptr ? LastValueName() : ZNTWString(valueName);
  std::vector<unsigned char> data;
  // All or nothing: a single entry without a record, such as an empty text, makes Serialize return
  // false, and the stored value stays as it is.
  if (!m_set->Serialize(data) || data.empty()) return false;
  if (RegSetValueExW(m_key, name.c_str(), 0, REG_BINARY, data.data(),
                     static_cast<DWORD>(data.size())) != ERROR_SUCCESS) {
    return false;
  }
  SetLastValueName(name);
  return true;
}

bool ZNTPropertySetRegistry::ReadValue(const WCHAR* valueName, boost::any& out) {
  DWORD type = 0;
  std::vector<BYTE> data;
  if (m_key == nullptr || !QueryValue(m_key, valueName, &type, &data)) return false;
  switch (type) {
    case REG_DWORD: {
      if (data.size() != sizeof(int32_t)) return false;
      int32_t v = 0;
      std::memcpy(&v, data.data(), sizeof(v));
      // Read as signed: the stored 0xFFFFFFFF becomes -1.
      out = ZNTLong(v);
      return true;
    }
    case REG_BINARY:
      out = std::vector<char>(data.begin(), data.end());
      return true;
    case REG_SZ:
    // Expandable text is returned as stored, with its variable references unexpanded.
    case REG_EXPAND_SZ: {
      if (data.empty()) {
        out = ZNTWString();
        return true;
      }
      const ZNTWString units = TextUnits(data);
      // The size test has to come first: a single byte gives no units, and back() needs at least
      // one.
      if (data.size() % 2 != 0 || units.back() != u'\0') return false;
      out = units.substr(0, units.find(u'\0'));
      return true;
    }
    case REG_MULTI_SZ: {
      const ZNTWString units = TextUnits(data);
      // Only the first text of the list is returned: units a b 0 c d 0 0 give "ab". The list must
      // end in two zero units, except that a lone zero counts as an empty list.
      if (data.size() % 2 != 0 || units.empty() || units.back() != u'\0') return false;
      if (units.size() > 1 && units[units.size() - 2] != u'\0') return false;
      out = units.substr(0, units.find(u'\0'));
      return true;
    }
    default:
      return false;
  }
}

// The caller must have checked m_key. The registry type does not keep the exact held type: int,
// short and bool come back from ReadValue as ZNTLong, and a byte vector as std::vector<char>.
bool ZNTPropertySetRegistry::WriteValue(const PropertyEntry& entry) {
  const WCHAR* name = entry.name.c_str();
  const boost::any& v = entry.value;
  if (v.type() == typeid(int))
    return SetDword(m_key, name, static_cast<uint32_t>(boost::any_cast<int>(v)));
  if (v.type() == typeid(ZNTLong)) {
    return SetDword(m_key, name, static_cast<uint32_t>(boost::any_cast<ZNTLong>(v).value));
  }
  if (v.type() == typeid(short)) {
    // Sign-extended to 32 bits: -2 is stored as 0xFFFFFFFE and read back as -2.
    return SetDword(m_key, name,
                    static_cast<uint32_t>(static_cast<int32_t>(boost::any_cast<short>(v))));
  }
  if (v.type() == typeid(bool)) return SetDword(m_key, name, boost::any_cast<bool>(v) ? 1 : 0);
  if (v.type() == typeid(std::vector<char>))
    return SetBytes(m_key, name, boost::any_cast<const std::vector<char>&>(v));
  if (v.type() == typeid(std::vector<unsigned char>)) {
    return SetBytes(m_key, name, boost::any_cast<const std::vector<unsigned char>&>(v));
  }
  // The other types of the ten, float, double and the two texts, are written as text and therefore
  // come back as ZNTWString.
  ZNTWString text;
  if (!ValueToWideText(v, text)) return false;  // no value, or a type outside the ten
  if (text.empty()) return SetDword(m_key, name, 0);
  // The size is in bytes and includes the terminator that ReadValue demands: "ab" takes 2 * 2 + 2
  // = 6.
  return RegSetValueExW(m_key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(2 * text.size() + 2)) == ERROR_SUCCESS;
}

bool ZNTPropertySetRegistry::ReadAllValues() {
  std::lock_guard<std::recursive_mutex> lock(m_readLock);
  if (m_set == nullptr || m_key == nullptr) return false;
  m_set->Clear();
  std::vector<WCHAR> name(kEnumNameChars);
  bool all = true;
  for (DWORD index = 0;; ++index) {
    // Reset in each round, because the call replaces the buffer size with the length of the name
    // it found.
    DWORD length = kEnumNameChars;
    if (RegEnumValueW(m_key, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    const ZNTWString valueName(name.data(), length);
    boost::any value;
    if (ReadValue(valueName.c_str(), value)) {
      m_set->Set(valueName.c_str(), value);
    } else {
      all = false;
    }
  }
  return all;
}

bool ZNTPropertySetRegistry::WriteAllValues() {
  if (m_set == nullptr || m_key == nullptr) return false;
  std::vector<PropertyEntry> entries;
  m_set->GetEntries(entries);
  bool all = true;
  // WriteValue stands before all, so entries after a failed one are still written. Values of the
  // key that have no entry in the set are left alone.
  for (const PropertyEntry& entry : entries) all = WriteValue(entry) && all;
  return all;
}

void ZNTPropertySetRegistry::SetAutoSave(bool enable, const WCHAR* name) {
  // Returns before looking at name, so a new name takes effect only after auto-save has been
  // switched off and on again.
  if (enable == m_autoSave) return;
  if (m_autoSave && m_set != nullptr) m_set->RemoveNotify(this);
  m_autoSave = enable;
  m_autoSaveName.clear();
  if (m_autoSave && m_set != nullptr) {
    if (name != nullptr) m_autoSaveName = name;
    m_set->AddNotify(this);
  }
}

bool ZNTPropertySetRegistry::WatchValue(bool enable, const WCHAR* valueName) {
  // Run reads the watched name and the sink without a lock, so they may change only while no
  // watcher runs. This also ends an earlier WatchKey.
  StopWatcher();
  m_watchedValueName.clear();
  m_sink = nullptr;
  if (!enable) return true;
  if (valueName != nullptr) m_watchedValueName = valueName;
  return StartWatcher();
}

bool ZNTPropertySetRegistry::WatchKey(IZNTPropertySetRegistrySimpleNotify* sink) {
  StopWatcher();
  m_watchedValueName.clear();
  // A non-null sink makes Run call it instead of reading a value. It must stay valid until the
  // next WatchKey or WatchValue, or the destructor.
  m_sink = sink;
  if (sink == nullptr) return true;
  return StartWatcher();
}

bool ZNTPropertySetRegistry::Run(ZNTThreadBasic*, HANDLE stopEvent) {
  HANDLE change = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE key = nullptr;
  // The notification is armed before each read and each call of the sink:
  // a change that lands while the watcher reads, or while the sink holds
  // this thread, sets the event for the next round instead of being lost.
  const auto arm = [&] {
    return RegNotifyChangeKeyValue(reinterpret_cast<HKEY>(key), FALSE, REG_NOTIFY_CHANGE_LAST_SET,
                                   change, TRUE) == ERROR_SUCCESS;
  };
  const bool opened =
      change != nullptr && m_key != nullptr &&
      DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(m_key), GetCurrentProcess(),
                      &key, 0, TRUE, DUPLICATE_SAME_ACCESS);
  const bool armed = opened && arm();
  if (m_armed != nullptr) SetEvent(m_armed);
  if (opened && m_sink == nullptr)
    ReadBinary(m_watchedValueName.c_str(), /*merge=*/true, /*overwriteExisting=*/true,
               /*addMissing=*/false);
  if (armed) {
    for (;;) {
      const HANDLE handles[2] = {stopEvent, change};
      const DWORD r = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
      if (r == WAIT_OBJECT_0) break;
      if (r != WAIT_OBJECT_0 + 1) continue;  // still armed
      const bool rearmed = arm();
      if (m_sink != nullptr) {
        m_sink->OnRegistryChanged(this);
      } else {
        ReadBinary(m_watchedValueName.c_str(), /*merge=*/true, /*overwriteExisting=*/true,
                   /*addMissing=*/false);
      }
      if (!rearmed) break;
    }
  }
  if (key != nullptr) CloseHandle(key);
  if (change != nullptr) CloseHandle(change);
  return opened;
}
