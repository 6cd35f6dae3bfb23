/*
 * Runs one command per call: it lists, adds and edits audio endpoints in the registry and reads or
 * writes the settings, tuned values and meters the engine uses. Run starts COM and hands the
 * arguments to Dispatch, which resolves the GUID to an Endpoint and passes it to one handler. The
 * mode, public and tuned handlers first load the endpoint's configuration, since it decides which
 * modes and control names are accepted and whether a value is a number or a text. Lasting changes
 * are property records in the endpoint's registry key; tuned values go to a shared memory block
 * that needs a process to hold it.
 */
#include "Tools/apoctl/ApoCtl.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <cmath>

#include "Core/engine/ZNTAPOConfigurationFile.h"
#include "Core/engine/ZNTAPOEndpointInfo.h"
#include "Core/engine/ZNTAPOGlobalSettings.h"
#include "Core/engine/ZNTAPOModeSelector.h"
#include "Core/engine/ZNTAPOPublicSettings.h"
#include "Core/engine/ZNTAPOSharedMeter.h"
#include "Core/engine/ZNTAPOTunedSettings.h"
#include "Core/settings/ZNTKVCBridge.h"
#include "Core/settings/ZNTPropertySetRegistry.h"
#include "Core/settings/ZNTPropertySetSharedMem.h"
#include "Core/settings/ZNTSystemNames.h"
#include "Core/settings/ZNTValueText.h"
#include "Platform/base/PlatformRoot.h"
#include "Platform/base/WideText.h"
#include "Platform/com/ComPtr.h"
#include "Platform/mmdevice/DeviceControl.h"
#include "Platform/mmdevice/MMDevice.h"
#include "Platform/module/PathTranslation.h"
#include "Platform/registry/Registry.h"
#include "Platform/registry/ScopedKey.h"

namespace apoctl {
namespace {

// Results of Run. kUsage means the command line could not be used, which includes an endpoint that
// FindEndpoint does not accept and a mode or control the configuration lacks. kFailed means a
// well-formed command was refused by the registry, the configuration, the shared memory or COM.
constexpr int kDone = 0;
constexpr int kUsage = 1;
constexpr int kFailed = 2;

const char* const kUsageText =
    "usage: apoctl endpoints\n"
    "       apoctl add render|capture GUID [--name TEXT] [--state STATE]\n"
    "       apoctl remove EP | state EP STATE | default EP [ROLE] | sysfx EP [on|off]\n"
    "       apoctl modes EP | mode EP [MODE [SPEAKER]]\n"
    "       apoctl global EP [NAME VALUE]\n"
    "       apoctl public EP [NAME VALUE] [--mode MODE/SPEAKER]\n"
    "       apoctl tuned EP [NAME VALUE] [--mode MODE/SPEAKER] [--hold SECONDS]\n"
    "       apoctl meters EP [--live] [--interval MS] [--count N]\n"
    "EP: an endpoint GUID {...}; STATE: active disabled notpresent unplugged;\n"
    "ROLE: console multimedia communications (all three when none is named)\n";

// Prints the whole usage text and yields the matching code, so a handler can leave with "return
// Usage(err)" when the number of arguments is wrong. Errors about one argument print their own
// message instead.
int Usage(std::ostream& err) {
  err << kUsageText;
  return kUsage;
}

// Set by the stop signals; lock-free, so the handler may store it.
std::atomic<int> g_stop{0};
// A handler may interrupt a thread at any instruction, so an atomic that used a lock inside could
// deadlock there. On a platform without a lock-free int the build stops here.
static_assert(std::atomic<int>::is_always_lock_free);
extern "C" void OnStopSignal(int) { g_stop = 1; }

// SIGINT and SIGTERM end a wait of the tool (--hold, --live) instead of the
// process, so the tool closes what it holds on its way out.
class StopSignals {
 public:
  // The flag is cleared before the handlers are installed: a stop left from an earlier wait must
  // not end this one, and a signal that arrives right after sigaction must not be erased. The
  // previous actions are kept for the destructor.
  StopSignals() {
    g_stop = 0;
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigaction(SIGINT, &action, &oldInt_);
    sigaction(SIGTERM, &action, &oldTerm_);
  }
  // Gives both signals back their earlier actions, so after the wait Ctrl-C ends the process again
  // if that is what it did before.
  ~StopSignals() {
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
  }
  // A copy would restore the saved actions a second time, at a moment when other handlers may be
  // in place.
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct sigaction oldInt_ = {};
  struct sigaction oldTerm_ = {};
};

// Sleeps `ms`, waking early on a stop signal; false once stopped.
bool SleepUnlessStopped(int ms) {
  // The wait is cut into slices of at most 20 ms because sleep_for may go on sleeping after a
  // signal was handled; the flag is looked at between slices. 50 ms becomes 20, 20 and 10. With 0
  // or less nothing is slept and only the flag is reported.
  for (int left = ms; left > 0 && g_stop == 0; left -= 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(left < 20 ? left : 20));
  }
  return g_stop == 0;
}

std::string Narrow(const ZNTWString& text) { return platform::WideToUtf8(text); }

// Text without blanks at either end (a description without its prefix
// starts with one).
std::string Trimmed(const std::string& text) {
  // A text of blanks only has no first character and gives an empty string. Otherwise a last
  // non-blank surely exists, so the length below cannot wrap: "  ab " has first 2 and last 3,
  // hence length 2.
  const size_t first = text.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

using KeyHandle = platform::ScopedKey;

// ---- Names given on the command line ----------------------------------------

const struct {
  // One table serves both directions, ParseState for input and StateName for output, so a state
  // printed by the tool can be typed back. Names match exactly, in lower case.
  const char* name;
  DWORD state;
} kStates[] = {
    {"active", DEVICE_STATE_ACTIVE},
    {"disabled", DEVICE_STATE_DISABLED},
    {"notpresent", DEVICE_STATE_NOTPRESENT},
    {"unplugged", DEVICE_STATE_UNPLUGGED},
};

std::string StateName(DWORD state) {
  for (const auto& s : kStates) {
    if (s.state == state) return s.name;
  }
  // The system's states are single bits, so a combination or an unlisted bit matches no row. It is
  // shown by number, for instance "state 3", so that a listing still has something to print.
  return "state " + std::to_string(state);
}

// Leaves *state alone when the name is unknown, and prints the message itself, so callers just
// return the usage code.
bool ParseState(const std::string& text, DWORD* state, std::ostream& err) {
  for (const auto& s : kStates) {
    if (text == s.name) {
      *state = s.state;
      return true;
    }
  }
  err << "apoctl: unknown endpoint state \"" << text
      << "\"; use active, disabled, notpresent or unplugged\n";
  return false;
}

const char* FlowName(EDataFlow flow) { return flow == eRender ? "render" : "capture"; }

// A whole number in the system's 32-bit range, as the stores hold it.
bool ParseLong(const std::string& text, ZNTLong* value) { return TextToLong(text, *value); }

// "{GUID}" of either case, braces optional, to the upper-case braced text the
// system names endpoints by.
bool ParseGuid(const std::string& text, ZNTWString* guidText) {
  // Only a missing opening brace leads to braces being added, and then both are. Text that already
  // starts with "{" goes to the parser unchanged, so "{..." without its end is left for Parse to
  // judge. The output is written only after a successful parse.
  std::string braced = text;
  if (!braced.empty() && braced.front() != '{') braced = "{" + braced + "}";
  GuidText guid;
  if (!guid.Parse(platform::Utf8ToWide(braced).c_str())) return false;
  *guidText = guid.text;
  return true;
}

// Options of the form --name VALUE (or a bare --flag) after the positional
// arguments; anything else that starts with "--" is refused.
struct Options {
  // Positional arguments keep their order. Named ones are kept as pairs, repeats included, and Get
  // returns the first, so of "--mode A --mode B" the value A counts. A flag is stored with an
  // empty value and is asked for with Has.
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> named;

  // The pointer leads into the named list and stays valid only while no further option is added.
  // Null means the option was not given, which callers use to pick their default.
  const std::string* Get(const std::string& name) const {
    for (const auto& [n, v] : named) {
      if (n == name) return &v;
    }
    return nullptr;
  }
  bool Has(const std::string& name) const { return Get(name) != nullptr; }
};

// Sorts args from index first on into options. Callers pass 1 to skip the command alone, or 2 to
// skip the command and the endpoint. Each command names the options it takes, so an option of
// another command is refused as unknown.
bool ParseOptions(const std::vector<std::string>& args, size_t first,
                  const std::vector<std::string>& withValue, const std::vector<std::string>& flags,
                  Options* options, std::ostream& err) {
  for (size_t i = first; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Only two leading dashes make an option. A negative number such as -1200 has one dash and
    // stays positional, which lets it be given as a control's value.
    if (a.rfind("--", 0) != 0) {
      options->positional.push_back(a);
      continue;
    }
    const std::string name = a.substr(2);
    bool known = false;
    for (const std::string& w : withValue) {
      if (w != name) continue;
      if (i + 1 >= args.size()) {
        err << "apoctl: " << a << " needs a value\n";
        return false;
      }
      // The increment consumes the value, so the outer loop does not see it again as a positional
      // argument. It is taken as it stands, even if it starts with dashes. The check above keeps
      // the index inside args when the option comes last.
      options->named.emplace_back(name, args[++i]);
      known = true;
    }
    for (const std::string& f : flags) {
      if (f != name) continue;
      options->named.emplace_back(name, "");
      known = true;
    }
    if (!known) {
      err << "apoctl: unknown option " << a << "\n" << kUsageText;
      return false;
    }
  }
  return true;
}

// ---- Endpoints ------------------------------------------------------------------

ComPtr<IMMDeviceEnumerator> Enumerator() {
  ComPtr<IMMDeviceEnumerator> enumerator;
  if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                              reinterpret_cast<void**>(enumerator.ReleaseAndGetAddressOf())))) {
    // Callers test the pointer alone and never see the HRESULT, so a failed creation has to end in
    // an empty pointer.
    enumerator.Reset();
  }
  return enumerator;
}

// One endpoint as the tool found it, with the system's own description of
// it (product key, configuration file, description text).
struct Endpoint {
  // FindEndpoint fills this in and the handlers then work from it. The flow and guid pair
  // addresses the endpoint in the platform calls, while info supplies the product key and the
  // configuration path for the settings.
  EDataFlow flow = eRender;
  ZNTWString guid;
  ComPtr<IMMDevice> device;
  ZNTAPOEndpointInfo info;
};

// Turns the GUID of the command line into an Endpoint and prints the reason when it cannot. On
// false the structure may be partly filled, for example with the guid alone, so callers must not
// use it.
bool FindEndpoint(const std::string& text, Endpoint* endpoint, std::ostream& err) {
  if (!ParseGuid(text, &endpoint->guid)) {
    err << "apoctl: \"" << text << "\" is no endpoint GUID; write it as {xxxxxxxx-xxxx-xxxx-xxxx-"
        << "xxxxxxxxxxxx} (apoctl endpoints lists them)\n";
    return false;
  }
  ComPtr<IMMDeviceEnumerator> enumerator = Enumerator();
  if (!enumerator) {
    err << "apoctl: the device enumerator cannot be created\n";
    return false;
  }
  // A GUID alone does not tell its direction, while a device id depends on it. Both ids are
  // therefore tried, render first, and the first one the enumerator knows decides the flow. A
  // failed lookup just moves on to the next flow.
  for (EDataFlow flow : {eRender, eCapture}) {
    const ZNTWString id = platform::AudioEndpointDeviceId(flow, endpoint->guid);
    ComPtr<IMMDevice> device;
    if (FAILED(enumerator->GetDevice(id.c_str(), device.ReleaseAndGetAddressOf()))) continue;
    endpoint->flow = flow;
    endpoint->device = device;
    // The device can exist while its settings keys cannot be read. The search ends here with an
    // error instead of going on to capture, because the endpoint itself was found.
    if (!endpoint->info.Set(device.Get(), flow == eRender)) {
      err << "apoctl: the keys of endpoint " << Narrow(endpoint->guid)
          << " cannot be read; remove it and add it again (apoctl remove, apoctl add)\n";
      return false;
    }
    return true;
  }
  err << "apoctl: no endpoint " << Narrow(endpoint->guid)
      << "; apoctl endpoints lists them, apoctl add render|capture GUID adds one\n";
  return false;
}


// Returns the GUID part of the default endpoint's id, or an empty text when there is no default or
// its id cannot be read. ListEndpoints compares the result with the endpoints it prints, so an
// empty text simply marks none of them.
ZNTWString DefaultEndpointGuid(IMMDeviceEnumerator* enumerator, EDataFlow flow, ERole role) {
  ComPtr<IMMDevice> device;
  if (FAILED(enumerator->GetDefaultAudioEndpoint(flow, role, device.ReleaseAndGetAddressOf()))) {
    return {};
  }
  LPWSTR id = nullptr;
  if (FAILED(device->GetId(&id))) return {};
  ZNTWString text(id);
  // GetId hands over a buffer from the COM task allocator. It is copied first and then freed here,
  // so the code below works on the copy only.
  CoTaskMemFree(id);
  // Device ids have the form "{0.0.0.00000000}.{GUID}". The first part contains dots itself and a
  // GUID has none, so the last dot is the one that separates them.
  const size_t dot = text.rfind(u'.');
  return dot == ZNTWString::npos ? text : text.substr(dot + 1);
}

int ListEndpoints(std::ostream& out, std::ostream& err) {
  ComPtr<IMMDeviceEnumerator> enumerator = Enumerator();
  if (!enumerator) {
    err << "apoctl: the device enumerator cannot be created\n";
    return kFailed;
  }
  size_t shown = 0;
  for (EDataFlow flow : {eRender, eCapture}) {
    ComPtr<IMMDeviceCollection> devices;
    // The mask covers all states, so disabled, unplugged and absent endpoints are listed too;
    // their GUIDs are needed to bring them back with the state command.
    if (FAILED(enumerator->EnumAudioEndpoints(flow, DEVICE_STATEMASK_ALL,
                                              devices.ReleaseAndGetAddressOf()))) {
      err << "apoctl: the " << FlowName(flow) << " endpoints cannot be listed\n";
      return kFailed;
    }
    // The mark in the listing stands for the console role. An endpoint that is the default only
    // for multimedia or communications is shown without it.
    const ZNTWString defaultGuid = DefaultEndpointGuid(enumerator.Get(), flow, eConsole);
    UINT count = 0;
    devices->GetCount(&count);
    for (UINT i = 0; i < count; ++i) {
      ComPtr<IMMDevice> device;
      if (FAILED(devices->Item(i, device.ReleaseAndGetAddressOf()))) continue;
      LPWSTR id = nullptr;
      if (FAILED(device->GetId(&id))) continue;
      ZNTWString text(id);
      CoTaskMemFree(id);
      // Takes what follows the last dot. If there were none, rfind would give npos, and npos + 1
      // wraps to 0, so the whole id would be kept.
      const ZNTWString guid = text.substr(text.rfind(u'.') + 1);
      DWORD state = 0;
      device->GetState(&state);
      ZNTAPOEndpointInfo info;
      (void)info.Set(device.Get(), flow == eRender);
      // The result of Set is ignored above, so an endpoint whose keys cannot be read still gets
      // its row and can be found and removed. Field widths apply to one item each and must be set
      // again for every column; 11 leaves a blank after "notpresent".
      out << std::left << std::setw(8) << FlowName(flow) << Narrow(guid) << "  "
          << std::setw(11) << StateName(state)
          << (platform::EqualsAsciiNoCase(guid, defaultGuid) ? "default  " : "         ")
          << "effects " << (platform::AudioEndpointSystemEffectsDisabled(flow, guid) ? "off" : "on ") << "  \""
          << Trimmed(Narrow(info.description)) << "\"\n";
      ++shown;
    }
  }
  if (shown == 0) out << "no endpoints; apoctl add render|capture GUID adds one\n";
  return kDone;
}

// Checks the direction, the GUID and the state before the first write, so a mistyped command
// leaves the registry as it was. Without --state the endpoint is added as active.
int AddEndpoint(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Options options;
  if (!ParseOptions(args, 1, {"name", "state"}, {}, &options, err)) return kUsage;
  if (options.positional.size() != 2 ||
      (options.positional[0] != "render" && options.positional[0] != "capture")) {
    err << "apoctl: add takes render or capture and a GUID\n" << kUsageText;
    return kUsage;
  }
  const EDataFlow flow = options.positional[0] == "render" ? eRender : eCapture;
  ZNTWString guid;
  if (!ParseGuid(options.positional[1], &guid)) {
    err << "apoctl: \"" << options.positional[1] << "\" is no GUID; write {xxxxxxxx-xxxx-xxxx-"
        << "xxxx-xxxxxxxxxxxx}\n";
    return kUsage;
  }
  DWORD state = DEVICE_STATE_ACTIVE;
  if (const std::string* s = options.Get("state"); s != nullptr && !ParseState(*s, &state, err)) {
    return kUsage;
  }
  if (platform::AddAudioEndpoint(flow, guid, state) != ERROR_SUCCESS) {
    err << "apoctl: the endpoint cannot be written to the registry\n";
    return kFailed;
  }
  // The description is a property of the endpoint, so it can be written only after the endpoint
  // was added. If this write fails, the endpoint stays registered and the command reports failure.
  if (const std::string* name = options.Get("name")) {
    ZNTWString text = platform::Utf8ToWide(*name);
    PROPVARIANT value;
    value.vt = VT_LPWSTR;
    // The variant only borrows the buffer of text. That string must live until the call returns,
    // and the variant must not be cleared, because clearing would free memory that the string
    // owns.
    value.pwszVal = text.data();
    if (platform::SetAudioEndpointProperty(flow, guid, PKEY_Device_DeviceDesc, value) !=
        ERROR_SUCCESS) {
      err << "apoctl: the endpoint's name cannot be written\n";
      return kFailed;
    }
  }
  out << FlowName(flow) << " endpoint " << Narrow(guid) << " " << StateName(state) << "\n";
  return kDone;
}

// Handles the four commands that change an endpoint through the platform calls and need no
// configuration. Each branch checks its own argument count and prints its success line; a refused
// change falls through to the common error at the end, which is why result starts as success.
int EndpointCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const std::string& command = args[0];
  if (args.size() < 2) {
    err << "apoctl: " << command << " needs an endpoint GUID\n" << kUsageText;
    return kUsage;
  }
  Endpoint endpoint;
  if (!FindEndpoint(args[1], &endpoint, err)) return kUsage;
  LSTATUS result = ERROR_SUCCESS;
  if (command == "remove") {
    if (args.size() != 2) return Usage(err);
    result = platform::RemoveAudioEndpoint(endpoint.flow, endpoint.guid);
    if (result == ERROR_SUCCESS) out << "removed " << Narrow(endpoint.guid) << "\n";
  } else if (command == "state") {
    DWORD state = 0;
    if (args.size() != 3) return Usage(err);
    if (!ParseState(args[2], &state, err)) return kUsage;
    result = platform::SetAudioEndpointState(endpoint.flow, endpoint.guid, state);
    if (result == ERROR_SUCCESS) out << Narrow(endpoint.guid) << " " << StateName(state) << "\n";
  } else if (command == "default") {
    // Without a role the endpoint becomes the default for all three. A named role empties the list
    // first and then adds its match, so a list that is still empty means the name is unknown.
    std::vector<ERole> roles = {eConsole, eMultimedia, eCommunications};
    if (args.size() == 3) {
      const struct {
        const char* name;
        ERole role;
      } kRoles[] = {{"console", eConsole}, {"multimedia", eMultimedia},
                    {"communications", eCommunications}};
      roles.clear();
      for (const auto& r : kRoles) {
        if (args[2] == r.name) roles.push_back(r.role);
      }
      if (roles.empty()) {
        err << "apoctl: unknown role \"" << args[2]
            << "\"; use console, multimedia or communications\n";
        return kUsage;
      }
    } else if (args.size() != 2) {
      return Usage(err);
    }
    for (ERole role : roles) {
      // After the first failure the remaining roles are skipped and that error is kept for the
      // message. Roles set before it keep their new default.
      if (result == ERROR_SUCCESS) {
        result = platform::SetDefaultAudioEndpoint(endpoint.flow, role, endpoint.guid);
      }
    }
    if (result == ERROR_SUCCESS) {
      out << Narrow(endpoint.guid) << " is the default " << FlowName(endpoint.flow)
          << " endpoint\n";
    }
  } else {  // sysfx
    // Dispatch sends four commands here and three are handled above, so this branch can be sysfx
    // alone. With no further argument it only reads the setting and leaves before the common check
    // of result.
    if (args.size() == 2) {
      out << "system effects " << (platform::AudioEndpointSystemEffectsDisabled(endpoint.flow, endpoint.guid) ? "off" : "on")
          << "\n";
      return kDone;
    }
    if (args.size() != 3 || (args[2] != "on" && args[2] != "off")) {
      err << "apoctl: sysfx takes on or off\n";
      return kUsage;
    }
    // The stored setting says whether the effects are disabled, so the sense is turned round:
    // "off" passes true and "on" passes false.
    result = platform::SetAudioEndpointSystemEffectsDisabled(endpoint.flow, endpoint.guid,
                                                             args[2] == "off");
    if (result == ERROR_SUCCESS) out << "system effects " << args[2] << "\n";
  }
  if (result != ERROR_SUCCESS) {
    err << "apoctl: the registry refused the change (error " << result << ")\n";
    return kFailed;
  }
  return kDone;
}

// ---- The configuration ------------------------------------------------------------

// Loads the endpoint's configuration as the system does; on failure says
// what is wrong with the file and what to do.
bool LoadConfiguration(const Endpoint& endpoint, ZNTAPOConfigurationFile* config,
                       std::ostream& err) {
  // The host path is used in the messages only, to show a place the user can open. Load gets the
  // configured path as the endpoint names it.
  const std::string path = platform::HostPathFromPlatform(endpoint.info.configFile);
  const ConfigLoadStatus status = config->Load(endpoint.info.configFile, 0, kApoLocationPreBlue);
  switch (status) {
    case ConfigLoaded:
      return true;
    case ConfigNotSigned:
      err << "apoctl: the configuration " << path << " is not signed; the system refuses it. "
          << "Place the signed one there (the build makes <build>/config/znt_apo_config.xml; "
          << "./scripts/demo.sh places it)\n";
      return false;
    case ConfigUntrusted:
      err << "apoctl: the configuration " << path << " is signed by an identity the module does "
          << "not trust; sign it with the build's signing identity or build the module with "
          << "-DZNT_TRUSTED_CERTIFICATES naming its certificate\n";
      return false;
    case ConfigUnreadable:
      err << "apoctl: the configuration " << path << " is missing or cannot be read as a "
          << "configuration; place the signed configuration there (./scripts/demo.sh does)\n";
      return false;
    // The statuses with a remedy of their own are handled above. Any other one is reported with
    // its number, so it can still be told apart.
    default:
      err << "apoctl: the configuration " << path << " is incomplete (status "
          << static_cast<int>(status) << "): every mode needs an operating mode and a speaker "
          << "type, and the properties may not be empty\n";
      return false;
  }
}

// Gives the "MODE/SPEAKER" form that --mode is compared with and that the tool prints, so a mode
// copied from a listing is accepted unchanged. The name of the registry value comes from the key's
// ToString instead.
std::string ModeText(const ZNTAPOModeKey& key) {
  return key.GetOperatingMode().GetString() + "/" + key.GetSpeakerType().GetString();
}

// The mode the engine would run now: the stored key when it names a valid
// mode, else the configuration's default (as the mode selector reads it).
ZNTAPOModeKey CurrentModeKey(const Endpoint& endpoint, const ZNTAPOConfigurationFile& config,
                             bool* stored) {
  // Starts from the default and replaces it only when both opening and reading succeed, so the
  // caller gets a key in every case. *stored tells the two apart, which ShowModes and SelectMode
  // need for their remark about the default.
  ZNTAPOModeSelector selector;
  ZNTAPOModeKey key = config.GetDefaultModeKey();
  *stored = false;
  if (selector.Open(endpoint.info, config.GetDefaultModeKey())) {
    ZNTAPOModeKey read;
    if (selector.GetMode(read)) {
      key = read;
      *stored = true;
    }
  }
  return key;
}

// The operating mode named "MODE/SPEAKER", or the current one when text is null.
bool ChooseMode(const Endpoint& endpoint, const ZNTAPOConfigurationFile& config,
                const std::string* text, ZNTAPOOperatingMode* mode, std::ostream& err) {
  bool stored = false;
  const ZNTAPOModeKey current = CurrentModeKey(endpoint, config, &stored);
  for (const ZNTAPOOperatingMode& m : config.GetOperatingModes()) {
    // Without a text the keys are compared; with one the printed form must match exactly, case
    // included. The list is searched in both cases, so a current key that the configuration does
    // not contain ends in the error below, which names the modes that exist.
    if (text == nullptr ? m.GetModeKey() == current : ModeText(m.GetModeKey()) == *text) {
      *mode = m;
      return true;
    }
  }
  err << "apoctl: the configuration has no mode "
      << (text == nullptr ? ModeText(current) : *text) << "; its modes are:";
  for (const ZNTAPOOperatingMode& m : config.GetOperatingModes()) {
    err << " " << ModeText(m.GetModeKey());
  }
  err << "\n";
  return false;
}

// Marks the current mode with an asterisk and shows the configured values of its public controls.
// These come from the configuration; values stored for the endpoint are shown by PublicValues.
int ShowModes(const Endpoint& endpoint, std::ostream& out, std::ostream& err) {
  ZNTAPOConfigurationFile config;
  if (!LoadConfiguration(endpoint, &config, err)) return kFailed;
  bool stored = false;
  const ZNTAPOModeKey current = CurrentModeKey(endpoint, config, &stored);
  for (const ZNTAPOOperatingMode& m : config.GetOperatingModes()) {
    out << (m.GetModeKey() == current ? "* " : "  ") << ModeText(m.GetModeKey())
        << (m.IsAutoMic() ? "  (chosen by speaker type while a capture object runs)" : "");
    out << "\n    public:";
    for (const auto& [name, value] : m.GetPublicControls().values) {
      out << " " << name << "=" << value.GetString();
    }
    out << "\n";
  }
  if (!stored) out << "(no mode stored: the configuration's default is current)\n";
  return kDone;
}

// Writes entries as records into the REG_BINARY value valueName of the
// endpoint's key: over the records stored there (keepStored), or as the
// whole value. False with a message when the key or the value cannot be
// written.
bool WriteRecords(const Endpoint& endpoint, const ZNTWString& valueName,
                  const std::vector<PropertyEntry>& entries, bool keepStored, std::ostream& err) {
  KeyHandle key;
  // Opens the key, or creates it if it is absent. The handle is closed by its owner on each way
  // out of the function.
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, endpoint.info.productKey.c_str(), 0, nullptr, 0,
                      KEY_ALL_ACCESS, nullptr, key.out(), nullptr) != ERROR_SUCCESS) {
    err << "apoctl: the endpoint's key " << Narrow(endpoint.info.productKey)
        << " cannot be opened for writing\n";
    return false;
  }
  // The store works on the set it is given: reading fills it and writing saves all of it. The set
  // is declared first so that it outlives the store.
  ZNTPropertySet set;
  ZNTPropertySetRegistry store;
  store.SetPropertySet(&set);
  if (!store.SetKey(key.get())) {
    err << "apoctl: the endpoint's key cannot be used\n";
    return false;
  }
  if (keepStored) (void)store.ReadBinary(valueName.c_str(), false, false, false);  // absent: new
  // This must follow the read, so that new entries replace stored records of the same name while
  // the others survive. With A=1 and B=2 stored, writing B=5 with keepStored gives A=1 and B=5;
  // without it only B=5 would remain.
  for (const PropertyEntry& e : entries) set.Set(e.name.c_str(), e.value);
  if (!store.WriteBinary(valueName.c_str())) {
    err << "apoctl: the value \"" << Narrow(valueName) << "\" cannot be written\n";
    return false;
  }
  return true;
}

// Stores the mode key as the control application does: two wide texts in
// one REG_BINARY value of property records.
bool StoreModeKey(const Endpoint& endpoint, const ZNTAPOModeKey& modeKey, std::ostream& err) {
  ZNTWString mode, speaker;
  NarrowToWide(modeKey.GetOperatingMode().GetString().c_str(), mode);
  NarrowToWide(modeKey.GetSpeakerType().GetString().c_str(), speaker);
  // Both records are always written together and nothing stored is kept, so the value cannot
  // combine a new mode with the speaker type of an old one.
  return WriteRecords(endpoint, znt_names::kCurrentOpModeValue,
                      {{znt_names::kOperatingModeControlW, mode},
                       {znt_names::kSpeakerTypeControlW, speaker}},
                      false, err);
}

// Prints the current mode, or picks one by name and stores its key. The choice comes from the
// configuration's list, so a mode the configuration lacks is never stored.
int SelectMode(const std::vector<std::string>& args, const Endpoint& endpoint, std::ostream& out,
               std::ostream& err) {
  ZNTAPOConfigurationFile config;
  if (!LoadConfiguration(endpoint, &config, err)) return kFailed;
  bool stored = false;
  const ZNTAPOModeKey current = CurrentModeKey(endpoint, config, &stored);
  if (args.size() == 2) {
    out << ModeText(current) << (stored ? "" : " (the configuration's default)") << "\n";
    return kDone;
  }
  if (args.size() > 4) return Usage(err);
  // Without a speaker type, the current one stays when the mode has it;
  // otherwise the mode's only speaker type is taken.
  const std::string& wanted = args[2];
  const ZNTAPOOperatingMode* chosen = nullptr;
  int matches = 0;
  for (const ZNTAPOOperatingMode& m : config.GetOperatingModes()) {
    const ZNTAPOModeKey& key = m.GetModeKey();
    if (key.GetOperatingMode().GetString() != wanted) continue;
    if (args.size() == 4) {
      if (key.GetSpeakerType().GetString() == args[3]) chosen = &m;
      continue;
    }
    ++matches;
    // The first match is taken provisionally and one with the current speaker type replaces it.
    // With modes A/X and A/Y and a current speaker type Y, "A" first picks A/X and then A/Y. If
    // the current type is Z, A/X stays and the check below asks for a speaker type, because two
    // modes matched.
    if (chosen == nullptr || key.GetSpeakerType() == current.GetSpeakerType()) chosen = &m;
  }
  // More than one match means chosen was set in the loop, so it can be dereferenced here although
  // the null test comes later. A single match is accepted even if its speaker type differs from
  // the current one.
  if (args.size() == 3 && matches > 1 &&
      chosen->GetModeKey().GetSpeakerType() != current.GetSpeakerType()) {
    err << "apoctl: mode " << wanted << " exists for several speaker types; name one\n";
    return kUsage;
  }
  if (chosen == nullptr) {
    err << "apoctl: the configuration has no mode " << wanted
        << (args.size() == 4 ? "/" + args[3] : std::string()) << "; its modes are:";
    for (const ZNTAPOOperatingMode& m : config.GetOperatingModes()) {
      err << " " << ModeText(m.GetModeKey());
    }
    err << "\n";
    return kUsage;
  }
  if (!StoreModeKey(endpoint, chosen->GetModeKey(), err)) return kFailed;
  out << "mode " << ModeText(chosen->GetModeKey()) << "\n";
  return kDone;
}

// ---- Values ---------------------------------------------------------------------------

// The value text as the record of its kind: a whole number where the
// configured value (the example) is one, a wide text otherwise.
bool MakeValue(const std::string& name, const std::string& example, const std::string& text,
               boost::any* value, std::ostream& err) {
  ZNTLong number;
  // The configured value decides the kind, not the text typed. With 100 configured, "abc" is
  // refused; with "Off" configured, "1" is stored as a text. The number parsed here only serves as
  // a test and is overwritten by the parse of the new text.
  if (ParseLong(example, &number)) {
    if (!ParseLong(text, &number)) {
      err << "apoctl: " << name << " takes a whole number (configured: " << example << "), not \""
          << text << "\"\n";
      return false;
    }
    *value = number;
    return true;
  }
  ZNTWString wide;
  NarrowToWide(text.c_str(), wide);
  *value = wide;
  return true;
}

void PrintList(const ZNTKVCValueList& list, std::ostream& out) {
  for (const auto& [name, value] : list.values) out << name << " = " << value.GetString() << "\n";
}

// Prints records whose values are typed, so each goes through ValueToText first; PrintList is for
// lists that already hold texts. Both use the same "name = value" form.
void PrintSet(ZNTPropertySet& set, std::ostream& out) {
  std::vector<PropertyEntry> entries;
  set.GetEntries(entries);
  for (const PropertyEntry& e : entries) {
    std::string text;
    (void)ValueToText(e.value, text);
    out << Narrow(e.name) << " = " << text << "\n";
  }
}

// Sets one record of a REG_BINARY value; the other records stay.
bool StoreRecord(const Endpoint& endpoint, const ZNTWString& valueName, const std::string& name,
                 const boost::any& value, std::ostream& err) {
  ZNTWString wideName;
  NarrowToWide(name.c_str(), wideName);
  // Passing true for keepStored makes WriteRecords read the value before writing it, which is what
  // preserves the neighbouring records.
  return WriteRecords(endpoint, valueName, {{wideName, value}}, true, err);
}

// Global values belong to the endpoint and not to a mode, so this handler works without loading
// the configuration and remains usable when that file is missing or refused.
int GlobalValues(const std::vector<std::string>& args, const Endpoint& endpoint,
                 std::ostream& out, std::ostream& err) {
  if (args.size() == 2) {
    ZNTAPOGlobalSettings global;
    ZNTKVCValueList list;
    if (!global.Open(endpoint.info)) {
      err << "apoctl: the endpoint's key " << Narrow(endpoint.info.productKey)
          << " cannot be opened\n";
      return kFailed;
    }
    (void)global.GetValues(list, true);
    PrintList(list, out);
    return kDone;
  }
  if (args.size() != 4) return Usage(err);
  const std::string& name = args[2];
  // Only these two names are accepted, because the write below would otherwise create a record
  // under whatever name was typed. Both are switches, hence the limit to 0 and 1 that follows.
  if (name != znt_names::kProcessEnableControl && name != znt_names::kMicMonitorEnableControl) {
    err << "apoctl: unknown global value \"" << name << "\"; the global values are \""
        << znt_names::kProcessEnableControl << "\" and \"" << znt_names::kMicMonitorEnableControl
        << "\"\n";
    return kUsage;
  }
  ZNTLong number;
  if (!ParseLong(args[3], &number) || (number.value != 0 && number.value != 1)) {
    err << "apoctl: " << name << " takes 0 or 1, not \"" << args[3] << "\"\n";
    return kUsage;
  }
  if (!StoreRecord(endpoint, znt_names::kGlobalSettingsValue, name, number, err)) return kFailed;
  out << name << " = " << number.value << "\n";
  return kDone;
}

// With no positional argument it shows the values of the chosen mode, with a name and a value it
// stores one. Parsing begins at index 2, behind the command and the GUID, and --mode may stand
// before or after the pair.
int PublicValues(const std::vector<std::string>& args, const Endpoint& endpoint,
                 std::ostream& out, std::ostream& err) {
  Options options;
  if (!ParseOptions(args, 2, {"mode"}, {}, &options, err)) return kUsage;
  ZNTAPOConfigurationFile config;
  if (!LoadConfiguration(endpoint, &config, err)) return kFailed;
  ZNTAPOOperatingMode mode;
  if (!ChooseMode(endpoint, config, options.Get("mode"), &mode, err)) return kUsage;
  if (options.positional.empty()) {
    ZNTAPOPublicSettings settings;
    ZNTKVCValueList list;
    if (!settings.Open(endpoint.info, mode)) {
      err << "apoctl: the endpoint's key " << Narrow(endpoint.info.productKey)
          << " cannot be opened\n";
      return kFailed;
    }
    (void)settings.GetValues(list, true);
    out << "# " << ModeText(mode.GetModeKey()) << "\n";
    PrintList(list, out);
    return kDone;
  }
  if (options.positional.size() != 2) return Usage(err);
  const std::string& name = options.positional[0];
  // The control must be among the mode's public ones. The entry found also provides the configured
  // value, from which MakeValue takes the kind of record to write.
  const ZNTKVCValue* control = mode.GetPublicControls().Find(name.c_str());
  if (control == nullptr) {
    err << "apoctl: " << ModeText(mode.GetModeKey()) << " has no public control \"" << name
        << "\"; its public controls are:";
    for (const auto& [n, v] : mode.GetPublicControls().values) err << " " << n;
    err << "\n";
    return kUsage;
  }
  boost::any value;
  if (!MakeValue(name, control->GetString(), options.positional[1], &value, err)) return kUsage;
  // The mode key in text form names the registry value, so each mode has its own set of public
  // values and a change to one leaves the others alone.
  if (!StoreRecord(endpoint, mode.GetModeKey().ToString(), name, value, err)) return kFailed;
  out << ModeText(mode.GetModeKey()) << " " << name << " = " << options.positional[1] << "\n";
  return kDone;
}

int TunedValues(const std::vector<std::string>& args, const Endpoint& endpoint, std::ostream& out,
                std::ostream& err) {
  Options options;
  if (!ParseOptions(args, 2, {"mode", "hold"}, {}, &options, err)) return kUsage;
  ZNTAPOConfigurationFile config;
  if (!LoadConfiguration(endpoint, &config, err)) return kFailed;
  ZNTAPOOperatingMode mode;
  if (!ChooseMode(endpoint, config, options.Get("mode"), &mode, err)) return kUsage;
  // The name is built from the endpoint and the mode, so tuned values of two modes lie in separate
  // blocks.
  const ZNTWString blockName = ZNTAPOTunedSettings::MakeSharedMemoryName(endpoint.info, mode);
  if (options.positional.empty()) {
    out << "# " << ModeText(mode.GetModeKey()) << "\n";
    // Opening creates a block that does not exist, so a plain query asks first. Otherwise merely
    // looking would bring an empty block into being.
    if (!ZNTSharedMemory::Exists(blockName.c_str())) {
      out << "(no tuned values: no tuning tool holds the block)\n";
      return kDone;
    }
    ZNTPropertySet set;
    ZNTPropertySetSharedMem block;
    block.SetPropertySet(&set);
    if (!block.Open(blockName.c_str(), 0) || block.Load(true, true, true) != SHAREDPS_OK) {
      err << "apoctl: the tuned values cannot be read (the block is busy or damaged)\n";
      return kFailed;
    }
    PrintSet(set, out);
    return kDone;
  }
  if (options.positional.size() != 2) return Usage(err);
  const std::string& name = options.positional[0];
  const std::string& text = options.positional[1];
  boost::any value;
  // The tuning mode selects which values apply and is accepted without a look into the mode's
  // controls. Its range is checked here because no configured value is consulted for it.
  if (name == znt_names::kTuningModeControl) {
    ZNTLong number;
    if (!ParseLong(text, &number) || number.value < 0 || number.value > 3) {
      err << "apoctl: " << name << " takes 0 (public values), 1 (tuned, then public), 2 (public, "
          << "then tuned) or 3 (the mode's own values), not \"" << text << "\"\n";
      return kUsage;
    }
    value = number;
  } else {
    // Tuning searches all controls of the mode, not just the public ones, so it can reach values
    // that the public command refuses.
    const ZNTKVCValue* control = mode.GetAllControls().Find(name.c_str());
    if (control == nullptr) {
      err << "apoctl: " << ModeText(mode.GetModeKey()) << " has no control \"" << name
          << "\"; its controls are: " << znt_names::kTuningModeControl;
      for (const auto& [n, v] : mode.GetAllControls().values) err << ", " << n;
      err << "\n";
      return kUsage;
    }
    if (!MakeValue(name, control->GetString(), text, &value, err)) return kUsage;
  }
  // Has to be asked before Open, which creates the block. Afterwards a new block could no longer
  // be told from an old one, and the engine would not be told about it.
  const bool existed = ZNTSharedMemory::Exists(blockName.c_str());
  ZNTPropertySet set;
  ZNTPropertySetSharedMem block;
  block.SetPropertySet(&set);
  if (!block.Open(blockName.c_str(), 0)) {
    err << "apoctl: the tuned block cannot be opened: another account may own it (run as the "
        << "account that runs the host, or share ZNT_SHARED_GROUP)\n";
    return kFailed;
  }
  // The stored values are loaded before the new one is set, since Store writes back the set as a
  // whole. Without this step the other tuned values in the block would be lost.
  if (block.Load(true, true, true) != SHAREDPS_OK) {
    err << "apoctl: the tuned block is busy or damaged; try again\n";
    return kFailed;
  }
  ZNTWString wideName;
  NarrowToWide(name.c_str(), wideName);
  set.Set(wideName.c_str(), value);
  if (block.Store() != SHAREDPS_OK) {
    err << "apoctl: the tuned values cannot be stored (the block is busy or full)\n";
    return kFailed;
  }
  // The engine opens a tuned block only as it builds a chain. A new block is
  // announced by storing the current mode again: any write to the
  // endpoint's key makes the engine rebuild, and the rebuilt chain opens the
  // block; the mode stays what it was. A block of another mode waits for
  // that mode to be selected.
  bool stored = false;
  const ZNTAPOModeKey current = CurrentModeKey(endpoint, config, &stored);
  // An existing block needs no announcement, and one for a mode that is not current would cause a
  // rebuild for nothing. When no mode was stored before, this writes the configuration's default
  // as the stored one.
  if (!existed && mode.GetModeKey() == current && !StoreModeKey(endpoint, current, err)) {
    return kFailed;
  }
  out << ModeText(mode.GetModeKey()) << " tuned " << name << " = " << text << "\n";
  const std::string* hold = options.Get("hold");
  if (hold == nullptr) {
    out << "(the block lasts while a process holds it; --hold SECONDS keeps it)\n";
    return kDone;
  }
  ZNTLong seconds;
  if (!ParseLong(*hold, &seconds) || seconds.value < 0) {
    err << "apoctl: --hold takes a number of seconds (0: until Ctrl-C)\n";
    return kUsage;
  }
  out << "holding the tuned block" << (seconds.value == 0 ? " until Ctrl-C" : "") << "\n";
  out.flush();
  // From here on a stop signal ends the wait and not the process, so the function returns normally
  // and the destructor of block runs. Until then the open block is what keeps the tuned values
  // available.
  StopSignals signals;
  if (seconds.value == 0) {
    // The loop body is empty because the call does the waiting. One second is just the length of a
    // round; the 20 ms slices inside decide how soon Ctrl-C is noticed.
    while (SleepUnlessStopped(1000)) {
    }
  } else {
    (void)SleepUnlessStopped(seconds.value * 1000);
  }
  return kDone;
}

// ---- Meters --------------------------------------------------------------------------

double ToDb(float level) { return level > 0.0f ? 20.0 * std::log10(level) : -120.0; }

// Prints the levels once, or with --live redraws them until a count is reached or a signal
// arrives. The interval and count options are checked in both cases but take effect only in the
// live view.
int Meters(const std::vector<std::string>& args, const Endpoint& endpoint, std::ostream& out,
           std::ostream& err) {
  Options options;
  if (!ParseOptions(args, 2, {"interval", "count"}, {"live"}, &options, err)) return kUsage;
  if (!options.positional.empty()) return Usage(err);
  ZNTLong interval = 100, count = 0;
  if (const std::string* s = options.Get("interval");
      s != nullptr && (!ParseLong(*s, &interval) || interval.value < 10)) {
    err << "apoctl: --interval takes milliseconds, at least 10\n";
    return kUsage;
  }
  if (const std::string* s = options.Get("count");
      s != nullptr && (!ParseLong(*s, &count) || count.value < 1)) {
    err << "apoctl: --count takes a number of refreshes, at least 1\n";
    return kUsage;
  }
  const char* const kNames[2] = {"input", "output"};
  ZNTAPOSharedMeter meters[2];
  bool open[2] = {false, false};
  // Index 0 is the input and 1 the output, in line with kNames, and the same index selects the
  // meter to open. Either may be absent; the command gives up only when neither can be opened.
  for (UINT32 i = 0; i < 2; ++i) {
    ZNTWString name;
    ZNTAPOSharedMeter::MakeMeterName(endpoint.info, i, name);
    // Only a meter that the engine publishes is read: opening creates.
    open[i] = ZNTSharedMemory::Exists(name.c_str()) && meters[i].Open(endpoint.info, i);
  }
  if (!open[0] && !open[1]) {
    err << "apoctl: no meters of " << Narrow(endpoint.guid) << " are published: the engine "
        << "meters only while it runs a stream on the endpoint, with \"KAPO3-Metering Mode\" set "
        << "in the configuration\n";
    return kFailed;
  }
  const bool live = options.Has("live");
  StopSignals signals;
  std::ptrdiff_t lines = 0;  // of the frame shown last
  for (int refresh = 0;; ++refresh) {
    std::ostringstream frame;
    for (int i = 0; i < 2; ++i) {
      frame << std::left << std::setw(7) << kNames[i];
      if (!open[i]) {
        frame << "(not published)\n";
        continue;
      }
      std::vector<float> levels(ZNTAPOSharedMeter::kValueCount, 0.0f);
      // A meter that cannot be read at this moment costs one line in this frame and nothing more.
      // The live view tries it again at the next refresh.
      if (!meters[i].Exchange(levels, true)) {
        frame << "(busy)\n";
        continue;
      }
      for (size_t k = 0; k < levels.size(); ++k) {
        // In the live view a column stands for 2 dB. A level of 0.5 is about -6.0 dB, so (54.0 +
        // 60 - 60) / 2 rounds to 27 marks and 3 dots. Silence is given as -120 dB and has no
        // marks.
        const double db = ToDb(levels[k]);
        if (live) {
          // 30 columns from -60 dBFS to 0 dBFS.
          const int bars = db <= -60.0 ? 0 : static_cast<int>((db + 60.0) / 2.0 + 0.5);
          frame << (k == 0 ? "" : "       ") << k << " " << std::string(bars, '#')
                << std::string(30 - std::min(bars, 30), '.') << " " << std::fixed
                << std::setprecision(1) << std::right << std::setw(6) << db << std::left
                << " dBFS\n";
        } else {
          frame << " " << std::fixed << std::setprecision(6) << levels[k];
        }
      }
      if (!live) frame << "\n";
    }
    // The single reading prints raw linear levels with six decimals on one line per meter, while
    // the live view shows decibels. It leaves during the first round, so nothing is slept or
    // redrawn.
    if (!live) {
      out << frame.str();
      return kDone;
    }
    // Redraw in place: back to the top of the last frame, then the new one.
    const std::string text = frame.str();
    // The escape sequence moves the cursor up by the number of lines in the previous frame. That
    // number is counted anew for each frame, because a meter that is busy or not published takes
    // one line instead of one for each value.
    if (refresh > 0) out << "\x1b[" << lines << "A";
    lines = std::count(text.begin(), text.end(), '\n');
    out << text;
    out.flush();
    // refresh counts from 0, so with --count 3 the function returns after the frames 0, 1 and 2,
    // without a last wait. A count of 0 is the default when the option is absent and means no
    // limit.
    if (count.value > 0 && refresh + 1 >= count.value) return kDone;
    if (!SleepUnlessStopped(interval.value)) return kDone;
  }
}

// Commands that need no existing endpoint are dealt with first. The unknown command is refused
// before the GUID is looked at, so a typing error in the command is not reported as a missing
// endpoint.
int Dispatch(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return Usage(err);
  const std::string& command = args[0];
  if (command == "help" || command == "--help" || command == "-h") {
    out << kUsageText;
    return kDone;
  }
  if (command == "endpoints") return args.size() == 1 ? ListEndpoints(out, err) : Usage(err);
  if (command == "add") return AddEndpoint(args, out, err);
  if (command == "remove" || command == "state" || command == "default" || command == "sysfx") {
    return EndpointCommand(args, out, err);
  }
  const bool known = command == "modes" || command == "mode" || command == "global" ||
                     command == "public" || command == "tuned" || command == "meters";
  if (!known) {
    err << "apoctl: unknown command \"" << command << "\"\n" << kUsageText;
    return kUsage;
  }
  if (args.size() < 2) {
    err << "apoctl: " << command << " needs an endpoint GUID\n" << kUsageText;
    return kUsage;
  }
  Endpoint endpoint;
  if (!FindEndpoint(args[1], &endpoint, err)) return kUsage;
  if (command == "modes") return args.size() == 2 ? ShowModes(endpoint, out, err) : Usage(err);
  if (command == "mode") return SelectMode(args, endpoint, out, err);
  if (command == "global") return GlobalValues(args, endpoint, out, err);
  if (command == "public") return PublicValues(args, endpoint, out, err);
  if (command == "tuned") return TunedValues(args, endpoint, out, err);
  // The test of known above leaves only these names, so whatever reaches this point is the meters
  // command.
  return Meters(args, endpoint, out, err);
}

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Checked before COM or the registry is touched, so a problem with the platform root is reported
  // by itself and not as a failure of some later call.
  if (const std::string problem = platform::PlatformRootProblem(); !problem.empty()) {
    err << "apoctl: " << problem << "\n";
    return kFailed;
  }
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const int code = Dispatch(args, out, err);
  // Each successful initialisation needs one matching call, and that includes S_FALSE for a thread
  // that was initialised already; a failed one must not be balanced. The COM pointers are locals
  // of the handlers and were released when Dispatch returned, as they have to be before this call.
  if (SUCCEEDED(com)) CoUninitialize();
  return code;
}

}  // namespace apoctl
