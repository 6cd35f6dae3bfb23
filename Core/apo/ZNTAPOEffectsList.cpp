/*
 * Works out which effect GUIDs an APO reports for its endpoint, and signals the engine's event
 * when the registry below the product root changes. GetEffectsList ends the previous watcher,
 * replaces the event copy, starts a new watcher and then reads the settings afresh, so no list is
 * kept between calls. The result is handed over in COM task memory, which the caller frees. One
 * critical section covers that whole sequence; the watcher thread never enters it, so it can be
 * joined while the section is held.
 */
#include "Core/apo/ZNTAPOEffectsList.h"

#include <cstring>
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
  // Both results below are ignored: whatever could be read is used, and a control that is missing
  // from the list simply reports no effect.
  ZNTKVCValueList values;
  ZNTAPOPublicSettings settings;
  (void)settings.Open(endpoint, mode);
  // Stored values over the mode's public controls; no other names.
  (void)settings.GetValues(values, true);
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
  // The thread uses both events, so it has to be joined before they are closed.
  StopRegistryWatch();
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
  HRESULT hr = S_OK;
  // Catching inside the locked region ensures that the section is left after a failed allocation
  // and that the exception does not reach the COM caller.
  try {
    // The watcher reads engineEvent_ without the lock, so it must have ended before that handle is
    // closed or replaced.
    StopRegistryWatch();
    if (engineEvent_ != nullptr) CloseHandle(engineEvent_);
    engineEvent_ = nullptr;
    // A null event ends any earlier watch and still returns the list.
    if (event != nullptr) {
      if (!DuplicateEventHandle(&engineEvent_, event)) {
        hr = HRESULT_FROM_WIN32(GetLastError());
        if (SUCCEEDED(hr)) hr = E_HANDLE;
      } else if (stopEvent_ != nullptr) {
        // Stopping the previous watcher left this event signalled; without the reset a new thread
        // would end at its first wait.
        ResetEvent(stopEvent_);
        try {
          watcher_ = std::make_unique<std::thread>([this] { WatchRegistryThread(); });
        } catch (const std::system_error&) {
          // No thread: the engine hears of no changes, as when the key
          // cannot be watched.
          watcher_.reset();
        }
      }
    }
    if (SUCCEEDED(hr)) {
      // Raw mode reports no effects, and neither the endpoints nor the settings are read for it.
      const std::vector<GUID> effects = IsEqualGUID(processingMode, AUDIO_SIGNALPROCESSINGMODE_RAW)
                                            ? std::vector<GUID>()
                                            : FindEffects(kind, endpointGuidText);
      hr = CopyEffectsList(effects, effectIds, count);
    }
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  }
  LeaveCriticalSection(&lock_);
  return hr;
}

void ZNTAPOEffectsList::WatchRegistryThread() {
  // Auto reset: each satisfied wait uses up the signal, so the event is ready for the next
  // notification.
  HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (changed == nullptr) return;
  HKEY key = nullptr;
  LSTATUS e = RegOpenKeyExW(HKEY_LOCAL_MACHINE, znt_names::kProductKeyRoot, 0, KEY_NOTIFY, &key);
  if (e == ERROR_FILE_NOT_FOUND) {
    // The root is made with the first endpoint's product key, possibly only
    // after this call; made here it is watched from the start instead of
    // never.
    e = RegCreateKeyExW(HKEY_LOCAL_MACHINE, znt_names::kProductKeyRoot, 0, nullptr,
                        REG_OPTION_NON_VOLATILE, KEY_NOTIFY, nullptr, &key, nullptr);
  }
  if (e != ERROR_SUCCESS) {
    CloseHandle(changed);
    return;
  }
  if (RegNotifyChangeKeyValue(key, TRUE, kWatchFilter, changed, TRUE) == ERROR_SUCCESS) {
    // The stop event comes first because the lowest signalled index is returned: when both are
    // set, the thread stops. A failed wait also ends the loop.
    const HANDLE waits[] = {stopEvent_, changed};
    while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
      if (engineEvent_ != nullptr) SetEvent(engineEvent_);
      // A registration reports one change only, so it has to be renewed after each signal.
      if (RegNotifyChangeKeyValue(key, TRUE, kWatchFilter, changed, TRUE) != ERROR_SUCCESS) break;
    }
  }
  // Closing the key signals the event of a pending notification, so the event is closed after it.
  RegCloseKey(key);
  CloseHandle(changed);
}
