// ZNTSampleFifo: a first-in first-out queue of float samples, pushed at the
// back and taken from the front, kept in one circular store. The store is
// sized while setting up (Reserve, Resize) for the largest content the owner
// expects; a push that does not fit grows it (doubling at least), so a
// steady stream of one shape allocates nothing after its first pass.
//
// Owned by one processing block as a member; Reserve and Resize run while the
// block is set up, the pushes and takes on the real-time thread. One thread
// at a time; no locks.
#pragma once

#include <cstddef>
#include <memory>

#include "Platform/base/RealTime.h"

class ZNTSampleFifo {
 public:
  ZNTSampleFifo() = default;
  ZNTSampleFifo(const ZNTSampleFifo&) = delete;
  ZNTSampleFifo& operator=(const ZNTSampleFifo&) = delete;
  ZNTSampleFifo(ZNTSampleFifo&&) noexcept = default;
  ZNTSampleFifo& operator=(ZNTSampleFifo&&) noexcept = default;
  ~ZNTSampleFifo() = default;

  // Makes room for at least capacity samples, keeping the held ones in
  // order. Never shrinks. Allocates when it grows.
  void Reserve(size_t capacity);
  // Holds exactly count samples: growing appends zeros at the back, after
  // the held samples; shrinking drops the newest ones. Allocates only when
  // count is above the capacity.
  void Resize(size_t count);
  // Drops every sample; the store stays.
  void Clear() ZNT_REALTIME;

  // Appends count samples at the back, in order. Grows the store when they
  // do not fit.
  void PushBack(const float* samples, size_t count) ZNT_REALTIME;
  // Moves the min(count, Size()) oldest samples, in order, to destination
  // and removes them. Returns that count.
  size_t PopFront(float* destination, size_t count) ZNT_REALTIME;

  size_t Size() const ZNT_REALTIME { return size_; }
  size_t Capacity() const ZNT_REALTIME { return capacity_; }

 private:
  // Moves the held samples, oldest first, to a new store of capacity samples.
  void Grow(size_t capacity) ZNT_REALTIME;
  // Copies count samples into the store from the position start on,
  // continuing at the beginning past its end.
  void CopyIn(size_t start, const float* samples, size_t count) ZNT_REALTIME;
  // Writes count zeros at the back.
  void AppendZeros(size_t count) ZNT_REALTIME;

  std::unique_ptr<float[]> store_;
  size_t capacity_ = 0;
  size_t head_ = 0;  // position of the oldest sample
  size_t size_ = 0;
};
