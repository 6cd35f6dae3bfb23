// IZNTAPOBufferProcessor: what the real-time path of an APO object hands a
// valid buffer to. The process manager that an APO object embeds implements
// it; tests put a recording processor in its place.
//
// Threads: Process runs on the audio engine's real-time thread only.
#pragma once

#include "Platform/base/RealTime.h"
#include "Platform/base/WinTypes.h"

class IZNTAPOBufferProcessor {
 public:
  // Processes one buffer of interleaved 32-bit float samples: *inFrames
  // frames of the input format from `in` to `out`, and sets *outFrames to
  // the frames written. No allocation, no blocking.
  virtual void Process(const float* in, UINT32* inFrames, float* out,
                       UINT32* outFrames) ZNT_REALTIME = 0;

 protected:
  ~IZNTAPOBufferProcessor() = default;
};
