// ZNT_TEST_THREADED
// The control tool's commands, checked by what the system then reads: the
// device API, the mode selector, the public and global settings, the tuned
// block and the meters; writers also run in other processes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Core/engine/IZNTAPOModeSelectorNotify.h"
#include "Core/engine/ZNTAPOConfigurationFile.h"
#include "Core/engine/ZNTAPOGlobalSettings.h"
#include "Core/engine/ZNTAPOModeSelector.h"
#include "Core/engine/ZNTAPOPublicSettingsReader.h"
#include "Core/engine/ZNTAPOSharedMeter.h"
#include "Core/engine/ZNTAPOTunedSettings.h"
#include "Core/settings/ZNTPropertySetRegistry.h"
#include "Core/settings/ZNTSharedMemory.h"
#include "Platform/base/PlatformRoot.h"
#include "Platform/com/ComPtr.h"
#include "Platform/mmdevice/DeviceControl.h"
#include "Platform/module/PathTranslation.h"
#include "Platform/registry/Registry.h"
#include "Platform/testing/ChildProcess.h"
#include "Platform/mmdevice/MMDevice.h"
#include "Tools/apoctl/ApoCtl.h"

namespace {

using znt::testing::ChildProcess;

// Written in upper case with braces, the form the tool prints: the listing and JSON checks compare
// this exact text. kRenderW must spell the same GUID, as it names the endpoint in direct platform
// calls while kRender goes on the command line.
constexpr const char* kRender = "{1E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}";
constexpr const char16_t* kRenderW = u"{1E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}";
// SetUp spells this GUID again as a wide literal to remove the endpoint, so the two have to be
// changed together.
constexpr const char* kCapture = "{2E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}";
constexpr int kGuardMs = 30000;  // only against a hang

// The two streams are kept apart so that a case can require an error to be on the error stream,
// and the output to stay empty under --quiet.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Runs the command inside the test process, so it shares this process's environment and blocks
// until the command returns. A hold without a time limit (`--hold 0`) would never come back from
// here; those go through the ControlTool child instead.
Outcome Tool(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int code = apoctl::Run(args, out, err);
  return {code, out.str(), err.str()};
}

// The same entry point in a process of its own, for cases where the process itself matters: a hold
// that is killed or signalled, or a change that must cross a process boundary. The command's exit
// code becomes the child's, which Wait() hands to the test; the text output is dropped.
ZNT_CHILD_ROLE(ControlTool) {
  std::ostringstream out, err;
  return apoctl::Run(args, out, err);
}

// Waits until `done` holds; false after the guard time.
template <typename F>
bool Eventually(F done) {
  // A steady clock, so that a change of the system time can neither shorten nor stretch the guard.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
  // The condition is tested before the deadline, so one that already holds returns at once, and
  // one that comes true during the last sleep still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The system's own description of an endpoint, as the engine would build it.
ZNTAPOEndpointInfo Describe(EDataFlow flow, const char16_t* guid) {
  // COM must already be initialised, which SetUp does. The checks are EXPECT and not ASSERT
  // because gtest's ASSERT macros return without a value and cannot stand in a function that
  // returns one.
  ZNTAPOEndpointInfo info;
  ComPtr<IMMDeviceEnumerator> enumerator;
  EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                             reinterpret_cast<void**>(enumerator.ReleaseAndGetAddressOf())),
            S_OK);
  ComPtr<IMMDevice> device;
  const ZNTWString id = platform::AudioEndpointDeviceId(flow, guid);
  EXPECT_EQ(enumerator->GetDevice(id.c_str(), device.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_TRUE(info.Set(device.Get(), flow == eRender));
  return info;
}

// Finds a mode by its "Mode/Speaker" text, such as "Music/Speakers", in the configuration file the
// endpoint itself names. The result is a copy, since the configuration object ends with this call.
ZNTAPOOperatingMode ModeOf(const ZNTAPOEndpointInfo& info, const std::string& text) {
  ZNTAPOConfigurationFile config;
  EXPECT_EQ(config.Load(info.configFile, 0, kApoLocationPreBlue), ConfigLoaded);
  for (const ZNTAPOOperatingMode& m : config.GetOperatingModes()) {
    const ZNTAPOModeKey& k = m.GetModeKey();
    if (k.GetOperatingMode().GetString() + "/" + k.GetSpeakerType().GetString() == text) return m;
  }
  // An unknown name marks the test as failed but does not stop it: the caller goes on with an
  // empty mode.
  ADD_FAILURE() << "no mode " << text;
  return {};
}

// Puts a file where the system looks for its configuration. The platform path is first turned into
// a host path, because std::filesystem works on the host's files. The directories come before the
// copy, as copy_file does not create them, and overwriting must be allowed because an earlier case
// may have left a file there, on which copy_file would otherwise throw.
void PlaceConfiguration(const std::string& source) {
  const std::filesystem::path target = platform::HostPathFromPlatform(GetConfigFilePath());
  std::filesystem::create_directories(target.parent_path());
  std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
}

// A render and a capture endpoint with the signed sample configuration.
// Each case starts from no endpoints and no stored settings, whatever the
// cases before it in the same process left.
class ApoCtl : public ::testing::Test {
 protected:
  // The removals ignore their results, since in the first case of a process there is nothing to
  // remove. The endpoints are then added through the tool itself, so a broken `add` stops every
  // case of this fixture here: after a fatal failure in SetUp gtest does not run the test body.
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    (void)platform::RemoveAudioEndpoint(eRender, kRenderW);
    (void)platform::RemoveAudioEndpoint(eCapture, u"{2E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}");
    (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Orvell");
    PlaceConfiguration(ZNT_SAMPLE_CONFIG);
    ASSERT_EQ(Tool({"add", "render", kRender, "--name", "Speakers"}).code, 0);
    ASSERT_EQ(Tool({"add", "capture", kCapture}).code, 0);
  }
  // Pairs with CoInitializeEx in SetUp. The COM pointers of a case are locals of its body, so they
  // are released before this runs.
  void TearDown() override { CoUninitialize(); }
};

// Each row runs one command and then asks three readers about the render endpoint: the device API
// for the state, the effects store for the switch, and the tool's own listing.
TEST_F(ApoCtl, EndpointCommandsChangeWhatTheDeviceApiReports) {
  const struct {
    const char* what;
    std::vector<std::string> args;
    DWORD state;        // of the render endpoint afterwards
    bool effectsOff;    // of the render endpoint afterwards
    const char* listed; // a line part of `endpoints` afterwards
  } cases[] = {
      {"state", {"state", kRender, "unplugged"}, DEVICE_STATE_UNPLUGGED, false, "unplugged"},
      {"effects off", {"sysfx", kRender, "off"}, DEVICE_STATE_ACTIVE, true, "effects off"},
      {"effects on again", {"sysfx", kRender, "on"}, DEVICE_STATE_ACTIVE, false, "effects on"},
      {"default", {"default", kRender}, DEVICE_STATE_ACTIVE, false, "default"},
  };
  // The order of the rows matters. The end of the loop puts back only the state, so "effects on
  // again" is what undoes "effects off" before the "default" row expects the effects on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Tool(c.args).code, 0);
    ComPtr<IMMDeviceEnumerator> enumerator;
    ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                               IID_IMMDeviceEnumerator,
                               reinterpret_cast<void**>(enumerator.ReleaseAndGetAddressOf())),
              S_OK);
    ComPtr<IMMDevice> device;
    const ZNTWString id = platform::AudioEndpointDeviceId(eRender, kRenderW);
    ASSERT_EQ(enumerator->GetDevice(id.c_str(), device.ReleaseAndGetAddressOf()), S_OK);
    DWORD state = 0;
    ASSERT_EQ(device->GetState(&state), S_OK);
    EXPECT_EQ(state, c.state);

    ComPtr<IPropertyStore> fx;
    ASSERT_EQ(platform::OpenAudioEndpointEffectsStore(eRender, kRenderW, fx.ReleaseAndGetAddressOf()),
              S_OK);
    PROPVARIANT value;
    PropVariantInit(&value);
    ASSERT_EQ(fx->GetValue(PKEY_AudioEndpoint_Disable_SysFx, &value), S_OK);
    // Only an unsigned value of 1 counts as off. An empty value, as for an endpoint whose switch
    // was not set, reads as effects on.
    EXPECT_EQ(value.vt == VT_UI4 && value.ulVal == 1, c.effectsOff);
    PropVariantClear(&value);

    const Outcome list = Tool({"endpoints"});
    EXPECT_NE(list.out.find(c.listed), std::string::npos) << list.out;
    // Back to the start for the next row.
    ASSERT_EQ(Tool({"state", kRender, "active"}).code, 0);
  }
  // The capture endpoint is removed after the loop, and its GUID must then be gone from the
  // listing.
  ASSERT_EQ(Tool({"remove", kCapture}).code, 0);
  EXPECT_EQ(Tool({"endpoints"}).out.find(kCapture), std::string::npos);
}

// Each row gives a wrong command line, the exit code and a part of the message that must reach the
// error stream. A text that is no GUID and a well-formed GUID without an endpoint have messages of
// their own. The last row is valid usage and so gives 2 instead of 1: no stream has published
// meters for the endpoint.
TEST_F(ApoCtl, RefusesWhatItCannotName) {
  const struct {
    std::vector<std::string> args;
    int code;
    const char* message;
  } cases[] = {
      {{"frobnicate"}, 1, "unknown command"},
      {{"mode", "{3E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}"}, 1, "no endpoint"},
      {{"mode", "speakers"}, 1, "no endpoint GUID"},
      {{"add", "sideways", kRender}, 1, "render or capture"},
      {{"state", kRender, "asleep"}, 1, "unknown endpoint state"},
      {{"sysfx", kRender, "maybe"}, 1, "on or off"},
      {{"mode", kRender, "Karaoke"}, 1, "no mode Karaoke"},
      {{"mode", kRender, "Music", "Headphones"}, 1, "no mode Music/Headphones"},
      {{"public", kRender, "peq:Q", "70"}, 1, "no public control \"peq:Q\""},
      {{"public", kRender, "gain:Gain", "loud"}, 1, "takes a whole number"},
      {{"public", kRender, "gain:Gain", "1", "--mode", "Music/Phones"}, 1, "no mode Music/Phones"},
      {{"global", kRender, "KAPO3-Volume", "1"}, 1, "unknown global value"},
      {{"global", kRender, "KAPO3-Process Enable", "yes"}, 1, "takes 0 or 1"},
      {{"tuned", kRender, "KAPO3-Tuning Mode", "4"}, 1, "takes 0 (public values)"},
      {{"tuned", kRender, "nobody:Knows", "1"}, 1, "has no control \"nobody:Knows\""},
      {{"tuned", kRender, "peq:Gain", "-1.5"}, 1, "takes a whole number"},
      {{"meters", kRender, "--loud"}, 1, "unknown option"},
      {{"meters", kRender}, 2, "no meters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Outcome o = Tool(c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
  }
  // Nothing refused was stored.
  const ZNTAPOEndpointInfo info = Describe(eRender, kRenderW);
  // The key itself must exist, as an endpoint's key is there before any setting is stored; what
  // has to be missing is a value in it.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, info.productKey.c_str(), 0, KEY_READ, &key),
            ERROR_SUCCESS);
  WCHAR name[256];
  DWORD nameLength = 256;
  // Asking for the value at index 0 and getting ERROR_NO_MORE_ITEMS shows that the key holds no
  // value at all, so a refused command that had stored something under some other name would be
  // noticed too.
  EXPECT_EQ(RegEnumValueW(key, 0, name, &nameLength, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  RegCloseKey(key);
}

// A configuration can be absent, unsigned or signed by another identity, and each must be told
// apart in the message. All give exit code 2, because the command line itself was right.
TEST_F(ApoCtl, AConfigurationTheSystemRefusesIsNamedWithTheRemedy) {
  const std::string target = platform::HostPathFromPlatform(GetConfigFilePath());
  const struct {
    const char* what;
    const char* source;  // null: no file
    const char* message;
  } cases[] = {
      {"missing", nullptr, "is missing or cannot be read"},
      {"unsigned", ZNT_UNSIGNED_SAMPLE_CONFIG, "is not signed"},
      {"signed by another identity", ZNT_UNTRUSTED_SAMPLE_CONFIG, "identity the module does not trust"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Takes away the file of SetUp or of the row before, which leaves the "missing" row without
    // one. Removing a file that is not there is no error for std::filesystem::remove, so the row
    // after "missing" passes here as well.
    std::filesystem::remove(target);
    if (c.source != nullptr) PlaceConfiguration(c.source);
    const Outcome o = Tool({"modes", kRender});
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    // The message has to give the path on the host, where the user can find the file, and not the
    // platform's form of it.
    EXPECT_NE(o.err.find(target), std::string::npos) << o.err;
  }
}

TEST_F(ApoCtl, ASignedConfigurationEditedAfterSigningIsNamedAsChanged) {
  const std::string target = platform::HostPathFromPlatform(GetConfigFilePath());
  std::ifstream in(ZNT_SAMPLE_CONFIG);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t at = text.find(">-300<");
  // Without this check a sample that no longer holds the value would make replace() throw on npos,
  // instead of failing with a clear place.
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 6, ">-200<");  // one value edited, the signature kept
  // The temporary stream is closed at the end of this statement, so the whole text is on disk
  // before the tool reads it.
  std::ofstream(target, std::ios::trunc) << text;
  const Outcome o = Tool({"modes", kRender});
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.err.find("was changed after it was signed"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("scripts/sign-config.sh"), std::string::npos) << o.err;
  // An edited file and a foreign signer need different remedies, so the message for the one must
  // not also blame the other.
  EXPECT_EQ(o.err.find("does not trust"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find(target), std::string::npos) << o.err;
}

// An id is unique across both directions: a GUID in use for render cannot be added for capture,
// nor the other way round. The third row gives the render GUID in lower case and without braces
// and must still be recognised as the same id.
TEST_F(ApoCtl, AnIdThatAlreadyExistsIsNotAddedAgain) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"add", "capture", kRender}, "already a render endpoint"},
      {{"add", "render", kCapture}, "already a capture endpoint"},
      {{"add", "render", "1e8a5d9f-aaaa-4bcd-8def-abcdef012345", "--state", "disabled"},
       "already a render endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Outcome o = Tool(c.args);
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
  }
  // Still one endpoint of each id, as they were.
  const std::string list = Tool({"endpoints"}).out;
  // The first and the last occurrence fall together when the GUID is listed once; a second entry
  // would move them apart.
  EXPECT_EQ(list.find(kRender), list.rfind(kRender)) << list;
  EXPECT_EQ(list.find(kCapture), list.rfind(kCapture)) << list;
  // The refused `--state disabled` must not have changed the endpoint that was already there.
  EXPECT_EQ(list.find("disabled"), std::string::npos) << list;
}

// Stored settings that cannot be read are failures, never defaults.
TEST_F(ApoCtl, AStoredValueThatCannotBeReadIsNoDefault) {
  // Each row pairs a stored value with the command that reads it: the global settings, the public
  // values of one mode and the selected mode.
  const ZNTAPOEndpointInfo info = Describe(eRender, kRenderW);
  const struct {
    const char16_t* value;
    std::vector<std::string> args;
  } cases[] = {
      {u"ZntApoGlobal", {"global", kRender}},
      {u"ApoOpMode:Music/Speakers", {"public", kRender}},
      {u"ZntApoCurrOpMode", {"mode", kRender}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, info.productKey.c_str(), 0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    // Three bytes that cannot be read as a stored set of records; the value exists and has the
    // binary type, so only its content is at fault.
    const BYTE damaged[] = {0xff, 0xff, 0xff};
    ASSERT_EQ(RegSetValueExW(key, c.value, 0, REG_BINARY, damaged, sizeof damaged), ERROR_SUCCESS);
    const Outcome o = Tool(c.args);
    EXPECT_EQ(o.code, 2) << o.out;
    // The tool shows a setting as "NAME = VALUE", so the absence of " = " means that no value was
    // printed, neither a made-up one nor a default.
    EXPECT_EQ(o.out.find(" = "), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("default"), std::string::npos) << o.out;
    EXPECT_NE(o.err.find(platform::RegistryDatabasePath()), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("damaged"), std::string::npos) << o.err;
    // Removed before the next row, so that each command meets one damaged value only and its
    // failure can be put down to that one.
    EXPECT_EQ(RegDeleteValueW(key, c.value), ERROR_SUCCESS);
    RegCloseKey(key);
  }
}

// The control tool in a root of its own (args[0]) whose registry database
// file holds args[1] bytes of zeros: every command that lists or looks up
// endpoints fails with the file and the cause, never as "no endpoints".
ZNT_CHILD_ROLE(ToolOnADamagedDatabase) {
  // Set before the first platform call of this child, so that its registry is the one in args[0]
  // and the parent's root stays untouched.
  setenv("ZNT_PLATFORM_ROOT", args[0].c_str(), 1);
  const std::string dir = args[0] + "/registry";
  std::filesystem::create_directories(dir);
  {
    // The inner block closes the file before the commands run. args[1] is a decimal count: "0"
    // leaves an empty file, "8192" one of 8192 zero bytes.
    std::ofstream file(dir + "/registry.db", std::ios::binary);
    const std::string zeros(std::stoul(args[1]), '\0');
    file << zeros;
  }
  // Only a negative result is a failure; S_FALSE, for COM that is already initialised, is
  // accepted.
  if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) < 0) return 10;
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"endpoints"}, {"global", kRender}, {"state", kRender, "active"}}) {
    std::ostringstream out, err;
    // Each check has an exit code of its own, so the number the parent reports tells which one
    // failed: 20 the tool's code, 21 a false "no endpoints", 22 the missing file name, 23 the
    // missing cause.
    if (apoctl::Run(command, out, err) != 2) return 20;
    if (out.str().find("no endpoints") != std::string::npos) return 21;
    if (err.str().find(dir + "/registry.db") == std::string::npos) return 22;
    if (err.str().find("cannot be read") == std::string::npos) return 23;
  }
  return 0;
}

// Uses no fixture, because the endpoints of SetUp live in the ordinary root. Each size gets its
// own root below that one, for example ".../damaged-8192", and the damage stays out of the other
// cases' registry.
TEST(ApoCtlDamagedDatabase, EndpointCommandsNameTheFileAndTheCause) {
  for (const char* bytes : {"0", "8192"}) {
    SCOPED_TRACE(bytes);
    const std::string root = platform::PlatformRoot() + "/damaged-" + bytes;
    EXPECT_EQ(znt::testing::ChildProcess::Start("ToolOnADamagedDatabase", {root, bytes}).Wait(), 0);
  }
}

// Counts notifications. The counter is atomic because the test polls it while a notification may
// arrive on another thread.
class ModeChanges : public IZNTAPOModeSelectorNotify {
 public:
  void OnModeChanged() override { ++changes; }
  std::atomic<int> changes{0};
};

// The selector stands for a running engine. It is opened and given its sink before the child
// starts, so the change that is counted can only be one made after that.
TEST_F(ApoCtl, AModeSelectedInAnotherProcessReachesTheWatchingSelector) {
  const ZNTAPOEndpointInfo info = Describe(eRender, kRenderW);
  ZNTAPOModeSelector selector;
  ModeChanges sink;
  ZNTAPOModeKey key;
  ASSERT_TRUE(selector.Open(info, key));
  ASSERT_TRUE(selector.SetNotify(&sink));
  // With no mode stored the tool names the configuration's default and says so; once a mode is
  // stored, the same command prints the name alone, as checked below.
  EXPECT_EQ(Tool({"mode", kRender}).out, "Music/Speakers (the configuration's default)\n");

  ChildProcess child = ChildProcess::Start("ControlTool", {"mode", kRender, "Movie"});
  ASSERT_EQ(child.Wait(), 0);
  // Waits for at least one notification and not for exactly one, since the test does not fix how
  // many a single change brings.
  ASSERT_TRUE(Eventually([&] { return sink.changes > 0; }));
  ASSERT_TRUE(selector.GetMode(key));
  EXPECT_EQ(key.GetOperatingMode().GetString(), "Movie");
  // The command named only "Movie", so the speaker type was filled in by the tool.
  EXPECT_EQ(key.GetSpeakerType().GetString(), "Speakers");
  EXPECT_EQ(Tool({"mode", kRender}).out, "Movie/Speakers\n");
  EXPECT_NE(Tool({"modes", kRender}).out.find("* Movie/Speakers"), std::string::npos);
  // The sink is declared after the selector and is therefore destroyed first; it has to be taken
  // off before the locals go, or the selector would keep a pointer to a dead object.
  ASSERT_TRUE(selector.SetNotify(nullptr));
}

// Writes with the tool and reads back with the classes the system uses. The first write gives no
// mode and goes to the current one, Music/Speakers; the second names Movie/Speakers. The four rows
// then check that each mode got its own value and kept its default for the other control.
TEST_F(ApoCtl, PublicAndGlobalValuesAreStoredAsRecordsTheSettingsRead) {
  const ZNTAPOEndpointInfo info = Describe(eRender, kRenderW);
  ASSERT_EQ(Tool({"public", kRender, "gain:Gain", "-600"}).code, 0);
  ASSERT_EQ(Tool({"public", kRender, "gain:Mute", "1", "--mode", "Movie/Speakers"}).code, 0);
  ASSERT_EQ(Tool({"global", kRender, "KAPO3-Process Enable", "0"}).code, 0);
  ASSERT_EQ(Tool({"global", kRender, "KAPO3-Mic Monitor Enable", "1"}).code, 0);

  const struct {
    const char* mode;
    const char* control;
    const char* expected;
  } publicCases[] = {
      {"Music/Speakers", "gain:Gain", "-600"},
      {"Music/Speakers", "gain:Mute", "0"},
      {"Movie/Speakers", "gain:Gain", "-300"},
      {"Movie/Speakers", "gain:Mute", "1"},
  };
  for (const auto& c : publicCases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.control);
    ZNTAPOPublicSettingsReader reader;
    ASSERT_TRUE(reader.Open(info, ModeOf(info, c.mode), nullptr));
    ZNTKVCValueList list;
    // A mode with nothing stored may give an empty list, which is accepted only for the expected
    // "0". The -300 of Movie/Speakers is a configured value too, but that mode has gain:Mute
    // stored by now, so its read must succeed.
    if (std::string(c.expected) == "0") {
      (void)reader.Read(list);  // a default: the mode may have no stored value
      if (list.values.empty()) continue;
    } else {
      ASSERT_TRUE(reader.Read(list));
    }
    ASSERT_NE(list.Find(c.control), nullptr);
    EXPECT_EQ(list.Find(c.control)->GetString(), c.expected);
  }

  ZNTAPOGlobalSettings global;
  ASSERT_TRUE(global.Open(info));
  ZNTKVCValueList list;
  ASSERT_TRUE(global.GetValues(list, true));
  // The text form alone does not show how a value was stored: a long and a text record can both
  // read "0". The record types are therefore checked separately below.
  EXPECT_EQ(list.Find("KAPO3-Process Enable")->GetString(), "0");
  EXPECT_EQ(list.Find("KAPO3-Mic Monitor Enable")->GetString(), "1");

  // The records keep their kinds: numbers as longs, next to each other in
  // one value (a second write keeps the first).
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, info.productKey.c_str(), 0, KEY_READ, &key),
            ERROR_SUCCESS);
  ZNTPropertySet set;
  ZNTPropertySetRegistry store;
  store.SetPropertySet(&set);
  ASSERT_TRUE(store.SetKey(key));
  // The caller's handle is closed before ReadBinary, so the store has to read through what SetKey
  // took over, not through this handle.
  RegCloseKey(key);
  ASSERT_TRUE(store.ReadBinary(u"ZntApoGlobal", false, false, false));
  boost::any value;
  ASSERT_TRUE(set.Get(u"KAPO3-Process Enable", value));
  // Compares the exact type held by the boost::any; a value stored as text would fail here even if
  // it spelled the same number.
  EXPECT_EQ(value.type(), typeid(ZNTLong));
  ASSERT_TRUE(set.Get(u"KAPO3-Mic Monitor Enable", value));
  EXPECT_EQ(value.type(), typeid(ZNTLong));
}

// Follows a tuned block through its life: gone after a timed hold, present during an open-ended
// one, and shared by a second writer while it is held.
TEST_F(ApoCtl, TunedValuesHeldByTheToolReachTheTunedSettings) {
  const ZNTAPOEndpointInfo info = Describe(eRender, kRenderW);
  const ZNTAPOOperatingMode music = ModeOf(info, "Music/Speakers");
  // The name is made from the endpoint and the mode, so each mode has a block of its own and the
  // checks below look at that of Music/Speakers only.
  const ZNTWString name = ZNTAPOTunedSettings::MakeSharedMemoryName(info, music);
  ChildProcess first = ChildProcess::Start("ControlTool",
                                           {"tuned", kRender, "peq:Gain", "-200", "--hold", "1"});
  ASSERT_EQ(first.Wait(), 0);
  // Gone with its last holder.
  EXPECT_FALSE(ZNTSharedMemory::Exists(name.c_str()));
  // Tuned values go to the block only: the engine finds a block as it
  // appears, so the endpoint's key is not written (no mode is stored).
  ZNTAPOModeSelector selector;
  ZNTAPOModeKey key;
  ASSERT_TRUE(selector.Open(info, key));
  // A false result means that no mode is stored. The same check follows the Movie/Speakers hold,
  // since `--mode` must choose a block without switching the endpoint to that mode.
  EXPECT_FALSE(selector.GetMode(key));
  ChildProcess other = ChildProcess::Start(
      "ControlTool", {"tuned", kRender, "gain:Gain", "-100", "--mode", "Movie/Speakers", "--hold", "1"});
  ASSERT_EQ(other.Wait(), 0);
  EXPECT_FALSE(selector.GetMode(key));

  ChildProcess holder = ChildProcess::Start(
      "ControlTool", {"tuned", kRender, "KAPO3-Tuning Mode", "2", "--hold", "0"});
  ASSERT_TRUE(Eventually([&] { return ZNTSharedMemory::Exists(name.c_str()); }));
  ZNTAPOTunedSettings tuned;
  ASSERT_TRUE(tuned.Open(info, music, true));
  // The block can exist a moment before the holder has written to it, so its appearance alone does
  // not show that the mode is already 2.
  ASSERT_TRUE(Eventually([&] { return tuned.GetTuningMode() == 2; }));
  // A value set while the block is held joins the tuning mode there.
  ASSERT_EQ(Tool({"tuned", kRender, "peq:Type", "Peak"}).code, 0);
  ZNTKVCValueList list;
  ASSERT_TRUE(tuned.GetValues(list, true));
  EXPECT_EQ(list.Find("peq:Type")->GetString(), "Peak");
  // The second write must change its own control and leave the tuning mode of the first writer as
  // it was.
  EXPECT_EQ(tuned.GetTuningMode(), 2u);
  const Outcome shown = Tool({"tuned", kRender});
  EXPECT_NE(shown.out.find("peq:Type = Peak"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("KAPO3-Tuning Mode = 2"), std::string::npos) << shown.out;
  // A hold of 0 seconds does not end by itself, so the child has to be stopped here.
  holder.Kill();
}

// Every form the host, the demo script and the README use, and the forms
// of the command line conventions, each in a row.
TEST_F(ApoCtl, EveryFormInUseKeepsWorking) {
  const ZNTAPOEndpointInfo info = Describe(eRender, kRenderW);
  // Stays open through the whole table, because the `meters` rows find a meter only while a
  // publisher's block exists.
  ZNTAPOSharedMeter output;  // the engine's side: a stream publishes the output meter
  ASSERT_TRUE(output.Open(info, 1));
  // The rows build on each other. The added endpoints are removed by later rows, "Music Speakers"
  // undoes the earlier "Movie" before the rows that expect Music/Speakers, and "no tuned values"
  // holds because the `--hold 1` rows before it run to their end, one second each, in this
  // process.
  const struct {
    std::vector<std::string> args;
    const char* shown;  // a part of the output
  } cases[] = {
      // the demo script and the README
      {{"add", "render", "{9B3C1F6E-2D4A-4C8B-9E71-5A6D0C2B7F11}", "--name", "Demo Speakers"}, "render endpoint"},
      {{"default", kRender}, "is the default render endpoint"},
      {{"endpoints"}, "\"Speakers\""},
      {{"modes", kRender}, "* Music/Speakers"},
      {{"mode", kRender, "Movie"}, "mode Movie/Speakers"},
      {{"public", kRender, "gain:Gain", "-600"}, "gain:Gain = -600"},
      {{"global", kRender, "KAPO3-Process Enable", "0"}, "KAPO3-Process Enable = 0"},
      {{"tuned", kRender, "KAPO3-Tuning Mode", "2", "--hold", "1"}, "holding the tuned block"},
      {{"meters", kRender, "--live", "--count", "1"}, "dBFS"},
      // the host's calls
      {{"mode", kRender, "Music", "Speakers"}, "mode Music/Speakers"},
      {{"global", kRender, "KAPO3-Process Enable", "1"}, "= 1"},
      {{"sysfx", kRender, "off"}, "system effects off"},
      {{"sysfx", kRender, "on"}, "system effects on"},
      {{"tuned", kRender, "peq:Gain", "-2", "--hold", "1"}, "holding"},
      // the other forms of before
      {{"help"}, "Commands:"},
      {{"--help"}, "Exit codes:"},
      {{"-h"}, "Exit codes:"},
      {{"default", kRender, "console"}, "default render"},
      {{"state", kCapture, "disabled"}, "disabled"},
      {{"state", kCapture, "active"}, "active"},
      {{"sysfx", kRender}, "system effects on"},
      {{"mode", kRender}, "Music/Speakers"},
      {{"global", kRender}, "KAPO3-Mic Monitor Enable = 0"},
      {{"public", kRender, "gain:Mute", "1", "--mode", "Movie/Speakers"}, "Movie/Speakers gain:Mute = 1"},
      {{"public", kRender, "--mode", "Movie/Speakers"}, "gain:Mute = 1"},
      {{"tuned", kRender}, "no tuned values"},
      {{"meters", kRender}, "output "},
      {{"meters", kRender, "--live", "--interval", "10", "--count", "2"}, "dBFS"},
      {{"add", "capture", "{9B3C1F6E-2D4A-4C8B-9E71-5A6D0C2B7F12}", "--state", "unplugged"}, "unplugged"},
      {{"remove", "{9B3C1F6E-2D4A-4C8B-9E71-5A6D0C2B7F12}"}, "removed"},
      // --opt=value, --, options before the command, lower case GUIDs
      {{"public", kRender, "--mode=Movie/Speakers", "--", "gain:Gain", "-900"}, "gain:Gain = -900"},
      {{"meters", kRender, "--live", "--count=1", "--interval=10"}, "dBFS"},
      {{"-q", "mode", "1e8a5d9f-aaaa-4bcd-8def-abcdef012345"}, "Music/Speakers"},
      {{"--version"}, "apoctl "},
      {{"remove", "{9B3C1F6E-2D4A-4C8B-9E71-5A6D0C2B7F11}"}, "removed"},  // the next case finds its two
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const float levels[2] = {0.5f, 0.25f};
    // Written anew for every row, since reading the meters clears them and a second `meters` row
    // would otherwise find only zeros.
    ASSERT_TRUE(output.WriteLevels(levels, 2));
    const Outcome o = Tool(c.args);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_NE(o.out.find(c.shown), std::string::npos) << o.out;
  }
}

TEST_F(ApoCtl, HelpListsEveryCommandAndOptionWithDefaultsUnitsAndExitCodes) {
  const Outcome help = Tool({"--help"});
  ASSERT_EQ(help.code, 0);
  // Looks for parts and not for the whole text, so the help can be reworded or laid out anew as
  // long as each command, option, default and unit is still named.
  for (const char* part : {"endpoints", "add render|capture GUID", "remove EP", "state EP STATE",
                           "default EP [ROLE]", "sysfx EP [on|off]", "modes EP", "mode EP [MODE [SPEAKER]]",
                           "global EP [NAME VALUE]", "public EP [NAME VALUE]", "reset EP",
                           "--hold SECONDS", "waits SECONDS", "0 until Ctrl-C", "waits, redrawing",
                           "sets \"KAPO3-Tuning Mode\" to 0", "--interval MS", "default 100",
                           "--count N", "--live", "linear full scale", "since the last reader",
                           "--json", "--quiet", "--version", "--opt=VALUE", "Exit codes:", "130"}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  }
  const Outcome tunedHelp = Tool({"tuned", "--help"});
  ASSERT_EQ(tunedHelp.code, 0);
  EXPECT_NE(tunedHelp.out.find("--hold SECONDS"), std::string::npos) << tunedHelp.out;
  EXPECT_NE(tunedHelp.out.find("default: the current one"), std::string::npos) << tunedHelp.out;
  EXPECT_NE(tunedHelp.out.find("Exit codes:"), std::string::npos) << tunedHelp.out;
  const Outcome version = Tool({"--version"});
  EXPECT_EQ(version.code, 0);
  // rfind with position 0 can match only at the very start, which makes this a "starts with"
  // check.
  EXPECT_EQ(version.out.rfind("apoctl ", 0), 0u) << version.out;
  EXPECT_EQ(Tool({}).code, 1);

  // Help and version use no stores: they make no platform root.
  const std::string root = std::getenv("ZNT_PLATFORM_ROOT");
  const std::string elsewhere = root + "/not-made";
  // Points the platform at a directory that does not exist. If one of the commands below touched a
  // store, the directory would be made and the last check would find it.
  setenv("ZNT_PLATFORM_ROOT", elsewhere.c_str(), 1);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"help"}, {"--version"}, {"meters", "--help"}, {"frobnicate"}}) {
    (void)Tool(args);
  }
  // Put back before the check, so that the cases that follow in this process use their own root
  // whatever its result.
  setenv("ZNT_PLATFORM_ROOT", root.c_str(), 1);
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
}

TEST_F(ApoCtl, JsonGivesTheFiguresAndQuietOnlyTheErrors) {
  const ZNTAPOEndpointInfo info = Describe(eRender, kRenderW);
  ASSERT_EQ(Tool({"public", kRender, "gain:Gain", "-600"}).code, 0);
  using nlohmann::json;
  // The flag is accepted after the command as well as before it; the calls in this case use both
  // places.
  const json endpoints = json::parse(Tool({"endpoints", "--json"}).out);
  // The two endpoints of SetUp, render before capture, which the indexes below depend on.
  ASSERT_EQ(endpoints.size(), 2u);
  EXPECT_EQ(endpoints[0]["flow"], "render");
  EXPECT_EQ(endpoints[0]["guid"], kRender);
  EXPECT_EQ(endpoints[0]["state"], "active");
  EXPECT_EQ(endpoints[0]["systemEffects"], true);
  EXPECT_EQ(endpoints[0]["description"], "Speakers");
  EXPECT_EQ(endpoints[1]["flow"], "capture");

  const json values = json::parse(Tool({"--json", "public", kRender}).out);
  EXPECT_EQ(values["mode"], "Music/Speakers");
  // Values come as JSON strings, also for whole numbers, in the same text form the command line
  // takes.
  EXPECT_EQ(values["values"]["gain:Gain"], "-600");
  const json mode = json::parse(Tool({"mode", kRender, "--json"}).out);
  EXPECT_EQ(mode["mode"], "Music/Speakers");
  // Tells a default from a choice: the name is that of the current mode, but no mode has been
  // stored for this endpoint.
  EXPECT_EQ(mode["stored"], false);
  const json modes = json::parse(Tool({"modes", kRender, "--json"}).out);
  EXPECT_EQ(modes["current"], "Music/Speakers");
  EXPECT_GE(modes["modes"].size(), 2u);
  const json global = json::parse(Tool({"global", kRender, "--json"}).out);
  EXPECT_EQ(global["values"]["KAPO3-Process Enable"], "1");
  EXPECT_EQ(json::parse(Tool({"sysfx", kRender, "--json"}).out)["systemEffects"], true);

  ZNTAPOSharedMeter output;
  ASSERT_TRUE(output.Open(info, 1));
  const float levels[2] = {0.5f, 0.25f};
  ASSERT_TRUE(output.WriteLevels(levels, 2));
  const json meters = json::parse(Tool({"meters", kRender, "--json"}).out);
  // Only the output meter was opened, and an unpublished one is given as null, so that it cannot
  // be taken for silence.
  EXPECT_TRUE(meters["input"].is_null());
  // 0.5 has an exact binary form, so comparing for equality is sound here.
  EXPECT_EQ(meters["output"]["peak"][0], 0.5);
  // 20 * log10(0.25) is about -12.04; the equality holds because the tool gives the figure
  // rounded, here to -12.0.
  EXPECT_EQ(meters["output"]["dBFS"][1], -12.0);

  // Changes: nothing on the output with --quiet (or --json), errors still.
  for (const char* flag : {"--quiet", "-q", "--json"}) {
    const Outcome quiet = Tool({flag, "mode", kRender, "Movie"});
    EXPECT_EQ(quiet.code, 0);
    EXPECT_EQ(quiet.out, "") << flag;
  }
  // Quiet takes away the confirmations only: a refused name still gives code 1 and its message.
  const Outcome refused = Tool({"--quiet", "mode", kRender, "Karaoke"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("no mode Karaoke"), std::string::npos);
}

// reset puts back what the earlier commands changed, as the system reads it.
TEST_F(ApoCtl, ResetPutsTheSettingsBackToTheConfigurationsDefaults) {
  const ZNTAPOEndpointInfo info = Describe(eRender, kRenderW);
  // Each kind of setting is moved away from its default: the mode, public values, both global
  // switches and the system effects. A kind that reset left out would then show up below.
  for (const std::vector<std::string>& change :
       std::vector<std::vector<std::string>>{{"mode", kRender, "Movie"},
                                             {"public", kRender, "gain:Gain", "-900", "--mode", "Movie/Speakers"},
                                             {"public", kRender, "gain:Gain", "-600"},
                                             {"global", kRender, "KAPO3-Process Enable", "0"},
                                             {"global", kRender, "KAPO3-Mic Monitor Enable", "1"},
                                             {"sysfx", kRender, "off"}}) {
    ASSERT_EQ(Tool(change).code, 0);
  }
  // Opened after the changes above, so that the notification waited for is the one reset causes
  // and not one of the earlier mode change.
  ZNTAPOModeSelector selector;  // a running engine watches the mode
  ModeChanges sink;
  ZNTAPOModeKey key;
  ASSERT_TRUE(selector.Open(info, key));
  ASSERT_TRUE(selector.SetNotify(&sink));

  const Outcome reset = Tool({"reset", kRender});
  ASSERT_EQ(reset.code, 0) << reset.err;
  EXPECT_NE(reset.out.find("back to the configuration's defaults"), std::string::npos) << reset.out;

  ASSERT_TRUE(Eventually([&] { return sink.changes > 0; }));
  // Reading the mode succeeds after the reset, unlike on a fresh endpoint, where GetMode gives
  // false: the default mode is now there to be read.
  ASSERT_TRUE(selector.GetMode(key));
  EXPECT_EQ(key.GetOperatingMode().GetString(), "Music");
  ASSERT_TRUE(selector.SetNotify(nullptr));
  ZNTAPOGlobalSettings global;
  ASSERT_TRUE(global.Open(info));
  ZNTKVCValueList list;
  ASSERT_TRUE(global.GetValues(list, true));
  EXPECT_EQ(list.Find("KAPO3-Process Enable")->GetString(), "1");
  EXPECT_EQ(list.Find("KAPO3-Mic Monitor Enable")->GetString(), "0");
  for (const auto& [mode, gain] : {std::pair{"Music/Speakers", "0"}, std::pair{"Movie/Speakers", "-300"}}) {
    SCOPED_TRACE(mode);
    const ZNTAPOOperatingMode configured = ModeOf(info, mode);
    ZNTAPOPublicSettingsReader reader;
    ASSERT_TRUE(reader.Open(info, configured, nullptr));
    ZNTKVCValueList values;
    ASSERT_TRUE(reader.Read(values));
    // Compared with the configuration and then with a fixed number, so that a changed sample file
    // is noticed as well as a reset that went wrong.
    EXPECT_EQ(values.Find("gain:Gain")->GetString(), configured.GetPublicControls().Find("gain:Gain")->GetString());
    EXPECT_EQ(values.Find("gain:Gain")->GetString(), gain);
  }
  EXPECT_FALSE(platform::AudioEndpointSystemEffectsDisabled(eRender, kRenderW));
}

// The host starts a hold and is then killed; its hold ends with it.
ZNT_CHILD_ROLE(HostOfAHold) {
  // Passes its own arguments on, so the hold is a grandchild of the test, and killing this host
  // does not signal it directly.
  ChildProcess hold = ChildProcess::Start("ControlTool", args);
  // The process id is written and its file closed before "host-started" is touched; a test that
  // has seen the marker can therefore read the whole number.
  std::ofstream(znt::testing::MarkerPath("hold-pid")) << hold.pid() << "\n";
  znt::testing::TouchFile(znt::testing::MarkerPath("host-started"));
  // Sleeps until a signal comes, which keeps the host alive as the hold's parent until the test
  // kills it.
  pause();
  return 0;
}

TEST_F(ApoCtl, AHoldNeverOutlivesTheProcessThatStartedIt) {
  const ZNTAPOEndpointInfo info = Describe(eRender, kRenderW);
  const ZNTWString name = ZNTAPOTunedSettings::MakeSharedMemoryName(info, ModeOf(info, "Music/Speakers"));
  ChildProcess host = ChildProcess::Start("HostOfAHold", {"tuned", kRender, "peq:Gain", "-200", "--hold", "0"});
  ASSERT_TRUE(znt::testing::WaitForFile(znt::testing::MarkerPath("host-started")));
  // The block must have been there before the host is killed, or its absence afterwards would
  // prove nothing.
  ASSERT_TRUE(Eventually([&] { return ZNTSharedMemory::Exists(name.c_str()); }));
  host.Kill();
  EXPECT_TRUE(Eventually([&] { return !ZNTSharedMemory::Exists(name.c_str()); }));
  // An orphaned hold (the fault) must not keep the test's output open.
  pid_t pid = 0;
  std::ifstream(znt::testing::MarkerPath("hold-pid")) >> pid;
  const auto gone = [pid] {
    // The third field of /proc/PID/stat is the process state, after the id and the name, which are
    // skipped. If the file cannot be read the process is gone, and "Z" means it has ended but its
    // parent has not yet collected it.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string skip, state;
    return !(stat >> skip >> skip >> state) || state == "Z";  // ended, maybe not reaped yet
  };
  // Has to come before kill(): an id of 0 would address the test's own process group instead of
  // the hold.
  ASSERT_GT(pid, 0);
  if (!Eventually(gone)) {
    ADD_FAILURE() << "the hold outlived its host";
    kill(pid, SIGKILL);
  }
}

// Ending a hold gives the public values back: the tool sets the tuning mode
// to 0 in the block before it lets go, so an engine that still holds the
// block stops using the tuned values.
TEST_F(ApoCtl, EndingAHoldSetsTheTuningModeBackToPublicValues) {
  const ZNTAPOEndpointInfo info = Describe(eRender, kRenderW);
  const ZNTAPOOperatingMode music = ModeOf(info, "Music/Speakers");
  const ZNTWString name = ZNTAPOTunedSettings::MakeSharedMemoryName(info, music);
  // A hold can end by its time or by a signal, and both ways must leave the block with the public
  // values in force. The signalled one uses `--hold 0`, so that the signal is what ends it.
  for (const bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "stopped by SIGTERM" : "hold time over");
    ChildProcess holder = ChildProcess::Start(
        "ControlTool", {"tuned", kRender, "KAPO3-Tuning Mode", "1", "--hold", bySignal ? "0" : "1"});
    ASSERT_TRUE(Eventually([&] { return ZNTSharedMemory::Exists(name.c_str()); }));
    // This second holder keeps the shared memory alive after the tool has gone, which makes the
    // last value the tool wrote readable.
    ZNTAPOTunedSettings engine;  // the engine's side keeps the block open
    ASSERT_TRUE(engine.Open(info, music, true));
    ASSERT_TRUE(Eventually([&] { return engine.GetTuningMode() == 1; }));
    if (bySignal) kill(holder.pid(), SIGTERM);
    // Code 0 also after SIGTERM: the tool has to catch the signal and finish in order, as a
    // process killed by it would not run its ending.
    EXPECT_EQ(holder.Wait(), 0);
    // Read without waiting, since the tool sets the mode before it exits and Wait() has already
    // seen the exit.
    EXPECT_EQ(engine.GetTuningMode(), 0u);
    // Lets go of the last hold, so that in the second pass the block that appears is the new
    // holder's and not this one left over.
    engine.Close();
  }
}

TEST_F(ApoCtl, MetersAreReadOnceAsNumbersAndCleared) {
  const ZNTAPOEndpointInfo info = Describe(eRender, kRenderW);
  ZNTAPOSharedMeter output;  // the engine's side: only the output meter
  ASSERT_TRUE(output.Open(info, 1));
  const float levels[2] = {0.5f, 0.25f};
  ASSERT_TRUE(output.WriteLevels(levels, 2));

  const Outcome read = Tool({"meters", kRender});
  ASSERT_EQ(read.code, 0) << read.err;
  EXPECT_NE(read.out.find("input  (not published)"), std::string::npos) << read.out;
  // The levels are linear with six decimals. Two channels were written, and the third is shown as
  // zero.
  EXPECT_NE(read.out.find("output  0.500000 0.250000 0.000000"), std::string::npos) << read.out;
  // The read above took the peaks with it, so a second read without new levels finds zeros.
  EXPECT_NE(Tool({"meters", kRender}).out.find("output  0.000000 0.000000"), std::string::npos);

  // Written again because both reads have emptied the meter.
  ASSERT_TRUE(output.WriteLevels(levels, 2));
  const Outcome live = Tool({"meters", kRender, "--live", "--count", "2", "--interval", "10"});
  ASSERT_EQ(live.code, 0);
  // 20 * log10(0.5) is about -6.02, shown with one decimal as -6.0.
  EXPECT_NE(live.out.find("  -6.0 dBFS"), std::string::npos) << live.out;
  // The second frame redraws the first: its nine lines.
  EXPECT_NE(live.out.find("\x1b[9A"), std::string::npos);
}

}  // namespace
