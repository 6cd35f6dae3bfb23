// ZNTRingBuffer<T>: a multichannel FIFO of samples with a fixed capacity per
// channel. Each channel is its own circular buffer; a write never overwrites
// unread samples and a read never passes written ones. Transfers are at most
// two contiguous copies per channel. Counts of channel 0 stand for the ring.
//
// Created without channels and shaped by Init (which allocates); the
// transfers run on the real-time thread. No locks: a user that shares a ring
// between threads wraps it in its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Core/audio/ZNTAudioDataIndexed.h"

template <typename T>
class ZNTRingBuffer {
 public:
  // One channel: unread samples are [read, write) when not wrapped, and
  // [read, end) then [begin, write) when wrapped. read == write is empty when
  // not wrapped and full when wrapped.
  class RingChannel {
   public:
    // Storage of capacity silent samples, empty.
    explicit RingChannel(uint32_t capacity);
    RingChannel(const RingChannel&) = delete;
    RingChannel& operator=(const RingChannel&) = delete;

    // Copies min(count, free) samples in; returns that count (0 for a null
    // source or count 0).
    uint32_t Write(const T* source, uint32_t count) ZNT_REALTIME;
    // Write with the source's samples stride apart (a channel of
    // interleaved frames).
    uint32_t WriteStrided(const T* source, uint32_t count, size_t stride) ZNT_REALTIME;
    // Copies min(count, unread) samples out; returns that count (0 for a
    // null destination or count 0).
    uint32_t Read(T* destination, uint32_t count) ZNT_REALTIME;
    // Move the write or read position by count without copying; the caller
    // keeps count within the free or unread count.
    void SkipWrite(uint32_t count) ZNT_REALTIME;
    void SkipRead(uint32_t count) ZNT_REALTIME;
    // Empty; or, with fillSilence, full of zeros.
    void Reset(bool fillSilence) ZNT_REALTIME;

    uint32_t GetCapacity() const ZNT_REALTIME { return capacity_; }
    uint32_t GetUnreadCount() const ZNT_REALTIME;
    uint32_t GetFreeCount() const ZNT_REALTIME;

   private:
    // Moves position forward by count with the wrap rule.
    void Move(T*& position, uint32_t count) ZNT_REALTIME;

    bool wrapped_ = false;
    uint32_t capacity_;
    std::unique_ptr<T[]> storage_;
    T* begin_;
    T* end_;
    T* read_;
    T* write_;
  };

  ZNTRingBuffer() = default;
  ZNTRingBuffer(const ZNTRingBuffer&) = delete;
  ZNTRingBuffer& operator=(const ZNTRingBuffer&) = delete;
  virtual ~ZNTRingBuffer();

  // Replaces the channels by channels of capacity samples each (none when
  // capacity is 0), then Reset(fillSilence).
  virtual void Init(uint32_t capacity, uint32_t channels, bool fillSilence);
  // Capacity of channel 0; 0 without channels.
  virtual uint32_t GetCapacity() ZNT_REALTIME;
  virtual uint32_t GetChannelCount() ZNT_REALTIME;
  // Empties every channel; with fillSilence fills it with zeros instead.
  virtual void Reset(bool fillSilence) ZNT_REALTIME;
  // Free count of channel 0; 0 without channels.
  virtual uint32_t GetWritableCount() ZNT_REALTIME;
  // Writes into channel 0 only; 0 without channels.
  virtual uint32_t Write(const T* source, uint32_t count) ZNT_REALTIME;
  // Writes the view's remaining frames into every channel; ring channels
  // beyond the view's channels move in step without samples. Returns the
  // count written (the view's remaining frames without channels). The view's
  // position is not moved.
  virtual uint32_t WriteFrom(ZNTAudioDataIndexed<T>* view) ZNT_REALTIME;
  // Unread count of channel 0; 0 without channels.
  virtual uint32_t GetReadableCount() ZNT_REALTIME;
  // Reads from channel 0 only; 0 without channels.
  virtual uint32_t Read(T* destination, uint32_t count) ZNT_REALTIME;
  // Fills the view's remaining frames of every channel; as WriteFrom.
  virtual uint32_t ReadInto(ZNTAudioDataIndexed<T>* view) ZNT_REALTIME;

  // WriteFrom and ReadInto over raw samples, for a user that holds the
  // samples itself: channel c of the other side starts at base + c x
  // channelStep and its samples lie stride apart (ReadSamples writes runs of
  // adjacent samples). Channels at or beyond channels, and every channel for
  // a null base, behave as WriteFrom and ReadInto make them behave.
  uint32_t WriteSamples(const T* base, uint32_t channels, size_t channelStep, size_t stride,
                        uint32_t count) ZNT_REALTIME;
  uint32_t ReadSamples(T* base, uint32_t channels, size_t channelStep, uint32_t count) ZNT_REALTIME;

  // Deletes every channel with its storage.
  void FreeChannels();

 private:
  // WriteFrom (kWrite) or ReadInto: channels the view has get samples, the
  // others move in step by the count the last copy moved.
  template <bool kWrite>
  uint32_t Transfer(ZNTAudioDataIndexed<T>* view) ZNT_REALTIME;

  std::vector<std::unique_ptr<RingChannel>> channels_;
};

extern template class ZNTRingBuffer<float>;
