// Process below runs on the host's real-time thread: no allocation, no lock,
// no system call there beyond the APO's own APOProcess.
#include "Tools/apohost/ApoSession.h"

#include <cstdio>
#include <cstring>

#include "Platform/base/Guid.h"
#include "Platform/base/WideText.h"
#include "Platform/com/ComActivation.h"
#include "Platform/com/PropertyStore.h"
#include "Platform/dmo/Dmo.h"
#include "Platform/mmdevice/DeviceControl.h"
#include "Platform/module/Module.h"
#include "Platform/registry/Registry.h"

namespace apohost {
namespace {

// Relative to HKEY_CLASSES_ROOT. Create walks its subkeys, whose names are the CLSIDs in text
// form, and reads FriendlyName from each one it visits.
constexpr const WCHAR* kApoRegistrations = u"AudioEngine\\AudioProcessingObjects";

// The audio engine's default signal-processing mode.
// {C18E2F7E-933D-4965-B7D1-1EEF228D2AF3}
constexpr GUID kDefaultProcessingMode = {
    0xC18E2F7E, 0x933D, 0x4965, {0xB7, 0xD1, 0x1E, 0xEF, 0x22, 0x8D, 0x2A, 0xF3}};

// The cast to unsigned prints the bit pattern of a negative HRESULT: E_FAIL gives "0x80004005".
// That is ten characters and a terminator, so 16 are enough.
std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// Asks for the size first, then for the data. A null name reads the key's default value. When the
// key cannot be opened or the first query fails, out keeps its old content.
bool ReadText(HKEY root, const ZNTWString& path, const WCHAR* name, ZNTWString& out) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = 0;
  // With no data buffer the query gives only the type and the size in bytes. Two bytes are one
  // UTF-16 unit, so a string stored as just its terminator passes and gives empty text.
  bool ok = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
            type == REG_SZ && size >= 2;
  if (ok) {
    // The size is in bytes and may count the terminator: "ab" stored with it takes 6 bytes, makes
    // 3 units and is trimmed to 2 below. A string stored without a terminator loses nothing.
    std::u16string text(size / 2, u'\0');
    ok = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) ==
         ERROR_SUCCESS;
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    out = text;
  }
  RegCloseKey(key);
  return ok;
}

// Returns null when the media type cannot be made; Lock tests for that before it asks the APO
// anything.
ComPtr<IAudioMediaType> MakeFormat(uint32_t rate, uint32_t channels) {
  UNCOMPRESSEDAUDIOFORMAT format = {};
  format.guidFormatType = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  format.dwSamplesPerFrame = channels;
  format.dwBytesPerSampleContainer = 4;
  format.dwValidBitsPerSample = 32;
  format.fFramesPerSecond = static_cast<FLOAT>(rate);
  // Stereo is front left and right, six channels are 5.1, mono is front centre. Any other count
  // gets 0, which assigns no speaker positions.
  format.dwChannelMask = channels == 2 ? 0x3 : channels == 6 ? 0x3F : channels == 1 ? 0x4 : 0;
  ComPtr<IAudioMediaType> type;
  if (FAILED(CreateAudioMediaTypeFromUncompressedAudioFormat(&format,
                                                             type.ReleaseAndGetAddressOf()))) {
    type.Reset();
  }
  return type;
}

std::string Describe(uint32_t rate, uint32_t channels) {
  return "32-bit float, " + std::to_string(channels) + " channel" + (channels == 1 ? "" : "s") +
         ", " + std::to_string(rate) + " Hz";
}

}  // namespace

// Harmless after an explicit Close: apo_ is null by then, so the second call releases nothing and
// returns S_FALSE.
ApoSession::~ApoSession() { (void)Close(); }

// Goes from registration record to class to server module to object, with a separate message for
// each step that can fail. After a failure the members may be partly filled; Close copes with
// that.
bool ApoSession::Create(const std::string& apo, std::string& error) {
  // The registration records: by CLSID, or by friendly name.
  HKEY records = nullptr;
  bool found = false;
  // Collects the friendly names passed on the way, for the message when nothing matches.
  std::string names;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kApoRegistrations, 0, KEY_READ, &records) == ERROR_SUCCESS) {
    for (DWORD i = 0; !found; ++i) {
      WCHAR name[64];
      // The call takes the buffer's capacity here and overwrites it with the name's length, so it
      // is set again on each pass. A braced CLSID needs 38 characters and a terminator.
      DWORD length = 64;
      if (RegEnumKeyExW(records, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS) {
        break;
      }
      // A record without a readable friendly name stays in the search: the text is then empty and
      // the CLSID can still match.
      ZNTWString friendly;
      (void)ReadText(HKEY_CLASSES_ROOT, ZNTWString(kApoRegistrations) + u"\\" + name,
                     u"FriendlyName", friendly);
      const std::string friendlyText = platform::WideToUtf8(friendly);
      names += (names.empty() ? "\"" : ", \"") + friendlyText + "\"";
      // The friendly name must match exactly, case included; the CLSID matches in either case.
      if (friendlyText == apo || platform::EqualsAsciiNoCase(name, platform::Utf8ToWide(apo))) {
        // A key name that does not parse as a CLSID leaves found false, so the search goes on.
        found = SUCCEEDED(CLSIDFromString(name, &clsid_));
        friendlyName_ = friendlyText;
      }
    }
    RegCloseKey(records);
  }
  if (!found) {
    error = "no APO \"" + apo + "\" is registered" +
            (names.empty() ? std::string(" (no APO is registered at all)")
                           : " (registered: " + names + ")") +
            "; register the module first: apohost --register <build>/bin/<module>";
    return false;
  }
  const ZNTWString clsidText = platform::GuidToString(clsid_);
  // The null name reads the default value of InprocServer32, the module's path. COM finds the
  // module by itself; the path is kept for the messages and for Close.
  if (!ReadText(HKEY_CLASSES_ROOT, u"CLSID\\" + clsidText + u"\\InprocServer32", nullptr,
                modulePath_)) {
    error = "the APO \"" + apo + "\" has a registration record but its class " +
            platform::WideToUtf8(clsidText) +
            " has no server module; register the module again: apohost --register <module>";
    return false;
  }
  const HRESULT hr = CoCreateInstance(clsid_, nullptr, CLSCTX_INPROC_SERVER, IID_IAudioProcessingObject,
                                      reinterpret_cast<void**>(apo_.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) {
    apo_.Reset();
    error = "the APO \"" + apo + "\" cannot be created (" + Hex(hr) + ") from its module " +
            platform::WideToUtf8(modulePath_) +
            "; is the module still there? Register it again: apohost --register <module>";
    return false;
  }
  // Both are further interfaces of the one object: rt_ serves Process, config_ serves Lock and
  // Close.
  if (FAILED(apo_->QueryInterface(IID_IAudioProcessingObjectRT,
                                  reinterpret_cast<void**>(rt_.ReleaseAndGetAddressOf()))) ||
      FAILED(apo_->QueryInterface(IID_IAudioProcessingObjectConfiguration,
                                  reinterpret_cast<void**>(config_.ReleaseAndGetAddressOf())))) {
    error = "the object of \"" + apo + "\" lacks the APO interfaces";
    return false;
  }
  return true;
}

// Needs a successful Create, since apo_ is used without a test.
bool ApoSession::Initialize(EDataFlow flow, const ZNTWString& guidText, std::string& error) {
  ComPtr<IPropertyStore> effects;
  ComPtr<IMMDeviceCollection> devices;
  // Each later step runs only if hr is still a success, so the one test below reports the first
  // failure.
  HRESULT hr = platform::OpenAudioEndpointEffectsStore(flow, guidText, effects.ReleaseAndGetAddressOf());
  if (SUCCEEDED(hr)) {
    hr = platform::CreateAudioEndpointDeviceCollection(flow, guidText, devices.ReleaseAndGetAddressOf());
  }
  ComPtr<IMMDevice> device;
  ComPtr<IPropertyStore> endpointStore;
  // Item 0 is the same device that nSoftwareIoDeviceInCollection names below.
  if (SUCCEEDED(hr)) hr = devices->Item(0, device.ReleaseAndGetAddressOf());
  if (SUCCEEDED(hr)) hr = device->OpenPropertyStore(0, endpointStore.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    error = "the endpoint " + platform::WideToUtf8(guidText) + " cannot be opened (" + Hex(hr) +
            "); apoctl endpoints lists the endpoints";
    return false;
  }
  // The structure carries plain pointers. The ComPtrs above keep their objects alive during the
  // call and release them on return, so an APO that wants to keep one must take its own reference.
  APOInitSystemEffects2 init = {};
  init.APOInit.clsid = clsid_;
  init.pAPOEndpointProperties = endpointStore.Get();
  init.pAPOSystemEffectsProperties = effects.Get();
  init.pDeviceCollection = devices.Get();
  init.nSoftwareIoDeviceInCollection = 0;
  init.nSoftwareIoConnectorIndex = 0;
  init.AudioProcessingMode = kDefaultProcessingMode;
  init.InitializeForDiscoveryOnly = FALSE;
  // Render objects get the extended structure; capture objects the first 56 bytes.
  const UINT32 size = flow == eRender ? sizeof(APOInitSystemEffects2) : sizeof(APOInitSystemEffects);
  // The size in the structure and the one passed to Initialize must agree. For capture both stop
  // short of the device index, the connector index, the mode and the discovery flag.
  init.APOInit.cbSize = size;
  hr = apo_->Initialize(size, reinterpret_cast<BYTE*>(&init));
  if (FAILED(hr)) {
    error = "the APO refused its initialisation for " + platform::WideToUtf8(guidText) + " (" +
            Hex(hr) + ")";
    return false;
  }
  return true;
}

// Needs Create, and Initialize before it. The notes are appended as each query is answered, so
// they also tell how far a refused negotiation came.
bool ApoSession::Lock(uint32_t rate, uint32_t inChannels, uint32_t outChannels, uint32_t maxFrames,
                      std::string& notes, std::string& error) {
  ComPtr<IAudioMediaType> in = MakeFormat(rate, inChannels);
  ComPtr<IAudioMediaType> out = MakeFormat(rate, outChannels);
  if (!in || !out) {
    error = "no media type for " + Describe(rate, inChannels);
    return false;
  }
  ComPtr<IAudioMediaType> supported;
  HRESULT hr = apo_->IsInputFormatSupported(nullptr, in.Get(), supported.ReleaseAndGetAddressOf());
  notes += "input " + Describe(rate, inChannels) + ": " + (hr == S_OK ? "accepted" : Hex(hr)) + "\n";
  // S_FALSE is a success code, so SUCCEEDED would let a counter-proposal through; only S_OK counts
  // as acceptance.
  if (hr != S_OK) {
    error = "the APO does not take " + Describe(rate, inChannels) +
            (hr == S_FALSE ? " (it proposes another format)" : "") +
            "; render APOs take 2 or 6 channels, capture APOs 1 or 2, at up to 192000 Hz: choose "
            "--channels (or convert the file)";
    return false;
  }
  // inFormat_ holds its own reference, so supported can be reused for the output query.
  inFormat_ = supported;
  hr = apo_->IsOutputFormatSupported(inFormat_.Get(), out.Get(), supported.ReleaseAndGetAddressOf());
  notes += "output " + Describe(rate, outChannels) + ": " +
           (hr == S_OK ? "accepted" : hr == S_FALSE ? "another format proposed" : Hex(hr)) + "\n";
  if (hr != S_OK) {
    error = "the APO does not give " + Describe(rate, outChannels) + " for that input";
    return false;
  }
  outFormat_ = supported;
  // External buffers with address 0: the memory is the host's, and Process supplies the addresses
  // each period. maxFrames is the most frames a period may then carry.
  APO_CONNECTION_DESCRIPTOR inDescriptor = {APO_CONNECTION_BUFFER_TYPE_EXTERNAL, 0, maxFrames,
                                            inFormat_.Get(), 0};
  APO_CONNECTION_DESCRIPTOR outDescriptor = {APO_CONNECTION_BUFFER_TYPE_EXTERNAL, 0, maxFrames,
                                             outFormat_.Get(), 0};
  APO_CONNECTION_DESCRIPTOR* ins[1] = {&inDescriptor};
  APO_CONNECTION_DESCRIPTOR* outs[1] = {&outDescriptor};
  hr = config_->LockForProcess(1, ins, 1, outs);
  if (FAILED(hr)) {
    error = "LockForProcess failed (" + Hex(hr) + ")";
    return false;
  }
  // Set only after success, so that Close unlocks exactly when there is a lock to undo.
  locked_ = true;
  return true;
}

// 100000 units are 10 ms. Without an object the answer is also 0, so 0 does not prove that the APO
// adds no delay.
int64_t ApoSession::LatencyHns() {
  HNSTIME latency = 0;
  return apo_ && SUCCEEDED(apo_->GetLatency(&latency)) ? latency : 0;
}

// rt_ is not tested here: call it only after Lock has succeeded, with at most the maxFrames given
// there.
uint32_t ApoSession::Process(float* input, float* output, uint32_t frames, bool silent) {
  inConnection_.pBuffer = reinterpret_cast<UINT_PTR>(input);
  inConnection_.u32ValidFrameCount = frames;
  inConnection_.u32BufferFlags = silent ? BUFFER_SILENT : BUFFER_VALID;
  outConnection_.pBuffer = reinterpret_cast<UINT_PTR>(output);
  outConnection_.u32ValidFrameCount = frames;
  // Preset, so the caller sees valid output unless the APO changes the flag.
  outConnection_.u32BufferFlags = BUFFER_VALID;
  // The pointer arrays live on the stack and the records in the session, so a period needs no
  // heap.
  APO_CONNECTION_PROPERTY* ins[1] = {&inConnection_};
  APO_CONNECTION_PROPERTY* outs[1] = {&outConnection_};
  rt_->APOProcess(1, ins, 1, outs);
  return outConnection_.u32BufferFlags;
}

// Process must have stopped before this runs: rt_ is released here and nothing synchronises the
// two threads.
HRESULT ApoSession::Close() {
  // Unlocking comes first because it needs config_, which is released below.
  if (locked_ && config_) (void)config_->UnlockForProcess();
  locked_ = false;
  inFormat_.Reset();
  outFormat_.Reset();
  rt_.Reset();
  config_.Reset();
  // Noted before the release, because afterwards apo_ no longer tells whether there was an object.
  const bool created = static_cast<bool>(apo_);
  apo_.Reset();
  if (!created || modulePath_.empty()) return S_FALSE;
  // The engine asks the module before it frees it: one more load of the
  // same module only counts up, and gives its export.
  HRESULT answer = S_FALSE;
  if (HMODULE module = LoadLibraryW(modulePath_.c_str())) {
    if (auto canUnload = reinterpret_cast<DllCanUnloadNowFn>(GetProcAddress(module, "DllCanUnloadNow"))) {
      // Asked only after the releases above, since a live object would normally make the module
      // refuse.
      answer = canUnload();
    }
    // Balances the LoadLibraryW above; without it the extra count would keep the module loaded.
    FreeLibrary(module);
  }
  // Every object was released on this thread and its Release has returned,
  // so no delay is waited for: the module goes now when it said it may.
  CoFreeUnusedLibrariesEx(0, 0);
  modulePath_.clear();
  return answer;
}

}  // namespace apohost
