// Media types for tests and the engine host that misbehave on purpose: a type
// of a real format whose queries fail or that reports itself compressed, so
// that an APO's answers to such types can be checked. The well-behaved types
// are made by CreateAudioMediaType (Platform/apo/Apo.h).
#pragma once

#include "Platform/apo/Apo.h"

namespace platform {

struct AudioMediaTypeFaults {
  // The result of IsCompressedFormat; a failure leaves the answer unwritten.
  HRESULT compressedQueryResult = S_OK;
  // What IsCompressedFormat answers when it succeeds.
  bool reportCompressed = false;
  // The result of GetUncompressedAudioFormat; a failure leaves it unwritten.
  HRESULT uncompressedQueryResult = S_OK;
};

// CreateAudioMediaType with the given misbehaviour; the same results.
HRESULT CreateAudioMediaTypeDouble(const WAVEFORMATEX* format, UINT32 formatBytes,
                                   const AudioMediaTypeFaults& faults, IAudioMediaType** type);

// A plain IEEE-float WAVEFORMATEXTENSIBLE of 32-bit samples.
WAVEFORMATEXTENSIBLE FloatFormat(WORD channels, DWORD samplesPerSecond);

}  // namespace platform
