// ZNTChannelBox<T>: a strided view of an interleaved buffer, not owning it.
// Sample (f, c) is base[f x stride + c]. The process chain uses one box per
// copy between buffers of different channel counts; it lives only for that
// copy. One thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Platform/base/RealTime.h"

template <typename T>
class ZNTChannelBox {
 public:
  ZNTChannelBox(T* base, uint32_t stride, uint32_t frames) : base_(base), stride_(stride), frames_(frames) {}
  virtual ~ZNTChannelBox() = default;

  // Sample (frame, channel); frame below GetFrameCount(), channel below GetStride().
  T& At(uint32_t frame, uint32_t channel) ZNT_REALTIME { return base_[size_t{frame} * stride_ + channel]; }
  T* GetBase() const ZNT_REALTIME { return base_; }
  uint32_t GetStride() const ZNT_REALTIME { return stride_; }
  uint32_t GetFrameCount() const ZNT_REALTIME { return frames_; }

 private:
  T* base_;  // not owned: the start of an interleaved store
  uint32_t stride_;
  uint32_t frames_;
};
