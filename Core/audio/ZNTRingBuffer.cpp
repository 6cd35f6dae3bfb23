// Transfers are real-time code: no allocation, no locks, no system calls.
// Init and FreeChannels allocate and free, and run while the ring is idle.
#include "Core/audio/ZNTRingBuffer.h"

#include <algorithm>

// Moves samples in and out of one circular store per channel. Within a store the read and write
// positions advance through Move, which flips a shared wrapped flag at the end of the storage; the
// flag tells full from empty when both positions meet, so the whole capacity is usable. A channel
// transfer bounds its count by the free or unread samples, copies at most two runs and only then
// moves its position. Transfers across several channels keep them in step by skipping samples in
// ring channels that the other side lacks.
template <typename T>
ZNTRingBuffer<T>::RingChannel::RingChannel(uint32_t capacity)
    : capacity_(capacity), storage_(new T[capacity]()) {
  begin_ = storage_.get();
  end_ = begin_ + capacity;
  read_ = begin_;
  write_ = begin_;
}

// Unread and free counts add up to the capacity in both states: with capacity 8, read at 3 and
// write at 6, not wrapped, 3 samples are unread and 5 are free.
template <typename T>
uint32_t ZNTRingBuffer<T>::RingChannel::GetUnreadCount() const {
  return static_cast<uint32_t>(wrapped_ ? (end_ - read_) + (write_ - begin_) : write_ - read_);
}

template <typename T>
uint32_t ZNTRingBuffer<T>::RingChannel::GetFreeCount() const {
  return static_cast<uint32_t>(wrapped_ ? read_ - write_ : (end_ - write_) + (read_ - begin_));
}

// Folds back at most once, so count must not exceed the capacity. Landing exactly on end_ also
// folds, which keeps both positions below end_. The write position sets the flag as it crosses the
// end and the read position clears it when it follows.
template <typename T>
void ZNTRingBuffer<T>::RingChannel::Move(T*& position, uint32_t count) {
  position += count;
  if (position >= end_) {
    position = begin_ + (position - end_);
    wrapped_ = !wrapped_;
  }
}

template <typename T>
uint32_t ZNTRingBuffer<T>::RingChannel::Write(const T* source, uint32_t count) {
  if (count == 0 || source == nullptr) return 0;
  const uint32_t total = std::min(count, GetFreeCount());
  if (total == 0) return 0;
  // The first run stops at the read position when wrapped, else at the end of the storage. With
  // capacity 8, read at 3 and write at 6, four samples go to slots 6, 7, 0 and 1, and Move leaves
  // write at 2, wrapped.
  const uint32_t first = std::min<uint32_t>(total, static_cast<uint32_t>((wrapped_ ? read_ : end_) - write_));
  std::copy_n(source, first, write_);
  // Not wrapped: the rest goes to the start, up to the read position.
  if (total > first) std::copy_n(source + first, total - first, begin_);
  Move(write_, total);
  return total;
}

template <typename T>
uint32_t ZNTRingBuffer<T>::RingChannel::WriteStrided(const T* source, uint32_t count, size_t stride) {
  if (stride == 1) return Write(source, count);
  if (count == 0 || source == nullptr) return 0;
  const uint32_t total = std::min(count, GetFreeCount());
  if (total == 0) return 0;
  const uint32_t first = std::min<uint32_t>(total, static_cast<uint32_t>((wrapped_ ? read_ : end_) - write_));
  T* __restrict to = write_;
  // The index i runs on through both loops, so the source continues where the first run stopped
  // while the target restarts at begin_.
  for (uint32_t i = 0; i < first; ++i) to[i] = source[i * stride];
  to = begin_;
  for (uint32_t i = first; i < total; ++i) to[i - first] = source[i * stride];
  Move(write_, total);
  return total;
}

template <typename T>
uint32_t ZNTRingBuffer<T>::RingChannel::Read(T* destination, uint32_t count) {
  if (count == 0 || destination == nullptr) return 0;
  const uint32_t total = std::min(count, GetUnreadCount());
  if (total == 0) return 0;
  const uint32_t first = std::min<uint32_t>(total, static_cast<uint32_t>((wrapped_ ? end_ : write_) - read_));
  std::copy_n(read_, first, destination);
  // Wrapped: the rest comes from the start, up to the write position.
  if (total > first) std::copy_n(begin_, total - first, destination + first);
  Move(read_, total);
  return total;
}

// Does not clamp: a count above the free space would carry the write position past unread samples
// and falsify both counts. The skipped slots keep their old contents.
template <typename T>
void ZNTRingBuffer<T>::RingChannel::SkipWrite(uint32_t count) {
  Move(write_, count);
}

template <typename T>
void ZNTRingBuffer<T>::RingChannel::SkipRead(uint32_t count) {
  Move(read_, count);
}

template <typename T>
void ZNTRingBuffer<T>::RingChannel::Reset(bool fillSilence) {
  read_ = begin_;
  write_ = begin_;
  wrapped_ = false;
  if (fillSilence) {
    std::fill(begin_, end_, T{});
    // Advancing by the full capacity brings write_ back to begin_ with wrapped_ set, which is the
    // full state; without this step the zeros would count as free space.
    Move(write_, capacity_);
  }
}

template <typename T>
ZNTRingBuffer<T>::~ZNTRingBuffer() {
  FreeChannels();
}

template <typename T>
void ZNTRingBuffer<T>::FreeChannels() {
  channels_.clear();
}

template <typename T>
void ZNTRingBuffer<T>::Init(uint32_t capacity, uint32_t channels, bool fillSilence) {
  FreeChannels();
  if (capacity != 0) {
    channels_.reserve(channels);
    for (uint32_t c = 0; c < channels; ++c) channels_.push_back(std::make_unique<RingChannel>(capacity));
  }
  // The new channels already start empty, so this matters for fillSilence; with capacity 0 there
  // is no channel to reset.
  Reset(fillSilence);
}

template <typename T>
uint32_t ZNTRingBuffer<T>::GetCapacity() {
  return channels_.empty() ? 0 : channels_[0]->GetCapacity();
}

template <typename T>
uint32_t ZNTRingBuffer<T>::GetChannelCount() {
  return static_cast<uint32_t>(channels_.size());
}

template <typename T>
void ZNTRingBuffer<T>::Reset(bool fillSilence) {
  for (auto& channel : channels_) channel->Reset(fillSilence);
}

template <typename T>
uint32_t ZNTRingBuffer<T>::GetWritableCount() {
  return channels_.empty() ? 0 : channels_[0]->GetFreeCount();
}

// Moves channel 0 alone; the positions of the other channels stay where they are.
template <typename T>
uint32_t ZNTRingBuffer<T>::Write(const T* source, uint32_t count) {
  return channels_.empty() ? 0 : channels_[0]->Write(source, count);
}

// One body serves both directions, with kWrite naming the ring's side: true copies from the view
// into the ring, false from the ring into the view.
template <typename T>
template <bool kWrite>
uint32_t ZNTRingBuffer<T>::Transfer(ZNTAudioDataIndexed<T>* view) {
  const uint32_t remaining = view->GetRemainingFrames();
  const uint32_t viewChannels = view->GetChannelCount();
  uint32_t last = remaining;
  for (uint32_t c = 0; c < channels_.size(); ++c) {
    RingChannel& channel = *channels_[c];
    if (c < viewChannels) {
      T* samples = view->GetChannelPointer(!kWrite, c);
      // Each channel is offered the full remaining count and bounds it itself. A null pointer
      // gives 0, and the channels beyond the view then skip 0 as well.
      last = kWrite ? channel.Write(samples, remaining) : channel.Read(samples, remaining);
      view->ReleaseBuffer();
    } else if (kWrite) {
      channel.SkipWrite(std::min(last, channel.GetFreeCount()));
    } else {
      channel.SkipRead(std::min(last, channel.GetUnreadCount()));
    }
  }
  return last;
}

// Planar samples use the run length per channel as channelStep and a stride of 1; interleaved
// stereo uses channelStep 1 and stride 2, so channel 1 takes samples 1, 3, 5.
template <typename T>
uint32_t ZNTRingBuffer<T>::WriteSamples(const T* base, uint32_t channels, size_t channelStep, size_t stride,
                                        uint32_t count) {
  uint32_t last = count;
  for (uint32_t c = 0; c < channels_.size(); ++c) {
    RingChannel& channel = *channels_[c];
    if (c < channels) {
      last = base != nullptr ? channel.WriteStrided(base + c * channelStep, count, stride) : 0;
    } else {
      channel.SkipWrite(std::min(last, channel.GetFreeCount()));
    }
  }
  return last;
}

template <typename T>
uint32_t ZNTRingBuffer<T>::ReadSamples(T* base, uint32_t channels, size_t channelStep, uint32_t count) {
  uint32_t last = count;
  for (uint32_t c = 0; c < channels_.size(); ++c) {
    RingChannel& channel = *channels_[c];
    if (c < channels) {
      last = base != nullptr ? channel.Read(base + c * channelStep, count) : 0;
    } else {
      // The channels without a destination drop as many samples as the last copy took, so that
      // they do not lag behind; with channels 0 they drop up to count.
      channel.SkipRead(std::min(last, channel.GetUnreadCount()));
    }
  }
  return last;
}

template <typename T>
uint32_t ZNTRingBuffer<T>::WriteFrom(ZNTAudioDataIndexed<T>* view) {
  return Transfer<true>(view);
}

template <typename T>
uint32_t ZNTRingBuffer<T>::GetReadableCount() {
  return channels_.empty() ? 0 : channels_[0]->GetUnreadCount();
}

template <typename T>
uint32_t ZNTRingBuffer<T>::Read(T* destination, uint32_t count) {
  return channels_.empty() ? 0 : channels_[0]->Read(destination, count);
}

template <typename T>
uint32_t ZNTRingBuffer<T>::ReadInto(ZNTAudioDataIndexed<T>* view) {
  return Transfer<false>(view);
}

template class ZNTRingBuffer<float>;
