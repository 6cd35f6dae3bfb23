// Real-time code: no allocation, no locks, no system calls.
#include "Core/audio/ZNTAudioDataIndexed.h"

#include <algorithm>

template <typename T>
uint32_t ZNTAudioDataIndexed<T>::ClampPosition() {
  const uint32_t frames = target_->GetFrameCount();
  position_ = std::min(position_, frames);
  return frames;
}

template <typename T>
void ZNTAudioDataIndexed<T>::SetPosition(uint32_t position) {
  position_ = position;
}

template <typename T>
void ZNTAudioDataIndexed<T>::Advance(uint32_t frames) {
  position_ += frames;
}

template <typename T>
T* ZNTAudioDataIndexed<T>::GetChannelPointer(bool write, uint32_t channel) {
  T* start = target_->GetBuffer(write, /*interleaved=*/false);
  if (start == nullptr) return nullptr;
  return start + size_t{channel} * target_->GetFrameCount() + position_;
}

template <typename T>
void ZNTAudioDataIndexed<T>::ReleaseBuffer() {
  target_->ReleaseBuffer();
}

template <typename T>
uint32_t ZNTAudioDataIndexed<T>::GetFrameCount() {
  return target_->GetFrameCount();
}

template <typename T>
uint32_t ZNTAudioDataIndexed<T>::GetRemainingFrames() {
  return target_->GetFrameCount() - position_;
}

template <typename T>
uint32_t ZNTAudioDataIndexed<T>::GetPosition() {
  return position_;
}

template <typename T>
uint32_t ZNTAudioDataIndexed<T>::GetChannelCount() {
  return target_->GetChannelCount();
}

template <typename T>
uint32_t ZNTAudioDataIndexed<T>::GetSampleRate() {
  return target_->GetSampleRate();
}

template <typename T>
uint32_t ZNTAudioDataIndexed<T>::GetTag() {
  return target_->GetTag();
}

// Silences the whole target, frames before the position included, and leaves the position where it
// is.
template <typename T>
void ZNTAudioDataIndexed<T>::Zero() {
  target_->Zero();
}

// The member bodies are in this source file, so another sample type needs its own instantiation
// here to link.
template class ZNTAudioDataIndexed<float>;
