// PipeAudioMessage: the one message of the side-chain pipe, 1928 bytes on
// the wire in little-endian order: u32 sampleCount, u32 sampleRate, then 480
// float32 samples of which the first sampleCount carry meaning. A writer sends
// 1 to 480 samples at its pipe rate; a reader must expect anything, because
// any process that may open the pipe can send bytes.
//
// A plain value; encoding and decoding allocate nothing and may run on any thread.
#pragma once

#include <cstdint>

#include "Platform/base/RealTime.h"

struct PipeAudioMessage {
  static constexpr uint32_t kMaxSamples = 480;
  static constexpr uint32_t kByteSize = 8 + 4 * kMaxSamples;  // 1928

  uint32_t sampleCount = 0;
  uint32_t sampleRate = 0;
  float samples[kMaxSamples] = {};

  // Writes the wire form into bytes[0, kByteSize).
  void Encode(uint8_t* bytes) const ZNT_REALTIME;
  // Reads the wire form from bytes[0, kByteSize); every bit pattern is taken
  // as it is.
  void Decode(const uint8_t* bytes) ZNT_REALTIME;
};
