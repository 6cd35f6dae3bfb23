// Test helpers for the per-endpoint settings objects: an endpoint description
// with its product key, operating modes with public and private controls,
// writers that play the control and tuning applications (in this process or
// in a child), and a recorder that waits for callbacks from the watcher
// thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Core/engine/IZNTAPOPublicSettingsNotify.h"
#include "Core/engine/ZNTAPOEndpointInfo.h"
#include "Core/engine/ZNTAPOModeKey.h"
#include "Core/engine/ZNTAPOOperatingMode.h"
#include "Core/settings/ZNTSystemNames.h"
#include "Core/settings/ZNTKVCValueList.h"
#include "Core/settings/ZNTPropertySet.h"
#include "Core/settings/ZNTPropertySetSharedMem.h"
#include "Platform/base/WideText.h"
#include "Platform/registry/Registry.h"
#include "Platform/testing/ChildProcess.h"

namespace settings_test {

constexpr int kGuardMs = 30000;  // only against a hang; never a bound on speed
constexpr const char16_t* kGuidText = u"{1E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}";
constexpr const char16_t* kOtherGuidText = u"{2E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}";

// Every case starts without the product keys that earlier cases of this
// process wrote, so a binary run whole behaves as its cases run one by one.
class EndpointSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { RegDeleteTreeW(HKEY_LOCAL_MACHINE, znt_names::kProductKeyRoot); }
};

inline ZNTWString Widen(const std::string& s) { return ZNTWString(s.begin(), s.end()); }
inline std::string Narrow(const ZNTWString& w) { return std::string(w.begin(), w.end()); }

// An endpoint whose product key is the default one of its GUID; the key is
// created unless asked not to.
inline ZNTAPOEndpointInfo MakeEndpoint(const char16_t* guidText = kGuidText, bool createKey = true) {
  ZNTAPOEndpointInfo endpoint;
  EXPECT_TRUE(endpoint.endpointGuid.Parse(guidText));
  endpoint.productKey = ZNTWString(znt_names::kProductKeyRoot) + u"\\" + endpoint.endpointGuid.text;
  endpoint.description = u"Speakers Test";
  if (createKey) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, endpoint.productKey.c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  return endpoint;
}

inline ZNTKVCValue Text(const char* name, const char* text) {
  ZNTKVCValue v;
  v.name = name;
  v.SetString(text);
  return v;
}
inline ZNTKVCValue Long(const char* name, int32_t value) {
  ZNTKVCValue v;
  v.name = name;
  v.value = ZNTLong(value);
  return v;
}

inline ZNTKVCValueList List(const std::vector<ZNTKVCValue>& values) {
  ZNTKVCValueList list;
  for (const ZNTKVCValue& v : values) list.values[v.name] = v;
  return list;
}

inline ZNTAPOModeKey Key(const char* mode, const char* speaker) {
  ZNTAPOModeKey key;
  (void)key.SetFromList(List({Text(kOperatingModeControl, mode), Text(kSpeakerTypeControl, speaker)}));
  return key;
}

// Mode "Music/Speakers" with public controls Gain = "0", Bass = "0",
// Label = "none" and private controls Gain = "7" (overriding) and
// Internal = "1".
inline ZNTAPOOperatingMode MusicMode() {
  ZNTAPOOperatingMode mode;
  mode.GetModeKey() = Key("Music", "Speakers");
  mode.GetPublicControls() = List({Text("Gain", "0"), Text("Bass", "0"), Text("Label", "none")});
  mode.GetPrivateControls() = List({Text("Gain", "7"), Text("Internal", "1")});
  return mode;
}
inline ZNTAPOOperatingMode MovieMode() {
  ZNTAPOOperatingMode mode;
  mode.GetModeKey() = Key("Movie", "Speakers");
  mode.GetPublicControls() = List({Text("Gain", "0")});
  return mode;
}

// The value text of `name` in list, or "<missing>".
inline std::string ValueText(const ZNTKVCValueList& list, const char* name) {
  const ZNTKVCValue* v = list.Find(name);
  return v == nullptr ? "<missing>" : v->GetString();
}

// ---- Writing as the control application --------------------------------------

// A value of a property set given as text: "name=L5" (long), "name=Stext"
// (narrow), "name=Wtext" (wide).
inline bool ParseEntry(const std::string& spec, PropertyEntry& entry) {
  const size_t eq = spec.find('=');
  if (eq == std::string::npos || eq + 1 >= spec.size()) return false;
  entry.name = Widen(spec.substr(0, eq));
  const std::string text = spec.substr(eq + 2);
  switch (spec[eq + 1]) {
    case 'L':
      entry.value = ZNTLong(std::stoi(text));
      return true;
    case 'S':
      entry.value = text;
      return true;
    case 'W':
      entry.value = Widen(text);
      return true;
    default:
      return false;
  }
}

inline LSTATUS WriteRaw(const ZNTWString& productKey, const ZNTWString& valueName, DWORD type,
                        const std::vector<unsigned char>& data) {
  HKEY key = nullptr;
  LSTATUS r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, productKey.c_str(), 0, KEY_SET_VALUE, &key);
  if (r != ERROR_SUCCESS) return r;
  r = RegSetValueExW(key, valueName.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
  RegCloseKey(key);
  return r;
}

// Writes one REG_BINARY value holding the records of `entries` (specs as in
// ParseEntry), as a control application does.
inline bool WriteRecords(const ZNTWString& productKey, const ZNTWString& valueName,
                         const std::vector<std::string>& entries) {
  ZNTPropertySet set;
  for (const std::string& spec : entries) {
    PropertyEntry entry;
    if (!ParseEntry(spec, entry)) return false;
    set.Set(entry.name.c_str(), entry.value);
  }
  std::vector<unsigned char> bytes;
  if (!set.Serialize(bytes)) return false;
  return WriteRaw(productKey, valueName, REG_BINARY, bytes) == ERROR_SUCCESS;
}

// What a table row stores under a value name: nothing (REG_NONE), the
// records of entries (REG_BINARY with records), or raw data of a type.
struct StoredValue {
  DWORD type = REG_NONE;
  std::vector<std::string> records = {};
  std::vector<unsigned char> raw = {};
};

// Deletes the value, then stores it as `stored` says.
inline bool PutValue(const ZNTWString& productKey, const ZNTWString& valueName,
                     const StoredValue& stored) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, productKey.c_str(), 0, KEY_SET_VALUE, &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  RegDeleteValueW(key, valueName.c_str());
  RegCloseKey(key);
  if (stored.type == REG_NONE) return true;
  if (stored.type == REG_BINARY && !stored.records.empty()) {
    return WriteRecords(productKey, valueName, stored.records);
  }
  return WriteRaw(productKey, valueName, stored.type, stored.raw) == ERROR_SUCCESS;
}

// One write of a child writer: "<value name>|<entry>|<entry>..." writes the
// records; "QWORD|<value name>" writes a REG_QWORD.
inline bool WriteFromSpec(const ZNTWString& productKey, const std::string& spec) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t bar = spec.find('|'); bar != std::string::npos; bar = spec.find('|', start)) {
    parts.push_back(spec.substr(start, bar - start));
    start = bar + 1;
  }
  parts.push_back(spec.substr(start));
  if (parts[0] == "QWORD" && parts.size() == 2) {
    return WriteRaw(productKey, Widen(parts[1]), REG_QWORD, std::vector<unsigned char>(8, 1)) ==
           ERROR_SUCCESS;
  }
  return WriteRecords(productKey, Widen(parts[0]),
                      std::vector<std::string>(parts.begin() + 1, parts.end()));
}

// The body of a writer child: args[0] is the product key, every further
// argument one write, made in order, or "@<path>": wait until that file
// exists. Exit code 0 when every write succeeded.
inline int RunWriter(const std::vector<std::string>& args) {
  if (args.empty()) return 1;
  const ZNTWString productKey = Widen(args[0]);
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i][0] == '@') {
      if (!znt::testing::WaitForFile(args[i].substr(1), kGuardMs)) return 2;
    } else if (!WriteFromSpec(productKey, args[i])) {
      return 10 + static_cast<int>(i);
    }
  }
  return 0;
}

// Writes the block of tuned settings `name` as a tuning application does.
inline bool StoreTuned(ZNTPropertySetSharedMem& block, ZNTPropertySet& set, const ZNTWString& name,
                       const std::vector<std::string>& entries) {
  for (const std::string& spec : entries) {
    PropertyEntry entry;
    if (!ParseEntry(spec, entry)) return false;
    set.Set(entry.name.c_str(), entry.value);
  }
  block.SetPropertySet(&set);
  return block.Open(name.c_str(), 0) && block.Store() == SHAREDPS_OK;
}

// ---- Waiting for the watcher thread -------------------------------------------

// Records what callbacks report, from any thread, and waits for them.
class Recorder {
 public:
  void Add(std::string what) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(std::move(what));
    m_changed.notify_all();
  }
  // Waits until `count` calls were recorded; false after the guard time.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(kGuardMs),
                              [&] { return m_calls.size() >= count; });
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_calls;  // guarded by m_mutex
};

// Records "name=value" of every public or global value it hears of.
class SettingSink : public IZNTAPOPublicSettingsNotify {
 public:
  void OnPublicSettingChanged(ZNTAPOPublicSettings*, const ZNTKVCValue& value) override {
    recorder.Add(value.name + "=" + value.GetString());
  }
  Recorder recorder;
};

}  // namespace settings_test
