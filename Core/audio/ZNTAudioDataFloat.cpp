// Real-time code: no locks, no system calls. Allocation happens only when a
// store grows beyond the memory it already has (a new, larger shape), through
// ZNTShapeGrowth.
#include "Core/audio/ZNTAudioDataFloat.h"

#include <algorithm>
#include <cstring>

#include "Core/audio/ZNTShapeGrowth.h"

namespace {

// One channel count known at compile time: the inner loops run over frames
// with a fixed stride, which the compiler unrolls and vectorises.
// Two channels go frame by frame (one shuffle splits a register of frames);
// six channel by channel (measured faster at that stride).
template <uint32_t kChannels>
void Deinterleave(const float* __restrict in, float* __restrict out, uint32_t frames) ZNT_REALTIME {
  if constexpr (kChannels <= 2) {
    for (uint32_t f = 0; f < frames; ++f) {
      for (uint32_t c = 0; c < kChannels; ++c) out[size_t{c} * frames + f] = in[size_t{f} * kChannels + c];
    }
  } else {
    for (uint32_t c = 0; c < kChannels; ++c) {
      float* __restrict channel = out + size_t{c} * frames;
      for (uint32_t f = 0; f < frames; ++f) channel[f] = in[size_t{f} * kChannels + c];
    }
  }
}

template <uint32_t kChannels>
void Interleave(const float* __restrict in, float* __restrict out, uint32_t frames) ZNT_REALTIME {
  for (uint32_t f = 0; f < frames; ++f) {
    for (uint32_t c = 0; c < kChannels; ++c) out[size_t{f} * kChannels + c] = in[size_t{c} * frames + f];
  }
}

// Two channels are built twice, for AVX2 and for the baseline, and the
// loader picks the one the machine runs (wider shuffles, measured faster);
// six channels measured slower with AVX2 and are built once.
__attribute__((target_clones("avx2", "default")))
void DeinterleaveStereo(const float* in, float* out, uint32_t frames) ZNT_REALTIME {
  Deinterleave<2>(in, out, frames);
}
__attribute__((target_clones("avx2", "default")))
void InterleaveStereo(const float* in, float* out, uint32_t frames) ZNT_REALTIME {
  Interleave<2>(in, out, frames);
}

}  // namespace

void ZNTInterleavedToPlanar(const float* interleaved, float* planar, uint32_t frames, uint32_t channels) {
  switch (channels) {
    case 1:
      std::memcpy(planar, interleaved, size_t{frames} * sizeof(float));
      return;
    case 2:
      DeinterleaveStereo(interleaved, planar, frames);
      return;
    case 6:
      Deinterleave<6>(interleaved, planar, frames);
      return;
    default:
      // Channel by channel, so that each written run is contiguous.
      for (uint32_t c = 0; c < channels; ++c) {
        float* __restrict channel = planar + size_t{c} * frames;
        const float* __restrict from = interleaved + c;
        for (uint32_t f = 0; f < frames; ++f) channel[f] = from[size_t{f} * channels];
      }
  }
}

void ZNTPlanarToInterleaved(const float* planar, float* interleaved, uint32_t frames, uint32_t channels) {
  switch (channels) {
    case 1:
      std::memcpy(interleaved, planar, size_t{frames} * sizeof(float));
      return;
    case 2:
      InterleaveStereo(planar, interleaved, frames);
      return;
    case 6:
      Interleave<6>(planar, interleaved, frames);
      return;
    default:
      for (uint32_t c = 0; c < channels; ++c) {
        const float* __restrict channel = planar + size_t{c} * frames;
        float* __restrict to = interleaved + c;
        for (uint32_t f = 0; f < frames; ++f) to[size_t{f} * channels] = channel[f];
      }
  }
}

bool ZNTAudioDataFloat::Init(uint32_t frames, uint32_t channels, uint32_t sampleRate) {
  frames_ = frames;
  channels_ = channels;
  sampleRate_ = sampleRate;
  interleaved_.clear();
  planar_.clear();
  ZNTShapeGrowth::Resize(channelTypes_, channels, kZNTChannelTypeNone);
  ResetChannelTypes();
  return true;
}

void ZNTAudioDataFloat::PadStore(Store& store) {
  if (!store.empty() && store.size() < SampleCount()) ZNTShapeGrowth::Resize(store, SampleCount(), 0.0f);
}

float* ZNTAudioDataFloat::GetBuffer(bool write, bool interleaved) {
  const size_t n = SampleCount();
  if (n == 0) return nullptr;
  PadStore(interleaved_);
  PadStore(planar_);
  Store& wanted = interleaved ? interleaved_ : planar_;
  Store& other = interleaved ? planar_ : interleaved_;
  if (wanted.empty()) {
    if (other.empty()) {
      ZNTShapeGrowth::Fill(wanted, n, 0.0f);
    } else if (interleaved) {
      PlanarToInterleaved();
    } else {
      InterleavedToPlanar();
    }
  }
  if (write) other.clear();
  return wanted.data();
}

float* ZNTAudioDataFloat::GetBufferForOverwrite(bool interleaved) {
  const size_t n = SampleCount();
  if (n == 0) return nullptr;
  Store& wanted = interleaved ? interleaved_ : planar_;
  Store& other = interleaved ? planar_ : interleaved_;
  // A current store keeps its samples (padded as GetBuffer pads it); an
  // empty one gets the shape's size, unset, for the caller to fill.
  if (wanted.empty()) {
    ZNTShapeGrowth::Resize(wanted, n);
  } else {
    PadStore(wanted);
  }
  other.clear();
  return wanted.data();
}

void ZNTAudioDataFloat::ReleaseBuffer() {}

uint32_t ZNTAudioDataFloat::GetFrameCount() { return frames_; }
uint32_t ZNTAudioDataFloat::GetChannelCount() { return channels_; }
void ZNTAudioDataFloat::SetSampleRate(uint32_t rate) { sampleRate_ = rate; }
uint32_t ZNTAudioDataFloat::GetSampleRate() { return sampleRate_; }
void ZNTAudioDataFloat::SetTag(uint32_t tag) { tag_ = tag; }
uint32_t ZNTAudioDataFloat::GetTag() { return tag_; }

void ZNTAudioDataFloat::Zero() {
  std::fill(interleaved_.begin(), interleaved_.end(), 0.0f);
  std::fill(planar_.begin(), planar_.end(), 0.0f);
}

void ZNTAudioDataFloat::CopyFrom(IZNTAudioData<float>* source) {
  if (auto* floatSource = dynamic_cast<ZNTAudioDataFloat*>(source); floatSource != nullptr && floatSource != this) {
    CopyFrom(*floatSource);
    return;
  }
  Init(source->GetFrameCount(), source->GetChannelCount(), source->GetSampleRate());
  const float* from = source->GetBuffer(/*write=*/false, /*interleaved=*/true);
  float* to = GetBuffer(/*write=*/true, /*interleaved=*/true);
  if (from != nullptr && to != nullptr) std::memcpy(to, from, SampleCount() * sizeof(float));
  source->ReleaseBuffer();
  ReleaseBuffer();
  for (uint32_t i = 0; i < channels_; ++i) SetChannelType(i, source->GetChannelType(i));
}

void ZNTAudioDataFloat::CopyFrom(const ZNTAudioDataFloat& source) {
  if (&source == this) {
    CopyFrom(static_cast<IZNTAudioData<float>*>(this));
    return;
  }
  Init(source.frames_, source.channels_, source.sampleRate_);
  // Copy the form the source already holds, so that it need not convert; a
  // source without samples, or with fewer than its shape, reads as silence
  // there.
  const bool interleaved = source.planar_.empty() || !source.interleaved_.empty();
  const Store& from = interleaved ? source.interleaved_ : source.planar_;
  Store& to = interleaved ? interleaved_ : planar_;
  const size_t n = SampleCount();
  if (n != 0) {
    const size_t copied = std::min(from.size(), n);
    ZNTShapeGrowth::Resize(to, n);
    if (copied != 0) std::memcpy(to.data(), from.data(), copied * sizeof(float));
    std::fill(to.begin() + static_cast<std::ptrdiff_t>(copied), to.end(), 0.0f);
  }
  for (uint32_t i = 0; i < channels_; ++i) {
    channelTypes_[i] = i < source.channels_ && i < source.channelTypes_.size() ? source.channelTypes_[i]
                                                                                 : kZNTChannelTypeNone;
  }
}

void ZNTAudioDataFloat::AddChannels(uint32_t count) {
  if (count == 0) return;
  if (interleaved_.empty() && planar_.empty()) {
    Init(frames_, channels_ + count, sampleRate_);
    return;
  }
  PadStore(interleaved_);
  PadStore(planar_);
  if (planar_.empty()) InterleavedToPlanar();
  // The new channels follow the existing ones as silence.
  ZNTShapeGrowth::Resize(planar_, SampleCount());
  ZNTShapeGrowth::Resize(planar_, SampleCount() + size_t{count} * frames_, 0.0f);
  interleaved_.clear();
  channels_ += count;
  ZNTShapeGrowth::Resize(channelTypes_, channelTypes_.size() + count, kZNTChannelTypeNone);
}

void ZNTAudioDataFloat::SetFrameCount(uint32_t frames) { frames_ = frames; }

void ZNTAudioDataFloat::ResetChannelTypes() {
  for (uint32_t i = 0; i < channels_ && i < channelTypes_.size(); ++i) {
    channelTypes_[i] = std::min(i, kZNTChannelTypeNone);
  }
}

bool ZNTAudioDataFloat::SetChannelType(uint32_t channel, uint32_t type) {
  if (channel >= channelTypes_.size()) return false;
  channelTypes_[channel] = type;
  return true;
}

uint32_t ZNTAudioDataFloat::GetChannelType(uint32_t channel) {
  return channel < channels_ && channel < channelTypes_.size() ? channelTypes_[channel]
                                                               : kZNTChannelTypeNone;
}

void ZNTAudioDataFloat::MoveSamplesTo(ZNTAudioDataFloat& target) {
  if (&target == this) return;
  target.frames_ = frames_;
  target.channels_ = channels_;
  target.sampleRate_ = sampleRate_;
  target.interleaved_.swap(interleaved_);
  target.planar_.swap(planar_);
  interleaved_.clear();
  planar_.clear();
}

bool ZNTAudioDataFloat::Assign(const float* samples, uint32_t frames, uint32_t channels,
                               bool interleaved, uint32_t sampleRate) {
  Init(frames, channels, sampleRate);
  const size_t n = SampleCount();
  if (n == 0) return true;
  // One copy into the store's own memory: the new floats are left unset by
  // the resize and written here at once.
  Store& store = interleaved ? interleaved_ : planar_;
  ZNTShapeGrowth::Resize(store, n);
  if (samples != nullptr) {
    std::memcpy(store.data(), samples, n * sizeof(float));
  } else {
    std::fill(store.begin(), store.end(), 0.0f);
  }
  return true;
}

uint64_t ZNTAudioDataFloat::GetByteCount() { return uint64_t{frames_} * channels_ * sizeof(float); }

uint32_t ZNTAudioDataFloat::GetSampleCount() { return frames_ * channels_; }

void ZNTAudioDataFloat::InterleavedToPlanar() {
  if (interleaved_.empty()) return;
  PadStore(interleaved_);
  // Every sample of the shape is written by the conversion; a store longer
  // than the shape keeps its tail as it was.
  ZNTShapeGrowth::Resize(planar_, interleaved_.size());
  ZNTInterleavedToPlanar(interleaved_.data(), planar_.data(), frames_, channels_);
}

void ZNTAudioDataFloat::PlanarToInterleaved() {
  if (planar_.empty()) return;
  PadStore(planar_);
  ZNTShapeGrowth::Resize(interleaved_, planar_.size());
  ZNTPlanarToInterleaved(planar_.data(), interleaved_.data(), frames_, channels_);
}
