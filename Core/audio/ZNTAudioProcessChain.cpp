// Process is real-time code: it only walks the list (no allocation, no
// locks, no system calls). Add, Remove and Clear run while the chain is idle.
#include "Core/audio/ZNTAudioProcessChain.h"

#include <algorithm>

template <typename T>
ZNTAudioProcessChain<T>::ZNTAudioProcessChain() {
  // Room for ten entries up front, so adding up to ten blocks never reallocates the list.
  children_.reserve(kReservedChildren);
}

template <typename T>
bool ZNTAudioProcessChain<T>::Init(uint32_t channels, uint32_t sampleRate) {
  return InitChildren(channels, sampleRate);
}

template <typename T>
bool ZNTAudioProcessChain<T>::InitChildren(uint32_t channels, uint32_t sampleRate) {
  bool ok = true;
  // The Init call stands left of &&, so it runs even when ok is already false; with the operands
  // swapped, the first failure would skip every later child.
  for (IZNTAudioProcess<T>* child : children_) ok = child->Init(channels, sampleRate) && ok;
  return ok;
}

template <typename T>
void ZNTAudioProcessChain<T>::SetBypass(bool bypass) {
  bypass_ = bypass;
}

template <typename T>
bool ZNTAudioProcessChain<T>::IsBypassed() {
  return bypass_;
}

template <typename T>
uint32_t ZNTAudioProcessChain<T>::GetLatency() {
  uint32_t latency = 0;
  for (IZNTAudioProcess<T>* child : children_) latency += child->GetLatency();
  return latency;
}

template <typename T>
void ZNTAudioProcessChain<T>::Process(IZNTAudioData<T>* data) {
  if (bypass_) return;
  ProcessChildren(data);
}

template <typename T>
void ZNTAudioProcessChain<T>::ProcessChildren(IZNTAudioData<T>* data) {
  // Each child gets the buffer as the one before left it, so the order of Add calls is the signal
  // order.
  for (IZNTAudioProcess<T>* child : children_) child->Process(data);
}

template <typename T>
void ZNTAudioProcessChain<T>::Add(IZNTAudioProcess<T>* block) {
  // Only the pointer is kept, so the block must stay alive until it is removed or the chain is no
  // longer used.
  children_.push_back(block);
}

template <typename T>
void ZNTAudioProcessChain<T>::Remove(IZNTAudioProcess<T>* block) {
  auto it = std::find(children_.begin(), children_.end(), block);
  // The remaining entries keep their order: with A, B, A in the list, removing A leaves B, A.
  if (it != children_.end()) children_.erase(it);
}

template <typename T>
uint32_t ZNTAudioProcessChain<T>::GetCount() {
  return static_cast<uint32_t>(children_.size());
}

template <typename T>
void ZNTAudioProcessChain<T>::Clear() {
  children_.clear();
  children_.reserve(kReservedChildren);
}

template class ZNTAudioProcessChain<float>;
