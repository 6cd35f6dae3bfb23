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

// The largest latency a process chain may have: 10 s. A chain whose blocks
// and resampling delay by more is not built, so no target latency, cached
// or computed, is larger, and a cached value beyond it is not plausible.
// The longest single block the wrapper accepts (65536-frame blocks, held
// twice: 131072 frames) at the lowest processing rate (16000 Hz) delays
// 8.192 s, which fits with room for resampling and the built-in blocks. It
// also bounds what one pause primes (10.03 s of silence) and the padding
// every chain's delay line holds, and keeps rate x milliseconds of priming
// far below 2^32 at every rate up to 192000 Hz (10030 ms x 192000 is
// 1.93e9).
inline constexpr ZNTLatency kMaxChainLatency = 10 * kLatencyUnitsPerSecond;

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
