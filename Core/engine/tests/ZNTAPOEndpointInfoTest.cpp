#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Core/engine/ZNTAPOEndpointInfo.h"
#include "Platform/base/FaultInjection.h"
#include "Platform/base/PlatformRoot.h"
#include "Platform/base/WideText.h"
#include "Platform/mmdevice/DeviceControl.h"
#include "Platform/module/PathTranslation.h"
#include "Platform/registry/Registry.h"
#include "Platform/testing/ComApartment.h"

namespace {

// The test thread plays the audio engine's, which is in the multithreaded
// COM apartment.
const ::testing::Environment* const kEngineApartment =
    ::testing::AddGlobalTestEnvironment(new znt::testing::EngineApartment);

constexpr char16_t kGuid[] = u"{1e8a5d9f-aaaa-4bcd-8def-abcdef012345}";
constexpr char16_t kGuidUpper[] = u"{1E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}";
constexpr char16_t kOtherGuid[] = u"{2E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}";
constexpr char16_t kEffectClass[] = u"{5A0C1B6E-3F4D-4E2A-9B7C-1D2E3F405162}";

// Value names have the form "{property set},property id". The same pair names a property in the
// device's store, so text written under such a name can also be found through IMMDevice.
constexpr char16_t kProductKeyValue[] = u"{7A8B74C8-FA66-4460-8542-D6119C59E9D4},0";
constexpr char16_t kConfigFileValue[] = u"{7A8B74C8-FA66-4460-8542-D6119C59E9D4},2";
constexpr char16_t kAlternateKeyValue[] = u"{7A8B74C8-FA66-4460-8542-D6119C59E9D4},5";
constexpr char16_t kPrefixValue[] = u"{b3f8fa53-0004-438e-9003-51a46e139bfc},6";
constexpr char16_t kDeviceDescValue[] = u"{a45c254e-df1c-4efd-8020-67d146a850e0},2";
constexpr char16_t kModeEffectValue[] = u"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},6";
constexpr char16_t kEndpointEffectValue[] = u"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},7";

constexpr char16_t kDefaultConfig[] = u"C:\\Program Files\\Orvell\\APO\\znt_apo_config.xml";
constexpr char16_t kDataFolder[] = u"C:\\ProgramData\\Orvell\\APO";

// With an empty guidText the result ends in the backslash, which is the key expected when the
// device id cannot be read.
ZNTWString DefaultProductKey(const ZNTWString& guidText) { return u"Software\\Orvell\\APO\\" + guidText; }

// Writes a value below HKLM\path, creating the key.
void WriteValue(const ZNTWString& path, const char16_t* name, DWORD type, const void* data, DWORD size) {
  // A failed ASSERT leaves only this helper. The calling test records the failure and goes on, so
  // later expectations there may fail as a consequence.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  RegCloseKey(key);
}
void WriteText(const ZNTWString& path, const char16_t* name, const ZNTWString& text) {
  // The size is in bytes and includes the terminator: "42" takes (2 + 1) * 2 = 6 bytes.
  WriteValue(path, name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * 2));
}
// A REG_QWORD is a type the load cannot take, and a single one makes the whole key count as
// unreadable. That is how the tests below provoke a failed read.
void WriteQword(const ZNTWString& path, const char16_t* name) {
  const uint64_t v = 1;
  WriteValue(path, name, REG_QWORD, &v, sizeof(v));
}

// Any failure to open counts as absent, not just a missing key.
bool KeyExists(const ZNTWString& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Creates the parent folders first, since an ofstream does not. The content is a single character
// and not XML, so the tests that expect a preset to be chosen depend on the file being there, not
// on what it holds.
void MakeFile(const ZNTWString& platformPath) {
  const std::string host = platform::HostPathFromPlatform(platformPath);
  ASSERT_TRUE(platform::MakeDirectories(host.substr(0, host.rfind('/'))));
  std::ofstream(host) << "x";
}

class EndpointInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every case starts from a registry without the endpoints, their product
    // keys and the alternate keys of earlier cases of this process.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, platform::AudioEndpointKeyPath(eRender, kGuid).c_str());
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, platform::AudioEndpointKeyPath(eCapture, kOtherGuid).c_str());
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Orvell");
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Vendor");
    // Preset files left by an earlier case would be chosen instead of the default config file.
    std::filesystem::remove_all(platform::HostPathFromPlatform(kDataFolder));
    // The endpoints are added after the trees above are deleted; the other way round the deletes
    // would take them away again.
    ASSERT_EQ(platform::AddAudioEndpoint(eRender, kGuid, DEVICE_STATE_ACTIVE), ERROR_SUCCESS);
    ASSERT_EQ(platform::AddAudioEndpoint(eCapture, kOtherGuid, DEVICE_STATE_ACTIVE), ERROR_SUCCESS);
  }
  // A failure that was set but not used up would otherwise hit a device call of the next case.
  void TearDown() override { platform::ClearInjectedFailures(); }

  static ZNTWString Properties(EDataFlow flow = eRender, const char16_t* guid = kGuid) {
    return platform::AudioEndpointKeyPath(flow, guid) + u"\\Properties";
  }
  static ZNTWString FxProperties(EDataFlow flow = eRender, const char16_t* guid = kGuid) {
    return platform::AudioEndpointKeyPath(flow, guid) + u"\\FxProperties";
  }
  // Uses EXPECT because gtest's ASSERT macros need a function that returns void.
  static ComPtr<IMMDevice> Device(EDataFlow flow = eRender, const char16_t* guid = kGuid) {
    ComPtr<IMMDeviceEnumerator> enumerator;
    EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                               reinterpret_cast<void**>(enumerator.ReleaseAndGetAddressOf())),
              S_OK);
    ComPtr<IMMDevice> device;
    EXPECT_EQ(enumerator->GetDevice(platform::AudioEndpointDeviceId(flow, guid).c_str(),
                                    device.ReleaseAndGetAddressOf()),
              S_OK);
    return device;
  }
};

// Calls each lookup on an object that has no device: Load must report false and the others must
// give empty text.
TEST_F(EndpointInfoTest, NewDescriptionIsEmpty) {
  ZNTAPOEndpointInfo info;
  EXPECT_FALSE(info.device);
  EXPECT_TRUE(info.isRender);
  EXPECT_TRUE(info.endpointGuid.text.empty());
  EXPECT_FALSE(info.Load());
  EXPECT_TRUE(info.productKey.empty());
  EXPECT_TRUE(info.GetSubsystemId().empty());
  EXPECT_TRUE(info.GetPresetFilePath().empty());
}

TEST_F(EndpointInfoTest, EmptyPropertiesGiveTheDefaults) {
  ZNTAPOEndpointInfo info;
  // The temporary ComPtr lives until the end of the full expression, so the raw pointer stays
  // valid for the whole call to Set.
  ASSERT_TRUE(info.Set(Device().Get(), true));
  EXPECT_EQ(info.endpointGuid.text, kGuidUpper);
  // The description is prefix, space, device description. Both parts are empty here, which leaves
  // the single space.
  EXPECT_EQ(info.description, u" ");
  EXPECT_EQ(info.productKey, DefaultProductKey(kGuidUpper));
  EXPECT_EQ(info.configFile, kDefaultConfig);
  EXPECT_FALSE(info.modeEffectClsid.guid != GUID_NULL);
  // Set does more than read: it also creates the product key it settled on.
  EXPECT_TRUE(KeyExists(info.productKey));
}

TEST_F(EndpointInfoTest, LoadTable) {
  WriteText(Properties(), kProductKeyValue, u"Software\\Vendor\\Endpoint");
  WriteText(Properties(), kConfigFileValue, u"C:\\cfg\\mine.xml");
  const DWORD number = 42;
  WriteValue(Properties(), kPrefixValue, REG_DWORD, &number, sizeof(number));  // a number as text
  WriteText(Properties(), kDeviceDescValue, u"Speakers");
  // The class id is written in lower case and expected back in upper case, so the text comes from
  // the parsed GUID and not straight from the registry.
  WriteText(FxProperties(), kModeEffectValue, u"{5a0c1b6e-3f4d-4e2a-9b7c-1d2e3f405162}");
  WriteText(FxProperties(), kEndpointEffectValue, u"not a class id");

  ZNTAPOEndpointInfo info;
  ASSERT_TRUE(info.Set(Device().Get(), true));
  EXPECT_EQ(info.productKey, u"Software\\Vendor\\Endpoint");
  EXPECT_EQ(info.configFile, u"C:\\cfg\\mine.xml");
  EXPECT_EQ(info.descriptionPrefix, u"42");
  EXPECT_EQ(info.deviceDescription, u"Speakers");
  EXPECT_EQ(info.description, u"42 Speakers");
  EXPECT_EQ(info.modeEffectClsid.text, kEffectClass);
  // Text that does not parse leaves both forms of the id unset, and Set still succeeds.
  EXPECT_EQ(info.endpointEffectClsid.guid, GUID_NULL);
  EXPECT_TRUE(info.endpointEffectClsid.text.empty());
  EXPECT_TRUE(KeyExists(u"Software\\Vendor\\Endpoint"));
}

// Three sources compete here: productKey is in both keys and keeps the value from Properties,
// while the config file and the prefix exist only in the alternate key and are taken from there.
TEST_F(EndpointInfoTest, AlternateKeyFillsOnlyEmptyFieldsAndNeverTheDescription) {
  const ZNTWString alternate = u"Software\\Vendor\\Alternate";
  WriteText(Properties(), kAlternateKeyValue, alternate);
  WriteText(Properties(), kProductKeyValue, u"Software\\Vendor\\FromProperties");
  WriteText(Properties(), kDeviceDescValue, u"Speakers");
  WriteText(alternate, kProductKeyValue, u"Software\\Vendor\\FromAlternate");
  WriteText(alternate, kConfigFileValue, u"C:\\cfg\\alternate.xml");
  WriteText(alternate, kPrefixValue, u"Vendor");

  ZNTAPOEndpointInfo info;
  ASSERT_TRUE(info.Set(Device().Get(), true));
  EXPECT_EQ(info.alternateKey, alternate);
  EXPECT_EQ(info.productKey, u"Software\\Vendor\\FromProperties");
  EXPECT_EQ(info.configFile, u"C:\\cfg\\alternate.xml");
  EXPECT_EQ(info.descriptionPrefix, u"Vendor");
  // The prefix is "Vendor" by now, yet the description lacks it: the text is put together before
  // the alternate key is read and is not rebuilt afterwards.
  EXPECT_EQ(info.description, u" Speakers");
}

// Only an unreadable Properties key makes Set return false. In the other two cases it returns true
// but stops early, so the fields read before the bad key keep their values and the later steps are
// skipped.
TEST_F(EndpointInfoTest, AnUnreadableValueEndsTheLoad) {
  const ZNTWString alternate = u"Software\\Vendor\\Alternate";
  struct Case {
    const char* name;
    ZNTWString unreadableIn;
    bool result;
    const char16_t* deviceDescription;  // read before the unreadable key
  } cases[] = {
      {"properties", Properties(), false, u""},
      {"fx properties", FxProperties(), true, u"Speakers"},
      {"alternate key", alternate, true, u"Speakers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous round wrote, above all its REG_QWORD, which would otherwise end
    // this load at the wrong key.
    for (const ZNTWString& key : {ZNTWString(u"Software\\Orvell"), alternate, Properties(), FxProperties()}) {
      RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
    }
    WriteText(Properties(), kAlternateKeyValue, alternate);
    WriteText(Properties(), kDeviceDescValue, u"Speakers");
    WriteText(FxProperties(), kModeEffectValue, kEffectClass);
    WriteText(alternate, kConfigFileValue, u"C:\\cfg\\alternate.xml");
    WriteQword(c.unreadableIn, u"{00000000-0000-0000-0000-000000000001},1");

    ZNTAPOEndpointInfo info;
    EXPECT_EQ(info.Set(Device().Get(), true), c.result);
    EXPECT_EQ(info.deviceDescription, c.deviceDescription);
    // No defaults, no preset, no product key.
    EXPECT_TRUE(info.productKey.empty());
    // In the alternate key case that key also holds a config file, so an empty field shows that
    // nothing is kept from a key that could not be read in full.
    EXPECT_TRUE(info.configFile.empty());
    EXPECT_FALSE(KeyExists(DefaultProductKey(kGuidUpper)));
  }
}

TEST_F(EndpointInfoTest, NoKeysStillGiveTheDefaultsAndFalse) {
  // The device is fetched while the endpoint still exists; only its keys are gone when Set runs.
  ComPtr<IMMDevice> device = Device();
  ASSERT_EQ(platform::RemoveAudioEndpoint(eRender, kGuid), ERROR_SUCCESS);
  ZNTAPOEndpointInfo info;
  // Missing keys differ from unreadable ones: the result is false too, but the defaults are filled
  // in and the product key is created.
  EXPECT_FALSE(info.Set(device.Get(), true));
  EXPECT_EQ(info.productKey, DefaultProductKey(kGuidUpper));
  EXPECT_EQ(info.configFile, kDefaultConfig);
  // Empty, not the single space that an existing but empty Properties key gives.
  EXPECT_TRUE(info.description.empty());
  EXPECT_TRUE(KeyExists(info.productKey));
}

TEST_F(EndpointInfoTest, UnreadableDeviceIdLeavesTheGuidUnset) {
  // Fails GetId, the source of the endpoint GUID, while Device() itself still has to succeed.
  platform::FailDeviceCall(platform::DeviceCall::GetId);
  ZNTAPOEndpointInfo info;
  EXPECT_FALSE(info.Set(Device().Get(), true));
  EXPECT_TRUE(info.endpointGuid.text.empty());
  EXPECT_EQ(info.productKey, u"Software\\Orvell\\APO\\");
}

// Sets the Properties text values of the render endpoint in order.
void SetStrings(std::initializer_list<std::pair<const char16_t*, const char16_t*>> values) {
  // Drops the whole key first, so that values of an earlier case cannot be found before the new
  // ones.
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, (platform::AudioEndpointKeyPath(eRender, kGuid) + u"\\Properties").c_str());
  for (const auto& [name, text] : values) {
    WriteText(platform::AudioEndpointKeyPath(eRender, kGuid) + u"\\Properties", name, text);
  }
}

// The marker is matched in any case and the id is returned in upper case. Up to eight characters
// after the marker are judged together: "SUBSYS_12&REV_0" gives "12&REV_0", which is rejected, and
// the search goes on to the next value, whereas "SUBSYS_12" at the end of the text gives "12".
// Rejecting other characters matters because the id becomes part of a file name.
TEST_F(EndpointInfoTest, SubsystemId) {
  constexpr char16_t kA[] = u"{00000000-0000-0000-0000-00000000000A},1";
  constexpr char16_t kB[] = u"{00000000-0000-0000-0000-00000000000B},1";
  struct Case {
    const char* name;
    std::initializer_list<std::pair<const char16_t*, const char16_t*>> values;
    const char16_t* id;
  } cases[] = {
      {"inside a hardware id", {{kA, u"HDAUDIO\\FUNC_01&VEN_10EC&DEV_0256&subsys_1234abcd&REV_1000"}}, u"1234ABCD"},
      {"text ends sooner", {{kA, u"x&SUBSYS_12"}}, u"12"},
      {"first in store order", {{kA, u"SUBSYS_00000001"}, {kB, u"SUBSYS_00000002"}}, u"00000001"},
      {"marker without digits", {{kA, u"SUBSYS_"}, {kB, u"SUBSYS_0000000B"}}, u"0000000B"},
      {"no marker", {{kA, u"HDAUDIO\\FUNC_01"}}, u""},
      {"path characters are no id", {{kA, u"SUBSYS_\\..\\..\\x"}}, u""},
      {"a bad one does not hide a good one", {{kA, u"SUBSYS_12&REV_0"}, {kB, u"SUBSYS_ABCDEF01"}}, u"ABCDEF01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetStrings(c.values);
    ZNTAPOEndpointInfo info;
    // The device is set without Set, so the lookup runs alone and no load can influence it.
    info.device = Device();
    EXPECT_EQ(info.GetSubsystemId(), c.id);
  }
}

// A failure on one property costs only that property: the search moves on to the second value.
// Without a store there is nothing to search and the id is empty.
TEST_F(EndpointInfoTest, SubsystemIdSkipsWhatCannotBeRead) {
  SetStrings({{u"{00000000-0000-0000-0000-00000000000A},1", u"SUBSYS_00000001"},
              {u"{00000000-0000-0000-0000-00000000000B},1", u"SUBSYS_00000002"}});
  struct Case {
    const char* name;
    platform::DeviceCall call;
    const char16_t* id;
  } cases[] = {
      {"key of the first", platform::DeviceCall::GetAt, u"00000002"},
      {"value of the first", platform::DeviceCall::GetValue, u"00000002"},
      {"no store", platform::DeviceCall::OpenPropertyStore, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZNTAPOEndpointInfo info;
    info.device = Device();
    // Set after Device() has returned, so that the failure meets the lookup and not the
    // preparation.
    platform::FailDeviceCall(c.call);
    EXPECT_EQ(info.GetSubsystemId(), c.id);
    platform::ClearInjectedFailures();
  }
}

TEST_F(EndpointInfoTest, PresetFile) {
  MakeFile(ZNTWString(kDataFolder) + u"\\presets_1234ABCD.xml");
  MakeFile(ZNTWString(kDataFolder) + u"\\presets_1234ABCD_81.xml");
  // This file matches the capture case exactly. The default expected there therefore comes from
  // the flow and not from a missing preset.
  MakeFile(ZNTWString(kDataFolder) + u"\\presets_0000CAFE.xml");
  struct Case {
    const char* name;
    EDataFlow flow;
    const char16_t* subsystem;
    const char16_t* modeEffect;
    const char16_t* configValue;
    ZNTWString configFile;
  } cases[] = {
      {"render", eRender, u"1234abcd", nullptr, nullptr, ZNTWString(kDataFolder) + u"\\presets_1234ABCD.xml"},
      {"render with an effect class", eRender, u"1234abcd", kEffectClass, nullptr,
       ZNTWString(kDataFolder) + u"\\presets_1234ABCD_81.xml"},
      {"no such preset", eRender, u"0000BEEF", nullptr, nullptr, kDefaultConfig},
      {"configured file wins", eRender, u"1234abcd", nullptr, u"C:\\cfg\\mine.xml", u"C:\\cfg\\mine.xml"},
      {"capture never", eCapture, u"0000cafe", nullptr, nullptr, kDefaultConfig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char16_t* guid = c.flow == eRender ? kGuid : kOtherGuid;
    // Both keys are cleared for each case; an effect class or config value left over would change
    // which file is chosen.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, Properties(c.flow, guid).c_str());
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, FxProperties(c.flow, guid).c_str());
    // Builds for example "X&SUBSYS_1234abcd&Y"; the file name then uses the upper-case id,
    // presets_1234ABCD.xml.
    WriteText(Properties(c.flow, guid), u"{00000000-0000-0000-0000-00000000000A},1",
              ZNTWString(u"X&SUBSYS_") + c.subsystem + u"&Y");
    if (c.modeEffect != nullptr) WriteText(FxProperties(c.flow, guid), kModeEffectValue, c.modeEffect);
    if (c.configValue != nullptr) WriteText(Properties(c.flow, guid), kConfigFileValue, c.configValue);
    ZNTAPOEndpointInfo info;
    ASSERT_TRUE(info.Set(Device(c.flow, guid).Get(), c.flow == eRender));
    EXPECT_EQ(info.configFile, c.configFile);
  }
}

TEST_F(EndpointInfoTest, PresetPathNeedsASubsystemId) {
  ZNTAPOEndpointInfo info;
  info.device = Device();
  EXPECT_TRUE(info.GetPresetFilePath().empty());
  SetStrings({{u"{00000000-0000-0000-0000-00000000000A},1", u"SUBSYS_1234ABCD"}});
  // Resets the stored id so that the next call has to look it up again and finds the value just
  // written.
  info.subsystemId.clear();
  info.endpointEffectClsid.Parse(kEffectClass);
  // No preset was created in this case, so the path is returned whether or not the file exists. An
  // endpoint effect class alone also brings the _81 suffix, as the mode effect class does in
  // PresetFile.
  EXPECT_EQ(info.GetPresetFilePath(), ZNTWString(kDataFolder) + u"\\presets_1234ABCD_81.xml");
}

TEST_F(EndpointInfoTest, SetForAnotherDeviceKeepsNothingOfTheFirst) {
  MakeFile(ZNTWString(kDataFolder) + u"\\presets_1234ABCD.xml");
  const ZNTWString alternate = u"Software\\Vendor\\Alternate";
  WriteText(Properties(), kAlternateKeyValue, alternate);
  WriteText(Properties(), u"{00000000-0000-0000-0000-00000000000A},1", u"SUBSYS_1234ABCD");
  WriteText(alternate, kDeviceDescValue, u"From the alternate key");
  // The second endpoint is a render endpoint too. A capture endpoint takes no preset, so it would
  // hide a subsystem id left over from the first.
  ASSERT_EQ(platform::AddAudioEndpoint(eRender, kOtherGuid, DEVICE_STATE_ACTIVE), ERROR_SUCCESS);

  ZNTAPOEndpointInfo info;
  ASSERT_TRUE(info.Set(Device().Get(), true));
  ASSERT_EQ(info.configFile, ZNTWString(kDataFolder) + u"\\presets_1234ABCD.xml");
  ASSERT_TRUE(info.Set(Device(eRender, kOtherGuid).Get(), true));
  EXPECT_TRUE(info.alternateKey.empty());
  EXPECT_TRUE(info.subsystemId.empty());
  EXPECT_TRUE(info.deviceDescription.empty());
  EXPECT_EQ(info.configFile, kDefaultConfig);
}

TEST_F(EndpointInfoTest, CopyTakesAllButTheLoadState) {
  WriteText(Properties(), kAlternateKeyValue, u"Software\\Vendor\\Alternate");
  WriteText(Properties(), kDeviceDescValue, u"Speakers");
  WriteText(Properties(), u"{00000000-0000-0000-0000-00000000000A},1", u"SUBSYS_1234ABCD");
  WriteText(FxProperties(), kModeEffectValue, kEffectClass);
  ZNTAPOEndpointInfo info;
  ASSERT_TRUE(info.Set(Device().Get(), true));
  // Makes sure the source holds a subsystem id; otherwise the empty one expected in the copy would
  // prove nothing.
  ASSERT_EQ(info.GetSubsystemId(), u"1234ABCD");

  ZNTAPOEndpointInfo copy(info);
  EXPECT_EQ(copy.device, info.device);
  EXPECT_EQ(copy.endpointGuid.text, kGuidUpper);
  EXPECT_EQ(copy.description, u" Speakers");
  EXPECT_EQ(copy.productKey, info.productKey);
  EXPECT_EQ(copy.configFile, info.configFile);
  EXPECT_EQ(copy.modeEffectClsid.text, kEffectClass);
  EXPECT_TRUE(copy.alternateKey.empty());
  EXPECT_TRUE(copy.subsystemId.empty());

  ZNTAPOEndpointInfo capture;
  ASSERT_TRUE(capture.Set(Device(eCapture, kOtherGuid).Get(), false));
  // The target described a capture endpoint, so assignment has to replace isRender and the GUID as
  // well.
  capture = info;
  EXPECT_TRUE(capture.isRender);
  EXPECT_EQ(capture.endpointGuid.text, kGuidUpper);
  // Assigning an object to itself must leave it alone: a plain run of the copy steps would lose
  // alternateKey and subsystemId, which a copy does not take over.
  ZNTAPOEndpointInfo& same = info;
  info = same;
  EXPECT_EQ(info.alternateKey, u"Software\\Vendor\\Alternate");
  EXPECT_EQ(info.subsystemId, u"1234ABCD");
}

}  // namespace
