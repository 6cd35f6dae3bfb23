#include "Core/apo/ZNTAPOEffectsList.h"

#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <system_error>

#include "Core/engine/ConfigLoadStatus.h"
#include "Core/engine/GuidText.h"
#include "Core/engine/ZNTAPOConfigurationFile.h"
#include "Core/engine/ZNTAPOEndpointInfo.h"
#include "Core/engine/ZNTAPOEndpointTools.h"
#include "Core/engine/ZNTAPOModeKey.h"
#include "Core/engine/ZNTAPOModeSelector.h"
#include "Core/engine/ZNTAPOOperatingMode.h"
#include "Core/engine/ZNTAPOPublicSettings.h"
#include "Core/settings/ZNTKVCValueList.h"
#include "Core/settings/ZNTSystemNames.h"
#include "Platform/apo/Apo.h"
#include "Platform/base/CoTaskMem.h"
#include "Platform/registry/Registry.h"

namespace {

// These two must equal kKindModeEffects and kKindEndpointEffects of CZNT_LFX_APO_Tovan_Base, whose
// GetApoKind result arrives here as the kind.
constexpr UINT32 kModeEffectsKind = 2;
constexpr UINT32 kEndpointEffectsKind = 3;
// Everything a control application or the system may change below the root.
constexpr DWORD kWatchFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES |
                               REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY;

struct EffectSwitch {
  const char* control;
  const GUID* effect;
};
// The table order is the order of the reported list. With the equalizer at "0" and the other two
// at "1", the list is loudness equalizer, then bass boost.
constexpr EffectSwitch kModeEffectSwitches[] = {
    {kEqualizerEnableControl, &AUDIO_EFFECT_TYPE_EQUALIZER},
    {kLoudnessEnableControl, &AUDIO_EFFECT_TYPE_LOUDNESS_EQUALIZER},
    {kBassBoostEnableControl, &AUDIO_EFFECT_TYPE_BASS_BOOST},
};

// The public values of the endpoint's current operating mode as stored.
ZNTKVCValueList CurrentPublicValues(const ZNTAPOEndpointInfo& endpoint, UINT32 kind) {
  ZNTAPOModeKey current;
  {
    ZNTAPOModeSelector selector;
    (void)selector.Open(endpoint, ZNTAPOModeKey());
    // With nothing valid stored the key stays as the selector filled it.
    (void)selector.GetMode(current);
  }
  ZNTAPOOperatingMode mode;
  {
    ZNTAPOConfigurationFile configuration;
    // Only a file that was read and whose signature is trusted says which
    // modes exist; any other status leaves the empty mode, with no controls.
    if (configuration.Load(endpoint.configFile, 0, kind) == ConfigLoaded) {
      for (const ZNTAPOOperatingMode& candidate : configuration.GetOperatingModes()) {
        if (candidate.GetModeKey() == current) mode = candidate;  // the last match wins
      }
    }
  }
  ZNTKVCValueList values;
  ZNTAPOPublicSettings settings;
  (void)settings.Open(endpoint, mode);
  // Stored values over the mode's public controls; no other names.
  (void)settings.GetValues(values, /*clear=*/true);
  return values;
}

}  // namespace

// An empty list is the answer to every miss: another kind, a text that is not a GUID, or an
// endpoint that is not found. The caller sees no error for these.
std::vector<GUID> FindEffects(UINT32 kind, const ZNTWString& endpointGuidText) {
  std::vector<GUID> effects;
  if (kind != kModeEffectsKind && kind != kEndpointEffectsKind) return effects;
  GuidText wanted;
  if (!wanted.Parse(endpointGuidText.c_str())) return effects;

  std::vector<ZNTAPOEndpointInfo> endpoints;
  {
    ZNTAPOEndpointTools tools;
    (void)tools.EnumerateEndpoints(endpoints);
  }
  // The GUIDs are compared, not their texts: the object's text may be
  // written in either case.
  const ZNTAPOEndpointInfo* endpoint = nullptr;
  for (const ZNTAPOEndpointInfo& candidate : endpoints) {
    if (!candidate.endpointGuid.text.empty() &&
        IsEqualGUID(candidate.endpointGuid.guid, wanted.guid)) {
      // The pointer refers into the vector, which must therefore stay unchanged until the function
      // returns.
      endpoint = &candidate;
      break;
    }
  }
  if (endpoint == nullptr) return effects;

  // Endpoint effects report this one entry for any endpoint found, without reading its stored
  // settings.
  if (kind == kEndpointEffectsKind) {
    effects.push_back(AUDIO_EFFECT_TYPE_SPEAKER_PROTECTION);
    return effects;
  }
  const ZNTKVCValueList values = CurrentPublicValues(*endpoint, kind);
  for (const EffectSwitch& s : kModeEffectSwitches) {
    const ZNTKVCValue* value = values.Find(s.control);
    // Only the exact text "1" counts as on; "01" or "true" would not.
    if (value != nullptr && value->GetString() == "1") effects.push_back(*s.effect);
  }
  return effects;
}

// Both pointers must be valid; GetEffectsList checks them. Three effects of 16 bytes each give a
// 48-byte block and a count of 3.
HRESULT CopyEffectsList(const std::vector<GUID>& effects, GUID** effectIds, UINT* count) {
  if (effects.empty()) {
    *effectIds = nullptr;
    *count = 0;
    return S_OK;
  }
  *effectIds = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID) * effects.size()));
  if (*effectIds == nullptr) return E_OUTOFMEMORY;
  std::memcpy(*effectIds, effects.data(), sizeof(GUID) * effects.size());
  *count = static_cast<UINT>(effects.size());
  return S_OK;
}

ZNTAPOEffectsList::ZNTAPOEffectsList() {
  if (!InitializeCriticalSectionEx(&lock_, 0, 0)) {
    initResult_ = HRESULT_FROM_WIN32(GetLastError());
    // A last error of 0 would convert to S_OK and make the lock look usable, so it is replaced by
    // a real failure.
    if (SUCCEEDED(initResult_)) initResult_ = E_FAIL;
    return;
  }
  // Manual reset keeps the stop request signalled, so a watcher that has not yet reached its wait
  // still sees it.
  stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

ZNTAPOEffectsList::~ZNTAPOEffectsList() {
  // Without the lock (its set-up failed) no watcher was ever started.
  if (SUCCEEDED(initResult_)) {
    EnterCriticalSection(&lock_);
    StopRegistryWatch();
    LeaveCriticalSection(&lock_);
  }
  if (stopEvent_ != nullptr) CloseHandle(stopEvent_);
  if (engineEvent_ != nullptr) CloseHandle(engineEvent_);
  if (SUCCEEDED(initResult_)) DeleteCriticalSection(&lock_);
}

bool ZNTAPOEffectsList::DuplicateEventHandle(HANDLE* field, HANDLE source) {
  if (*field != nullptr) CloseHandle(*field);
  *field = nullptr;
  // The copy stays valid if the engine closes its own handle. EVENT_MODIFY_STATE is all that
  // SetEvent needs.
  if (!DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), field,
                       EVENT_MODIFY_STATE, FALSE, 0)) {
    *field = nullptr;
    return false;
  }
  return true;
}

void ZNTAPOEffectsList::StopRegistryWatch() {
  if (watcher_ == nullptr) return;
  SetEvent(stopEvent_);
  // A watcher that ended by itself is still joinable, and destroying a joinable std::thread would
  // terminate the process.
  if (watcher_->joinable()) watcher_->join();
  watcher_.reset();
}

HRESULT ZNTAPOEffectsList::GetEffectsList(UINT32 kind, const GUID& processingMode,
                                          const ZNTWString& endpointGuidText, GUID** effectIds,
                                          UINT* count, HANDLE event) {
  if (effectIds == nullptr || count == nullptr) return E_POINTER;
  if (FAILED(initResult_)) return initResult_;
  EnterCriticalSection(&lock_);
  StopRegistryWatch();
  if (engineEvent_ != nullptr) CloseHandle(engineEvent_);
  engineEvent_ = nullptr;
  if (event != nullptr && !DuplicateEventHandle(&engineEvent_, event)) {
    HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    if (SUCCEEDED(hr)) hr = E_HANDLE;
    LeaveCriticalSection(&lock_);
    return hr;
  }
  // The call's own registry work first (the enumeration creates missing
  // product keys): the watch armed after it hears only what changes later.
  HRESULT hr = S_OK;
  std::vector<GUID> effects;
  try {
    if (!IsEqualGUID(processingMode, AUDIO_SIGNALPROCESSINGMODE_RAW))
      effects = FindEffects(kind, endpointGuidText);
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  }
  // Armed before the call returns, so a change made right after it is seen.
  if (engineEvent_ != nullptr) StartRegistryWatch();
  if (SUCCEEDED(hr)) hr = CopyEffectsList(effects, effectIds, count);
  LeaveCriticalSection(&lock_);
  return hr;
}

namespace {

// The product-key root's path and those of its ancestors, nearest first,
// ending with "" (HKLM itself).
std::vector<ZNTWString> RootAndAncestors() {
  std::vector<ZNTWString> paths{znt_names::kProductKeyRoot};
  while (!paths.back().empty()) {
    const size_t cut = paths.back().rfind(u'\\');
    paths.push_back(paths.back().substr(0, cut == ZNTWString::npos ? 0 : cut));
  }
  return paths;
}

// Opens for KEY_NOTIFY the nearest existing key of `paths` (see
// RootAndAncestors). Opens only; creates nothing. *index is its place in
// `paths` (0: the root). False when none can be opened.
bool OpenNearestExisting(const std::vector<ZNTWString>& paths, HKEY* key, size_t* index) {
  for (size_t i = 0; i < paths.size(); ++i) {
    const LSTATUS e = RegOpenKeyExW(HKEY_LOCAL_MACHINE, paths[i].c_str(), 0, KEY_NOTIFY, key);
    if (e == ERROR_SUCCESS) {
      *index = i;
      return true;
    }
    if (e != ERROR_FILE_NOT_FOUND) return false;
  }
  return false;
}

// Index in `paths` of the nearest existing key, or paths.size() when none
// can be opened.
size_t NearestExisting(const std::vector<ZNTWString>& paths) {
  HKEY key = nullptr;
  size_t index = 0;
  if (!OpenNearestExisting(paths, &key, &index)) return paths.size();
  RegCloseKey(key);
  return index;
}

bool ArmNotification(HKEY key, HANDLE changed) {
  return RegNotifyChangeKeyValue(key, TRUE, kWatchFilter, changed, TRUE) == ERROR_SUCCESS;
}

}  // namespace

// The watch of the watcher thread: the product-key root, or while it is
// missing its nearest existing ancestor, armed for one notification of any
// change in its whole subtree.
struct ZNTAPOEffectsList::Watch {
  std::vector<ZNTWString> paths;  // RootAndAncestors()
  HKEY key = nullptr;
  size_t index = 0;              // of key in paths; 0 is the root
  HANDLE changed = nullptr;      // auto-reset, set by the notification

  bool OnRoot() const { return key != nullptr && index == 0; }

  // Gives up the key armed so far, if any; its closing may have set the
  // event, which no longer means anything.
  void Close() {
    if (key == nullptr) return;
    RegCloseKey(key);
    key = nullptr;
    ResetEvent(changed);
  }

  // Arms the nearest existing key afresh. An ancestor is armed first and
  // the root looked for after that, so that a root made in between is not
  // missed. False when nothing could be armed.
  bool ArmNearest() {
    for (;;) {
      Close();
      HKEY opened = nullptr;
      size_t at = 0;
      if (!OpenNearestExisting(paths, &opened, &at)) return false;
      key = opened;
      index = at;
      if (!ArmNotification(key, changed)) {
        Close();
        return false;
      }
      if (index == 0 || NearestExisting(paths) >= index) return true;
    }
  }

  // After a notification: the same key armed again, or a nearer one when
  // one exists now (the root once it has appeared). False when nothing
  // could be armed.
  bool Rearm() {
    if (index != 0 && NearestExisting(paths) < index) return ArmNearest();
    if (ArmNotification(key, changed)) return true;
    return ArmNearest();  // the key is gone: watch what is left of the path
  }
};

void ZNTAPOEffectsList::StartRegistryWatch() {
  if (stopEvent_ == nullptr) return;
  std::unique_ptr<Watch> watch;
  try {
    watch = std::make_unique<Watch>();
    watch->paths = RootAndAncestors();
  } catch (const std::bad_alloc&) {
    return;  // no watch: the engine hears of no changes
  }
  watch->changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (watch->changed == nullptr) return;
  if (!watch->ArmNearest()) {
    CloseHandle(watch->changed);
    return;
  }
  ResetEvent(stopEvent_);
  try {
    Watch* owned = watch.get();
    watcher_ = std::make_unique<std::thread>([this, owned] { WatchRegistryThread(owned); });
    (void)watch.release();  // the thread owns it now
  } catch (const std::exception&) {
    // No thread: the engine hears of no changes, as when the key cannot be
    // watched.
    watcher_.reset();
    watch->Close();
    CloseHandle(watch->changed);
  }
}

void ZNTAPOEffectsList::WatchRegistryThread(Watch* watch) {
  std::unique_ptr<Watch> owned(watch);
  const HANDLE waits[] = {stopEvent_, watch->changed};
  while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
    const bool wasOnRoot = watch->OnRoot();
    if (!watch->Rearm()) break;
    // A change below the root, or the root's own appearance (with whatever
    // was written in it before it was armed).
    if ((wasOnRoot || watch->OnRoot()) && engineEvent_ != nullptr) SetEvent(engineEvent_);
  }
  watch->Close();
  CloseHandle(watch->changed);
}
