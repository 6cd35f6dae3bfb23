// PushBack, PopFront and Clear are real-time code: no locks, no system calls,
// and no allocation unless a push finds the store too small (a larger shape
// than the one set up for). Reserve and Resize run while setting up.
#include "Core/audio/ZNTSampleFifo.h"

#include <algorithm>
#include <cstring>

#include "Core/audio/ZNTShapeGrowth.h"

// Queues floats in a circular store described by a head position and a size, so the back is always
// (head + size) modulo the capacity. Pushes and zero fills write there, takes advance the head,
// and each splits in two where the store ends. Growing unrolls the content so that the oldest
// sample lands at position 0.
void ZNTSampleFifo::Reserve(size_t capacity) {
  if (capacity > capacity_) Grow(capacity);
}

void ZNTSampleFifo::Resize(size_t count) {
  if (count <= size_) {
    size_ = count;
    return;
  }
  Reserve(count);
  // The zeros must be written out, as the slots may hold old samples or uninitialised memory.
  AppendZeros(count - size_);
}

void ZNTSampleFifo::Clear() {
  head_ = 0;
  size_ = 0;
}

void ZNTSampleFifo::PushBack(const float* samples, size_t count) {
  if (count == 0) return;
  // With capacity 8 and 6 held, pushing 3 needs 9 and grows to 16. Since count is not 0, the
  // capacity is above 0 for the modulo below.
  if (size_ + count > capacity_) Grow(std::max(size_ + count, 2 * capacity_));
  CopyIn((head_ + size_) % capacity_, samples, count);
  size_ += count;
}

size_t ZNTSampleFifo::PopFront(float* destination, size_t count) {
  const size_t taken = std::min(count, size_);
  if (taken == 0) return 0;
  const size_t first = std::min(taken, capacity_ - head_);
  std::memcpy(destination, store_.get() + head_, first * sizeof(float));
  std::memcpy(destination + first, store_.get(), (taken - first) * sizeof(float));
  head_ = (head_ + taken) % capacity_;
  size_ -= taken;
  // Restarting at 0 lets the next push lie in one run.
  if (size_ == 0) head_ = 0;
  return taken;
}

void ZNTSampleFifo::Grow(size_t capacity) {
  ZNTShapeGrowth::Run([&] {
    std::unique_ptr<float[]> store(new float[capacity]);
    // Needs the old capacity_ and head_, which is why both change only after the copy. On the
    // first growth first is 0 and the null store is not touched.
    const size_t first = std::min(size_, capacity_ - head_);
    if (first != 0) std::memcpy(store.get(), store_.get() + head_, first * sizeof(float));
    if (size_ > first) std::memcpy(store.get() + first, store_.get(), (size_ - first) * sizeof(float));
    store_ = std::move(store);
  });
  capacity_ = capacity;
  head_ = 0;
}

// Leaves size_ to the caller, which has made sure that count fits.
void ZNTSampleFifo::CopyIn(size_t start, const float* samples, size_t count) {
  const size_t first = std::min(count, capacity_ - start);
  std::memcpy(store_.get() + start, samples, first * sizeof(float));
  std::memcpy(store_.get(), samples + first, (count - first) * sizeof(float));
}

void ZNTSampleFifo::AppendZeros(size_t count) {
  const size_t start = (head_ + size_) % capacity_;
  const size_t first = std::min(count, capacity_ - start);
  std::fill_n(store_.get() + start, first, 0.0f);
  std::fill_n(store_.get(), count - first, 0.0f);
  size_ += count;
}
