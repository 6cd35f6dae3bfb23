// The endpoint's values as any process may have left them in its Properties
// and FxProperties keys and in the alternate key those name: any value names
// of the load table and others, of any type and bytes. Properties: a key
// with a value that has no reading makes the load stop there (a key that
// cannot be read gives nothing of the later sources, no defaults); a text
// field of the load table read from the Properties key (the description
// texts, the product key, the configuration file's path, the alternate key)
// is the stored text up to its first NUL when that is not empty; a load that read every key it opened ends with a
// product key and a configuration file; the subsystem id is at most eight hex digits that
// follow "SUBSYS_" in the first stored text that holds such an id, and the
// preset path built from it stays a file of the data folder.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Core/engine/ZNTAPOConfigurationFile.h"
#include "Core/engine/ZNTAPOEndpointInfo.h"
#include "Platform/base/WideText.h"
#include "Platform/com/Com.h"
#include "Platform/com/ComPtr.h"
#include "Platform/mmdevice/DeviceControl.h"
#include "Platform/registry/Registry.h"

namespace {

constexpr char16_t kGuid[] = u"{1E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}";
constexpr const WCHAR* kAlternate = u"Software\\ZNTFuzz\\Alternate";

// The value names of the load table (indices 0 to 6) and two others.
constexpr const WCHAR* kNames[] = {
    u"{7A8B74C8-FA66-4460-8542-D6119C59E9D4},0",  // product key
    u"{7A8B74C8-FA66-4460-8542-D6119C59E9D4},2",  // configuration file
    u"{7A8B74C8-FA66-4460-8542-D6119C59E9D4},5",  // alternate key
    u"{b3f8fa53-0004-438e-9003-51a46e139bfc},6",  // description prefix
    u"{a45c254e-df1c-4efd-8020-67d146a850e0},2",  // device description
    u"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},6",  // mode effect class
    u"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},7",  // endpoint effect class
    u"{b3f8fa53-0004-438e-9003-51a46e139bfc},2",  // another text (a hardware id)
    u"{a45c254e-df1c-4efd-8020-67d146a850e0},14",
};

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

struct Value {
  ZNTWString name;
  DWORD type;
  std::vector<BYTE> data;
};

// Whether the store reads the value, and its text when it is one.
bool Reads(const Value& v, ZNTWString* text) {
  ZNTWString units(v.data.size() / 2, u'\0');
  if (!units.empty()) std::memcpy(units.data(), v.data.data(), units.size() * 2);
  switch (v.type) {
    case REG_DWORD:
      return v.data.size() == 4;
    case REG_BINARY:
      return true;
    case REG_SZ:
    case REG_EXPAND_SZ:
      if (v.data.empty()) {
        if (text != nullptr) text->clear();
        return true;
      }
      if (v.data.size() % 2 != 0 || units.back() != u'\0') return false;
      if (text != nullptr) *text = units.substr(0, units.find(u'\0'));
      return true;
    case REG_MULTI_SZ:
      if (v.data.size() % 2 != 0 || units.empty() || units.back() != u'\0') return false;
      if (units.size() > 1 && units[units.size() - 2] != u'\0') return false;
      if (text != nullptr) *text = units.substr(0, units.find(u'\0'));
      return true;
    default:
      return false;
  }
}

// Text made of pieces that matter here.
ZNTWString Text(const uint8_t*& data, const uint8_t* end) {
  static const char16_t* const kPieces[] = {
      u"SUBSYS_", u"subsys_", u"0123", u"ABCD", u"ef89", u"G", u"\\", u"..", u"/", u"_",
      u"Software\\ZNTFuzz\\Alternate", u"C:\\ProgramData\\x.xml", u"{5A0C1B6E-3F4D-4E2A-9B7C-1D2E3F405162}",
      u" ", u"\u00e9", u"&"};
  ZNTWString text;
  const size_t pieces = data < end ? *data++ % 6 : 0;
  for (size_t i = 0; i < pieces && data < end; ++i) text += kPieces[*data++ % std::size(kPieces)];
  return text;
}

std::vector<Value> Values(const uint8_t*& data, const uint8_t* end) {
  static const DWORD kTypes[] = {REG_SZ, REG_SZ, REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD,
                                 REG_BINARY, REG_QWORD, REG_NONE};
  std::vector<Value> values;
  const size_t count = data < end ? *data++ % 6 : 0;
  for (size_t i = 0; i < count && data < end; ++i) {
    const uint8_t pick = *data++;
    Value v{kNames[pick % std::size(kNames)], kTypes[(pick >> 4) % std::size(kTypes)], {}};
    if (data < end && (*data & 0x80) != 0) {  // raw bytes
      const size_t wanted = *data % 16;
      ++data;
      const size_t n = std::min<size_t>(wanted, static_cast<size_t>(end - data));
      v.data.assign(data, data + n);
      data += n;
    } else {
      if (data < end) ++data;
      ZNTWString text = Text(data, end);
      text.push_back(u'\0');
      if (v.type == REG_MULTI_SZ) text.push_back(u'\0');
      v.data.resize(text.size() * 2);
      std::memcpy(v.data.data(), text.data(), v.data.size());
    }
    values.push_back(std::move(v));
  }
  return values;
}

void Store(const ZNTWString& path, const std::vector<Value>& values) {
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &key, nullptr) != ERROR_SUCCESS)
    return;
  for (const Value& v : values)
    RegSetValueExW(key, v.name.c_str(), 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size()));
  RegCloseKey(key);
}

bool SameName(const ZNTWString& a, const ZNTWString& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (platform::AsciiUpper(a[i]) != platform::AsciiUpper(b[i])) return false;
  return true;
}

// The value stored last under `name` (names compare without regard to
// case, and a later write replaces an earlier one).
const Value* Find(const std::vector<Value>& values, const WCHAR* name) {
  const Value* found = nullptr;
  for (const Value& v : values)
    if (SameName(v.name, name)) found = &v;
  return found;
}

bool AllRead(const std::vector<Value>& values) {
  for (const Value& v : values)
    if (!Reads(*Find(values, v.name.c_str()), nullptr)) return false;
  return true;
}

ComPtr<IMMDevice>& Device() {
  static ComPtr<IMMDevice> device = [] {
    ComPtr<IMMDevice> made;
    if (platform::AddAudioEndpoint(eRender, kGuid, DEVICE_STATE_ACTIVE) != ERROR_SUCCESS) return made;
    ComPtr<IMMDeviceEnumerator> enumerator;
    if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                IID_IMMDeviceEnumerator,
                                reinterpret_cast<void**>(enumerator.ReleaseAndGetAddressOf()))))
      return made;
    enumerator->GetDevice(platform::AudioEndpointDeviceId(eRender, kGuid).c_str(),
                          made.ReleaseAndGetAddressOf());
    return made;
  }();
  return device;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ComPtr<IMMDevice>& device = Device();
  if (!device) return 0;
  const uint8_t* end = data + size;
  const ZNTWString endpointKey = platform::AudioEndpointKeyPath(eRender, kGuid);
  const std::vector<Value> properties = Values(data, end);
  const std::vector<Value> fx = Values(data, end);
  const std::vector<Value> alternate = Values(data, end);
  Store(endpointKey + u"\\Properties", properties);
  Store(endpointKey + u"\\FxProperties", fx);
  Store(kAlternate, alternate);
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Orvell");

  ZNTAPOEndpointInfo info;
  const bool loaded = info.Set(device.Get(), true);
  const bool propertiesRead = AllRead(properties);
  if (!propertiesRead) {
    Require(!loaded && info.productKey.empty() && info.configFile.empty(),
            "an unreadable Properties key ends the load with nothing");
  } else {
    Require(loaded, "a readable Properties key loads");
    const bool laterRead =
        AllRead(fx) && (!SameName(info.alternateKey, kAlternate) || AllRead(alternate));
    if (laterRead) {
      Require(!info.productKey.empty() && !info.configFile.empty(),
              "a load ends with a product key and a configuration file");
    }
    const std::pair<const WCHAR*, const ZNTWString*> fields[] = {
        {kNames[3], &info.descriptionPrefix}, {kNames[4], &info.deviceDescription}};
    for (const auto& [name, field] : fields) {
      const Value* v = Find(properties, name);
      ZNTWString text;
      // An empty one is filled from the alternate key.
      if (v != nullptr && v->type != REG_DWORD && v->type != REG_BINARY && Reads(*v, &text) &&
          !text.empty())
        Require(*field == text, "a text field is the stored text up to its first NUL");
    }
    // The product key and the configuration file, when stored as texts.
    const std::pair<const WCHAR*, const ZNTWString*> paths[] = {{kNames[0], &info.productKey},
                                                                {kNames[1], &info.configFile}};
    for (const auto& [name, field] : paths) {
      const Value* v = Find(properties, name);
      ZNTWString text;
      if (v != nullptr && v->type != REG_DWORD && v->type != REG_BINARY && Reads(*v, &text) &&
          !text.empty() && text != GetConfigFilePath())
        Require(*field == text, "a path is the stored text up to its first NUL");
    }
    ZNTWString alternateText;
    const Value* alternateValue = Find(properties, kNames[2]);
    if (alternateValue != nullptr && alternateValue->type != REG_DWORD &&
        alternateValue->type != REG_BINARY && Reads(*alternateValue, &alternateText))
      Require(info.alternateKey == alternateText, "the alternate key is the stored text");
  }

  // The subsystem id, from the device's texts.
  const ZNTWString id = info.GetSubsystemId();
  Require(id.size() <= 8, "an id of eight digits at most");
  for (WCHAR c : id)
    Require((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'), "an id of upper-case hex digits");
  if (!id.empty()) {
    bool found = false;
    for (const Value& v : properties) {
      ZNTWString text;
      if (v.type != REG_SZ && v.type != REG_EXPAND_SZ && v.type != REG_MULTI_SZ) continue;
      if (!Reads(*Find(properties, v.name.c_str()), &text)) continue;
      for (WCHAR& c : text) c = platform::AsciiUpper(c);
      const size_t at = text.find(u"SUBSYS_");
      found = found || (at != ZNTWString::npos && text.substr(at + 7, 8) == id);
    }
    Require(found, "the id follows SUBSYS_ in a stored text");
    const ZNTWString preset = info.GetPresetFilePath();
    const ZNTWString folder = GetDataFolderPath() + u"\\presets_";
    Require(preset.compare(0, folder.size(), folder) == 0, "the preset is in the data folder");
    Require(preset.find_first_of(u"\\/", folder.size()) == ZNTWString::npos &&
                preset.find(u"..", folder.size()) == ZNTWString::npos,
            "the preset names a file of the data folder itself");
  } else {
    Require(info.GetPresetFilePath().empty(), "no id, no preset");
  }
  return 0;
}
