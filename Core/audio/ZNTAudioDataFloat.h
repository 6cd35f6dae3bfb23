// ZNTAudioDataFloat: the owning float implementation of IZNTAudioData<float>.
// It keeps the samples in two stores, interleaved (sample (f, c) at
// f x channels + c) and planar (at c x frames + f). A store is built only
// when asked for, from the other store or as silence; handing one store out
// for writing empties the other, so the two never disagree. Emptying a store
// keeps its memory: a buffer reused with the same shape allocates nothing
// after its first use.
//
// Created empty (0 frames, 0 channels, no sample rate) as a member or on the
// stack and shaped by Init or Assign. Used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "Core/audio/IZNTAudioData.h"

// An allocator whose resize leaves new floats unset: a store that grows is
// always written in full right after, so a zero fill would only cost a pass.
template <typename T>
struct ZNTUninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = ZNTUninitializedAllocator<U>;
  };
  ZNTUninitializedAllocator() = default;
  template <typename U>
  ZNTUninitializedAllocator(const ZNTUninitializedAllocator<U>&) noexcept {}
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }
};

// Conversions between interleaved and planar samples of frames x channels,
// with kernels of their own for 1, 2 and 6 channels. Source and destination
// never overlap.
void ZNTInterleavedToPlanar(const float* interleaved, float* planar, uint32_t frames,
                            uint32_t channels) ZNT_REALTIME;
void ZNTPlanarToInterleaved(const float* planar, float* interleaved, uint32_t frames,
                            uint32_t channels) ZNT_REALTIME;

class ZNTAudioDataFloat : public IZNTAudioData<float> {
 public:
  using Store = std::vector<float, ZNTUninitializedAllocator<float>>;

  ZNTAudioDataFloat() = default;
  ZNTAudioDataFloat(const ZNTAudioDataFloat&) = default;
  // Copies shape, tag, types and both stores; reuses this object's memory.
  ZNTAudioDataFloat& operator=(const ZNTAudioDataFloat&) = default;
  ~ZNTAudioDataFloat() override = default;

  bool Init(uint32_t frames, uint32_t channels, uint32_t sampleRate) ZNT_REALTIME override;
  float* GetBuffer(bool write, bool interleaved) ZNT_REALTIME override;
  void ReleaseBuffer() ZNT_REALTIME override;
  uint32_t GetFrameCount() ZNT_REALTIME override;
  uint32_t GetChannelCount() ZNT_REALTIME override;
  void SetSampleRate(uint32_t rate) ZNT_REALTIME override;
  uint32_t GetSampleRate() ZNT_REALTIME override;
  void SetTag(uint32_t tag) ZNT_REALTIME override;
  uint32_t GetTag() ZNT_REALTIME override;
  void Zero() ZNT_REALTIME override;
  void CopyFrom(IZNTAudioData<float>* source) ZNT_REALTIME override;
  void AddChannels(uint32_t count) ZNT_REALTIME override;
  void SetFrameCount(uint32_t frames) ZNT_REALTIME override;
  void ResetChannelTypes() ZNT_REALTIME override;
  bool SetChannelType(uint32_t channel, uint32_t type) ZNT_REALTIME override;
  uint32_t GetChannelType(uint32_t channel) ZNT_REALTIME override;

  // CopyFrom of another float buffer, without asking for its type.
  void CopyFrom(const ZNTAudioDataFloat& source) ZNT_REALTIME;

  // Init(frames, channels, sampleRate), then copies frames x channels samples
  // from samples into the interleaved or the planar store. Always true.
  virtual bool Assign(const float* samples, uint32_t frames, uint32_t channels, bool interleaved,
                      uint32_t sampleRate) ZNT_REALTIME;
  // frames x channels x 4.
  virtual uint64_t GetByteCount() ZNT_REALTIME;
  // frames x channels.
  virtual uint32_t GetSampleCount() ZNT_REALTIME;

  // Rebuild one store from the other; nothing when the source store is empty.
  void InterleavedToPlanar() ZNT_REALTIME;
  void PlanarToInterleaved() ZNT_REALTIME;

  // For a writer that overwrites every sample of the form: hands out that
  // store with the shape's size but without building it from the other
  // store (its samples are unset unless it was current), and empties the
  // other store. Null when frames x channels is 0.
  float* GetBufferForOverwrite(bool interleaved) ZNT_REALTIME;
  // Hands this buffer's samples to target without copying: target takes
  // the frames, channels, rate and both stores; this buffer keeps its shape
  // with no current samples (its stores take target's old memory, so
  // neither allocates). Channel types stay each buffer's own.
  void MoveSamplesTo(ZNTAudioDataFloat& target) ZNT_REALTIME;
  // Whether the interleaved or the planar store holds the current samples.
  bool HoldsInterleaved() const ZNT_REALTIME { return !interleaved_.empty(); }
  bool HoldsPlanar() const ZNT_REALTIME { return !planar_.empty(); }

 private:
  size_t SampleCount() const ZNT_REALTIME { return size_t{frames_} * channels_; }
  // A store that holds fewer samples than the shape (after SetFrameCount
  // grew the frame count) is padded with silence, so that nothing reads or
  // writes beyond it.
  void PadStore(Store& store) ZNT_REALTIME;

  uint32_t frames_ = 0;
  uint32_t channels_ = 0;
  uint32_t sampleRate_ = kZNTNoSampleRate;
  uint32_t tag_ = 0;
  std::vector<uint32_t> channelTypes_;
  Store interleaved_;
  Store planar_;
};
