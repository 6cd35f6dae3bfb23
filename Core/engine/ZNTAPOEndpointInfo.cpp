#include "Core/engine/ZNTAPOEndpointInfo.h"

#include "Core/engine/ZNTAPOConfigurationFile.h"
#include "Core/settings/ZNTPropertySet.h"
#include "Core/settings/ZNTPropertySetRegistry.h"
#include "Core/settings/ZNTSystemNames.h"
#include "Core/settings/ZNTValueText.h"
#include "Core/engine/ZNTAPOEndpointProperties.h"
#include "Platform/base/WideText.h"
#include "Platform/com/PropVariant.h"
#include "Platform/module/ShellPath.h"
#include "Platform/registry/Registry.h"

namespace {

constexpr const WCHAR* kMMDevicesAudio =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\";
// The 64-bit view is requested so that a 32-bit process reads the same keys as a 64-bit one
// instead of the redirected WOW6432Node branch.
constexpr REGSAM kReadAccess = KEY_QUERY_VALUE | KEY_WOW64_64KEY;

// Value names of the load table, made from the property keys.
ZNTWString ValueName(const PROPERTYKEY& key) { return platform::PropertyKeyToValueName(key); }

// Compared with upper-cased text, so the marker itself has to stay in upper case.
constexpr std::u16string_view kSubsystemMarker = u"SUBSYS_";
constexpr size_t kSubsystemIdChars = 8;

// How reading one key went.
enum class KeyRead { kNotOpened, kRead, kUnreadable };

// Reads every value of HKLM\path into set. kUnreadable when the key opened
// but one of its values could not be read.
KeyRead ReadKey(const ZNTWString& path, ZNTPropertySet& set) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, kReadAccess, &key) != ERROR_SUCCESS) {
    return KeyRead::kNotOpened;
  }
  ZNTPropertySetRegistry store;
  store.SetPropertySet(&set);
  // The short circuit skips the reading when SetKey refuses the key. Both failures become
  // kUnreadable, and the handle is closed on either path.
  const bool read = store.SetKey(key) && store.ReadAllValues();
  RegCloseKey(key);
  return read ? KeyRead::kRead : KeyRead::kUnreadable;
}

// field takes the text of the set's value `name` when the set holds one; a
// value without a text form leaves the field empty.
void TakeText(ZNTPropertySet& set, const PROPERTYKEY& key, ZNTWString& field) {
  boost::any value;
  if (!set.Get(ValueName(key).c_str(), value)) return;
  ValueToWideText(value, field);
}

bool IsHexDigit(WCHAR c) {
  return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
}

}  // namespace

// Clear is virtual, but during construction the call inside the assignment resolves to this
// class's version, even for a derived object.
ZNTAPOEndpointInfo::ZNTAPOEndpointInfo(const ZNTAPOEndpointInfo& other) { *this = other; }

namespace {
// Every field of a description, in the class's order. The assignment below
// copies each of them but alternateKey and subsystemId; a field added to the
// class and not here changes the class's size and stops the build: add it
// here and decide whether the assignment copies it.
struct EveryField {
  virtual ~EveryField() = default;
  ComPtr<IMMDevice> device;
  GuidText endpointGuid;
  bool isRender;
  ZNTWString alternateKey;
  ZNTWString description;
  ZNTWString productKey;
  ZNTWString configFile;
  ZNTWString subsystemId;
  ZNTWString descriptionPrefix;
  ZNTWString deviceDescription;
  GuidText modeEffectClsid;
  GuidText endpointEffectClsid;
};
static_assert(sizeof(EveryField) == sizeof(ZNTAPOEndpointInfo),
              "a field of ZNTAPOEndpointInfo is missing from EveryField and maybe from operator=");
}  // namespace

ZNTAPOEndpointInfo& ZNTAPOEndpointInfo::operator=(const ZNTAPOEndpointInfo& other) {
  // Without this test Clear would empty the source before its fields are copied.
  if (this == &other) return *this;
  Clear();
  device = other.device;
  endpointGuid = other.endpointGuid;
  description = other.description;
  productKey = other.productKey;
  configFile = other.configFile;
  descriptionPrefix = other.descriptionPrefix;
  deviceDescription = other.deviceDescription;
  modeEffectClsid = other.modeEffectClsid;
  endpointEffectClsid = other.endpointEffectClsid;
  isRender = other.isRender;
  return *this;
}

void ZNTAPOEndpointInfo::Clear() {
  device.Reset();
  endpointGuid = GuidText();
  modeEffectClsid = GuidText();
  endpointEffectClsid = GuidText();
  description.clear();
  productKey.clear();
  configFile.clear();
  descriptionPrefix.clear();
  deviceDescription.clear();
  // A description filled again for another device must not keep the first
  // device's alternate key or preset.
  alternateKey.clear();
  // GetSubsystemId returns a non-empty id without looking at the device, so an id left here would
  // be reported for the next device too.
  subsystemId.clear();
  isRender = true;
}

// The caller must hold its own reference to newDevice, because Clear releases the one kept here
// before the new one is taken. A null newDevice leaves a cleared description and gives false.
bool ZNTAPOEndpointInfo::Set(IMMDevice* newDevice, bool render) {
  Clear();
  device = ComPtr<IMMDevice>(newDevice);
  isRender = render;
  return Load();
}

bool ZNTAPOEndpointInfo::Load() {
  if (!device) return false;
  endpointGuid = GuidText();
  LPWSTR id = nullptr;
  if (SUCCEEDED(device->GetId(&id)) && id != nullptr) {
    const std::u16string_view whole(id);
    const size_t dot = whole.rfind(u'.');
    const ZNTWString last(dot == std::u16string_view::npos ? whole : whole.substr(dot + 1));
    endpointGuid.Parse(last.c_str());
  }
  CoTaskMemFree(id);

  const ZNTWString defaultProductKey = ZNTWString(znt_names::kProductKeyRoot) + u"\\" + endpointGuid.text;
  const ZNTWString defaultConfigFile = GetConfigFilePath();
  const ZNTWString endpointKey =
      ZNTWString(kMMDevicesAudio) + (isRender ? u"Render\\" : u"Capture\\") + endpointGuid.text;
  bool result = false;

  {
    ZNTPropertySet set;
    const KeyRead read = ReadKey(endpointKey + u"\\Properties", set);
    if (read == KeyRead::kUnreadable) return false;
    if (read == KeyRead::kRead) {
      result = true;
      TakeText(set, PKEY_ZNT_ProductKey, productKey);
      TakeText(set, PKEY_ZNT_ConfigFile, configFile);
      TakeText(set, PKEY_ZNT_DescriptionPrefix, descriptionPrefix);
      TakeText(set, PKEY_Device_DeviceDesc, deviceDescription);
      TakeText(set, PKEY_ZNT_AlternateKey, alternateKey);
      description = descriptionPrefix + u" " + deviceDescription;
    }
  }

  {
    ZNTPropertySet set;
    const KeyRead read = ReadKey(endpointKey + u"\\FxProperties", set);
    if (read == KeyRead::kUnreadable) return result;
    if (read == KeyRead::kRead) {
      result = true;
      ZNTWString modeText;
      ZNTWString endpointText;
      TakeText(set, PKEY_FX_ModeEffectClsid, modeText);
      TakeText(set, PKEY_FX_EndpointEffectClsid, endpointText);
      modeEffectClsid.Parse(modeText.c_str());
      endpointEffectClsid.Parse(endpointText.c_str());
    }
  }

  if (!alternateKey.empty()) {
    ZNTPropertySet set;
    const KeyRead read = ReadKey(alternateKey, set);
    if (read == KeyRead::kUnreadable) return result;
    if (read == KeyRead::kRead) {
      result = true;
      for (auto [key, field] : {std::pair{PKEY_ZNT_ProductKey, &productKey},
                                std::pair{PKEY_ZNT_ConfigFile, &configFile},
                                std::pair{PKEY_ZNT_DescriptionPrefix, &descriptionPrefix},
                                std::pair{PKEY_Device_DeviceDesc, &deviceDescription}}) {
        if (field->empty()) set.GetWString(ValueName(key).c_str(), *field);
      }
    }
  }

  if (productKey.empty()) productKey = defaultProductKey;
  if (configFile.empty()) configFile = defaultConfigFile;

  if (isRender && configFile == defaultConfigFile) {
    const ZNTWString preset = GetPresetFilePath();
    if (!preset.empty() && PathFileExistsW(preset.c_str())) configFile = preset;
  }

  if (!productKey.empty()) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, productKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_READ | KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key,
                        nullptr) == ERROR_SUCCESS) {
      RegCloseKey(key);
    }
  }
  return result;
}

ZNTWString ZNTAPOEndpointInfo::GetSubsystemId() {
  // Only a found id is remembered; after a search without success the next call walks the store
  // again.
  if (!subsystemId.empty() || !device) return subsystemId;
  ComPtr<IPropertyStore> store;
  DWORD count = 0;
  if (FAILED(device->OpenPropertyStore(STGM_READ, store.ReleaseAndGetAddressOf())) || !store ||
      FAILED(store->GetCount(&count))) {
    return subsystemId;
  }
  for (DWORD index = 0; index < count && subsystemId.empty(); ++index) {
    PROPERTYKEY key{};
    PROPVARIANT value;
    PropVariantInit(&value);
    if (FAILED(store->GetAt(index, &key)) || FAILED(store->GetValue(key, &value))) continue;
    if (value.vt == VT_LPWSTR && value.pwszVal != nullptr) {
      ZNTWString text(value.pwszVal);
      // Works on a copy, so that the marker is found in any case and the digits come out in upper
      // case: "&subsys_12ab34cd&rev_01" gives "12AB34CD".
      for (WCHAR& c : text) c = platform::AsciiUpper(c);
      const size_t at = text.find(kSubsystemMarker);
      if (at != ZNTWString::npos) {
        const ZNTWString id = text.substr(at + kSubsystemMarker.size(), kSubsystemIdChars);
        // The id names a file of the data folder: only the hex digits it is
        // made of may reach the path.
        bool hex = true;
        for (const WCHAR c : id) hex = hex && IsHexDigit(c);
        // A marker at the very end of the text gives an empty id, which passes the digit test but
        // leaves subsystemId empty, so the loop goes on to the next property.
        if (hex) subsystemId = id;
      }
    }
    PropVariantClear(&value);
  }
  return subsystemId;
}

ZNTWString ZNTAPOEndpointInfo::GetPresetFilePath() {
  const ZNTWString id = GetSubsystemId();
  if (id.empty()) return {};
  // Either class id is enough: id "12AB34CD" with one of them set gives "presets_12AB34CD_81.xml",
  // with neither "presets_12AB34CD.xml".
  const bool effects = modeEffectClsid.guid != GUID_NULL || endpointEffectClsid.guid != GUID_NULL;
  return GetDataFolderPath() + u"\\presets_" + id + (effects ? u"_81" : u"") + u".xml";
}
