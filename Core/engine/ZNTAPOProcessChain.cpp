// Process, ProcessBypassed, TransferState and OnSidechainAudio are real-time
// code: no allocation, no lock, no system call. They only walk what Build
// made; the scratch buffer has the memory of a 10 ms period of the layout
// from Build, and grows once should a longer period arrive.
//
// Everything else runs on the building thread.
#include "Core/engine/ZNTAPOProcessChain.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "Core/audio/ZNTAudioProcessDownmix.h"
#include "Core/engine/ZNTLatency.h"
#include "Core/settings/ZNTSharedMemory.h"
#include "Core/settings/ZNTSystemNames.h"

namespace {

using znt_names::kDownmixTech;
using znt_names::kSidechainHook;
using znt_names::kUpmixTech;

constexpr UINT32 kRenderRates[] = {32000, 44100, 48000};
constexpr UINT32 kCaptureRates[] = {16000};

// Room kept for the block list, so that rebuilding rarely allocates it.
constexpr size_t kReservedBlocks = 10;

// The fold of a "Downmix" or "Upmix" entry for the input class, made only
// when the processing layout has the channel count the fold is made for: a
// stereo fold walks frames of 2 samples and would scramble a 6-channel
// layout (a mono or stereo input to a 5.1 output), so there the source
// channels pass unfolded. 0 when the entry makes no block.
UINT32 FoldMode(const std::string& tech, UINT32 inMask, UINT32 processingChannels) {
  if (tech == kDownmixTech) {
    if (inMask == kChannelClassStereo && processingChannels == 2) {
      return ZNTAudioProcessDownmix::kStereoToMono;
    }
    if (inMask == kChannelClassSurround51 && processingChannels == 6) {
      return ZNTAudioProcessDownmix::kSurroundToStereo;
    }
    return 0;
  }
  if (tech == kUpmixTech && inMask == kChannelClassMono && processingChannels == 2) {
    return ZNTAudioProcessDownmix::kMonoToBoth;
  }
  return 0;
}

// Frames of a latency at a rate, clamped to what a frame count can hold.
UINT32 FramesOfLatency(INT64 latency, UINT32 rate) {
  const INT64 frames = LatencyToFrames(latency, rate);
  if (frames <= 0) return 0;
  return frames > std::numeric_limits<UINT32>::max() ? std::numeric_limits<UINT32>::max()
                                                     : static_cast<UINT32>(frames);
}

// Copies, frame by frame, the first min(channels) samples of each frame.
void CopyFrames(const float* from, UINT32 fromChannels, float* to, UINT32 toChannels,
                UINT32 frames) ZNT_REALTIME {
  const UINT32 n = std::min(fromChannels, toChannels);
  for (UINT32 f = 0; f < frames; ++f) {
    std::memcpy(to + size_t{f} * toChannels, from + size_t{f} * fromChannels, n * sizeof(float));
  }
}

bool SameId(const std::string& a, const std::string& b) ZNT_REALTIME {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

ZNTAPOProcessChain::ZNTAPOProcessChain() { processes_.reserve(kReservedBlocks); }

ZNTAPOProcessChain::~ZNTAPOProcessChain() { Reset(); }

// --- Building -------------------------------------------------------------

bool ZNTAPOProcessChain::Build(const ZNTAPOChainConfiguration& config) {
  if (!config.IsValid()) {
    built_ = false;
    return false;
  }
  if (configuration_.IsValid() && configuration_ == config) {
    built_ = processChain_.Init(processingChannels_, streamRate_);
    ApplySettings();
    return true;
  }

  Reset();
  processingChannels_ = std::max(ChannelCountForChannelClass(config.inMask),
                                 ChannelCountForChannelClass(config.outMask));
  streamRate_ = config.sampleRate;
  processingRate_ = 0;

  const bool isRender = config.endpoint.isRender;
  ZNTAPOChainEntry entry;
  if (!config.mode.GetChainDefinition().Find(config.inMask, config.outMask, entry, isRender)) {
    KeepBypassRoad(config);
    return false;
  }

  processChain_.Add(&delay_);
  bool created = true;
  for (const ZNTAPOProcessEntry& processEntry : entry.processes) {
    std::unique_ptr<IZNTAudioProcess<float>> block;
    Block faces;
    if (!CreateBlock(processEntry, config.inMask, isRender, block, faces)) {
      created = false;
      break;
    }
    if (!block) continue;
    processes_.push_back(faces);
    processChain_.Add(block.release());
  }
  if (!created || processingChannels_ == 0) {
    Reset();
    KeepBypassRoad(config);
    return false;
  }

  endpoint_ = config.endpoint;
  mode_ = config.mode;
  entryControls_ = entry.controls;
  processingRate_ = ChooseProcessingRate(streamRate_);
  processChain_.SetInternalRate(processingRate_);
  built_ = processChain_.Init(processingChannels_, streamRate_);
  // No chain delays by more than kMaxChainLatency: the target latency of
  // every chain, and what a pause primes, stay bounded by it.
  if (built_) built_ = BlocksLatency() <= kMaxChainLatency;
  if (!built_) {
    Reset();
    KeepBypassRoad(config);
    return false;
  }
  ShapeScratch();

  ApplySettings();  // opens the tuned settings, Reset closed them
  configuration_ = config;
  return true;
}

bool ZNTAPOProcessChain::CreateBlock(const ZNTAPOProcessEntry& entry, UINT32 inMask,
                                     bool isRender,
                                     std::unique_ptr<IZNTAudioProcess<float>>& block,
                                     Block& faces) {
  // The built-in names are exact: in another letter case a name goes to the
  // library as a technology.
  if (entry.tech_id == kDownmixTech || entry.tech_id == kUpmixTech) {
    const UINT32 mode = FoldMode(entry.tech_id, inMask, processingChannels_);
    if (mode == 0) return true;
    auto fold = std::make_unique<ZNTAudioProcessDownmix>(mode);
    faces.controller = fold.get();
    faces.process = fold.get();
    block = std::move(fold);
    return true;
  }
  if (entry.tech_id == kSidechainHook && !isRender) return true;

  auto wrapper = std::make_unique<ZNTAPOProcessWrapper>();
  IZNTAPOProcessWrapperHook* target = entry.hook == kSidechainHook ? this : nullptr;
  if (!wrapper->Create(entry.tech_id, entry.instance_id, entry.hook, target)) return false;
  faces.controller = wrapper.get();
  faces.process = wrapper.get();
  faces.wrapper = wrapper.get();
  block = std::move(wrapper);
  return true;
}

void ZNTAPOProcessChain::KeepBypassRoad(const ZNTAPOChainConfiguration& config) {
  // A chain that did not build still runs its bypass road; it must leave at
  // the same frame as every other chain of the endpoint, so it keeps the
  // stream rate for its padding and a delay line for the streams' channels.
  streamRate_ = config.sampleRate;
  processingChannels_ = 0;  // unbuilt
  endpoint_ = config.endpoint;
  const UINT32 channels = std::max(ChannelCountForChannelClass(config.inMask),
                                   ChannelCountForChannelClass(config.outMask));
  delay_.Init(channels, config.sampleRate);
}

void ZNTAPOProcessChain::ShapeScratch() {
  // Both sample stores get the memory of a 10 ms period; Init keeps it.
  scratch_.Init(std::max<UINT32>(streamRate_ / 100, 1), processingChannels_, streamRate_);
  (void)scratch_.GetBuffer(/*write=*/true, /*interleaved=*/true);
  scratch_.InterleavedToPlanar();
  scratch_.Init(0, 0, streamRate_);
}

void ZNTAPOProcessChain::Reset() {
  processChain_.Clear();
  for (Block& block : processes_) delete block.process;
  processes_.clear();
  processes_.reserve(kReservedBlocks);
  tunedSettings_.Close();
  tunedLoaded_ = false;
  entryControls_.values.clear();
  tunedValues_.values.clear();
  processingChannels_ = 0;
  processingRate_ = 0;
  streamRate_ = 0;
  built_ = false;
  configuration_ = ZNTAPOChainConfiguration{};
  // Left as they are: bypass, endpoint, mode, the settings ids, the public
  // reader (it stays open), the pipe hook, the target latency, the latency
  // in frames and the delay length.
}

UINT32 ZNTAPOProcessChain::ChooseProcessingRate(UINT32 rate) {
  const UINT32* begin = endpoint_.isRender ? std::begin(kRenderRates) : std::begin(kCaptureRates);
  const UINT32* end = endpoint_.isRender ? std::end(kRenderRates) : std::end(kCaptureRates);
  UINT32 best = 0xFFFFFFFFu;
  UINT32 choice = 0;
  for (const UINT32* candidate = begin; candidate != end; ++candidate) {
    if (*candidate == rate) return 0;
    // The distance as the absolute value of the signed 32-bit difference.
    const INT64 difference = static_cast<INT32>(rate - *candidate);
    const UINT32 distance = static_cast<UINT32>(difference < 0 ? -difference : difference);
    if (distance < best) {
      best = distance;
      choice = *candidate;
    }
  }
  return choice;
}

ZNTLatency ZNTAPOProcessChain::BlocksLatency() {
  const UINT32 own = processChain_.GetLatency();
  if (processingRate_ == 0) return FramesToLatencyRoundedUp(own, streamRate_);
  // Resampling: the blocks' latencies are frames of the processing rate,
  // while the resampling chain adds its FIFO margin and both conversions'
  // filter delay in frames of the stream rate. So the chain's own latency is
  // taken as a time.
  UINT32 blocks = 0;
  for (const Block& block : processes_) blocks += block.process->GetLatency();
  const UINT32 streamSide = own > blocks ? own - blocks : 0;
  return FramesToLatencyRoundedUp(blocks, processingRate_) + FramesToLatencyRoundedUp(streamSide, streamRate_);
}

void ZNTAPOProcessChain::UpdateLatency() {
  latencyFrames_ = 0;
  ownLatency_ = 0;
  if (bypass_) {
    const UINT32 frames = streamRate_ == 0 ? 0 : FramesOfLatency(targetLatency_, streamRate_);
    latencyFrames_ = frames;
    delay_.SetDelay(frames);
    return;
  }
  delay_.SetDelay(0);
  const UINT32 rate = processingRate_ != 0 ? processingRate_ : streamRate_;
  const UINT32 frames = rate == 0 ? 0 : FramesOfLatency(targetLatency_, rate);
  latencyFrames_ = frames;
  const UINT32 own = processChain_.GetLatency();
  ownLatency_ = BlocksLatency();

  if (processingRate_ == 0) {
    if (frames > own) {
      delay_.SetDelay(frames - own);
    } else {
      latencyFrames_ = own;
    }
    return;
  }

  // Resampling: the padding (which runs at the processing rate) is the
  // nearest whole number of processing frames to the time missing.
  if (targetLatency_ > ownLatency_) {
    const INT64 missing = targetLatency_ - ownLatency_;
    const UINT32 pad = FramesOfLatency(missing + kLatencyUnitsPerSecond / (2 * INT64{processingRate_}),
                                       processingRate_);
    delay_.SetDelay(pad);
  } else {
    // Whole processing frames, rounded up.
    UINT32 ownFrames = FramesOfLatency(ownLatency_, processingRate_);
    if (FramesToLatencyRoundedUp(ownFrames, processingRate_) < ownLatency_) ++ownFrames;
    latencyFrames_ = ownFrames;
  }
}

// --- Settings -------------------------------------------------------------

void ZNTAPOProcessChain::ApplySettings() {
  if (!built_) return;
  const ZNTAPOModeKey& key = mode_.GetModeKey();
  if (key.GetOperatingMode() != settingsModeKey_.GetOperatingMode() ||
      key.GetSpeakerType() != settingsModeKey_.GetSpeakerType() ||
      !(endpoint_.endpointGuid.guid == settingsEndpointId_.guid)) {
    (void)publicReader_.Open(endpoint_, mode_, nullptr);
    tunedLoaded_ = tunedSettings_.Open(endpoint_, mode_, /*mustExist=*/true);
    settingsModeKey_ = key;
    settingsEndpointId_ = endpoint_.endpointGuid;
  } else if (!tunedLoaded_) {
    // A block that a tuning tool created since the last load is opened by
    // every build, full or not: all chains of one endpoint and mode then
    // use the same tuned state, whenever each was built.
    tunedLoaded_ = tunedSettings_.Open(endpoint_, mode_, /*mustExist=*/true);
  }

  ZNTKVCValueList values = mode_.GetAllControls();
  UINT32 tuningMode = 0;
  if (tunedLoaded_) {
    tuningMode = tunedSettings_.GetTuningMode();
    tunedValues_.values.clear();
    (void)tunedSettings_.GetValues(tunedValues_, /*clear=*/true);
  }
  ZNTKVCValueList stored;
  (void)publicReader_.Read(stored);

  switch (tuningMode) {
    case 0:
      values.UpdateExisting(stored);
      break;
    case 1:
      values.UpdateExisting(tunedValues_);
      values.UpdateExisting(stored);
      break;
    case 2:
      values.UpdateExisting(stored);
      values.UpdateExisting(tunedValues_);
      break;
    default:
      break;  // the mode's own values alone
  }
  values.Merge(entryControls_, ZNTKVCValueList::kMergeUpdate);
  values.Merge(entryControls_, ZNTKVCValueList::kMergeAdd);

  ApplyValues(values);
  UpdateLatency();
}

void ZNTAPOProcessChain::ApplyValues(const ZNTKVCValueList& values) {
  for (const Block& block : processes_) {
    if (block.controller == nullptr) continue;
    // The map keeps its names in ascending byte order.
    for (const auto& [name, value] : values.values) (void)block.controller->SetValue(value);
  }
}

bool ZNTAPOProcessChain::TunedSettingsAppeared() const {
  if (!built_ || tunedLoaded_) return false;
  const ZNTWString name = ZNTAPOTunedSettings::MakeSharedMemoryName(endpoint_, mode_);
  return ZNTSharedMemory::Exists(name.c_str());
}

bool ZNTAPOProcessChain::TunedSettingsChanged() {
  if (!tunedLoaded_) return false;
  ZNTKVCValueList fresh;
  (void)tunedSettings_.GetValues(fresh, /*clear=*/true);
  return tunedValues_.AssignIfChanged(fresh);
}

// --- Real time ------------------------------------------------------------

void ZNTAPOProcessChain::Process(IZNTAudioData<float>* in, IZNTAudioData<float>* out,
                                 IZNTAPOProcessChainPipeHook* hook) ZNT_REALTIME {
  pipeHook_ = hook;
  if (bypass_ || !built_) {
    ProcessBypassed(in, out);
    return;
  }

  const UINT32 inChannels = in->GetChannelCount();
  const UINT32 outChannels = out->GetChannelCount();
  if (inChannels == processingChannels_ && outChannels == processingChannels_) {
    if (in != out) out->CopyFrom(in);
    processChain_.Process(out);
    return;
  }

  // The conversion road: the blocks run on a buffer of the processing
  // layout, out itself when it is another object that will have that layout.
  const UINT32 target = outChannels != 0 ? outChannels : processingChannels_;
  IZNTAudioData<float>* work =
      (in != out && target == processingChannels_) ? out : static_cast<IZNTAudioData<float>*>(&scratch_);
  const UINT32 frames = in->GetFrameCount();
  work->Init(frames, processingChannels_, out->GetSampleRate());
  const float* source = in->GetBuffer(/*write=*/false, /*interleaved=*/true);
  float* into = work->GetBuffer(/*write=*/true, /*interleaved=*/true);
  if (source != nullptr && into != nullptr) {
    CopyFrames(source, inChannels, into, processingChannels_, frames);
  }
  in->ReleaseBuffer();
  work->ReleaseBuffer();

  processChain_.Process(work);

  if (target == processingChannels_) return;  // work was out, or out has no channels
  const UINT32 copyFrames = std::min(work->GetFrameCount(), out->GetFrameCount());
  const float* processed = work->GetBuffer(/*write=*/false, /*interleaved=*/true);
  float* result = out->GetBuffer(/*write=*/true, /*interleaved=*/true);
  if (processed != nullptr && result != nullptr) {
    CopyFrames(processed, work->GetChannelCount(), result, outChannels, copyFrames);
  }
  work->ReleaseBuffer();
  out->ReleaseBuffer();
}

void ZNTAPOProcessChain::ProcessBypassed(IZNTAudioData<float>* in,
                                         IZNTAudioData<float>* out) ZNT_REALTIME {
  if (in == out) {
    // No conversion; the delay takes the buffer in whatever form it holds.
    delay_.Process(out);
  } else {
    const UINT32 frames = in->GetFrameCount();
    const UINT32 inChannels = in->GetChannelCount();
    const UINT32 outChannels = out->GetChannelCount();
    out->Init(frames, outChannels, out->GetSampleRate());
    const float* source = in->GetBuffer(/*write=*/false, /*interleaved=*/true);
    float* into = out->GetBuffer(/*write=*/true, /*interleaved=*/true);
    if (source != nullptr && into != nullptr) {
      ConvertAndDelay(source, inChannels, into, outChannels, frames);
    } else if (into != nullptr) {
      // An input without samples: out's silence goes through the delay.
      delay_.ProcessInterleaved(into, into, outChannels, frames);
    }
    in->ReleaseBuffer();
    out->ReleaseBuffer();
  }
  if (pipeHook_ != nullptr && !endpoint_.isRender) pipeHook_->OnPipeAudio(/*receive=*/false, out);
}

bool ZNTAPOProcessChain::ProcessBypassedInterleaved(const float* in, UINT32 inChannels, float* out,
                                                    UINT32 outChannels, UINT32 frames,
                                                    IZNTAPOProcessChainPipeHook* hook) ZNT_REALTIME {
  // A capture chain hands its result to the hook as an audio object.
  if (!TakesBypassRoad() || (hook != nullptr && !endpoint_.isRender)) return false;
  pipeHook_ = hook;
  if (in != nullptr && out != nullptr && size_t{frames} * outChannels != 0) {
    ConvertAndDelay(in, inChannels, out, outChannels, frames);
  }
  return true;
}

void ZNTAPOProcessChain::ConvertAndDelay(const float* source, UINT32 inChannels, float* into,
                                         UINT32 outChannels, UINT32 frames) ZNT_REALTIME {
  if (inChannels == outChannels) {
    // Nothing to convert: the delay reads the source and writes the result.
    delay_.ProcessInterleaved(source, into, outChannels, frames);
    return;
  }
  if (inChannels == 6 && outChannels == 2) {
    ZNTAudioProcessDownmix::SurroundToStereo(source, into, frames);
  } else if (inChannels == 2 && outChannels == 1) {
    ZNTAudioProcessDownmix::StereoToMono(source, into, frames);
  } else if (inChannels == 1 && outChannels == 2) {
    ZNTAudioProcessDownmix::MonoToStereo(source, into, frames);
  } else {
    // Channels beyond the source's stay silent.
    if (inChannels < outChannels) std::memset(into, 0, size_t{frames} * outChannels * sizeof(float));
    CopyFrames(source, inChannels, into, outChannels, frames);
  }
  // A bypassed chain keeps the latency of a processing one.
  delay_.ProcessInterleaved(into, into, outChannels, frames);
}

void ZNTAPOProcessChain::OnSidechainAudio(ZNTAPOProcessWrapper* /*wrapper*/,
                                          IZNTAudioData<float>* data) ZNT_REALTIME {
  if (pipeHook_ != nullptr) pipeHook_->OnPipeAudio(endpoint_.isRender, data);
}

void ZNTAPOProcessChain::TransferState(ZNTAPOProcessChain* from) ZNT_REALTIME {
  if (from == nullptr || from == this) return;
  for (Block& old : from->processes_) old.stateGiven = false;

  for (Block& block : processes_) {
    if (block.wrapper == nullptr) continue;
    IZNTTechProcess* instance = block.wrapper->GetInstance();
    if (instance == nullptr) continue;
    // The old instance of the same id first; ids are free per mode and may
    // be empty, so without one the first unused instance that accepts.
    if (!from->GiveState(instance, &block.wrapper->GetInstanceId())) {
      (void)from->GiveState(instance, nullptr);
    }
  }
}

bool ZNTAPOProcessChain::GiveState(IZNTTechProcess* instance, const std::string* id) ZNT_REALTIME {
  for (Block& old : processes_) {
    if (old.stateGiven || old.wrapper == nullptr) continue;
    IZNTTechProcess* source = old.wrapper->GetInstance();
    if (source == nullptr) continue;
    if (id != nullptr && !SameId(*id, old.wrapper->GetInstanceId())) continue;
    if (instance->table->CopyStateFrom(instance, source)) {
      old.stateGiven = true;
      return true;
    }
  }
  return false;
}
