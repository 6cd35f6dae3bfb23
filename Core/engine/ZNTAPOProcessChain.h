// ZNTAPOProcessChain: the processing of one audio stream of one APO object in
// one operating mode. It owns its blocks (built-in downmix and upmix blocks
// and processing-library wrappers), runs them after its own delay line inside
// a resampling chain at an internal processing rate, converts between the
// stream's channel counts and its processing layout, pads itself to a common
// target latency, and sends the operating mode's control values to its
// blocks.
//
// A process manager owns three chains; the latency calculator builds a
// temporary one. The chain has no lock of its own: its owner builds or resets
// it from one thread at a time and never while it is processing.
//
// Threads:
//   building thread (the manager's settings thread, or the thread that
//   locks the manager; never the real-time thread): Build, Reset,
//   ChooseProcessingRate, ApplySettings, ApplyValues, UpdateLatency,
//   TunedSettingsChanged, TunedSettingsAppeared and the setters. These
//   allocate, open stores and create library instances. After a pause the
//   real-time thread only primes the chains with silence; a pending chain
//   is built by the settings thread, not there.
//   real-time thread: Process, TransferState and OnSidechainAudio (called
//   from inside Process by a wrapper). No allocation, no lock, no system
//   call once the chain is built and has seen a period of the stream's
//   shape (the scratch buffer is shaped by Build for a 10 ms period).
// The destructor resets the chain (gives back every library instance) and
// closes the settings stores; it does not block beyond that.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "Core/audio/IZNTAudioData.h"
#include "Core/audio/IZNTAudioProcess.h"
#include "Core/audio/ZNTAudioDataFloat.h"
#include "Core/audio/ZNTAudioProcessDelay.h"
#include "Core/audio/ZNTAudioProcessResampleChain.h"
#include "Core/engine/IZNTAPOProcessChainPipeHook.h"
#include "Core/engine/IZNTAPOProcessWrapperHook.h"
#include "Core/engine/ZNTAPOChainConfiguration.h"
#include "Core/engine/ZNTAPOEndpointInfo.h"
#include "Core/engine/ZNTAPOModeKey.h"
#include "Core/engine/ZNTAPOOperatingMode.h"
#include "Core/engine/ZNTAPOProcessWrapper.h"
#include "Core/engine/ZNTLatency.h"
#include "Core/engine/ZNTAPOPublicSettingsReader.h"
#include "Core/engine/ZNTAPOTunedSettings.h"
#include "Core/settings/IZNTKVCController.h"
#include "Core/settings/ZNTKVCValueList.h"
#include "Platform/base/RealTime.h"
#include "Platform/base/WinTypes.h"

class ZNTAPOProcessChain : public IZNTAPOProcessWrapperHook {
 public:
  // One block of the chain, in chain-entry order. The chain owns the block
  // and deletes it through `process`. `wrapper` is the same object when the
  // block is a processing-library wrapper (null for a built-in block), so the
  // real-time state transfer needs no run-time type query.
  struct Block {
    IZNTKVCController* controller = nullptr;
    IZNTAudioProcess<float>* process = nullptr;
    ZNTAPOProcessWrapper* wrapper = nullptr;
    bool stateGiven = false;  // this block's instance already gave its state in a transfer
  };

  // Unbuilt, not bypassed, target latency 0; nothing is opened or read.
  ZNTAPOProcessChain();
  ZNTAPOProcessChain(const ZNTAPOProcessChain&) = delete;
  ZNTAPOProcessChain& operator=(const ZNTAPOProcessChain&) = delete;
  ~ZNTAPOProcessChain() override;

  // --- Real-time thread ---------------------------------------------------

  // A wrapper's side-chain audio: handed to the hook of the running Process
  // call, receiving on a render endpoint and sending on a capture endpoint;
  // nothing without a hook.
  void OnSidechainAudio(ZNTAPOProcessWrapper* wrapper,
                        IZNTAudioData<float>* data) ZNT_REALTIME override;

  // --- Building thread ----------------------------------------------------

  // Loads the control values of every source, merges them by the tuning
  // mode, sends them to every block and updates the latency. Opens the
  // tuned settings when they are not open and their block exists. Nothing
  // when the chain is not built.
  virtual void ApplySettings();
  // The internal rate for a stream rate: 0 when the rate is one of the
  // endpoint's processing rates (32000, 44100, 48000 Hz on render, 16000 Hz
  // on capture), else the nearest of them (the earlier one on a tie).
  virtual UINT32 ChooseProcessingRate(UINT32 rate);
  // Every value of `values`, in ascending byte order of the names, to every
  // block that has a controller; refusals are not looked at.
  virtual void ApplyValues(const ZNTKVCValueList& values);
  // Pads the delay line so that the chain's latency is the target latency
  // (or its own, when that is larger) and stores it in frames.
  virtual void UpdateLatency();

  // Builds the chain for `config`. Results:
  //   true   built anew, or the same configuration as the last good build:
  //          the blocks keep their state, are initialised again (IsBuilt
  //          tells whether that worked) and get every control value again.
  //   false  an invalid configuration: nothing changes but IsBuilt (false);
  //          or no chain entry for the streams, a technology the library
  //          refuses, no processing layout, a block that does not
  //          initialise, or blocks and resampling that delay by more than
  //          kMaxChainLatency: the chain is left without blocks and unbuilt, but
  //          keeps the stream rate and a delay line for the larger of the two
  //          streams' channel counts, so its bypass road is padded to the
  //          target latency.
  [[nodiscard]] bool Build(const ZNTAPOChainConfiguration& config);
  // Deletes the blocks and clears the build state (see the source).
  void Reset();
  // Whether the tuned values changed since they were last read; they are
  // taken over when they did. False while the tuned settings are not open.
  [[nodiscard]] bool TunedSettingsChanged();
  // Whether a tuned block exists for the chain's endpoint and mode while the
  // chain has none open (a tuning tool created it since the chain was
  // built): the next build opens it. False for an unbuilt chain.
  [[nodiscard]] bool TunedSettingsAppeared() const;

  // --- Real-time thread ---------------------------------------------------

  // Runs one buffer: out receives the result; in and out may be the same
  // object. Bypassed or unbuilt chains take the bypass road. `hook` (may be
  // null) serves the side-chain exchanges of this call.
  void Process(IZNTAudioData<float>* in, IZNTAudioData<float>* out,
               IZNTAPOProcessChainPipeHook* hook) ZNT_REALTIME;
  // The library instances of this chain take over the state of `from`'s
  // instances: each instance of this chain copies from the unused instance
  // of `from` with its own instance id when that one accepts, else from the
  // first unused one that accepts; every instance of `from` gives its state
  // at most once. Built-in blocks and the delay line take no part.
  void TransferState(ZNTAPOProcessChain* from) ZNT_REALTIME;
  // Whether Process takes the bypass road (bypassed or unbuilt).
  bool TakesBypassRoad() const ZNT_REALTIME { return bypass_ || !built_; }
  // The bypass road between interleaved sample arrays, for a caller that
  // holds its buffers as such: out (frames x outChannels, not overlapping
  // in) receives exactly what out would hold after Process on objects of
  // those shapes. False, doing nothing, when the chain does not take the
  // bypass road or would hand its result to `hook` (a capture chain); else
  // `hook` becomes the chain's hook as in Process.
  bool ProcessBypassedInterleaved(const float* in, UINT32 inChannels, float* out, UINT32 outChannels,
                                  UINT32 frames, IZNTAPOProcessChainPipeHook* hook) ZNT_REALTIME;

  // --- State the process manager and the latency calculator use ------------
  // Set and read on the building thread, while the chain is not processing.

  bool IsBuilt() const { return built_; }
  bool IsBypassed() const { return bypass_; }
  // Takes effect at the next UpdateLatency.
  void SetBypass(bool bypass) { bypass_ = bypass; }
  // Units of 1e-8 s; takes effect at the next UpdateLatency.
  void SetTargetLatency(ZNTLatency latency) { targetLatency_ = latency; }
  ZNTLatency GetTargetLatency() const { return targetLatency_; }
  // The chain's latency in frames as the last UpdateLatency left it, at the
  // processing rate (the stream rate when not resampling or bypassed).
  UINT32 GetLatencyFrames() const { return latencyFrames_; }
  UINT32 GetProcessingChannels() const { return processingChannels_; }
  UINT32 GetProcessingRate() const { return processingRate_; }
  UINT32 GetStreamRate() const { return streamRate_; }
  // The latency of the blocks and the resampling alone, without padding,
  // as the last UpdateLatency found it: units of 1e-8 s, rounded up; 0 for
  // a bypassed chain.
  ZNTLatency GetOwnLatency() const { return ownLatency_; }
  // Frames of padding the delay line adds now.
  UINT32 GetDelayFrames() { return delay_.GetLatency(); }
  const ZNTAPOChainConfiguration& GetConfiguration() const { return configuration_; }
  const ZNTAPOEndpointInfo& GetEndpoint() const { return endpoint_; }
  const ZNTAPOOperatingMode& GetMode() const { return mode_; }
  bool IsTunedLoaded() const { return tunedLoaded_; }
  // The tuned values as the last build or TunedSettingsChanged read them.
  const ZNTKVCValueList& GetTunedValues() const { return tunedValues_; }
  const std::vector<Block>& GetBlocks() const { return processes_; }

 private:
  void ProcessBypassed(IZNTAudioData<float>* in, IZNTAudioData<float>* out) ZNT_REALTIME;
  // The bypass road's conversion by channel counts from source into `into`
  // (every sample of `into` written), then its delay; the two arrays do
  // not overlap.
  void ConvertAndDelay(const float* source, UINT32 inChannels, float* into, UINT32 outChannels,
                       UINT32 frames) ZNT_REALTIME;
  // The latency of the blocks and the resampling, without padding, of the
  // blocks as built: units of 1e-8 s, rounded up (GetOwnLatency once
  // UpdateLatency has run on a chain that is not bypassed).
  ZNTLatency BlocksLatency();
  // Has `instance` copy the state of the first block of this chain, in
  // order, that has not given its state yet, has an instance, has instance
  // id *id (any id when null) and whose state the instance accepts; true
  // when one did.
  bool GiveState(IZNTTechProcess* instance, const std::string* id) ZNT_REALTIME;
  // Creates the block of one process entry into `block` (nothing for the
  // entries that make no block); false when the library refuses it.
  bool CreateBlock(const ZNTAPOProcessEntry& entry, UINT32 inMask, bool isRender,
                   std::unique_ptr<IZNTAudioProcess<float>>& block, Block& faces);
  // After a failed full build: stream rate, endpoint and a delay line for
  // the bypass road.
  void KeepBypassRoad(const ZNTAPOChainConfiguration& config);
  // Gives the scratch buffer the memory of a 10 ms period of the layout.
  void ShapeScratch();

  IZNTAPOProcessChainPipeHook* pipeHook_ = nullptr;  // not owned; the last Process call's
  ZNTAudioProcessResampleChain processChain_;        // lists delay_ and the blocks
  bool built_ = false;
  ZNTAPOChainConfiguration configuration_;  // last good full build; invalid when none
  ZNTAPOEndpointInfo endpoint_;             // whose settings the chain reads
  ZNTAPOOperatingMode mode_;                // whose settings the chain reads
  ZNTKVCValueList entryControls_;
  bool bypass_ = false;
  GuidText settingsEndpointId_;   // endpoint of the last settings load
  ZNTAPOModeKey settingsModeKey_; // mode key of the last settings load
  bool tunedLoaded_ = false;
  ZNTAPOPublicSettingsReader publicReader_;
  ZNTAPOTunedSettings tunedSettings_;
  ZNTKVCValueList tunedValues_;
  UINT32 processingChannels_ = 0;  // 1, 2 or 6; 0 when unbuilt
  UINT32 processingRate_ = 0;      // Hz; 0 means no resampling
  UINT32 streamRate_ = 0;          // Hz
  ZNTAudioDataFloat scratch_;      // work buffer of the channel conversion
  std::vector<Block> processes_;   // owned blocks, in entry order
  ZNTAudioProcessDelay delay_;     // always the first child of processChain_
  ZNTLatency targetLatency_ = 0;   // units of 1e-8 s
  UINT32 latencyFrames_ = 0;
  ZNTLatency ownLatency_ = 0;  // units of 1e-8 s
};
