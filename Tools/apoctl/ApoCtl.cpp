/*
 * Runs the apoctl command line: Run passes the words to Dispatch, which looks the command up in
 * the table built by Commands, lets CLI11 fill one Args, and calls the handler in the command's
 * row with an Io to write to. A handler that works on an existing endpoint resolves it through
 * FindEndpoint, loads the signed configuration if it needs modes or control names, and then reads
 * or writes property records in a registry value or a shared-memory block. Helpers that return an
 * exit code have already written their message when it is not kExitDone, so callers just pass the
 * code on. Dispatch checks the platform root and initialises COM before it runs a handler, with
 * help as the exception.
 */
#include "Tools/apoctl/ApoCtl.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "Core/engine/XmlSignatureCheck.h"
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
#include "Platform/cryptxml/Certificate.h"
#include "Platform/cryptxml/CryptXml.h"
#include "Platform/mmdevice/DeviceControl.h"
#include "Platform/mmdevice/MMDevice.h"
#include "Platform/module/PathTranslation.h"
#include "Platform/registry/Registry.h"
#include "Platform/registry/ScopedKey.h"
#include "Tools/common/Endpoints.h"
#include "Tools/common/ExitCodes.h"
#include "Tools/common/RegistryErrors.h"
#include "Tools/common/StopSignals.h"

namespace apoctl {
namespace {

using tools::kExitDone;
using tools::kExitFailed;
using tools::kExitUsage;
using Json = nlohmann::ordered_json;
using KeyHandle = platform::ScopedKey;

// What the command line gave: the positional words of the command and its
// options (each command uses the fields it defines), and the global flags.
struct Args {
  // The add command keeps its flow word here instead of a GUID, because its table row binds the
  // first positional word to this field.
  std::string endpoint;  // EP
  // An empty string stands for a word that was not given: the handlers test empty() and have no
  // separate flag, so an explicitly empty argument reads as absent. The command table uses indexes
  // 0 and 1.
  std::string words[3];  // the command's further positional words
  std::string name;      // --name
  std::string state;     // --state
  std::string mode;      // --mode
  // Kept as text until TunedValues parses it, so that empty (no hold) stays distinct from "0"
  // (hold until stopped).
  std::string hold;      // --hold
  std::string interval;  // --interval
  std::string count;     // --count
  // Set through the one table option whose field is null; Dispatch binds such options here instead
  // of to a text field.
  bool live = false;
  bool json = false;
  bool quiet = false;
};

// Where a command writes: figures to out (as text or JSON), confirmations to
// out unless quiet, messages to err.
struct Io {
  std::ostream& out;
  std::ostream& err;
  bool json = false;
  bool quiet = false;

  // A confirmation of a change: neither with --quiet nor with --json.
  std::ostream& Said() {
    // One discard stream serves every Io and is emptied on each call, so suppressed confirmations
    // do not pile up. Callers can write to the result without testing the flags themselves.
    static std::ostringstream discard;
    if (!quiet && !json) return out;
    discard.str({});
    return discard;
  }
  void PrintJson(const Json& value) { out << value.dump(2) << "\n"; }
};

std::string Narrow(const ZNTWString& text) { return platform::WideToUtf8(text); }

// Text without blanks at either end (a description without its prefix
// starts with one).
std::string Trimmed(const std::string& text) {
  // Text of nothing but blanks has no first non-blank and gives an empty string, which keeps npos
  // out of substr. Otherwise the length runs from the first to the last non-blank: "  Mic " has
  // them at 2 and 4, so 4 - 2 + 1 = 3 characters remain. Only spaces count as blanks; tabs stay.
  const size_t first = text.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// ---- Names given on the command line ----------------------------------------

const struct {
  // The names serve both directions: StateName prints them and ParseState accepts them, so
  // whatever endpoints shows for these states can be typed back.
  const char* name;
  DWORD state;
} kStates[] = {
    {"active", DEVICE_STATE_ACTIVE},
    {"disabled", DEVICE_STATE_DISABLED},
    {"notpresent", DEVICE_STATE_NOTPRESENT},
    {"unplugged", DEVICE_STATE_UNPLUGGED},
};

// Compares for equality, not bits, so a value that is not exactly one of the four states is
// printed as a number. The 0 that ListEndpoints starts from, for instance, would show as "state
// 0".
std::string StateName(DWORD state) {
  for (const auto& s : kStates) {
    if (s.state == state) return s.name;
  }
  return "state " + std::to_string(state);
}

// Writes *state only on a match, so a caller's initial value survives a refusal. Matching is exact
// and case-sensitive: "Active" is refused. The message is written here, and callers only return
// kExitUsage.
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

// A whole number in the system's 32-bit range, as the stores hold it.
bool ParseLong(const std::string& text, ZNTLong* value) { return TextToLong(text, *value); }

// ---- Endpoints ------------------------------------------------------------------

// One endpoint as the tool found it, with the system's own description of
// it (product key, configuration file, description text).
struct Endpoint {
  // Flow and GUID together address the endpoint in the platform calls that change it, while info
  // supplies the registry key and the configuration path that the stores work with. FindEndpoint
  // fills all four.
  EDataFlow flow = eRender;
  ZNTWString guid;
  ComPtr<IMMDevice> device;
  ZNTAPOEndpointInfo info;
};

// An endpoint that the device API does not find is either absent or in a
// registry that could not be read; the endpoint keys tell which.
LSTATUS EndpointKeyStatus(const ZNTWString& guid) {
  // Starts at "not found" and lets any other result replace it, so "not found" comes back only
  // when neither flow has the key. If both flows give something else, the capture result stands:
  // access denied for render followed by success for capture returns success. Callers therefore
  // treat both success and "not found" as a registry that can be read.
  LSTATUS result = ERROR_FILE_NOT_FOUND;
  for (EDataFlow flow : {eRender, eCapture}) {
    KeyHandle key;
    const LSTATUS r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, platform::AudioEndpointKeyPath(flow, guid).c_str(),
                                    0, KEY_READ, key.out());
    if (r != ERROR_FILE_NOT_FOUND) result = r;
  }
  return result;
}

// The endpoint named by `text` among the render, then the capture
// endpoints. Anything but kExitDone has been reported.
int FindEndpoint(const std::string& text, Endpoint* endpoint, std::ostream& err) {
  // The exit code separates what the user can correct (no endpoint, no GUID, an unknown GUID:
  // kExitUsage) from trouble in the system (registry, enumerator, unreadable keys: kExitFailed).
  // Use *endpoint only after kExitDone; when info cannot be set, the other three fields are
  // already filled.
  if (text.empty()) {
    err << "apoctl: the command needs an endpoint GUID (apoctl endpoints lists them)\n";
    return kExitUsage;
  }
  tools::FoundEndpoint found;
  std::string error;
  switch (tools::FindEndpoint(text, {eRender, eCapture}, &found, &error)) {
    case tools::Lookup::kFound:
      break;
    case tools::Lookup::kNotAGuid:
      err << "apoctl: " << error << "\n";
      return kExitUsage;
    case tools::Lookup::kNotFound: {
      // The result of ParseGuid can be dropped because text that is no GUID was answered by the
      // case above. The parsed form is needed to probe the endpoint keys.
      ZNTWString guid;
      (void)tools::ParseGuid(text, &guid);
      // Success is let through as well as "not found": a key that opens shows that the registry
      // can be read, so the lookup's own message is the fitting one. Any other status means that
      // the endpoint may exist but could not be seen.
      if (const LSTATUS r = EndpointKeyStatus(guid); r != ERROR_FILE_NOT_FOUND && r != ERROR_SUCCESS) {
        err << "apoctl: " << tools::RegistryFailure("looking up endpoint " + Narrow(guid), r) << "\n";
        return kExitFailed;
      }
      err << "apoctl: " << error << "\n";
      return kExitUsage;
    }
    case tools::Lookup::kNoEnumerator:
      err << "apoctl: " << error << "\n";
      return kExitFailed;
  }
  endpoint->flow = found.flow;
  endpoint->guid = found.guid;
  endpoint->device = found.device;
  if (!endpoint->info.Set(found.device.Get(), found.flow == eRender)) {
    err << "apoctl: the keys of endpoint " << Narrow(found.guid) << " cannot be read ("
        << tools::RegistryDatabaseNamed() << "); remove it and add it again (apoctl remove, apoctl add)\n";
    return kExitFailed;
  }
  return kExitDone;
}

// The error of a registry change, with its cause and the database file.
int RegistryRefused(const std::string& what, LSTATUS status, std::ostream& err) {
  // Returns kExitFailed whatever the status, so a handler can report and leave in a single return
  // statement.
  err << "apoctl: " << tools::RegistryFailure(what, status) << "\n";
  return kExitFailed;
}

// Collects text and JSON side by side in one pass and prints only after both flows were
// enumerated. A flow that cannot be listed therefore gives an error and no partial list, while a
// single device that yields no item or id is left out and the listing goes on.
int ListEndpoints(Args&, Io& io) {
  ComPtr<IMMDeviceEnumerator> enumerator = tools::DeviceEnumerator();
  if (!enumerator) {
    io.err << "apoctl: the device enumerator cannot be created\n";
    return kExitFailed;
  }
  Json list = Json::array();
  std::ostringstream text;
  for (EDataFlow flow : {eRender, eCapture}) {
    ComPtr<IMMDeviceCollection> devices;
    if (const HRESULT hr = enumerator->EnumAudioEndpoints(flow, DEVICE_STATEMASK_ALL, devices.ReleaseAndGetAddressOf());
        FAILED(hr)) {
      // An HRESULT made from a Win32 error carries that error in its low 16 bits: 0x80070005 gives
      // 5, access denied. RegistryFailure needs the plain status to name the cause.
      io.err << "apoctl: "
             << tools::RegistryFailure(std::string("listing the ") + tools::FlowName(flow) + " endpoints",
                                       static_cast<LSTATUS>(hr & 0xFFFF))
             << "\n";
      return kExitFailed;
    }
    // Looked up once per flow, and for the console role only. An endpoint that is the default just
    // for communications is not marked.
    const ZNTWString defaultGuid = tools::DefaultEndpointGuid(enumerator.Get(), flow, eConsole);
    UINT count = 0;
    devices->GetCount(&count);
    for (UINT i = 0; i < count; ++i) {
      ComPtr<IMMDevice> device;
      if (FAILED(devices->Item(i, device.ReleaseAndGetAddressOf()))) continue;
      LPWSTR id = nullptr;
      if (FAILED(device->GetId(&id))) continue;
      // GetId hands the string over to its caller, so it has to be freed here, and the GUID must
      // be taken out of it before that.
      const ZNTWString guid = tools::EndpointGuidOfId(id);
      CoTaskMemFree(id);
      DWORD state = 0;
      device->GetState(&state);
      // The result of Set is dropped on purpose: an endpoint whose keys cannot be read still
      // belongs in the list, with whatever description info then holds.
      ZNTAPOEndpointInfo info;
      (void)info.Set(device.Get(), flow == eRender);
      const bool isDefault = platform::EqualsAsciiNoCase(guid, defaultGuid);
      const bool effectsOff = platform::AudioEndpointSystemEffectsDisabled(flow, guid);
      const std::string description = Trimmed(Narrow(info.description));
      // setw holds for the next item only, so each padded column sets its own width, while left
      // stays in force. Width 8 fits "capture" and a blank; width 11 fits "notpresent" and a
      // blank.
      text << std::left << std::setw(8) << tools::FlowName(flow) << Narrow(guid) << "  "
           << std::setw(11) << StateName(state) << (isDefault ? "default  " : "         ")
           << "effects " << (effectsOff ? "off" : "on ") << "  \"" << description << "\"\n";
      list.push_back({{"flow", tools::FlowName(flow)},
                      {"guid", Narrow(guid)},
                      {"state", StateName(state)},
                      {"default", isDefault},
                      {"systemEffects", !effectsOff},
                      {"description", description}});
    }
  }
  // An empty list goes out as [] with --json, not as the hint, so that a program reading the
  // output can still parse it.
  if (io.json) {
    io.PrintJson(list);
  } else if (list.empty()) {
    io.out << "no endpoints; apoctl add render|capture GUID adds one\n";
  } else {
    io.out << text.str();
  }
  return kExitDone;
}

// Checks every word before it touches the registry, then makes sure that the id is free in both
// flows, and only then writes. The description comes last because it is a property of an endpoint
// that must already exist.
int AddEndpoint(Args& args, Io& io) {
  const std::string& flowText = args.endpoint;  // the first word: render or capture
  if (flowText != "render" && flowText != "capture") {
    io.err << "apoctl: add takes render or capture and a GUID (apoctl add --help)\n";
    return kExitUsage;
  }
  const EDataFlow flow = flowText == "render" ? eRender : eCapture;
  ZNTWString guid;
  if (!tools::ParseGuid(args.words[0], &guid)) {
    io.err << "apoctl: \"" << args.words[0] << "\" is no GUID; write {xxxxxxxx-xxxx-xxxx-"
           << "xxxx-xxxxxxxxxxxx}\n";
    return kExitUsage;
  }
  DWORD state = DEVICE_STATE_ACTIVE;
  if (!args.state.empty() && !ParseState(args.state, &state, io.err)) return kExitUsage;
  // One id names one endpoint: the device API finds an endpoint by its GUID
  // in either flow.
  tools::FoundEndpoint existing;
  std::string error;
  if (tools::FindEndpoint(Narrow(guid), {eRender, eCapture}, &existing, &error) ==
      tools::Lookup::kFound) {
    io.err << "apoctl: " << Narrow(guid) << " is already a " << tools::FlowName(existing.flow)
           << " endpoint; an id names one endpoint (apoctl state changes its state, apoctl "
           << "remove removes it)\n";
    return kExitUsage;
  }
  // The lookup above also misses an endpoint when the registry cannot be read. This probe stops
  // the command then, so that an id is not taken for free merely because nothing could be read.
  if (const LSTATUS r = EndpointKeyStatus(guid); r != ERROR_FILE_NOT_FOUND && r != ERROR_SUCCESS) {
    return RegistryRefused("looking up endpoint " + Narrow(guid), r, io.err);
  }
  if (const LSTATUS r = platform::AddAudioEndpoint(flow, guid, state); r != ERROR_SUCCESS) {
    return RegistryRefused("writing the endpoint", r, io.err);
  }
  if (!args.name.empty()) {
    // The PROPVARIANT only points at the characters of this string, so the string must live until
    // the property is written. It is also why the variant must not be cleared with
    // PropVariantClear, which would free memory that belongs to the string.
    ZNTWString text = platform::Utf8ToWide(args.name);
    PROPVARIANT value;
    value.vt = VT_LPWSTR;
    value.pwszVal = text.data();
    if (const LSTATUS r = platform::SetAudioEndpointProperty(flow, guid, PKEY_Device_DeviceDesc, value);
        r != ERROR_SUCCESS) {
      return RegistryRefused("writing the endpoint's name", r, io.err);
    }
  }
  io.Said() << tools::FlowName(flow) << " endpoint " << Narrow(guid) << " " << StateName(state) << "\n";
  return kExitDone;
}

int RemoveEndpoint(Args& args, Io& io) {
  Endpoint endpoint;
  if (const int r = FindEndpoint(args.endpoint, &endpoint, io.err); r != kExitDone) return r;
  if (const LSTATUS r = platform::RemoveAudioEndpoint(endpoint.flow, endpoint.guid); r != ERROR_SUCCESS) {
    return RegistryRefused("removing the endpoint", r, io.err);
  }
  io.Said() << "removed " << Narrow(endpoint.guid) << "\n";
  return kExitDone;
}

// Unlike add, which falls back to active, this command has no default state: a missing word is a
// usage error. The endpoint is resolved first, so an unknown endpoint is reported before a wrong
// state name.
int SetState(Args& args, Io& io) {
  Endpoint endpoint;
  if (const int r = FindEndpoint(args.endpoint, &endpoint, io.err); r != kExitDone) return r;
  DWORD state = 0;
  if (args.words[0].empty()) {
    io.err << "apoctl: state takes active, disabled, notpresent or unplugged\n";
    return kExitUsage;
  }
  if (!ParseState(args.words[0], &state, io.err)) return kExitUsage;
  if (const LSTATUS r = platform::SetAudioEndpointState(endpoint.flow, endpoint.guid, state);
      r != ERROR_SUCCESS) {
    return RegistryRefused("writing the endpoint's state", r, io.err);
  }
  io.Said() << Narrow(endpoint.guid) << " " << StateName(state) << "\n";
  return kExitDone;
}

int SetDefault(Args& args, Io& io) {
  Endpoint endpoint;
  if (const int r = FindEndpoint(args.endpoint, &endpoint, io.err); r != kExitDone) return r;
  // All three roles are the default; a role word narrows the list to one. The list is cleared
  // before the names are compared, so a list that is still empty afterwards means the word matched
  // no role.
  std::vector<ERole> roles = {eConsole, eMultimedia, eCommunications};
  if (!args.words[0].empty()) {
    const struct {
      const char* name;
      ERole role;
    } kRoles[] = {{"console", eConsole}, {"multimedia", eMultimedia}, {"communications", eCommunications}};
    roles.clear();
    for (const auto& r : kRoles) {
      if (args.words[0] == r.name) roles.push_back(r.role);
    }
    if (roles.empty()) {
      io.err << "apoctl: unknown role \"" << args.words[0]
             << "\"; use console, multimedia or communications\n";
      return kExitUsage;
    }
  }
  // Each role is a separate write and the first failure ends the command, with the roles before it
  // already changed.
  for (ERole role : roles) {
    if (const LSTATUS r = platform::SetDefaultAudioEndpoint(endpoint.flow, role, endpoint.guid);
        r != ERROR_SUCCESS) {
      return RegistryRefused("making the endpoint the default", r, io.err);
    }
  }
  io.Said() << Narrow(endpoint.guid) << " is the default " << tools::FlowName(endpoint.flow) << " endpoint\n";
  return kExitDone;
}

// The platform stores the switch as "disabled", while the command line and the JSON speak of
// effects being on. The sense is turned round at both ends: "off" writes true, and a stored true
// reads back as "off" or "systemEffects": false.
int SystemEffects(Args& args, Io& io) {
  Endpoint endpoint;
  if (const int r = FindEndpoint(args.endpoint, &endpoint, io.err); r != kExitDone) return r;
  const std::string& wanted = args.words[0];
  if (wanted.empty()) {
    const bool off = platform::AudioEndpointSystemEffectsDisabled(endpoint.flow, endpoint.guid);
    if (io.json) {
      io.PrintJson({{"systemEffects", !off}});
    } else {
      io.out << "system effects " << (off ? "off" : "on") << "\n";
    }
    return kExitDone;
  }
  if (wanted != "on" && wanted != "off") {
    io.err << "apoctl: sysfx takes on or off\n";
    return kExitUsage;
  }
  if (const LSTATUS r = platform::SetAudioEndpointSystemEffectsDisabled(endpoint.flow, endpoint.guid,
                                                                        wanted == "off");
      r != ERROR_SUCCESS) {
    return RegistryRefused("writing the system-effects switch", r, io.err);
  }
  io.Said() << "system effects " << wanted << "\n";
  return kExitDone;
}

// ---- The configuration ------------------------------------------------------------

// True when the file's first signature no longer matches the document: its
// digest, which does not depend on who signed, fails with a trusted key.
bool ChangedAfterSigning(const ZNTWString& platformPath) {
  // Serves only to word a refusal: LoadConfiguration calls it after the file has already been
  // rejected. Every failure on the way (unreadable file, no XML document, no signature, no usable
  // certificate) gives false, which leads to the message about an unknown signer.
  BYTE* buffer = nullptr;
  DWORD size = 0;
  if (FAILED(ReadWholeFile(platformPath.c_str(), &buffer, &size))) return false;
  // The blob below only points into the file buffer, so the buffer is held until the function
  // returns, after the document has been closed.
  const LocalBuffer owned(buffer);
  CRYPT_XML_BLOB blob{CRYPT_XML_CHARSET_AUTO, size, buffer};
  HCRYPTXML document = nullptr;
  if (FAILED(CryptXmlOpenToDecode(nullptr, 0, nullptr, 0, &blob, &document))) return false;
  bool changed = false;
  const CRYPT_XML_DOC_CTXT* context = nullptr;
  if (SUCCEEDED(CryptXmlGetDocContext(document, &context)) && context->cSignature > 0) {
    HCRYPTXML signature = context->rgpSignature[0]->hSignature;
    // Verification needs some public key even though the digest result does not depend on which
    // one. Up to three trusted certificates are tried: an empty slot or one that cannot be decoded
    // is skipped, and the loop ends at the first that shows a digest error.
    for (UINT32 index = 0; index < 3 && !changed; ++index) {
      const std::vector<BYTE> certificate = GetTrustedCertificates(index);
      if (certificate.empty()) continue;
      PCCERT_CONTEXT cert = CertCreateCertificateContext(
          X509_ASN_ENCODING, certificate.data(), static_cast<DWORD>(certificate.size()));
      if (cert == nullptr) continue;
      BCRYPT_KEY_HANDLE key = nullptr;
      if (CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, &cert->pCertInfo->SubjectPublicKeyInfo,
                                      CRYPT_OID_INFO_PUBKEY_SIGN_KEY_FLAG, nullptr, &key)) {
        (void)CryptXmlVerifySignature(signature, key, 0);
        // The return value of the verification is dropped, because a key that did not sign the
        // file makes it fail too. The status flags tell the cases apart: only the digest bit says
        // that the content differs from what was signed.
        CRYPT_XML_STATUS status{sizeof(CRYPT_XML_STATUS), 0, 0};
        changed = SUCCEEDED(CryptXmlGetStatus(signature, &status)) &&
                  (status.dwErrorStatus & CRYPT_XML_STATUS_ERROR_DIGEST_INVALID) != 0;
        BCryptDestroyKey(key);
      }
      CertFreeCertificateContext(cert);
    }
  }
  CryptXmlClose(document);
  return changed;
}

// Loads the endpoint's configuration as the system does; on failure says
// what is wrong with the file and what to do.
bool LoadConfiguration(const Endpoint& endpoint, ZNTAPOConfigurationFile* config,
                       std::ostream& err) {
  // The host form of the path is for the messages, so that it can be used in a shell on this
  // machine. The load itself, like ChangedAfterSigning, takes the platform form.
  const std::string path = platform::HostPathFromPlatform(endpoint.info.configFile);
  const ConfigLoadStatus status = config->Load(endpoint.info.configFile, 0, kApoLocationPreBlue);
  switch (status) {
    case ConfigLoaded:
      return true;
    case ConfigNotSigned:
      err << "apoctl: the configuration " << path << " is not signed; the system refuses it. "
          << "Sign it with scripts/sign-config.sh \"" << path << "\" (or place the signed one "
          << "there: the build makes <build>/config/znt_apo_config.xml)\n";
      return false;
    case ConfigUntrusted:
      // An edited file and a file signed by a stranger both arrive as ConfigUntrusted. The digest
      // check separates them because the remedies differ: signing again in the first case, another
      // identity or a rebuilt module in the second.
      if (ChangedAfterSigning(endpoint.info.configFile)) {
        err << "apoctl: the configuration " << path << " was changed after it was signed: its "
            << "content no longer matches its signature, so the system refuses it. Sign it again: "
            << "scripts/sign-config.sh \"" << path << "\" (with the development key of "
            << "build/release; --build DIR for another build's, --key KEY.pem for a key the module "
            << "was built to trust)\n";
        return false;
      }
      err << "apoctl: the configuration " << path << " is signed by an identity the module does "
          << "not trust; sign it with the build's signing identity (scripts/sign-config.sh \"" << path
          << "\") or build the module with -DZNT_TRUSTED_CERTIFICATES naming its certificate\n";
      return false;
    case ConfigUnreadable:
      err << "apoctl: the configuration " << path << " is missing or cannot be read as a "
          << "configuration; place the signed configuration there (scripts/setup-root.sh does)\n";
      return false;
    default:
      err << "apoctl: the configuration " << path << " is incomplete (status "
          << static_cast<int>(status) << "): every mode needs an operating mode and a speaker "
          << "type, and the properties may not be empty\n";
      return false;
  }
}

// This is also the form that --mode is compared with, for example "Movie/Speakers". A change here
// changes what users have to type, as well as the text and JSON output.
std::string ModeText(const ZNTAPOModeKey& key) {
  return key.GetOperatingMode().GetString() + "/" + key.GetSpeakerType().GetString();
}

// ---- Stored records ---------------------------------------------------------------

enum class Stored { kRecords, kAbsent, kFailed };

// Reads the REG_BINARY value `valueName` of the endpoint's key as property
// records into `set`. kAbsent when nothing is stored; kFailed, reported with
// the cause and the database file, when the key or the value cannot be read
// or the value holds no records: a failed read is never taken for defaults.
Stored ReadStored(const Endpoint& endpoint, const ZNTWString& valueName, ZNTPropertySet* set,
                  std::ostream& err) {
  const std::string where = "HKLM\\" + Narrow(endpoint.info.productKey);
  KeyHandle key;
  LSTATUS r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, endpoint.info.productKey.c_str(), 0, KEY_QUERY_VALUE,
                            key.out());
  if (r == ERROR_FILE_NOT_FOUND) return Stored::kAbsent;  // nothing stored for the endpoint yet
  if (r != ERROR_SUCCESS) {
    err << "apoctl: " << tools::RegistryFailure("opening the endpoint's key " + where, r) << "\n";
    return Stored::kFailed;
  }
  DWORD type = 0;
  DWORD size = 0;
  // Asks for the type and size without a buffer. This sets an absent value and a registry error
  // apart before ReadBinary runs, since ReadBinary returns only true or false and could not say
  // which of them happened.
  r = RegQueryValueExW(key.get(), valueName.c_str(), nullptr, &type, nullptr, &size);
  if (r == ERROR_FILE_NOT_FOUND) return Stored::kAbsent;
  if (r != ERROR_SUCCESS) {
    err << "apoctl: "
        << tools::RegistryFailure("reading the value \"" + Narrow(valueName) + "\" of " + where, r) << "\n";
    return Stored::kFailed;
  }
  // The store works on the caller's set, so the records read below land there directly. Set and
  // key must both be attached before ReadBinary.
  ZNTPropertySetRegistry store;
  store.SetPropertySet(set);
  // The tests run in this order and stop at the first that fails, so a value of another registry
  // type is never parsed as records.
  if (type != REG_BINARY || !store.SetKey(key.get()) ||
      !store.ReadBinary(valueName.c_str(), /*merge=*/false, /*overwriteExisting=*/false,
                        /*addMissing=*/false)) {
    err << "apoctl: the value \"" << Narrow(valueName) << "\" of " << where << " is damaged: it "
        << "holds no property records (" << tools::RegistryDatabaseNamed()
        << "); apoctl reset " << Narrow(endpoint.guid) << " writes the configuration's defaults\n";
    return Stored::kFailed;
  }
  return Stored::kRecords;
}

// The mode the engine would run now: the stored key when it names a valid
// mode, else the configuration's default (as the mode selector reads it).
// False, reported, when the stored mode cannot be read.
bool CurrentModeKey(const Endpoint& endpoint, const ZNTAPOConfigurationFile& config,
                    ZNTAPOModeKey* key, bool* stored, std::ostream& err) {
  // The records in raw are thrown away; the read is a probe. The selector below answers only true
  // or false, so a damaged value would look the same as no stored mode and the default would be
  // shown as current.
  ZNTPropertySet raw;
  if (ReadStored(endpoint, znt_names::kCurrentOpModeValue, &raw, err) == Stored::kFailed) return false;
  ZNTAPOModeSelector selector;
  *key = config.GetDefaultModeKey();
  *stored = false;
  // The default is already in place and is replaced only when the selector opens and returns a
  // mode. *stored therefore tells callers whether *key came from the endpoint's key or from the
  // configuration.
  if (selector.Open(endpoint.info, config.GetDefaultModeKey())) {
    ZNTAPOModeKey read;
    if (selector.GetMode(read)) {
      *key = read;
      *stored = true;
    }
  }
  return true;
}

// The operating mode named "MODE/SPEAKER", or the current one when text is
// empty. Anything but kExitDone has been reported.
int ChooseMode(const Endpoint& endpoint, const ZNTAPOConfigurationFile& config,
               const std::string& text, ZNTAPOOperatingMode* mode, std::ostream& err) {
  // The current mode is read even when text names another one, so a stored mode that cannot be
  // read fails the command in either case.
  bool stored = false;
  ZNTAPOModeKey current;
  if (!CurrentModeKey(endpoint, config, &current, &stored, err)) return kExitFailed;
  for (const ZNTAPOOperatingMode& m : config.GetOperatingModes()) {
    // With no text the key is compared with the current one; with text the "MODE/SPEAKER" form
    // must match exactly, including case. The first match is copied out.
    if (text.empty() ? m.GetModeKey() == current : ModeText(m.GetModeKey()) == text) {
      *mode = m;
      return kExitDone;
    }
  }
  // Reached with empty text too, when the current mode is not among the modes of this
  // configuration; the message then names that mode.
  err << "apoctl: the configuration has no mode " << (text.empty() ? ModeText(current) : text)
      << "; its modes are:";
  for (const ZNTAPOOperatingMode& m : config.GetOperatingModes()) err << " " << ModeText(m.GetModeKey());
  err << "\n";
  return kExitUsage;
}

// Writes entries as records into the REG_BINARY value valueName of the
// endpoint's key: over the records stored there (keepStored), or as the
// whole value. False with a message when the key or the value cannot be
// written.
bool WriteRecords(const Endpoint& endpoint, const ZNTWString& valueName,
                  const std::vector<PropertyEntry>& entries, bool keepStored, std::ostream& err) {
  const std::string where = "HKLM\\" + Narrow(endpoint.info.productKey);
  KeyHandle key;
  // Creates the key when it is missing, so the first setting for an endpoint needs no preparation.
  // ReadStored, by contrast, only opens it and reports absence.
  if (const LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, endpoint.info.productKey.c_str(), 0,
                                        nullptr, 0, KEY_ALL_ACCESS, nullptr, key.out(), nullptr);
      r != ERROR_SUCCESS) {
    err << "apoctl: " << tools::RegistryFailure("opening the endpoint's key " + where + " for writing", r)
        << "\n";
    return false;
  }
  ZNTPropertySet set;
  ZNTPropertySetRegistry store;
  store.SetPropertySet(&set);
  if (!store.SetKey(key.get())) {
    err << "apoctl: the endpoint's key " << where << " cannot be used (" << tools::RegistryDatabaseNamed()
        << ")\n";
    return false;
  }
  // The stored records must be in the set before the new entries are laid over them. With A = 1
  // and B = 2 stored and B = 3 given, the value is written back as A = 1, B = 3; without
  // keepStored only B = 3 would remain.
  if (keepStored)
    (void)store.ReadBinary(valueName.c_str(), /*merge=*/false, /*overwriteExisting=*/false,
                           /*addMissing=*/false);  // absent: new
  for (const PropertyEntry& e : entries) set.Set(e.name.c_str(), e.value);
  if (!store.WriteBinary(valueName.c_str())) {
    err << "apoctl: the value \"" << Narrow(valueName) << "\" of " << where
        << " cannot be written (" << tools::RegistryDatabaseNamed() << ")\n";
    return false;
  }
  return true;
}

// Stores the mode key as the control application does: two wide texts in
// one REG_BINARY value of property records.
bool StoreModeKey(const Endpoint& endpoint, const ZNTAPOModeKey& modeKey, std::ostream& err) {
  // Both parts go into a single value with one write, and nothing stored there before is kept, so
  // a mode is never left paired with the speaker type of an earlier choice.
  ZNTWString mode, speaker;
  NarrowToWide(modeKey.GetOperatingMode().GetString().c_str(), mode);
  NarrowToWide(modeKey.GetSpeakerType().GetString().c_str(), speaker);
  return WriteRecords(
      endpoint, znt_names::kCurrentOpModeValue,
      {{znt_names::kOperatingModeControlW, mode}, {znt_names::kSpeakerTypeControlW, speaker}},
      /*keepStored=*/false, err);
}

// The endpoint with its loaded configuration, for the commands that need
// both. Anything but kExitDone has been reported.
int OpenConfigured(const std::string& text, Endpoint* endpoint, ZNTAPOConfigurationFile* config,
                   std::ostream& err) {
  if (const int r = FindEndpoint(text, endpoint, err); r != kExitDone) return r;
  return LoadConfiguration(*endpoint, config, err) ? kExitDone : kExitFailed;
}

// Values go out as text whatever their kind: a configured -600 becomes the JSON string "-600".
// Consumers of the output have to convert numbers themselves.
Json ListJson(const ZNTKVCValueList& list) {
  Json values = Json::object();
  for (const auto& [name, value] : list.values) values[name] = value.GetString();
  return values;
}

// The endpoint, its configuration and the mode current now, for the mode
// commands. Anything but kExitDone has been reported.
int OpenWithMode(const std::string& text, Endpoint* endpoint, ZNTAPOConfigurationFile* config,
                 ZNTAPOModeKey* current, bool* stored, std::ostream& err) {
  if (const int r = OpenConfigured(text, endpoint, config, err); r != kExitDone) return r;
  return CurrentModeKey(*endpoint, *config, current, stored, err) ? kExitDone : kExitFailed;
}

int ShowModes(Args& args, Io& io) {
  Endpoint endpoint;
  ZNTAPOConfigurationFile config;
  ZNTAPOModeKey current;
  bool stored = false;
  if (const int r = OpenWithMode(args.endpoint, &endpoint, &config, &current, &stored, io.err); r != kExitDone) {
    return r;
  }
  Json modes = Json::array();
  for (const ZNTAPOOperatingMode& m : config.GetOperatingModes()) {
    const bool isCurrent = m.GetModeKey() == current;
    modes.push_back({{"mode", ModeText(m.GetModeKey())},
                     {"current", isCurrent},
                     {"autoMic", m.IsAutoMic()},
                     {"public", ListJson(m.GetPublicControls())}});
    // With --json the modes are only collected here and printed after the loop as one object; the
    // text form is written line by line as the loop goes.
    if (io.json) continue;
    io.out << (isCurrent ? "* " : "  ") << ModeText(m.GetModeKey())
           << (m.IsAutoMic() ? "  (chosen by speaker type while a capture object runs)" : "");
    io.out << "\n    public:";
    for (const auto& [name, value] : m.GetPublicControls().values) {
      io.out << " " << name << "=" << value.GetString();
    }
    io.out << "\n";
  }
  if (io.json) {
    // "stored" tells a consumer whether the current mode was chosen for this endpoint or is just
    // the configuration's default, which "current" alone would not show.
    io.PrintJson({{"current", ModeText(current)}, {"stored", stored}, {"modes", modes}});
  } else if (!stored) {
    io.out << "(no mode stored: the configuration's default is current)\n";
  }
  return kExitDone;
}

int SelectMode(Args& args, Io& io) {
  Endpoint endpoint;
  ZNTAPOConfigurationFile config;
  ZNTAPOModeKey current;
  bool stored = false;
  if (const int r = OpenWithMode(args.endpoint, &endpoint, &config, &current, &stored, io.err); r != kExitDone) {
    return r;
  }
  const std::string& wanted = args.words[0];
  const std::string& speaker = args.words[1];
  if (wanted.empty()) {
    if (io.json) {
      io.PrintJson({{"mode", ModeText(current)}, {"stored", stored}});
    } else {
      io.out << ModeText(current) << (stored ? "" : " (the configuration's default)") << "\n";
    }
    return kExitDone;
  }
  // Without a speaker type, the current one stays when the mode has it;
  // otherwise the mode's only speaker type is taken.
  const ZNTAPOOperatingMode* chosen = nullptr;
  // Suppose Movie exists for Speakers and Headphones, and only MODE is given. Speakers is taken
  // first; if the current speaker type is Headphones, the second entry replaces it. If the current
  // type is neither, Speakers stays chosen with matches at 2, and the check after the loop
  // refuses. With a single Movie entry, matches is 1 and that entry is taken.
  int matches = 0;
  for (const ZNTAPOOperatingMode& m : config.GetOperatingModes()) {
    const ZNTAPOModeKey& key = m.GetModeKey();
    if (key.GetOperatingMode().GetString() != wanted) continue;
    if (!speaker.empty()) {
      // A named speaker type must match exactly. The continue leaves matches at 0, so the check
      // for several speaker types concerns only the form without SPEAKER.
      if (key.GetSpeakerType().GetString() == speaker) chosen = &m;
      continue;
    }
    ++matches;
    if (chosen == nullptr || key.GetSpeakerType() == current.GetSpeakerType()) chosen = &m;
  }
  // This may dereference chosen before the null check below because matches above 1 means that the
  // loop has set it. Keep the count test in front of the dereference.
  if (speaker.empty() && matches > 1 &&
      chosen->GetModeKey().GetSpeakerType() != current.GetSpeakerType()) {
    io.err << "apoctl: mode " << wanted << " exists for several speaker types; name one\n";
    return kExitUsage;
  }
  if (chosen == nullptr) {
    io.err << "apoctl: the configuration has no mode " << wanted
           << (speaker.empty() ? std::string() : "/" + speaker) << "; its modes are:";
    for (const ZNTAPOOperatingMode& m : config.GetOperatingModes()) {
      io.err << " " << ModeText(m.GetModeKey());
    }
    io.err << "\n";
    return kExitUsage;
  }
  if (!StoreModeKey(endpoint, chosen->GetModeKey(), io.err)) return kExitFailed;
  io.Said() << "mode " << ModeText(chosen->GetModeKey()) << "\n";
  return kExitDone;
}

// ---- Values ---------------------------------------------------------------------------

// The value text as the record of its kind: a whole number where the
// configured value (the example) is one, a wide text otherwise.
bool MakeValue(const std::string& name, const std::string& example, const std::string& text,
               boost::any* value, std::ostream& err) {
  ZNTLong number;
  // The configured value decides the kind, not the text typed. With "-600" configured, "-300"
  // becomes a number and "loud" is refused; with "Peak" configured, even "5" is stored as wide
  // text. The record then has the same kind as the configured value.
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

// Sets one record of a REG_BINARY value; the other records stay.
bool StoreRecord(const Endpoint& endpoint, const ZNTWString& valueName, const std::string& name,
                 const boost::any& value, std::ostream& err) {
  // Names are narrow in the configuration and on the command line but wide in the records, so they
  // are converted before they become a record's name.
  ZNTWString wideName;
  NarrowToWide(name.c_str(), wideName);
  return WriteRecords(endpoint, valueName, {{wideName, value}}, /*keepStored=*/true, err);
}

// Both words or neither: NAME VALUE.
bool NameAndValue(const Args& args, const char* command, std::ostream& err) {
  // Equal emptiness means that both words are there or both are missing. After this check a
  // handler need only look at the name: empty means show, otherwise a value is present. An empty
  // VALUE counts as missing, so it cannot be stored this way.
  if (args.words[0].empty() == args.words[1].empty()) return true;
  err << "apoctl: " << command << " takes a NAME and a VALUE, or neither to show the values\n";
  return false;
}

// The global switches as help and messages name them, from the one list.
std::string GlobalNames() {
  std::string names;
  for (const ZNTAPOGlobalSwitch& s : kZNTAPOGlobalSwitches) {
    // s refers to the array element itself, so comparing addresses finds the last entry. Three
    // switches A, B and C give "A", "B" and "C", each in its quotes.
    if (!names.empty()) names += &s == std::end(kZNTAPOGlobalSwitches) - 1 ? " and " : ", ";
    names += std::string("\"") + s.name + "\"";
  }
  return names;
}
const std::string& GlobalHelp() {
  // The text is built once and kept for the life of the process, because the command table stores
  // only a pointer to its characters. Returning a temporary string here would leave that pointer
  // dangling.
  static const std::string text = [] {
    std::string t = "shows or sets \"ZntApoGlobal\":";
    for (const ZNTAPOGlobalSwitch& s : kZNTAPOGlobalSwitches) {
      t += std::string(&s == std::begin(kZNTAPOGlobalSwitches) ? " \"" : ", \"") + s.name + "\" 0 or 1 (" +
           s.meaning + "; default " + std::to_string(s.defaultValue) + ")";
    }
    return t;
  }();
  return text;
}
const std::string& ResetHelp() {
  // Static for the same reason as in GlobalHelp. The values come from the switch list that Reset
  // writes from, so the help follows a changed default by itself.
  static const std::string text = [] {
    std::string t = "puts the endpoint's settings back to the configuration's defaults: its default mode, ";
    for (const ZNTAPOGlobalSwitch& s : kZNTAPOGlobalSwitches) {
      t += std::string("\"") + s.name + "\" " + std::to_string(s.defaultValue) + ", ";
    }
    return t + "every mode's public values as configured, system effects on (tuned values go when their hold ends)";
  }();
  return text;
}

int GlobalValues(Args& args, Io& io) {
  // No configuration is loaded here: the switches belong to the endpoint and not to a mode, so
  // they can be shown and set even when the configuration is missing or refused.
  if (!NameAndValue(args, "global", io.err)) return kExitUsage;
  Endpoint endpoint;
  if (const int r = FindEndpoint(args.endpoint, &endpoint, io.err); r != kExitDone) return r;
  const std::string& name = args.words[0];
  if (name.empty()) {
    // Reads the value once just to catch a damaged or unreadable one. GetValues below gives
    // defaults when it finds nothing, so without this probe a failed read would be shown as if the
    // defaults were in force.
    ZNTPropertySet raw;
    if (ReadStored(endpoint, znt_names::kGlobalSettingsValue, &raw, io.err) == Stored::kFailed) {
      return kExitFailed;
    }
    ZNTAPOGlobalSettings global;
    ZNTKVCValueList list;
    if (!global.Open(endpoint.info)) {
      io.err << "apoctl: the endpoint's key HKLM\\" << Narrow(endpoint.info.productKey)
             << " cannot be opened (" << tools::RegistryDatabaseNamed() << ")\n";
      return kExitFailed;
    }
    (void)global.GetValues(list, /*clear=*/true);  // false when nothing is stored: the defaults
    if (io.json) {
      io.PrintJson({{"values", ListJson(list)}});
    } else {
      PrintList(list, io.out);
    }
    return kExitDone;
  }
  // Unknown names are refused before anything is written; otherwise a misspelt name would be
  // stored as a record of its own beside the real switches.
  if (std::none_of(std::begin(kZNTAPOGlobalSwitches), std::end(kZNTAPOGlobalSwitches),
                   [&](const ZNTAPOGlobalSwitch& s) { return name == s.name; })) {
    io.err << "apoctl: unknown global value \"" << name << "\"; the global values are " << GlobalNames()
           << "\n";
    return kExitUsage;
  }
  ZNTLong number;
  // The parse comes first, so number is looked at only when it holds a value. "2" parses and is
  // then refused by the range test.
  if (!ParseLong(args.words[1], &number) || (number.value != 0 && number.value != 1)) {
    io.err << "apoctl: " << name << " takes 0 or 1, not \"" << args.words[1] << "\"\n";
    return kExitUsage;
  }
  if (!StoreRecord(endpoint, znt_names::kGlobalSettingsValue, name, number, io.err)) return kExitFailed;
  io.Said() << name << " = " << number.value << "\n";
  return kExitDone;
}

int PublicValues(Args& args, Io& io) {
  if (!NameAndValue(args, "public", io.err)) return kExitUsage;
  Endpoint endpoint;
  ZNTAPOConfigurationFile config;
  if (const int r = OpenConfigured(args.endpoint, &endpoint, &config, io.err); r != kExitDone) return r;
  ZNTAPOOperatingMode mode;
  if (const int r = ChooseMode(endpoint, config, args.mode, &mode, io.err); r != kExitDone) return r;
  const std::string& name = args.words[0];
  if (name.empty()) {
    ZNTPropertySet raw;
    // Each mode has a registry value of its own, named by its key, so the public values of one
    // mode do not touch those of another. The probe serves the same purpose as in GlobalValues.
    if (ReadStored(endpoint, mode.GetModeKey().ToString(), &raw, io.err) == Stored::kFailed) {
      return kExitFailed;
    }
    ZNTAPOPublicSettings settings;
    ZNTKVCValueList list;
    if (!settings.Open(endpoint.info, mode)) {
      io.err << "apoctl: the endpoint's key HKLM\\" << Narrow(endpoint.info.productKey)
             << " cannot be opened (" << tools::RegistryDatabaseNamed() << ")\n";
      return kExitFailed;
    }
    (void)settings.GetValues(list, /*clear=*/true);  // false when nothing is stored: the defaults
    if (io.json) {
      io.PrintJson({{"mode", ModeText(mode.GetModeKey())}, {"values", ListJson(list)}});
    } else {
      io.out << "# " << ModeText(mode.GetModeKey()) << "\n";
      PrintList(list, io.out);
    }
    return kExitDone;
  }
  // The lookup does two jobs: it proves that the mode offers this control publicly, and its
  // configured value fixes the kind in which the new value is stored.
  const ZNTKVCValue* control = mode.GetPublicControls().Find(name.c_str());
  if (control == nullptr) {
    io.err << "apoctl: " << ModeText(mode.GetModeKey()) << " has no public control \"" << name
           << "\"; its public controls are:";
    for (const auto& [n, v] : mode.GetPublicControls().values) io.err << " " << n;
    io.err << "\n";
    return kExitUsage;
  }
  boost::any value;
  if (!MakeValue(name, control->GetString(), args.words[1], &value, io.err)) return kExitUsage;
  if (!StoreRecord(endpoint, mode.GetModeKey().ToString(), name, value, io.err)) return kExitFailed;
  io.Said() << ModeText(mode.GetModeKey()) << " " << name << " = " << args.words[1] << "\n";
  return kExitDone;
}

// The value of a tuned control: the tuning mode 0 to 3, any other control
// of the mode in the kind of its configured value.
bool TunedValue(const ZNTAPOOperatingMode& mode, const std::string& name, const std::string& text,
                boost::any* value, std::ostream& err) {
  // Handled before the configured controls are searched, so the tuning mode is accepted whether or
  // not the mode lists it, and a number outside 0 to 3 never reaches the block.
  if (name == znt_names::kTuningModeControl) {
    ZNTLong number;
    if (!ParseLong(text, &number) || number.value < 0 || number.value > 3) {
      err << "apoctl: " << name << " takes 0 (public values), 1 (tuned, then public), 2 (public, "
          << "then tuned) or 3 (the mode's own values), not \"" << text << "\"\n";
      return false;
    }
    *value = number;
    return true;
  }
  // Searches all controls of the mode, while PublicValues accepts only its public ones: tuning
  // reaches further than the public settings.
  const ZNTKVCValue* control = mode.GetAllControls().Find(name.c_str());
  if (control == nullptr) {
    err << "apoctl: " << ModeText(mode.GetModeKey()) << " has no control \"" << name
        << "\"; its controls are: " << znt_names::kTuningModeControl;
    for (const auto& [n, v] : mode.GetAllControls().values) err << ", " << n;
    err << "\n";
    return false;
  }
  return MakeValue(name, control->GetString(), text, value, err);
}

int TunedValues(Args& args, Io& io) {
  if (!NameAndValue(args, "tuned", io.err)) return kExitUsage;
  // The -1 is only a starting value. Whether to hold is decided by args.hold being empty or not,
  // and a given number below 0 is refused here, before the endpoint is looked up.
  ZNTLong seconds{-1};
  if (!args.hold.empty() && (!ParseLong(args.hold, &seconds) || seconds.value < 0)) {
    io.err << "apoctl: --hold takes a number of seconds (0: until Ctrl-C)\n";
    return kExitUsage;
  }
  Endpoint endpoint;
  ZNTAPOConfigurationFile config;
  if (const int r = OpenConfigured(args.endpoint, &endpoint, &config, io.err); r != kExitDone) return r;
  ZNTAPOOperatingMode mode;
  if (const int r = ChooseMode(endpoint, config, args.mode, &mode, io.err); r != kExitDone) return r;
  // The name is made from both endpoint and mode, so a value tuned for one mode goes into a block
  // that another mode does not use.
  const ZNTWString blockName = ZNTAPOTunedSettings::MakeSharedMemoryName(endpoint.info, mode);
  const std::string& name = args.words[0];
  const std::string& text = args.words[1];
  if (name.empty() && args.hold.empty()) {
    // Showing the values must not bring a block into being, so its existence is tested before it
    // is opened. The setting path further down opens the block without this test.
    const bool held = ZNTSharedMemory::Exists(blockName.c_str());
    ZNTPropertySet set;
    ZNTPropertySetSharedMem block;
    block.SetPropertySet(&set);
    // If no block is held, neither call runs and the set stays empty; JSON then reports "held":
    // false with no values. A block that exists but cannot be read is an error, so it is not
    // mistaken for an empty one.
    if (held &&
        (!block.Open(blockName.c_str(), 0) || block.Load(/*merge=*/true, /*overwriteExisting=*/true,
                                                         /*addMissing=*/true) != SHAREDPS_OK)) {
      io.err << "apoctl: the tuned values cannot be read (the block is busy or damaged)\n";
      return kExitFailed;
    }
    if (io.json) {
      Json values = Json::object();
      std::vector<PropertyEntry> entries;
      set.GetEntries(entries);
      for (const PropertyEntry& e : entries) {
        std::string value;
        (void)ValueToText(e.value, value);
        values[Narrow(e.name)] = value;
      }
      io.PrintJson({{"mode", ModeText(mode.GetModeKey())}, {"held", held}, {"values", values}});
      return kExitDone;
    }
    io.out << "# " << ModeText(mode.GetModeKey()) << "\n";
    if (!held) {
      io.out << "(no tuned values: no tuning tool holds the block)\n";
      return kExitDone;
    }
    std::vector<PropertyEntry> entries;
    set.GetEntries(entries);
    for (const PropertyEntry& e : entries) {
      std::string value;
      (void)ValueToText(e.value, value);
      io.out << Narrow(e.name) << " = " << value << "\n";
    }
    return kExitDone;
  }
  boost::any value;
  // The value is checked and converted before the block is opened, so a refused value leaves the
  // shared memory alone. With --hold and no name there is nothing to convert, and the command only
  // holds the block.
  if (!name.empty() && !TunedValue(mode, name, text, &value, io.err)) return kExitUsage;
  // The set is declared before the block that refers to it, so it is destroyed after the block.
  // Both live until the function returns, and that lifetime is what holding the block amounts to.
  ZNTPropertySet set;
  ZNTPropertySetSharedMem block;
  block.SetPropertySet(&set);
  if (!block.Open(blockName.c_str(), 0)) {
    io.err << "apoctl: the tuned block cannot be opened: another account may own it (run as the "
           << "account that runs the host, or share ZNT_SHARED_GROUP)\n";
    return kExitFailed;
  }
  if (!name.empty()) {
    // Store writes the set as a whole, so the values already in the block are loaded first.
    // Without this load, setting one control would drop those that another tool has tuned.
    if (block.Load(/*merge=*/true, /*overwriteExisting=*/true, /*addMissing=*/true) !=
        SHAREDPS_OK) {
      io.err << "apoctl: the tuned block is busy or damaged; try again\n";
      return kExitFailed;
    }
    ZNTWString wideName;
    NarrowToWide(name.c_str(), wideName);
    set.Set(wideName.c_str(), value);
    if (block.Store() != SHAREDPS_OK) {
      io.err << "apoctl: the tuned values cannot be stored (the block is busy or full)\n";
      return kExitFailed;
    }
    // The engine finds the block as it appears, for the mode it is for.
    io.Said() << ModeText(mode.GetModeKey()) << " tuned " << name << " = " << text << "\n";
  }
  // Returning here ends this process's hold on the block. The values survive only if another
  // process also has it open, and the message says so.
  if (args.hold.empty()) {
    io.Said() << "(the block lasts while a process holds it; --hold SECONDS keeps it)\n";
    return kExitDone;
  }
  // A hold ends with its time, on Ctrl-C or SIGTERM, and with the process
  // that started it (a host killed outright leaves no hold behind). It
  // ends by setting the tuning mode to 0 in the block, so that an engine
  // that still has the block open goes back to the public values.
  tools::StopSignals signals;
  tools::EndWithParent();
  io.out << "holding the tuned block" << (seconds.value == 0 ? " until Ctrl-C" : "") << "\n";
  // The wait can be long, and a program reading through a pipe would not see the line until the
  // buffer filled or the command ended.
  io.out.flush();
  if (seconds.value == 0) {
    // Sleeps a second at a time until a stop is seen, at which point the call returns false and
    // ends the loop.
    while (tools::SleepUnlessStopped(1000)) {
    }
  } else {
    (void)tools::SleepUnlessStopped(seconds.value * 1000);
  }
  (void)block.Load(/*merge=*/true, /*overwriteExisting=*/true,
                   /*addMissing=*/true);  // the values others stored meanwhile stay
  // Set after the load, so that the 0 wins over the tuning mode just read from the block. The
  // other tuned values stay in the block; it is the tuning mode that takes them out of use.
  set.Set(znt_names::kTuningModeControlW, ZNTLong{0});
  if (block.Store() != SHAREDPS_OK) {
    io.err << "apoctl: the tuning mode could not be set back to 0 as the hold ended (the block is "
           << "busy); the engine may keep the tuned values until its chain is rebuilt\n";
    return kExitFailed;
  }
  io.Said() << "hold ended: " << znt_names::kTuningModeControl << " = 0 (public values)\n";
  return kExitDone;
}

// ---- Meters --------------------------------------------------------------------------

double ToDb(float level) { return level > 0.0f ? 20.0 * std::log10(level) : -120.0; }

int Meters(Args& args, Io& io) {
  Endpoint endpoint;
  if (const int r = FindEndpoint(args.endpoint, &endpoint, io.err); r != kExitDone) return r;
  // A count of 0 means no limit. It can come only from this default, because --count refuses
  // anything below 1.
  ZNTLong interval = 100, count = 0;
  if (!args.interval.empty() && (!ParseLong(args.interval, &interval) || interval.value < 10)) {
    io.err << "apoctl: --interval takes milliseconds, at least 10\n";
    return kExitUsage;
  }
  if (!args.count.empty() && (!ParseLong(args.count, &count) || count.value < 1)) {
    io.err << "apoctl: --count takes a number of refreshes, at least 1\n";
    return kExitUsage;
  }
  const char* const kNames[2] = {"input", "output"};
  ZNTAPOSharedMeter meters[2];
  bool open[2] = {false, false};
  // The meters are opened once, before the first refresh. One that is not published at this moment
  // stays marked as such for the whole run, even with --live.
  for (UINT32 i = 0; i < 2; ++i) {
    ZNTWString name;
    ZNTAPOSharedMeter::MakeMeterName(endpoint.info, i, name);
    // Only a meter that the engine publishes is read: opening creates.
    open[i] = ZNTSharedMemory::Exists(name.c_str()) && meters[i].Open(endpoint.info, i);
  }
  // One published meter is enough to go on; the other is then shown as not published. Only when
  // both are missing does the command fail.
  if (!open[0] && !open[1]) {
    io.err << "apoctl: no meters of " << Narrow(endpoint.guid) << " are published: the engine "
           << "meters only while it runs a stream on the endpoint, with \"KAPO3-Metering Mode\" set "
           << "in the configuration (start apohost in another terminal)\n";
    return kExitFailed;
  }
  const bool live = args.live;
  tools::StopSignals signals;
  std::ptrdiff_t lines = 0;  // of the frame shown last
  for (int refresh = 0;; ++refresh) {
    std::ostringstream frame;
    Json figures = Json::object();
    for (int i = 0; i < 2; ++i) {
      frame << std::left << std::setw(7) << kNames[i];
      if (!open[i]) {
        frame << "(not published)\n";
        figures[kNames[i]] = nullptr;
        continue;
      }
      std::vector<float> levels(ZNTAPOSharedMeter::kValueCount, 0.0f);
      // Reading also clears the peaks, so each refresh shows the highest level since the previous
      // read. Two readers running at once share the peaks out between them: whichever reads first
      // takes a peak away from the other.
      if (!meters[i].Exchange(levels, /*readAndClear=*/true)) {
        frame << "(busy)\n";
        figures[kNames[i]] = "busy";
        continue;
      }
      Json peaks = Json::array(), dbfs = Json::array();
      for (size_t k = 0; k < levels.size(); ++k) {
        // ToDb gives 0 for full scale and about -6.02 for 0.5. A level of 0 gives -120, because
        // its logarithm would be minus infinity, for which JSON has no number. It is a substitute
        // for silence and not a lower limit: 0.0000001 still gives -140.
        const double db = ToDb(levels[k]);
        peaks.push_back(levels[k]);
        // Rounded to a tenth of a dB: -6.0206 becomes -60.206, then -60, then -6.0. The unrounded
        // linear level goes into "peak".
        dbfs.push_back(std::round(db * 10.0) / 10.0);
        if (live) {
          // 30 columns from -60 dBFS to 0 dBFS.
          const int bars = db <= -60.0 ? 0 : static_cast<int>((db + 60.0) / 2.0 + 0.5);
          // One bar stands for 2 dB: -20 dBFS gives 40 / 2 + 0.5 = 20.5, so 20 bars and 10 dots. A
          // peak above full scale gives more than 30 bars (+6 dBFS gives 33), and the min then
          // makes the dot count 0 instead of negative. Channels after the first are indented by
          // the 7 columns that the meter's name takes.
          frame << (k == 0 ? "" : "       ") << k << " " << std::string(bars, '#')
                << std::string(30 - std::min(bars, 30), '.') << " " << std::fixed
                << std::setprecision(1) << std::right << std::setw(6) << db << std::left
                << " dBFS\n";
        } else {
          frame << " " << std::fixed << std::setprecision(6) << levels[k];
        }
      }
      if (!live) frame << "\n";
      figures[kNames[i]] = {{"peak", peaks}, {"dBFS", dbfs}};
    }
    // A single reading is printed over several indented lines; live readings take one line each,
    // so a consumer can parse the output line by line.
    if (io.json) {
      // One object per refresh, on one line when live.
      io.out << (live ? figures.dump() : figures.dump(2)) << "\n";
      io.out.flush();
    } else if (!live) {
      io.out << frame.str();
    } else {
      // Redraw in place: back to the top of the last frame, then the new one.
      const std::string text = frame.str();
      // The escape sequence moves the cursor up by the height of the frame already on the screen,
      // so it has to go out before lines is updated for the new one. After a frame of four lines
      // it moves up four. The first refresh has nothing above it to overwrite.
      if (refresh > 0) io.out << "\x1b[" << lines << "A";
      lines = std::count(text.begin(), text.end(), '\n');
      io.out << text;
      io.out.flush();
    }
    if (!live) return kExitDone;
    // refresh counts from 0, so --count 3 ends after refreshes 0, 1 and 2. The test stands before
    // the sleep, so the command does not wait once more after its last frame.
    if (count.value > 0 && refresh + 1 >= count.value) return kExitDone;
    if (!tools::SleepUnlessStopped(interval.value)) return kExitDone;
  }
}

// ---- Back to the defaults -------------------------------------------------------------

// Every setting the stores hold for the endpoint as the configuration gives
// it: its default mode, processing on, the mic monitor off, each mode's
// public values as configured, and system effects on. Written (not
// deleted), so that a running engine sees each change.
int Reset(Args& args, Io& io) {
  // Works from the loaded configuration, so a missing or refused file stops the command before
  // anything is changed. After that the writes go one by one (switches, public values of each
  // mode, mode key, system effects) and the first failure ends the command. Tuned blocks are not
  // touched.
  Endpoint endpoint;
  ZNTAPOConfigurationFile config;
  if (const int r = OpenConfigured(args.endpoint, &endpoint, &config, io.err); r != kExitDone) return r;
  std::vector<PropertyEntry> globals;
  // Built from the whole switch list and written without keeping the old records, so the stored
  // value holds exactly these switches afterwards.
  for (const ZNTAPOGlobalSwitch& s : kZNTAPOGlobalSwitches) globals.push_back({s.wideName, ZNTLong{s.defaultValue}});
  if (!WriteRecords(endpoint, znt_names::kGlobalSettingsValue, globals, /*keepStored=*/false,
                    io.err))
    return kExitFailed;
  for (const ZNTAPOOperatingMode& m : config.GetOperatingModes()) {
    std::vector<PropertyEntry> entries;
    for (const auto& [name, control] : m.GetPublicControls().values) {
      boost::any value;
      // The configured text serves both as the example and as the value, so the record gets the
      // kind that PublicValues would give it and the text always fits that kind.
      if (!MakeValue(name, control.GetString(), control.GetString(), &value, io.err)) return kExitFailed;
      ZNTWString wideName;
      NarrowToWide(name.c_str(), wideName);
      entries.push_back({wideName, value});
    }
    if (!WriteRecords(endpoint, m.GetModeKey().ToString(), entries, /*keepStored=*/false, io.err))
      return kExitFailed;
  }
  if (!StoreModeKey(endpoint, config.GetDefaultModeKey(), io.err)) return kExitFailed;
  if (const LSTATUS r = platform::SetAudioEndpointSystemEffectsDisabled(
          endpoint.flow, endpoint.guid, /*disabled=*/false);
      r != ERROR_SUCCESS) {
    return RegistryRefused("writing the system-effects switch", r, io.err);
  }
  // This and the calls below add up to one output line. Each goes through Said, so --quiet and
  // --json suppress all of it.
  io.Said() << Narrow(endpoint.guid) << " back to the configuration's defaults: mode "
            << ModeText(config.GetDefaultModeKey());
  for (const ZNTAPOGlobalSwitch& s : kZNTAPOGlobalSwitches) io.Said() << ", " << s.name << " = " << s.defaultValue;
  io.Said() << ", the public values of "
            << config.GetOperatingModes().size() << " modes as configured, system effects on\n";
  return kExitDone;
}

// ---- The commands -------------------------------------------------------------------

int ShowHelp(Args&, Io&);  // prints the whole help; defined with the table

// The words a command takes after its name, as help shows them, and where
// they go.
struct Word {
  const char* name;
  const char* meaning;
  // Used only when index is negative. Rows that store into Args::words leave it null, so check the
  // index before following it.
  std::string Args::*field;
  int index;  // into Args::words; -1 for Args::endpoint
};

// An option of a command: its flag text for CLI11 and where its value goes.
struct Option {
  // Every option needs either a text field to fill or a null field, which makes it a flag. A
  // second flag would need a field of its own, since all null fields lead to Args::live.
  const char* flag;
  const char* meaning;
  std::string Args::*field;  // null: a flag (Args::live)
  const char* type;          // its value as help names it
};

struct Command {
  const char* name;
  const char* form;     // the words after the name, as help shows them
  const char* summary;  // what it does, with defaults and units
  // The words are registered with CLI11 in this order, which is the order in which it hands out
  // positional arguments. Swapping two entries swaps the values that the handler receives.
  std::vector<Word> words;
  std::vector<Option> options;
  // The handler returns the exit code of the tool. By the time it runs, parsing is done and,
  // except for ShowHelp, the platform root has been checked and COM initialised.
  int (*run)(Args&, Io&);
};

const Word kEndpointWord{"EP", "the endpoint's GUID, {...} of either case (apoctl endpoints lists them)",
                         &Args::endpoint, -1};

// A new command needs a handler and a row here; parsing, help and the list of known commands all
// follow from the table. It is built on first use and never changes, so the pointers to its rows
// that FindCommand and Dispatch keep stay valid.
const std::vector<Command>& Commands() {
  static const std::vector<Command> table = {
      {"endpoints", "",
       "every endpoint: flow, GUID, state, whether it is the default (console role), system "
       "effects, description",
       {}, {}, ListEndpoints},
      {"add", "render|capture GUID [--name TEXT] [--state STATE]",
       "adds an endpoint; an id that already names one (in either flow) is refused",
       {{"FLOW", "render or capture", &Args::endpoint, -1}, {"GUID", "its id, {...}", nullptr, 0}},
       {{"--name", "its description (default: none)", &Args::name, "TEXT"},
        {"--state", "active, disabled, notpresent or unplugged (default: active)", &Args::state, "STATE"}},
       AddEndpoint},
      {"remove", "EP", "removes the endpoint with all its keys", {kEndpointWord}, {}, RemoveEndpoint},
      {"state", "EP STATE", "sets the state: active, disabled, notpresent or unplugged",
       {kEndpointWord, {"STATE", "active, disabled, notpresent or unplugged", nullptr, 0}}, {}, SetState},
      {"default", "EP [ROLE]",
       "makes the endpoint the default of its flow for ROLE: console, multimedia or communications "
       "(default: all three)",
       {kEndpointWord, {"ROLE", "console, multimedia or communications", nullptr, 0}}, {}, SetDefault},
      {"sysfx", "EP [on|off]",
       "shows or sets the system-effects switch (off: the engine runs no APO on the endpoint from the "
       "next stream on)",
       {kEndpointWord, {"SWITCH", "on or off; none shows it", nullptr, 0}}, {}, SystemEffects},
      {"modes", "EP", "the configuration's operating modes, the current one marked *, with their public "
       "controls and configured values",
       {kEndpointWord}, {}, ShowModes},
      {"mode", "EP [MODE [SPEAKER]]",
       "shows or selects the current mode; without SPEAKER the current speaker type stays when MODE "
       "has it, else MODE's only one",
       {kEndpointWord, {"MODE", "the operating mode, e.g. Movie", nullptr, 0},
        {"SPEAKER", "the speaker type, e.g. Speakers", nullptr, 1}},
       {}, SelectMode},
      {"global", "EP [NAME VALUE]", GlobalHelp().c_str(),
       {kEndpointWord, {"NAME", "the value's name", nullptr, 0}, {"VALUE", "0 or 1", nullptr, 1}},
       {}, GlobalValues},
      {"public", "EP [NAME VALUE] [--mode MODE/SPEAKER]",
       "shows or sets a public control of a mode, in the unit and kind of its configured value (a "
       "whole number where that is one: gain:Gain -600 is -6 dB in hundredths of a dB)",
       {kEndpointWord, {"NAME", "a public control, e.g. gain:Gain", nullptr, 0},
        {"VALUE", "its value", nullptr, 1}},
       {{"--mode", "the mode (default: the current one)", &Args::mode, "MODE/SPEAKER"}},
       PublicValues},
      {"tuned", "EP [NAME VALUE] [--mode MODE/SPEAKER] [--hold SECONDS]",
       "shows or sets a tuned value in the mode's shared-memory block, which lasts only while a "
       "process holds it; \"KAPO3-Tuning Mode\" 0 public values, 1 tuned then public, 2 public then "
       "tuned, 3 the mode's own values. Ending a hold (its time, Ctrl-C, SIGTERM, or the end of the "
       "process that started it) sets \"KAPO3-Tuning Mode\" to 0 in the block before letting go, so "
       "the public values return",
       {kEndpointWord, {"NAME", "any control of the mode, or \"KAPO3-Tuning Mode\"", nullptr, 0},
        {"VALUE", "its value", nullptr, 1}},
       {{"--mode", "the mode (default: the current one)", &Args::mode, "MODE/SPEAKER"},
        {"--hold", "waits SECONDS holding the block, 0 until Ctrl-C (default: no hold; the block "
                   "goes when the tool ends unless another process holds it)",
         &Args::hold, "SECONDS"}},
       TunedValues},
      {"meters", "EP [--live] [--interval MS] [--count N]",
       "reads the peak meters once: per channel the peak since the last reader, linear full scale "
       "(1.0 = 0 dBFS); reading clears them. Needs a stream on the endpoint (apohost in another "
       "terminal)",
       {kEndpointWord},
       {{"--live", "waits, redrawing bars from -60 to 0 dBFS, until Ctrl-C or --count", nullptr, ""},
        {"--interval", "milliseconds between refreshes (default 100, at least 10)", &Args::interval, "MS"},
        {"--count", "refreshes, then ends (default: until Ctrl-C)", &Args::count, "N"}},
       Meters},
      {"reset", "EP",
       ResetHelp().c_str(),
       {kEndpointWord}, {}, Reset},
      {"help", "", "this help", {}, {}, ShowHelp},
  };
  return table;
}

// Written by hand, while the flags themselves are declared in Dispatch. A global flag that is
// added or renamed has to be changed in both places.
const char* const kGlobalHelp =
    "Global options (before or after the command):\n"
    "  -h, --help     this help; apoctl COMMAND --help: the command's words and options\n"
    "  --version      the tool's version\n"
    "  --json         figures as JSON (endpoints, sysfx, modes, mode, global, public, tuned,\n"
    "                 meters: one object per refresh with --live); changes print nothing\n"
    "  -q, --quiet    no confirmation of changes; errors still go to standard error\n"
    "Options take --opt VALUE or --opt=VALUE; after -- every word is positional (a value\n"
    "that starts with -).\n";

// `text` wrapped at 78 columns, each line indented.
void Wrapped(std::ostream& out, const std::string& indent, const std::string& text) {
  // Splitting with >> treats any run of blanks or newlines as one gap, so line breaks in the given
  // text do not survive.
  std::istringstream words(text);
  std::string word, line = indent;
  while (words >> word) {
    // The extra 1 is the blank before the word: a line of 70 columns still takes a word of 7 (78
    // in all), while one of 8 goes to the next line. The first test keeps a very long first word
    // from leaving an empty line before it.
    if (line.size() > indent.size() && line.size() + word.size() + 1 > 78) {
      out << line << "\n";
      line = indent + "  ";
    }
    // A continuation line starts two blanks deeper than the indent and so is already longer than
    // it. Looking at the last character avoids a third blank before its first word.
    line += (line.size() > indent.size() && line.back() != ' ' ? " " : "") + word;
  }
  out << line << "\n";
}

std::string HelpText() {
  // Generated from the command table, so it cannot list a command that Dispatch does not know. It
  // spells out the options only; what each positional word means is shown by the help of the
  // single command.
  std::ostringstream text;
  text << "apoctl: the control tool. It does what the settings, tuning and metering\n"
          "applications do, through the stores the system reads (the platform root:\n"
          "ZNT_PLATFORM_ROOT).\n\nCommands:\n";
  for (const Command& c : Commands()) {
    text << "  apoctl " << c.name << (c.form[0] != '\0' ? " " : "") << c.form << "\n";
    Wrapped(text, "      ", c.summary);
    for (const Option& o : c.options) {
      Wrapped(text, "        ", std::string(o.flag) + (o.type[0] != '\0' ? " " : "") + o.type + ": " + o.meaning);
    }
  }
  text << "EP: an endpoint GUID {...} of either case, looked up among the render, then the\n"
          "capture endpoints.\n\n"
       << kGlobalHelp << "\n" << tools::ExitCodesHelp();
  return text.str();
}

int ShowHelp(Args&, Io& io) {
  io.out << HelpText();
  return kExitDone;
}

const Command* FindCommand(const std::string& name) {
  for (const Command& c : Commands()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// The first word that is no option: the command's name.
std::string CommandName(const std::vector<std::string>& args) {
  // The global options that may come before the command take no value, so the first word without a
  // dash is the command: "--json modes" gives "modes". An empty word counts as a word, and "--"
  // ends the search.
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a.empty() || a[0] != '-') return a;
  }
  return {};
}

int Dispatch(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << "apoctl: no command\n" << HelpText();
    return kExitUsage;
  }
  // An unknown command is caught before CLI11 parses anything, so that the message can list the
  // commands that exist. An empty name goes on, since the words may be just --help or --version.
  const std::string name = CommandName(args);
  if (!name.empty() && FindCommand(name) == nullptr) {
    err << "apoctl: unknown command \"" << name << "\"; the commands are:";
    for (const Command& c : Commands()) err << " " << c.name;
    err << " (apoctl --help)\n";
    return kExitUsage;
  }
  // CLI11 stores references to these fields when the options are declared and fills them during
  // parse, so this object must outlive the parse. The chosen handler later receives the same
  // object.
  Args parsed;
  CLI::App app{"apoctl: the control tool", "apoctl"};
  app.set_help_flag("-h,--help", "this help");
  app.set_version_flag("--version", tools::VersionText("apoctl"));
  app.add_flag("--json", parsed.json, "figures as JSON");
  app.add_flag("-q,--quiet", parsed.quiet, "no confirmation of changes");
  // Lets a subcommand pass options it does not know up to the main app, so that --json and --quiet
  // also work after the command's name.
  app.fallthrough();
  // None is allowed as well as one, so that a missing command is answered further down with the
  // full help text instead of a CLI11 error.
  app.require_subcommand(0, 1);
  const Command* chosen = nullptr;
  std::vector<std::pair<CLI::App*, const Command*>> subcommands;
  for (const Command& c : Commands()) {
    CLI::App* sub = app.add_subcommand(c.name, c.summary);
    sub->footer(tools::ExitCodesHelp());
    for (const Word& w : c.words) {
      // A negative index selects the member that field points to; any other index is a slot in
      // words. The first word of add thus lands in endpoint and its GUID in words[0].
      std::string* target = w.index < 0 ? &(parsed.*(w.field)) : &parsed.words[w.index];
      sub->add_option(w.name, *target, w.meaning);
    }
    for (const Option& o : c.options) {
      if (o.field == nullptr) {
        sub->add_flag(o.flag, parsed.live, o.meaning);
      } else {
        sub->add_option(o.flag, parsed.*(o.field), o.meaning)->type_name(o.type);
      }
    }
    // Keeps each CLI11 subcommand next to its table row, because after parsing only the subcommand
    // knows whether it was used. The app owns these pointers, so they are valid as long as it is.
    subcommands.emplace_back(sub, &c);
  }
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them backwards
  // CLI11 reports help, version and errors by throwing. These types all derive from ParseError, so
  // the handler for ParseError has to stay last; placed earlier, it would turn --help into a usage
  // error.
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // If a command stood on the line with --help, its own usage is shown; otherwise nothing
    // matches and the whole help is printed. Either way the exit code is that of success.
    bool shown = false;
    for (const auto& [sub, c] : subcommands) {
      if (sub->parsed()) {
        out << "usage: apoctl " << c->name << (c->form[0] != '\0' ? " " : "") << c->form << "\n\n"
            << sub->help();
        shown = true;
      }
    }
    if (!shown) out << HelpText();
    return kExitDone;
  } catch (const CLI::CallForVersion&) {
    out << tools::VersionText("apoctl") << "\n";
    return kExitDone;
  } catch (const CLI::ExtrasError& e) {
    err << "apoctl " << name << ": unknown option or one word too many (" << e.what()
        << "); apoctl " << name << " --help\n";
    return kExitUsage;
  } catch (const CLI::ParseError& e) {
    err << "apoctl" << (name.empty() ? "" : " " + name) << ": " << e.what() << "; apoctl "
        << name << (name.empty() ? "" : " ") << "--help\n";
    return kExitUsage;
  }
  // At most one subcommand can have been parsed, by the limit set above, so the loop finds one row
  // or none.
  for (const auto& [sub, c] : subcommands) {
    if (sub->parsed()) chosen = c;
  }
  // Reached when only global flags were given, as in "apoctl --json": CommandName found no name
  // and the parse itself succeeded.
  if (chosen == nullptr) {
    err << "apoctl: no command\n" << HelpText();
    return kExitUsage;
  }
  Io io{out, err, parsed.json, parsed.quiet};
  // Help leaves before the platform root is checked, so it works on a machine where nothing has
  // been set up yet.
  if (chosen->run == ShowHelp) return ShowHelp(parsed, io);
  // Only a command that uses the stores needs the platform root (and
  // creates it).
  if (const std::string problem = platform::PlatformRootProblem(); !problem.empty()) {
    err << "apoctl: " << problem << "\n";
    return kExitFailed;
  }
  // Done once here for every handler. Their COM pointers are local to them and so are released
  // when run returns, before CoUninitialize below.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const int code = chosen->run(parsed, io);
  // A successful call, including one that finds COM already initialised on this thread, must be
  // balanced by one uninitialise; a failed one must not be. The handler runs in both cases.
  if (SUCCEEDED(com)) CoUninitialize();
  return code;
}

}  // namespace

// The only function here that is visible outside this source. Its args must not include the
// program's name, since Dispatch takes the first word that is no option for the command. Output
// goes to the streams passed in, so a caller can capture it.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return Dispatch(args, out, err);
}

}  // namespace apoctl
