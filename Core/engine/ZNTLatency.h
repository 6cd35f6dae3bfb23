// ZNTLatency: the engine's latency unit, a signed 64-bit count of 1e-8 s
// (10 ns; 30 ms is 3000000), and its conversions to frames at a sample rate
// and to the platform's 100-ns unit. Plain integer functions; safe on the
// real-time path.
//
// The frame conversions truncate toward zero exactly as latency × rate /
// 100000000 and frames × 100000000 / rate would, but split the product so
// that no intermediate value leaves 64 bits for any rate that fits 32 bits
// and any latency or frame count whose result does.
#pragma once

#include <cstdint>

#include "Platform/base/RealTime.h"
#include "Platform/base/WinTypes.h"

using ZNTLatency = int64_t;

inline constexpr ZNTLatency kLatencyUnitsPerSecond = 100000000;

// Frames at `sampleRate` that `latency` spans, truncated toward zero; 0 when
// the rate is 0.
constexpr int64_t LatencyToFrames(ZNTLatency latency, UINT32 sampleRate) ZNT_REALTIME {
  const int64_t rate = sampleRate;
  const int64_t whole = latency / kLatencyUnitsPerSecond;
  const int64_t rest = latency % kLatencyUnitsPerSecond;
  return whole * rate + rest * rate / kLatencyUnitsPerSecond;
}

// The latency of `frames` frames at `sampleRate`, truncated toward zero; 0
// when the rate is 0.
constexpr ZNTLatency FramesToLatency(int64_t frames, UINT32 sampleRate) ZNT_REALTIME {
  if (sampleRate == 0) return 0;
  const int64_t rate = sampleRate;
  const int64_t whole = frames / rate;
  const int64_t rest = frames % rate;
  return whole * kLatencyUnitsPerSecond + rest * kLatencyUnitsPerSecond / rate;
}

// The latency in the platform's 100-ns unit (HNSTIME), truncated toward zero.
constexpr HNSTIME LatencyToHns(ZNTLatency latency) ZNT_REALTIME { return latency / 10; }

// The latency of `frames` frames at `sampleRate`, rounded up to the next
// unit: converted back to frames at the same rate it gives `frames` again
// (truncation could give one frame less). 0 when the rate is 0.
constexpr ZNTLatency FramesToLatencyRoundedUp(int64_t frames, UINT32 sampleRate) ZNT_REALTIME {
  const ZNTLatency down = FramesToLatency(frames, sampleRate);
  return sampleRate != 0 && LatencyToFrames(down, sampleRate) < frames ? down + 1 : down;
}
