// CZNT_LFX_APO_Tovan_Base: the implementation shared by the four render APO
// classes, which differ only in their kind, their own interface and their
// registration record (see ZNTAPORenderClasses.h). It takes the endpoint at
// Initialize, answers the format queries, sets up its embedded process
// manager at each lock, takes a lock index among the locked render objects,
// writes the processing-time report, and runs the real-time entry through
// ZNTAPORenderRealTime.
//
// Created through the COM framework (atl::CreateComInstance, or the module's
// class factories), alone or aggregated; the last Release destroys it.
// Threads: Initialize, the format queries, GetLatency and GetEffectsList on
// the engine's control threads, without a lock; LockForProcess and
// UnlockForProcess on a control thread, serialised by the base class's lock;
// APOProcess on the engine's real-time thread between a successful lock and
// the next unlock. The fields that APOProcess reads are written only while
// the object is unlocked or being locked. The destructor stops the process
// manager's threads (bounded waits of the manager) and gives back a lock
// index still held.
#pragma once

#include "Core/apo/ZNTAPOEffectsList.h"
#include "Core/apo/ZNTAPORenderRealTime.h"
#include "Core/engine/ZNTAPOProcessManager.h"
#include "Platform/apo/BaseAudioProcessingObject.h"
#include "Platform/atl/ComObject.h"
#include "Platform/com/ComPtr.h"
#include "Platform/com/PropertyStore.h"
#include "Platform/mmdevice/MMDevice.h"

class CZNT_LFX_APO_Tovan_Base : public atl::CComObjectRootMT,
                                public CBaseAudioProcessingObject,
                                public IAudioSystemEffects2 {
 public:
  // The APO kinds, also the APO location of the chains in the configuration.
  static constexpr UINT32 kKindLocalEffects = 0;
  static constexpr UINT32 kKindStreamEffects = 1;
  static constexpr UINT32 kKindModeEffects = 2;
  static constexpr UINT32 kKindEndpointEffects = 3;

  // ---- IAudioProcessingObject --------------------------------------------

  // The manager's latency in 100-ns units. S_OK; E_POINTER.
  HRESULT GetLatency(HNSTIME* time) override;
  // APOInitSystemEffects (56 bytes) or APOInitSystemEffects2 (88):
  //   the base class's refusals unchanged (APOERR_ALREADY_INITIALIZED,
  //   E_POINTER for size 0, E_INVALIDARG for null data with a size);
  //   E_INVALIDARG below 56 bytes or without the effects property store or
  //   the device collection (the one initialisation is used up all the same);
  //   S_OK: the store is kept and the device is item 0 of the collection;
  //   with 88 bytes the device is item nSoftwareIoDeviceInCollection, the
  //   processing mode is kept, and in discovery mode the endpoint GUID text
  //   is read from the store (empty when it is not a string).
  HRESULT Initialize(UINT32 cbDataSize, BYTE* pbyData) override;
  // NegotiateFormat with 2 or 6 channels (ZNTAPOFormatNegotiation.h).
  HRESULT IsInputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                 IAudioMediaType** supported) override;
  HRESULT IsOutputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                  IAudioMediaType** supported) override;

  // ---- IAudioProcessingObjectRT --------------------------------------------

  void APOProcess(UINT32 inputCount, APO_CONNECTION_PROPERTY** inputs, UINT32 outputCount,
                  APO_CONNECTION_PROPERTY** outputs) ZNT_REALTIME override;

  // ---- IAudioProcessingObjectConfiguration ----------------------------------

  // The base class's lock (its checks, the format queries and
  // ValidateAndCacheConnectionInfo), then, whatever its result, the
  // processing-time report; a successful lock takes a lock index. The base
  // class's result.
  HRESULT LockForProcess(UINT32 inputCount, APO_CONNECTION_DESCRIPTOR** inputs, UINT32 outputCount,
                         APO_CONNECTION_DESCRIPTOR** outputs) override;
  // Gives the lock index back; the base class's result
  // (APOERR_ALREADY_UNLOCKED when not locked).
  HRESULT UnlockForProcess() override;

  // ---- IAudioSystemEffects2 ----------------------------------------------------

  // The effects the object applies now, worked out from the endpoint's
  // stored settings, and the watcher that sets `event` on every change below
  // the product-key root (ZNTAPOEffectsList.h). Calls are serialised.
  HRESULT GetEffectsList(GUID** effectIds, UINT* count, HANDLE event) override;

  // Construction fails with the system error when the effects-list lock
  // cannot be initialised.
  HRESULT FinalConstruct() { return effectsList_.Initialized(); }

  // ---- Own virtuals ----------------------------------------------------------

  // 0 local, 1 stream, 2 mode, 3 endpoint effects.
  virtual UINT32 GetApoKind() const = 0;
  // The COM framework's identity accessor, in the slot after GetApoKind:
  // the class's own interface, the first of its map, no reference added.
  // Nothing of the system calls it.
  virtual IUnknown* GetUnknown() = 0;

  // ---- State, for the effects list and tests (control thread) ---------------

  const GUID& ProcessingMode() const { return processingMode_; }
  const ZNTWString& EndpointGuidText() const { return endpointGuidText_; }
  bool IsManagerInitialized() const { return managerInitialized_; }
  const ZNTAPORenderRealTime& RealTime() const { return realTime_; }
  ZNTAPOProcessManager& ProcessManager() { return manager_; }
  // Performance-counter ticks summed by the locks so far.
  UINT64 AccumulatedTime() const { return accumulatedTime_; }

 protected:
  // `registration` is the derived class's record.
  explicit CZNT_LFX_APO_Tovan_Base(const APO_REG_PROPERTIES* registration);
  ~CZNT_LFX_APO_Tovan_Base() override;

  // Caches the formats of connection 0 of each side, initialises the process
  // manager until that succeeds once, and sets the formats in it; the lock
  // goes on whatever the manager answered (an object it declined copies its
  // input through). S_OK.
  HRESULT ValidateAndCacheConnectionInfo(UINT32 inputCount, APO_CONNECTION_DESCRIPTOR** inputs,
                                         UINT32 outputCount,
                                         APO_CONNECTION_DESCRIPTOR** outputs) override;

 private:
  // Adds the time since construction to the total and writes
  // "Total ms: <total in ms>\n" to the debugger output.
  void ReportProcessingTime();
  void ReadEndpointGuidText();

  UINT64 accumulatedTime_ = 0;  // lock thread
  INT64 constructionStamp_ = 0;
  bool stamped_ = false;  // the construction stamp could be read
  ZNTAPOProcessManager manager_;
  ComPtr<IMMDevice> device_;                  // control thread
  ComPtr<IPropertyStore> effectsProperties_;  // control thread
  GUID processingMode_{};                     // control thread
  bool managerInitialized_ = false;           // lock thread
  // Enabled flag, cached formats, lock index and fade state; see its header.
  ZNTAPORenderRealTime realTime_{&manager_};
  ZNTWString endpointGuidText_;  // control thread
  // The effects-list lock, the engine event copy, the watcher's stop event
  // and the watcher; destroyed (the watcher stopped and joined) before the
  // process manager.
  ZNTAPOEffectsList effectsList_;
};
