/*
 * Builds and reads the wire form one 32-bit word at a time with shifts, so the layout depends on
 * neither the host's byte order nor struct padding.
 */
#include "Core/audio/PipeAudioMessage.h"

#include <bit>

namespace {

void PutU32(uint8_t* bytes, uint32_t value) ZNT_REALTIME {
  bytes[0] = static_cast<uint8_t>(value);
  bytes[1] = static_cast<uint8_t>(value >> 8);
  bytes[2] = static_cast<uint8_t>(value >> 16);
  bytes[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t GetU32(const uint8_t* bytes) ZNT_REALTIME {
  return uint32_t{bytes[0]} | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) |
         (uint32_t{bytes[3]} << 24);
}

}  // namespace

void PipeAudioMessage::Encode(uint8_t* bytes) const ZNT_REALTIME {
  PutU32(bytes, sampleCount);
  PutU32(bytes + 4, sampleRate);
  // All 480 slots are written whatever sampleCount says, which keeps the size fixed: the last
  // starts at 8 + 4 * 479 = 1924.
  for (uint32_t i = 0; i < kMaxSamples; ++i) {
    PutU32(bytes + 8 + 4 * i, std::bit_cast<uint32_t>(samples[i]));
  }
}

void PipeAudioMessage::Decode(const uint8_t* bytes) ZNT_REALTIME {
  sampleCount = GetU32(bytes);
  sampleRate = GetU32(bytes + 4);
  for (uint32_t i = 0; i < kMaxSamples; ++i) {
    samples[i] = std::bit_cast<float>(GetU32(bytes + 8 + 4 * i));
  }
}
