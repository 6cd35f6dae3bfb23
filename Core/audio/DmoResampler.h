// DmoResampler: a plain record that holds one resampler media object with
// its input and output rates and channel count, sets it up for interleaved
// 32-bit float audio and pushes samples through it, reusing one media buffer
// for its input and one for its output from pass to pass. Embedded in and
// owned by ZNTResampleHandler; one thread at a time. The destructor drops
// the record's references to the two buffers; the object itself is released
// by Release.
#pragma once

#include <cstdint>

#include "Platform/dmo/Dmo.h"

class CMediaBuffer;

struct DmoResampler {
  DmoResampler() = default;
  DmoResampler(const DmoResampler&) = delete;
  DmoResampler& operator=(const DmoResampler&) = delete;
  ~DmoResampler();

  uint32_t inputRate = 0;   // Hz
  uint32_t outputRate = 0;  // Hz
  uint32_t channels = 0;
  IMediaObject* resampler = nullptr;  // owned reference; null until first created
  // The buffers of the last pass, with the record's reference; null until the
  // first pass through the object. The object adds its own reference to the
  // input buffer while it still uses the samples.
  CMediaBuffer* inputBuffer = nullptr;
  CMediaBuffer* outputBuffer = nullptr;

  // Creates the object if there is none, sets its float media types from the
  // record's rates and the given channel count, and allocates its streaming
  // resources. False when it cannot be created, a type is refused (the
  // object is then released) or the resources cannot be had (the object stays).
  [[nodiscard]] bool Init(uint32_t channelCount);
  // One pass of input and output; counts are samples (frames x channels).
  // On entry the counts give the input available and the room for output;
  // on return what was consumed and what was produced. Equal rates copy
  // without the object. False without an object or when output fails.
  // Allocates only when a pass needs a longer buffer than any before, or the
  // object still holds the last input buffer.
  [[nodiscard]] bool Step(const float* input, uint32_t* inputCount, float* output,
                          uint32_t* outputCount) ZNT_REALTIME;
  // Makes the buffers of the record long enough for passes of up to these
  // sample counts, so that such passes allocate nothing (unless the object
  // still holds the last input buffer). Allocates when they grow.
  void ReserveBuffers(uint32_t inputSamples, uint32_t outputSamples) ZNT_REALTIME;
  // The object's delay from input to output in 100 ns units, as its latency
  // query reports it: 0 for equal rates (no object is used), and 0 when the
  // object cannot tell or there is none.
  int64_t GetDelay() const;
  // Frees the streaming resources and releases the object, if any.
  void Release();
};
