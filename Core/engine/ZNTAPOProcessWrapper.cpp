// ProcessBlock, OnSideChain and the bypass flag run on the real-time thread:
// no lock, no system call, and no allocation once the channel records and
// the side-chain buffer have their shape (set at Init, or at the first block
// or side-chain call of a new shape).
#include "Core/engine/ZNTAPOProcessWrapper.h"

#include <algorithm>

#include "Core/audio/ZNTShapeGrowth.h"
#include "Core/settings/ZNTSystemNames.h"

namespace {

// What a library may hand back. A block is buffered twice per channel in
// each of two rings, so a size near 2^31 would wrap and near 2^30 ask for
// gigabytes; a second and more at the highest rate is no block. Counts of
// controls and value names beyond these describe no real control panel.
constexpr uint32_t kMaxBlockFrames = 65536;
constexpr INT32 kMaxControls = 1024;
constexpr UINT32 kMaxValueNames = 1024;

}  // namespace

ZNTAPOProcessWrapper::~ZNTAPOProcessWrapper() {
  library_.Destroy();
  instance_ = nullptr;
}

bool ZNTAPOProcessWrapper::Create(const std::string& techId, const std::string& instanceId,
                                  const std::string& hook,
                                  IZNTAPOProcessWrapperHook* hookTarget) {
  instanceId_.clear();
  library_.Destroy();
  instance_ = nullptr;
  senderHook_ = nullptr;
  receiverHook_ = nullptr;
  channels_ = 0;

  if (!library_.Create(techId) || library_.GetInstance() == nullptr) return false;
  instance_ = library_.GetInstance();
  instanceId_ = instanceId;

  if (hookTarget == nullptr || hook != znt_names::kSidechainHook) return true;
  if (techId == znt_names::kReceiverTech) {
    receiverHook_ = hookTarget;
  } else if (techId == znt_names::kSenderTech) {
    senderHook_ = hookTarget;
  }
  return true;
}

bool ZNTAPOProcessWrapper::Init(uint32_t channels, uint32_t sampleRate) {
  channels_ = 0;
  sampleRate_ = 0;
  SetBlockSize(0, channels);
  if (instance_ == nullptr || !instance_->table->Init(instance_, channels, sampleRate)) {
    return false;
  }
  const uint32_t blockFrames = instance_->table->GetBlockSize(instance_);
  if (blockFrames > kMaxBlockFrames) return false;
  channels_ = channels;
  sampleRate_ = sampleRate;
  SetBlockSize(blockFrames, channels);
  channelList_.resize(channels);
  // The side-chain exchange runs on the audio thread in blocks of this size:
  // its buffer takes its shape here, not at the first exchange.
  sidechain_.Init(blockFrames, 1, sampleRate);
  sidechain_.SetChannelType(0, kZNTChannelTypeSideChain);
  return true;
}

void ZNTAPOProcessWrapper::SetBypass(bool bypass) ZNT_REALTIME {
  bypassed_.store(bypass ? 1 : 0);
}

bool ZNTAPOProcessWrapper::IsBypassed() ZNT_REALTIME { return bypassed_.load() != 0; }

void ZNTAPOProcessWrapper::ProcessBlock(IZNTAudioData<float>* block) ZNT_REALTIME {
  if (instance_ == nullptr) return;
  const uint32_t count = block->GetChannelCount();
  const uint32_t frames = block->GetFrameCount();
  if (channelList_.size() < count) ZNTShapeGrowth::Resize(channelList_, count);  // a new shape only

  float* planar = block->GetBuffer(/*write=*/true, /*interleaved=*/false);
  for (uint32_t i = 0; i < count; ++i) {
    TechChannel& c = channelList_[i];
    c.samples = planar + size_t{i} * frames;
    c.position = block->GetChannelType(i);
    c.padding = 0;
    c.next = i + 1 < count ? &channelList_[i + 1] : nullptr;
  }
  TechSidechainCallback callback{.function = OnSideChain, .context = this};
  TechSidechainCallback* sidechain =
      (senderHook_ != nullptr || receiverHook_ != nullptr) ? &callback : nullptr;
  TechChannel* first = count == 0 ? nullptr : channelList_.data();
  instance_->table->Process(instance_, first, first, frames, sidechain);
  block->ReleaseBuffer();
}

void ZNTAPOProcessWrapper::OnSideChain(TechChannel* channel, UINT32 frames,
                                       void* context) ZNT_REALTIME {
  if (channel == nullptr || channel->samples == nullptr || context == nullptr || frames == 0) {
    return;
  }
  auto* self = static_cast<ZNTAPOProcessWrapper*>(context);
  if (self->senderHook_ == nullptr && self->receiverHook_ == nullptr) return;
  if (channel->next != nullptr || channel->position != kZNTChannelTypeSideChain) return;
  self->RelaySidechain(channel, frames);
}

void ZNTAPOProcessWrapper::RelaySidechain(TechChannel* channel, UINT32 frames) ZNT_REALTIME {
  sidechain_.Init(frames, 1, sampleRate_);
  sidechain_.SetChannelType(0, kZNTChannelTypeSideChain);
  if (senderHook_ != nullptr) {
    float* samples = sidechain_.GetBuffer(/*write=*/true, /*interleaved=*/false);
    std::copy_n(channel->samples, frames, samples);
    sidechain_.ReleaseBuffer();
    senderHook_->OnSidechainAudio(this, &sidechain_);
  }
  if (receiverHook_ != nullptr) {
    receiverHook_->OnSidechainAudio(this, &sidechain_);
    // The hook fills the buffer in place; never copy more than it holds.
    const uint32_t filled = sidechain_.GetChannelCount() == 0
                                ? 0
                                : std::min<uint32_t>(frames, sidechain_.GetFrameCount());
    const float* samples = sidechain_.GetBuffer(/*write=*/false, /*interleaved=*/false);
    if (samples != nullptr) std::copy_n(samples, filled, channel->samples);
    sidechain_.ReleaseBuffer();
  }
}

bool ZNTAPOProcessWrapper::ControlName(const ZNTKVCValue& value, std::string& control) const {
  const std::string prefix = value.GetNamePrefix();
  if (!prefix.empty() && prefix != instanceId_) return false;
  control = value.GetNameSuffix();
  return true;
}

bool ZNTAPOProcessWrapper::SetValue(const ZNTKVCValue& value) {
  std::string control;
  if (instance_ == nullptr || !ControlName(value, control)) return false;
  if (instance_->table->SetIntValue(instance_, control.c_str(), value.GetInt())) return true;
  return instance_->table->SetTextValue(instance_, control.c_str(), value.GetString().c_str());
}

bool ZNTAPOProcessWrapper::GetValue(ZNTKVCValue& value) {
  std::string control;
  if (instance_ == nullptr || !ControlName(value, control)) return false;
  INT32 number = 0;
  if (instance_->table->GetIntValue(instance_, control.c_str(), &number)) {
    value.value = ZNTLong(number);
    return true;
  }
  const char* text = nullptr;
  const bool gave = instance_->table->GetTextValue(instance_, control.c_str(), &text);
  // A library that claims a text but gives none yields the empty text.
  if (gave) value.value = std::string(text != nullptr ? text : "");
  return gave;
}

int ZNTAPOProcessWrapper::GetControlInfo(std::vector<ZNTKVCControlInfo>& out) {
  if (instance_ == nullptr) {
    out.clear();
    return 0;
  }
  TechControlRecord* records = nullptr;
  const INT32 count = instance_->table->GetControls(instance_, &records);
  if (count < 1) {
    out.clear();
    return count;
  }
  // A count without records describes nothing, and so does a list beyond
  // the bounds of a real one (it would be read far past its end).
  bool usable = records != nullptr && count <= kMaxControls;
  for (INT32 i = 0; usable && i < count; ++i) {
    usable = records[i].valueNames == nullptr || records[i].valueNameCount <= kMaxValueNames;
  }
  if (!usable) {
    out.clear();
    return 0;
  }
  out.resize(static_cast<size_t>(count));
  for (INT32 i = 0; i < count; ++i) out[static_cast<size_t>(i)].SetFromRecord(records[i]);
  return count;
}
