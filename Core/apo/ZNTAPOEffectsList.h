// ZNTAPOEffectsList: the effects list of a render APO object, the answer to
// IAudioSystemEffects2::GetEffectsList, and the registry watcher thread that
// sets the audio engine's event whenever anything below HKLM
// "Software\Orvell\APO" changes. A render object embeds one and forwards
// GetEffectsList to it with its kind, processing mode and endpoint GUID text.
//
// The list is worked out afresh at every call from the endpoint's stored
// settings, through temporary settings objects; nothing survives from one
// call to the next but the watcher and its copy of the engine's event.
//
// The watch is armed by GetEffectsList itself, after its own registry work
// and before it returns: a change made once the call has returned always
// sets the event, and what the call itself wrote (the product keys its
// enumeration creates) never does. While the root is missing, its nearest
// existing ancestor is watched until the root appears; the watch never
// creates a key.
//
// Threads: GetEffectsList may be called from any of the engine's control
// threads; calls are serialised by the effects-list lock. The watcher thread
// owns the armed watch handed to it and reads only the engine event copy and
// the stop event, which GetEffectsList and the destructor change only after
// the watcher has been joined, so nothing else is shared with it. The
// destructor stops and joins the watcher (it ends as soon as its stop event
// is set) and closes both events.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "Platform/apo/Apo.h"
#include "Platform/base/Guid.h"
#include "Platform/base/WinError.h"
#include "Platform/base/WinTypes.h"
#include "Platform/sync/Sync.h"

// The public controls of a mode-effects object that switch an effect on
// (value text exactly "1"), in the order of their effects in the list.
inline constexpr const char* kEqualizerEnableControl = "VELQIN-GEQ Enable";
inline constexpr const char* kLoudnessEnableControl = "VELQIN-MelvHD Enable";
inline constexpr const char* kBassBoostEnableControl = "VELQIN-KZHD Boost Enable";

// The effects that a render object of `kind` applies now to the endpoint
// whose GUID is `endpointGuidText` (braced, either case):
//   kind 3: speaker protection, once the endpoint is found among the active
//           endpoints;
//   kind 2: equaliser, loudness equaliser and bass boost, each when the
//           current operating mode's public value of its control reads "1";
//           the modes are taken only from a configuration file that loaded
//           with status 0 (read and trusted);
//   kinds 0, 1 and any other: none.
// An endpoint GUID text that does not parse finds no endpoint. Reads the
// registry, the device list and the configuration file; never fails.
std::vector<GUID> FindEffects(UINT32 kind, const ZNTWString& endpointGuidText);

// Hands `effects` to the engine: null and 0 for no effects (S_OK); else a
// CoTaskMemAlloc array of them in order and their count (S_OK), or
// E_OUTOFMEMORY with *effectIds null and *count not written.
HRESULT CopyEffectsList(const std::vector<GUID>& effects, GUID** effectIds, UINT* count);

class ZNTAPOEffectsList {
 public:
  // Nothing watched, no engine event copy; the lock is initialised and the
  // manual-reset stop event created (see Initialized).
  ZNTAPOEffectsList();
  // StopRegistryWatch, then closes the stop event and the engine event copy.
  ~ZNTAPOEffectsList();
  ZNTAPOEffectsList(const ZNTAPOEffectsList&) = delete;
  ZNTAPOEffectsList& operator=(const ZNTAPOEffectsList&) = delete;

  // S_OK when the lock was initialised; else the system error as HRESULT,
  // and the owner must fail its construction.
  [[nodiscard]] HRESULT Initialized() const { return initResult_; }

  // The engine's call, for an object of `kind` initialised with
  // `processingMode` and (in discovery mode) `endpointGuidText`:
  //   - E_POINTER for a null output pointer; nothing else happens.
  //   - Under the lock: stops the watcher and closes the old event copy;
  //     with an event, duplicates it (failure: the system error as HRESULT,
  //     outputs not written).
  //   - The raw processing mode: no effects. Else FindEffects.
  //   - With an event: the watch is armed (the root, else its nearest
  //     existing ancestor) and a watcher started for it.
  //   - CopyEffectsList's results (E_OUTOFMEMORY also when FindEffects ran
  //     out of memory).
  // With an event the watcher keeps running whatever the list; when nothing
  // can be watched there is none, and the engine hears of no changes.
  HRESULT GetEffectsList(UINT32 kind, const GUID& processingMode,
                         const ZNTWString& endpointGuidText, GUID** effectIds, UINT* count,
                         HANDLE event);

  // Sets the stop event, joins the watcher and forgets it; nothing when none
  // runs. Blocks until the watcher has ended. Under the effects-list lock.
  void StopRegistryWatch() ZNT_REQUIRES(lock_);

  // Closes the handle in *field, if any, then duplicates `source` within
  // this process into it with EVENT_MODIFY_STATE only, not inheritable.
  // True when the duplication succeeded; *field is null otherwise.
  static bool DuplicateEventHandle(HANDLE* field, HANDLE source);

 private:
  struct Watch;
  // Arms the watch and starts the watcher thread with it; nothing when
  // nothing can be watched or no thread can be started.
  void StartRegistryWatch() ZNT_REQUIRES(lock_);
  // The watcher thread's body: sets the engine event copy for every change
  // below the root (and when the root appears), arming again each time,
  // until the stop event is set or nothing can be armed. Owns `watch`.
  void WatchRegistryThread(Watch* watch);

  HRESULT initResult_ = S_OK;
  CRITICAL_SECTION lock_{};                // the effects-list lock
  HANDLE engineEvent_ = nullptr;           // written only while no watcher runs
  HANDLE stopEvent_ = nullptr;             // manual reset; set only by StopRegistryWatch
  std::unique_ptr<std::thread> watcher_ ZNT_GUARDED_BY(lock_);
};
