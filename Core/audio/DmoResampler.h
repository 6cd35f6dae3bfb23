// DmoResampler: a plain record that holds one resampler media object with
// its input and output rates and channel count, sets it up for interleaved
// 32-bit float audio and pushes samples through it. Embedded in and owned by
// ZNTResampleHandler; one thread at a time.
#pragma once

#include <cstdint>

#include "Platform/dmo/Dmo.h"

struct DmoResampler {
  uint32_t inputRate = 0;   // Hz
  uint32_t outputRate = 0;  // Hz
  uint32_t channels = 0;
  IMediaObject* resampler = nullptr;  // owned reference; null until first created

  // Creates the object if there is none, sets its float media types from the
  // record's rates and the given channel count, and allocates its streaming
  // resources. False when it cannot be created, a type is refused (the
  // object is then released) or the resources cannot be had (the object stays).
  [[nodiscard]] bool Init(uint32_t channelCount);
  // One pass of input and output; counts are samples (frames x channels).
  // On entry the counts give the input available and the room for output;
  // on return what was consumed and what was produced. Equal rates copy
  // without the object. False without an object or when output fails.
  [[nodiscard]] bool Step(const float* input, uint32_t* inputCount, float* output,
                          uint32_t* outputCount) ZNT_REALTIME;
  // Frees the streaming resources and releases the object, if any.
  void Release();
};
