// ZNTAudioProcessChain<T>: a composite block that runs a list of blocks one
// after another on the same buffer. The chain lists blocks it does not own
// and never deletes them. The owner changes the list only while the chain is
// not processed. One thread at a time; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Core/audio/IZNTAudioProcess.h"

template <typename T>
class ZNTAudioProcessChain : public IZNTAudioProcess<T> {
 public:
  ZNTAudioProcessChain();
  ZNTAudioProcessChain(const ZNTAudioProcessChain&) = delete;
  ZNTAudioProcessChain& operator=(const ZNTAudioProcessChain&) = delete;
  ~ZNTAudioProcessChain() override = default;

  // Inits every child in order, going on after a failure; true only when
  // every child succeeded (an empty chain gives true).
  bool Init(uint32_t channels, uint32_t sampleRate) override;
  void SetBypass(bool bypass) ZNT_REALTIME override;
  bool IsBypassed() ZNT_REALTIME override;
  // The sum of the children's latencies, bypassed or not.
  uint32_t GetLatency() ZNT_REALTIME override;
  // Runs every child in order unless the chain is bypassed.
  void Process(IZNTAudioData<T>* data) ZNT_REALTIME override;

  // Appends the block; duplicates are allowed.
  virtual void Add(IZNTAudioProcess<T>* block);
  // Erases the first entry equal to block; nothing when absent.
  virtual void Remove(IZNTAudioProcess<T>* block);
  virtual uint32_t GetCount();
  // Empties the list, keeping room for at least 10 entries.
  virtual void Clear();

 protected:
  // Init and Process of the children alone, for chains that add their own steps.
  bool InitChildren(uint32_t channels, uint32_t sampleRate);
  void ProcessChildren(IZNTAudioData<T>* data) ZNT_REALTIME;

 private:
  static constexpr size_t kReservedChildren = 10;

  bool bypass_ = false;
  std::vector<IZNTAudioProcess<T>*> children_;  // not owned
};

extern template class ZNTAudioProcessChain<float>;
