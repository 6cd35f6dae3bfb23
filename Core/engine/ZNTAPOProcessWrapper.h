// ZNTAPOProcessWrapper: one processing-library instance as a processing
// block of a process chain. It creates the instance by technology name,
// re-blocks the chain's audio into the instance's block size (through the
// fixed-block adapter), hands each block to the instance as a list of planar
// channels, passes control values to it and relays side-chain audio between
// the instance and its chain's hook.
//
// Threads: Create, Init, SetValue, GetValue and GetControlInfo run on the
// thread that builds the chain; Process (and so ProcessBlock and
// OnSideChain) on the real-time thread. No lock; only the bypass flag is
// atomic. The chain deletes a wrapper through its block face.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include <ZNTTechProcess.h>

#include "Core/audio/ZNTAudioDataFloat.h"
#include "Core/audio/ZNTAudioProcessBlock.h"
#include "Core/engine/IZNTAPOProcessWrapperHook.h"
#include "Core/engine/ZNTAPOProcessLibrary.h"
#include "Core/settings/IZNTKVCController.h"

class ZNTAPOProcessWrapper : public IZNTKVCController, public ZNTAudioProcessBlock {
 public:
  ZNTAPOProcessWrapper() = default;
  ZNTAPOProcessWrapper(const ZNTAPOProcessWrapper&) = delete;
  ZNTAPOProcessWrapper& operator=(const ZNTAPOProcessWrapper&) = delete;
  // Gives back the instance, then the library.
  ~ZNTAPOProcessWrapper() override;

  // Controller face. A value name "id:control" reaches only the wrapper whose
  // instance id is id (exact); a name without ":" reaches every wrapper.
  // GetValue: the control's number as a long, else its text as a
  // std::string; false when the instance gives neither, the name is for
  // another instance, or there is no instance.
  bool GetValue(ZNTKVCValue& value) override;
  // Offers the value as a number (ZNTKVCValue::GetInt) and, when refused, as
  // its text; true when the instance took either.
  bool SetValue(const ZNTKVCValue& value) override;
  // The instance's controls; their count (a count below 1 leaves out empty).
  int GetControlInfo(std::vector<ZNTKVCControlInfo>& out) override;

  // Gives back any earlier instance and creates one of technology techId.
  // With hook "Sidechain Pipe" and a hookTarget, "ZNT KIRO+" receives its
  // side-chain audio from hookTarget and "ZNT AEC/NR" sends its side-chain
  // audio to it; every other case keeps no hook. All names are exact. False
  // when the library or the technology is not available.
  virtual bool Create(const std::string& techId, const std::string& instanceId,
                      const std::string& hook, IZNTAPOProcessWrapperHook* hookTarget);

  // Block face. Init sets up the instance and the blocking for `channels`
  // channels at `sampleRate`; false (unblocked) when the instance refuses.
  bool Init(uint32_t channels, uint32_t sampleRate) override;
  // A flag only: no processing step consults it.
  void SetBypass(bool bypass) ZNT_REALTIME override;
  bool IsBypassed() ZNT_REALTIME override;
  // One block through the instance, in place.
  void ProcessBlock(IZNTAudioData<float>* block) ZNT_REALTIME override;

  // The side-chain callback handed to the instance; context is the wrapper.
  // Serves only a lone channel of type 7 with samples and frames.
  static void OnSideChain(TechChannel* channel, UINT32 frames, void* context) ZNT_REALTIME;

  // The instance, or null before a successful Create (the chain's state
  // transfer asks instances to copy each other's state).
  IZNTTechProcess* GetInstance() const { return instance_; }
  const std::string& GetInstanceId() const { return instanceId_; }
  uint32_t GetChannels() const { return channels_; }
  uint32_t GetSampleRate() const { return sampleRate_; }

 private:
  void RelaySidechain(TechChannel* channel, UINT32 frames) ZNT_REALTIME;
  // The control name of `value` for this wrapper, or false when the value is
  // meant for another instance.
  bool ControlName(const ZNTKVCValue& value, std::string& control) const;

  std::string instanceId_;
  ZNTAPOProcessLibrary library_;
  IZNTTechProcess* instance_ = nullptr;
  IZNTAPOProcessWrapperHook* senderHook_ = nullptr;    // not owned
  IZNTAPOProcessWrapperHook* receiverHook_ = nullptr;  // not owned
  std::atomic<int32_t> bypassed_{0};
  uint32_t channels_ = 0;
  uint32_t sampleRate_ = 0;
  // Real-time scratch, shaped at Init or on first use, then reused: the
  // channel records of a block and the mono side-chain buffer.
  std::vector<TechChannel> channelList_;
  ZNTAudioDataFloat sidechain_;
};
