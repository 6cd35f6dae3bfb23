// ZNTAPOProcessManager: the processing engine of one APO object. It finds the
// object's endpoint, loads its configuration and settings, keeps three
// process chains (one current, one being prepared, one spare), runs every
// audio buffer through the current chain and fades a freshly built chain in
// whenever the settings change. In the render role it reads side-chain audio
// from the named pipe; in the capture role it writes it and holds the
// capture-present mutex that the render managers watch for.
//
// Callers and their threads:
//   1. Configuration calls of the APO object (the audio engine's control
//      thread, never while Process runs on the same object): the
//      constructor, Initialize, InitializeEndpoint, LockForProcess (which
//      runs StartChains), GetLatency, CloseCaptureMutex and the destructor.
//      LockForProcess stops every thread of the manager before it touches
//      formats or chains and starts the settings thread last.
//   2. The real-time road (the audio engine's real-time thread): Process and
//      what it calls (PrimeWithSilence, MeasurePeaks, OnPipeAudio from inside
//      the chains, SwitchState(1) at the end of a crossfade). It allocates
//      nothing and makes no system call beyond the performance counter,
//      zero-time-out tests of the crossfade event and the three locks named
//      below.
//   3. The settings thread (Run) builds the next chain and hands it over
//      with SwitchState(0); the notification handlers (OnEndpointNotify,
//      OnModeChanged, OnPublicSettingChanged, OnMutexStateChanged) run on the
//      notifying objects' threads and only store atomic flags and set the
//      reconfigure event.
//
// Locks:
//   chainLock_      guards the chain slots (current_, next_, incoming_,
//                   spare_) and state_ while SwitchState moves them; the
//                   real-time road takes it only in EndCrossfade.
//   The pipe link's ring lock (inside ZNTNamedPipeAudio): the real-time road
//                   reaches it only through ExchangePipeAudio.
//   The meters' named mutexes: tried without waiting, only in PublishPeaks.
//   Every settings object has its own lock (see their headers).
// Hand-over: the settings thread builds only next_; the real-time thread
// processes only current_ and incoming_. The crossfade event is set inside
// chainLock_ after the slots changed, and Process only tests it.
//
// The three chains move through the slots so (state_ in brackets):
//
//            settings thread: BuildChain(next_), then SwitchState(0)
//   idle (1)  ------------------------------------------------->  crossfading (0)
//   current_ = A, next_ = B, spare_ = C        current_ = A, incoming_ = B, next_ = C
//            <-------------------------------------------------
//            real-time thread, at the crossfade's end: EndCrossfade ->
//            SwitchState(1): current_ = B, spare_ = A, incoming_ = null
//
// Both moves run under chainLock_ (the only place it is held, apart from
// StartChains on the configuration thread, which puts the three chains in
// their first slots before any other thread runs). The settings thread waits
// for state 1 (idleEvent_) before it builds next_ again; the real-time thread
// learns of state 0 from crossfadeEvent_, set under the lock after the move.
// The fade itself (crossfade_, the working copies) is the real-time
// thread's alone.
#pragma once

#include <atomic>
#include <vector>

#include "Core/audio/IZNTAudioData.h"
#include "Core/audio/ZNTAudioDataFloat.h"
#include "Core/audio/ZNTNamedPipeMarshall.h"
#include "Core/audio/ZNTXFadeFunction.h"
#include "Core/engine/IZNTAPOEndpointNotify.h"
#include "Core/engine/IZNTAPOModeSelectorNotify.h"
#include "Core/engine/IZNTAPOProcessChainPipeHook.h"
#include "Core/engine/IZNTAPOPublicSettingsNotify.h"
#include "Core/engine/ZNTAPOConfigurationFile.h"
#include "Core/engine/ZNTAPOCriticalSection.h"
#include "Core/engine/ZNTAPOEndpointInfo.h"
#include "Core/engine/ZNTAPOEndpointTools.h"
#include "Core/engine/ZNTAPOGlobalSettings.h"
#include "Core/engine/ZNTAPOModeSelector.h"
#include "Core/engine/ZNTAPOProcessChain.h"
#include "Core/engine/ZNTAPOSharedMeter.h"
#include "Core/engine/ZNTLatency.h"
#include "Core/settings/ZNTFindMutex.h"
#include "Core/settings/ZNTThreadBasic.h"
#include "Platform/base/RealTime.h"
#include "Platform/base/WinTypes.h"
#include "Platform/com/PropertyStore.h"
#include "Platform/mmdevice/MMDevice.h"

// A performance-counter stamp with the counter's frequency.
class TimeDelta {
 public:
  virtual ~TimeDelta() = default;
  // Stores the current counter value; false (stamp unchanged) when it
  // cannot be read.
  bool Stamp() ZNT_REALTIME;
  // Whole milliseconds from the stamp to now; false when the counter or its
  // frequency cannot be read.
  bool ElapsedMs(INT64& ms) const ZNT_REALTIME;

  INT64 counter = 0;
  INT64 frequency = 0;
};

class ZNTAPOProcessManager : public IZNTAPOEndpointNotify,
                             public IZNTAPOModeSelectorNotify,
                             public IZNTAPOPublicSettingsNotify,
                             public IZNTFindMutexNotify,
                             public IZNTThreadBasicWorker,
                             public IZNTAPOProcessChainPipeHook {
 public:
  // Chain states.
  static constexpr UINT32 kStateCrossfading = 0;
  static constexpr UINT32 kStateIdle = 1;
  static constexpr UINT32 kStateNotStarted = 2;
  // Metering modes: bit 0 the input meter, bit 1 the output meter.
  static constexpr UINT8 kMeterNone = 0;
  static constexpr UINT8 kMeterInput = 1;
  static constexpr UINT8 kMeterOutput = 2;
  static constexpr UINT8 kMeterBoth = 3;
  // A call this long after the previous one primes the chains with silence.
  static constexpr INT64 kPauseMs = 300;
  // Rebuilds are at least this far apart.
  static constexpr INT64 kRebuildSpacingMs = 100;
  // Poll interval of the tuned settings; while the next chain has no tuned
  // block open, the poll looks for one instead.
  static constexpr DWORD kTunedPollMs = 200;
  // Silence added to the latency when priming, units of 1e-8 s (30 ms).
  static constexpr ZNTLatency kPrimeExtra = 3000000;

  // ---- 1. Configuration calls of the APO object --------------------------

  // State 2, no endpoint, the idle event set, no thread running.
  ZNTAPOProcessManager();
  // Stops every thread and silences every source before anything goes.
  ~ZNTAPOProcessManager() override;
  ZNTAPOProcessManager(const ZNTAPOProcessManager&) = delete;
  ZNTAPOProcessManager& operator=(const ZNTAPOProcessManager&) = delete;

  // Finds the endpoint that effectsProperties belongs to (its endpoint GUID
  // among the enumerated endpoints) and initialises for it. False when the
  // GUID cannot be read or InitializeEndpoint fails; true, without an
  // endpoint, when no endpoint matches. `device` is not used.
  virtual bool Initialize(IMMDevice** device, IPropertyStore** effectsProperties, UINT32 kind);
  // Loads the configuration (APO location `kind`) and the settings of one
  // endpoint. False, keeping the earlier description, when the configuration
  // does not load trusted; its modes are then never used.
  virtual bool InitializeEndpoint(const ZNTAPOEndpointInfo& endpoint, UINT32 kind);
  // The latency of the last LockForProcess, units of 1e-8 s (0 before).
  virtual ZNTLatency GetLatency();
  // Takes the stream formats, sets up the pipe role, computes the latency,
  // builds the chains and starts the settings thread. Always true. `kind`
  // is not used.
  virtual bool LockForProcess(UINT32 inChannels, UINT32 outChannels, UINT32 sampleRate,
                              UINT32 kind);
  // Closes this manager's handle of the capture-present mutex, if any; the
  // capture object calls it at its unlock and in its destructor, so that the
  // mutex ceases to exist once no capture object is locked.
  void CloseCaptureMutex();

  // ---- 2. The real-time road ----------------------------------------------

  // One buffer: *inputFrames interleaved frames of the input channel count
  // from input to output (room for *outputFrames frames of the output
  // channel count); *outputFrames becomes the frames written, never more
  // than the caller's room.
  virtual void Process(const float* input, UINT32* inputFrames, float* output,
                       UINT32* outputFrames) ZNT_REALTIME;
  // Side-chain audio of a chain: receive false sends data on the pipe,
  // receive true fills it from the pipe (or from the audio kept for the
  // incoming chain during a crossfade).
  void OnPipeAudio(bool receive, IZNTAudioData<float>* data) ZNT_REALTIME override;
  // Per-channel peak of |sample| into peaks (resized to the channel count);
  // side-chain channels (type 7) stay 0.
  static void MeasurePeaks(IZNTAudioData<float>* data, std::vector<float>& peaks) ZNT_REALTIME;

  // ---- 3. The settings thread and the notification handlers ---------------

  // The settings thread: rebuilds the next chain on every reconfigure event
  // (at most once per 100 ms), when a tuned value changes or a tuned block
  // appears for the next chain's mode (polled every 200 ms), and hands it
  // over for a crossfade.
  bool Run(ZNTThreadBasic* thread, HANDLE stopEvent) override;
  // Code 3: reads the endpoint's system-effects switch again.
  void OnEndpointNotify(UINT32 code) override;
  void OnModeChanged() override;
  // Only "KAPO3-Process Enable" counts.
  void OnPublicSettingChanged(ZNTAPOPublicSettings* source, const ZNTKVCValue& value) override;
  void OnMutexStateChanged(ZNTFindMutex* finder, bool present) override;

  // ---- Shared by the callers above ------------------------------------------

  // Resets and builds the chains; state 1. LockForProcess runs it.
  virtual void StartChains();
  // Under chainLock_: 0 from state 1 starts a crossfade (next becomes
  // incoming), 1 from state 0 ends it (incoming becomes current). True when
  // the state now equals target. The real-time thread reaches it only
  // through EndCrossfade.
  virtual bool SwitchState(INT32 target);
  // Closes both meters, stores mode and opens the meters it names.
  virtual void SetMeteringMode(UINT8 mode);
  // Builds one chain for the current settings; bypassed when no operating
  // mode is found, the chain does not build, processing is disabled or the
  // system effects are off.
  virtual void BuildChain(ZNTAPOProcessChain* chain);
  // Records the processing library's path and counts the inits under the
  // endpoint's product key, until one record succeeded in this process.
  void RecordTechDllPath();

  // ---- State for tests and the APO objects (configuration thread) ---------

  UINT32 GetState() const { return state_.load(); }
  UINT8 GetMeteringMode() const { return meteringMode_; }
  bool IsPipeNeeded() const { return pipeNeeded_; }
  bool IsAutoMic() const { return autoMic_; }
  bool IsCapturePresent() const { return capturePresent_.load() != 0; }
  bool IsProcessDisabled() const { return processDisabled_.load() != 0; }
  bool IsSystemEffectsDisabled() const { return systemEffectsDisabled_.load() != 0; }
  bool IsPipeRunning() const { return pipe_.IsRunning(); }
  bool HoldsCaptureMutex() const { return captureMutex_ != nullptr; }
  bool HasEndpoint() const { return static_cast<bool>(effectsProperties_); }
  const ZNTAPOEndpointInfo& GetEndpoint() const { return endpoint_; }
  // Rebuilds the settings thread has finished since the lock (both chains
  // built, the first handed over).
  UINT32 GetRebuildCount() const { return rebuilds_.load(); }
  // The slots read without chainLock_, each on the one thread that may (see
  // the diagram above): only SwitchState and StartChains move them, under the
  // lock, and each reader either moves its slot itself or learns of the move
  // through an event set under the lock. The compiler's lock analysis cannot
  // express such a hand-over, so these three are exempt from it.
  // The chain Process runs; on the thread that calls Process (or the
  // configuration thread while none runs).
  ZNTAPOProcessChain* GetCurrentChain() const ZNT_REALTIME ZNT_NO_THREAD_SAFETY_ANALYSIS { return current_; }
  // The chain the settings thread builds next; on the settings thread (or
  // the configuration thread while it does not run).
  ZNTAPOProcessChain* GetNextChain() const ZNT_NO_THREAD_SAFETY_ANALYSIS { return next_; }
  // The chain fading in (null when none); on the thread that calls Process,
  // once it has seen state 0.
  ZNTAPOProcessChain* GetIncomingChain() const ZNT_REALTIME ZNT_NO_THREAD_SAFETY_ANALYSIS { return incoming_; }

 private:
  // Real-time helpers; the three locks of the road are taken only in
  // EndCrossfade, ExchangePipeAudio and PublishPeaks.
  void PrimeWithSilence() ZNT_REALTIME;
  void RunCrossfade(UINT32 frames, UINT32 rate) ZNT_REALTIME;
  float CrossfadeProgress() const ZNT_REALTIME;
  bool CrossfadePending() const ZNT_REALTIME;
  void EndCrossfade() ZNT_REALTIME;
  void ExchangePipeAudio(bool receive, IZNTAudioData<float>* data) ZNT_REALTIME;
  void PublishPeaks(ZNTAPOSharedMeter& meter, IZNTAudioData<float>* data) ZNT_REALTIME;

  // Configuration-thread helpers.
  void StopThreads();
  void SetUpPipeRole();
  // Render role: the road from the pipe's rate to the chains' rate, set up
  // off the real-time thread.
  void PrepareSidechainRoad();
  void ShapeWorkingBuffers();
  void ScanConfiguration();
  void ReadMeteringProperty();
  // The configuration's modes, none unless its last load gave status 0.
  const std::vector<ZNTAPOOperatingMode>& UsableModes() const;
  // The mode of a key: by speaker type while a capture object is present
  // and some mode is auto_mic, else by the key itself.
  bool FindMode(const ZNTAPOModeKey& key, ZNTAPOOperatingMode& mode) const;

  // Building-thread helper: runs silent periods through a chain just built.
  void WarmUp(ZNTAPOProcessChain* chain);
  static constexpr int kWarmUpPeriods = 2;

  // Settings-thread helper: the 100 ms spacing; false on a stop request.
  bool WaitForSpacing(const TimeDelta& lastRebuild, HANDLE stopEvent);

  // Stream formats (LockForProcess).
  UINT32 inChannels_ = 0;
  UINT32 outChannels_ = 0;
  UINT32 sampleRate_ = 0;

  // Endpoint, configuration and settings (configuration thread; read by the
  // settings thread while it runs).
  ComPtr<IMMDevice> device_;
  ComPtr<IPropertyStore> effectsProperties_;
  ZNTAPOEndpointTools endpointTools_;
  ZNTAPOEndpointInfo endpoint_;
  ZNTAPOConfigurationFile configuration_;
  bool configurationLoaded_ = false;  // the last load gave status 0
  UINT32 location_ = 0;               // APO location the configuration was read for
  UINT64 configStamp_ = 0;            // the file's stamp around that load, 0 when unknown
  ZNTAPOGlobalSettings globalSettings_;
  ZNTAPOModeSelector modeSelector_;

  // Chains and their slots: moved only under chainLock_, read outside it
  // through the owner-thread accessors above.
  ZNTAPOCriticalSection chainLock_;
  ZNTAPOProcessChain chains_[3];
  ZNTAPOProcessChain* next_ ZNT_GUARDED_BY(chainLock_) = nullptr;
  ZNTAPOProcessChain* incoming_ ZNT_GUARDED_BY(chainLock_) = nullptr;
  ZNTAPOProcessChain* current_ ZNT_GUARDED_BY(chainLock_) = nullptr;
  ZNTAPOProcessChain* spare_ ZNT_GUARDED_BY(chainLock_) = nullptr;
  HANDLE crossfadeEvent_ = nullptr;    // manual reset; set while state 0
  HANDLE idleEvent_ = nullptr;         // manual reset; set while state 1 (and 2)
  HANDLE reconfigureEvent_ = nullptr;  // auto reset; a rebuild is asked for
  std::atomic<UINT32> state_{kStateNotStarted};  // written under chainLock_

  // Real-time road.
  TimeDelta lastCall_;
  bool priming_ = false;
  ZNTNamedPipeMarshall pipe_;
  bool pipeNeeded_ = false;
  bool autoMic_ = false;
  std::atomic<INT32> capturePresent_{0};
  ZNTFindMutex mutexFinder_;
  ZNTAudioDataFloat keptSidechain_;
  bool reuseKept_ = false;
  ZNTLatency latency_ = 0;
  ZNTXFadeFunction crossfade_;
  UINT8 meteringMode_ = kMeterNone;
  ZNTAPOSharedMeter inputMeter_;
  ZNTAPOSharedMeter outputMeter_;
  // Working objects, shaped at lock time so that steady periods and
  // crossfades allocate nothing.
  ZNTAudioDataFloat input_;
  ZNTAudioDataFloat output_;
  ZNTAudioDataFloat inputCopy_;
  ZNTAudioDataFloat outputCopy_;
  std::vector<float> peaks_;
  std::vector<float> primeBuffer_;  // one priming period of silence
  UINT32 primePeriod_ = 1;          // frames of a priming period (10 ms)

  HANDLE captureMutex_ = nullptr;  // capture role with the pipe link
  std::atomic<INT32> processDisabled_{0};
  std::atomic<INT32> systemEffectsDisabled_{0};
  std::atomic<UINT32> rebuilds_{0};
  ZNTThreadBasic settingsThread_;
};
