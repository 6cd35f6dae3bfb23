// CZNT_LFX_Capture_APO_Tovan: the local-effects APO of capture endpoints. It
// initialises its embedded process manager at Initialize (kind 0), sets the
// formats in it at every lock (kind 0xFFFFFFFF), holds the global
// capture-present mutex while it is locked so that render-side managers in
// any process see a capture object run, and hands every valid buffer to the
// manager. No instance limit, bypass copy, fade-in or effects list.
//
// Created through the COM framework, alone or aggregated; the last Release
// destroys it. Threads: Initialize, the format queries and GetLatency on the
// engine's control threads, without a lock; LockForProcess and
// UnlockForProcess on a control thread, serialised by the base class's lock;
// APOProcess on the real-time thread while locked. The destructor closes the
// mutex handles of the object and of its manager, then stops the manager's
// threads (bounded waits of the manager).
#pragma once

#include "Core/apo/ZNTAPOClassIds.h"
#include "Core/engine/ZNTAPOProcessManager.h"
#include "Platform/apo/BaseAudioProcessingObject.h"
#include "Platform/atl/ComObject.h"

class CZNT_LFX_Capture_APO_Tovan : public atl::CComObjectRootMT,
                                   public CBaseAudioProcessingObject,
                                   public IZNT_LFX_Capture_APO_Tovan,
                                   public IAudioSystemEffects {
 public:
  // The kind handed to the process manager's Initialize and LockForProcess.
  static constexpr UINT32 kInitializeKind = 0;
  static constexpr UINT32 kFormatKind = 0xFFFFFFFF;

  CZNT_LFX_Capture_APO_Tovan();

  // Answers, in this order: IZNT_LFX_Capture_APO_Tovan, IAudioSystemEffects,
  // IAudioProcessingObjectRT, IAudioProcessingObject,
  // IAudioProcessingObjectConfiguration (and IUnknown, the first of them).
  static const atl::ComMapEntry* GetComMap();

  // ---- IAudioProcessingObject --------------------------------------------

  // The manager's latency in 100-ns units. S_OK; E_POINTER.
  HRESULT GetLatency(HNSTIME* time) override;
  // APOInitSystemEffects of exactly 56 bytes: the base class's refusals
  // unchanged; E_INVALIDARG for any other size (an APOInitSystemEffects2
  // too) or without the effects property store or the device collection;
  // else the process manager is initialised for the endpoint of the store
  // (its answer is not looked at) and S_OK.
  HRESULT Initialize(UINT32 cbDataSize, BYTE* pbyData) override;
  // NegotiateFormat with 1 or 2 channels (ZNTAPOFormatNegotiation.h).
  HRESULT IsInputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                 IAudioMediaType** supported) override;
  HRESULT IsOutputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                  IAudioMediaType** supported) override;

  // ---- IAudioProcessingObjectRT --------------------------------------------

  // Connection 0 of each array, by the input's flags: BUFFER_VALID goes to
  // the process manager (with input and output counts of at most the
  // capacities cached at lock) and its flags are passed on; BUFFER_SILENT
  // passes its frame count (at most the output capacity) and flags on and
  // leaves the samples alone; anything else changes nothing.
  void APOProcess(UINT32 inputCount, APO_CONNECTION_PROPERTY** inputs, UINT32 outputCount,
                  APO_CONNECTION_PROPERTY** outputs) ZNT_REALTIME override;

  // ---- IAudioProcessingObjectConfiguration ----------------------------------

  // The base class's lock; a successful one with an input connection creates
  // the capture-present mutex (not owned) unless it is held already. A
  // mutex that cannot be created is not reported. The base class's result.
  HRESULT LockForProcess(UINT32 inputCount, APO_CONNECTION_DESCRIPTOR** inputs, UINT32 outputCount,
                         APO_CONNECTION_DESCRIPTOR** outputs) override;
  // The base class's unlock; whatever its result, the object's handle of the
  // capture-present mutex and its manager's are closed, so that the mutex
  // ceases to exist once no locked capture object holds it. The base
  // class's result (APOERR_ALREADY_UNLOCKED when not locked).
  HRESULT UnlockForProcess() override;

  // The COM framework's identity accessor, the last slot of the primary
  // table: IZNT_LFX_Capture_APO_Tovan, the first of the map, no reference
  // added. Nothing of the system calls it.
  virtual IUnknown* GetUnknown() { return atl::ComMapIdentity(this); }

  // ---- State, for tests (control thread) -------------------------------------

  bool HoldsCaptureMutex() const { return captureMutex_ != nullptr; }
  ZNTAPOProcessManager& ProcessManager() { return manager_; }

 protected:
  ~CZNT_LFX_Capture_APO_Tovan() override;

  // Caches the formats of connection 0 of each side and sets them in the
  // process manager. S_OK; APOERR_INVALID_CONNECTION_FORMAT when the manager
  // refuses them, which fails the lock.
  HRESULT ValidateAndCacheConnectionInfo(UINT32 inputCount, APO_CONNECTION_DESCRIPTOR** inputs,
                                         UINT32 outputCount,
                                         APO_CONNECTION_DESCRIPTOR** outputs) override;

 private:
  void CloseCaptureMutex();

  ZNTAPOProcessManager manager_;
  WAVEFORMATEXTENSIBLE inputFormat_{};   // lock thread, read by APOProcess
  WAVEFORMATEXTENSIBLE outputFormat_{};  // lock thread, read by APOProcess
  UINT32 inputMaxFrames_ = 0;            // lock thread, read by APOProcess
  UINT32 outputMaxFrames_ = 0;           // lock thread, read by APOProcess
  HANDLE captureMutex_ = nullptr;        // lock thread
};
