// Process and what it calls are real-time code: no locks, no system calls
// and no allocation. Init and SetDelay build the store.
#include "Core/audio/ZNTAudioProcessDelay.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "Core/audio/ZNTAudioDataFloat.h"

bool ZNTAudioProcessDelay::Init(uint32_t channels, uint32_t /*sampleRate*/) {
  // The new sizes: the delay for every FIFO, or with no delay what each
  // kept FIFO holds and nothing for a new one.
  std::vector<size_t> sizes(channels, 0);
  for (size_t c = 0; c < channels; ++c) sizes[c] = delay_ != 0 ? delay_ : c < channels_ ? sizes_[c] : 0;
  const size_t slots = sizes.empty() ? 0 : *std::max_element(sizes.begin(), sizes.end());

  // Each kept FIFO's oldest samples first, from slot 0; zeros after them.
  std::vector<float> store(slots * channels, 0.0f);
  auto at = [&](size_t slot, size_t c) { return interleaved_ ? slot * channels + c : c * slots + slot; };
  for (size_t c = 0; c < std::min<size_t>(channels, channels_); ++c) {
    const size_t kept = std::min(sizes[c], sizes_[c]);
    for (size_t j = 0; j < kept; ++j) store[at(j, c)] = store_[At((heads_[c] + j) % slots_, c)];
  }

  store_ = std::move(store);
  twin_.assign(store_.size(), 0.0f);
  sizes_ = std::move(sizes);
  heads_.assign(channels, 0);
  channels_ = channels;
  slots_ = slots;
  return true;
}

namespace {

// Swaps two runs of count samples that do not overlap (a buffer and the
// store), so the compiler vectorises it; with AVX2 where the machine has it
// (chosen when the module loads).
__attribute__((target_clones("avx2", "default")))
void SwapRun(float* __restrict a, float* __restrict b, size_t count) ZNT_REALTIME {
  for (size_t i = 0; i < count; ++i) {
    const float t = a[i];
    a[i] = b[i];
    b[i] = t;
  }
}

}  // namespace

void ZNTAudioProcessDelay::SetBypass(bool bypass) { bypass_ = bypass; }
bool ZNTAudioProcessDelay::IsBypassed() { return bypass_; }
uint32_t ZNTAudioProcessDelay::GetLatency() { return delay_; }

void ZNTAudioProcessDelay::Process(IZNTAudioData<float>* data) {
  if (delay_ == 0) return;
  const uint32_t frames = data->GetFrameCount();
  const size_t width = data->GetChannelCount();

  auto* floatData = dynamic_cast<ZNTAudioDataFloat*>(data);
  const bool interleaved = floatData != nullptr && floatData->HoldsInterleaved();
  float* samples = data->GetBuffer(/*write=*/true, interleaved);
  if (interleaved) {
    ProcessInterleaved(samples, samples, width, frames);
  } else if (samples != nullptr) {
    const size_t channels = std::min(width, channels_);
    if (channels != 0 && interleaved_) Transpose();
    for (size_t c = 0; c < channels; ++c) SwapChannel(c, samples + c * frames, 1, frames);
  }
  data->ReleaseBuffer();
}

void ZNTAudioProcessDelay::ProcessInterleaved(const float* in, float* out, size_t width, uint32_t frames) {
  if (in == nullptr || out == nullptr || width == 0 || frames == 0) return;
  const size_t channels = std::min(width, channels_);
  if (delay_ == 0 || channels == 0) {
    if (in != out) std::memcpy(out, in, size_t{frames} * width * sizeof(float));
    return;
  }
  // With a delay every FIFO holds exactly delay_ samples in delay_ slots,
  // so each run below is a whole delay line: out = held, held = in.
  if (!interleaved_) Transpose();
  const bool together = std::all_of(heads_.begin(), heads_.begin() + channels,
                                    [&](size_t head) ZNT_REALTIME { return head == heads_[0]; });
  if (in != out && together && width == channels_) {
    // Buffer and store have the same frames: the held frames go straight
    // out and the new ones straight in, run by run in stream order, so a
    // period longer than the delay gets its own earlier frames back.
    size_t head = heads_[0];
    for (size_t done = 0; done < frames;) {
      const size_t run = std::min(frames - done, slots_ - head);
      float* held = store_.data() + head * channels_;
      std::memcpy(out + done * width, held, run * width * sizeof(float));
      std::memcpy(held, in + done * width, run * width * sizeof(float));
      done += run;
      head = head + run == slots_ ? 0 : head + run;
    }
    std::fill(heads_.begin(), heads_.end(), head);
    return;
  }
  if (in != out) std::memcpy(out, in, size_t{frames} * width * sizeof(float));
  if (together) {
    SwapFrames(out, width, channels, frames);
  } else {
    for (size_t c = 0; c < channels; ++c) SwapChannel(c, out + c, width, frames);
  }
}

void ZNTAudioProcessDelay::SetDelay(uint32_t frames) {
  delay_ = frames;
  Init(static_cast<uint32_t>(channels_), 44100);
}

void ZNTAudioProcessDelay::Transpose() {
  for (size_t c = 0; c < channels_; ++c) {
    for (size_t slot = 0; slot < slots_; ++slot) {
      const size_t to = interleaved_ ? c * slots_ + slot : slot * channels_ + c;
      twin_[to] = store_[At(slot, c)];
    }
  }
  store_.swap(twin_);
  interleaved_ = !interleaved_;
}

// Runs never cross the end of the store, so within a run every slot is met
// once and the swap order does not matter; runs go in stream order, so a
// period longer than the delay gets its own earlier samples back.
void ZNTAudioProcessDelay::SwapChannel(size_t channel, float* samples, size_t stride, size_t frames) {
  size_t head = heads_[channel];
  const size_t step = interleaved_ ? channels_ : 1;
  for (size_t done = 0; done < frames;) {
    const size_t run = std::min(frames - done, slots_ - head);
    float* held = store_.data() + At(head, channel);
    float* in = samples + done * stride;
    if (stride == 1 && step == 1) {
      SwapRun(in, held, run);
    } else {
      for (size_t i = 0; i < run; ++i) std::swap(in[i * stride], held[i * step]);
    }
    done += run;
    head = head + run == slots_ ? 0 : head + run;
  }
  heads_[channel] = head;
}

void ZNTAudioProcessDelay::SwapFrames(float* samples, size_t stride, size_t count, size_t frames) {
  size_t head = heads_[0];
  for (size_t done = 0; done < frames;) {
    const size_t run = std::min(frames - done, slots_ - head);
    float* held = store_.data() + head * channels_;
    float* in = samples + done * stride;
    if (stride == channels_ && count == channels_) {
      // Buffer and store have the same frames: one contiguous swap.
      SwapRun(in, held, run * stride);
    } else {
      for (size_t f = 0; f < run; ++f) SwapRun(in + f * stride, held + f * channels_, count);
    }
    done += run;
    head = head + run == slots_ ? 0 : head + run;
  }
  std::fill(heads_.begin(), heads_.begin() + count, head);
}
