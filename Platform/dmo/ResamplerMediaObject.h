// ResamplerMediaObject: the layer's resampler media object
// (CLSID_CResamplerMediaObject, IMediaObject), over the speexdsp resampler.
// It converts interleaved 32-bit float audio (IEEE-float wave formats, plain
// or extensible, with the PCM or the float subtype) between two rates from
// 1000 to 384000 Hz with the same channel count on both sides. An input type
// of another channel count drops the output type, which must then be set
// again with that count.
//
// Its output follows its input steadily from the first call: each call gives
// within a frame of input x output rate / input rate, after a short fixed
// filter delay (80 input frames when converting up or between near rates). Once AllocateStreamingResources has run,
// processing allocates nothing. One thread at a time; the reference count is
// atomic. Created through CoCreateInstance; the class is in the class table
// from static initialisation on.
#pragma once

#include "Platform/dmo/Dmo.h"

namespace platform {

// Lowest and highest rate the resampler accepts.
constexpr DWORD kResamplerMinRate = 1000;
constexpr DWORD kResamplerMaxRate = 384000;
// The speexdsp quality the resampler runs at, chosen by measurement
// (Core/audio/bench/ResamplerQualityBenchmark): on 48000 -> 44100 -> 48000
// it keeps THD+N of a 997 Hz tone near -118 dB, is flat to 20 kHz within
// 0.02 dB and rejects aliases by more than 100 dB, at 0.8x the cost and
// 0.7 ms less delay than quality 8; quality 6 droops at 20 kHz.
constexpr int kResamplerQuality = 7;

// The class table's creator of the resampler: no aggregation.
HRESULT CreateResamplerMediaObject(IUnknown* outer, REFIID iid, void** object);

}  // namespace platform
