// APOProcess, CopyBypass and ApplyFadeIn are real-time code, kept in the
// real-time code section: no allocation, no lock, no system call; the only
// calls are the process manager's Process and powf.
#include "Core/apo/ZNTAPORenderRealTime.h"

#include <algorithm>
#include <cmath>

#include "Core/apo/ZNTAPOBypassCount.h"
#include "Core/apo/ZNTAPOFormatNegotiation.h"
#include "Platform/sync/Sync.h"

// The ramp is computed exactly as written, in single precision.
#pragma clang fp contract(off)

ZNTAPORenderRealTime::ZNTAPORenderRealTime(ZNTAPOProcessManager* manager) : manager_(manager) {}

// An object destroyed while locked gives its index back, so the count of
// locked render objects does not keep slots of objects that are gone.
ZNTAPORenderRealTime::~ZNTAPORenderRealTime() { ReleaseLockIndex(); }

void ZNTAPORenderRealTime::CacheFormats(const APO_CONNECTION_DESCRIPTOR& input,
                                        const APO_CONNECTION_DESCRIPTOR& output) {
  CopyConnectionFormat(input.pFormat, &inputFormat_);
  CopyConnectionFormat(output.pFormat, &outputFormat_);
  // Both capacities are trusted as the sizes of the engine's buffers: the
  // real-time road never reads or writes frames beyond them, whatever
  // counts a later period carries.
  inputMaxFrames_ = input.u32MaxFrameCount;
  outputMaxFrames_ = output.u32MaxFrameCount;
}

void ZNTAPORenderRealTime::TakeLockIndex() {
  if (lockIndex_ != -1) return;
  lockIndex_ = InterlockedIncrement(&g_LockedRenderApoCount);
}

void ZNTAPORenderRealTime::ReleaseLockIndex() {
  if (lockIndex_ == -1) return;
  InterlockedDecrement(&g_LockedRenderApoCount);
  lockIndex_ = -1;
}

ZNT_RT_CODE void ZNTAPORenderRealTime::APOProcess(UINT32, APO_CONNECTION_PROPERTY** inputs, UINT32,
                                                  APO_CONNECTION_PROPERTY** outputs) {
  APO_CONNECTION_PROPERTY& in = *inputs[0];
  APO_CONNECTION_PROPERTY& out = *outputs[0];
  const auto* inSamples = reinterpret_cast<const float*>(in.pBuffer);
  auto* outSamples = reinterpret_cast<float*>(out.pBuffer);

  if (in.u32BufferFlags == BUFFER_VALID) {
    // Counts beyond the capacities cached at lock are never used: an input
    // count is cut to the input capacity, and the output count left in the
    // connection (possibly by an earlier, larger period) to the output's.
    UINT32 inFrames = std::min(in.u32ValidFrameCount, inputMaxFrames_);
    out.u32ValidFrameCount = std::min(out.u32ValidFrameCount, outputMaxFrames_);
    if (enabled_ && lockIndex_ < g_BypassCount) {
      manager_->Process(inSamples, &inFrames, outSamples, &out.u32ValidFrameCount);
    } else {
      CopyBypass(inSamples, inFrames, outSamples, &out.u32ValidFrameCount);
    }
    // Whatever a road reported, the buffer holds no more.
    out.u32ValidFrameCount = std::min(out.u32ValidFrameCount, outputMaxFrames_);
    fadeLength_ = kFadeFrames;
    if (fadePosition_ < kFadeFrames)
      ApplyFadeIn(outSamples, outputFormat_.Format.nChannels, out.u32ValidFrameCount);
    out.u32BufferFlags = in.u32BufferFlags;
    return;
  }
  if (in.u32BufferFlags == BUFFER_SILENT) {
    out.u32ValidFrameCount = std::min(in.u32ValidFrameCount, outputMaxFrames_);
    out.u32BufferFlags = in.u32BufferFlags;
    fadePosition_ = 0;
  }
}

ZNT_RT_CODE void ZNTAPORenderRealTime::CopyBypass(const float* in, UINT32 inFrames, float* out,
                                                  UINT32* outFrames) {
  // The buffers hold the frames their connections described at lock: a
  // count beyond that (whatever the caller left there) is cut to it first.
  *outFrames = std::min(*outFrames, outputMaxFrames_);
  inFrames = std::min(inFrames, inputMaxFrames_);
  if (static_cast<const void*>(in) == static_cast<const void*>(out)) return;
  const UINT32 inChannels = inputFormat_.Format.nChannels;
  const UINT32 outChannels = outputFormat_.Format.nChannels;
  const UINT32 n = std::min(inChannels, outChannels);
  if (*outFrames == 0) *outFrames = std::min(inFrames, outputMaxFrames_);
  std::fill_n(out, size_t{*outFrames} * outChannels, 0.0f);
  if (inFrames != *outFrames || n == 0) return;
  for (UINT32 f = 0; f < inFrames; ++f) {
    for (UINT32 c = 0; c < n; ++c)
      out[size_t{f} * outChannels + c] = in[size_t{f} * inChannels + c];
  }
}

ZNT_RT_CODE void ZNTAPORenderRealTime::ApplyFadeIn(float* out, UINT32 channels, UINT32 frames) {
  const UINT32 length = fadeLength_;
  UINT32 p = fadePosition_;
  if (p >= length) return;
  // One call fades at most the frames its buffer holds; the ramp goes on
  // in the next buffer.
  const UINT32 affected = std::min({frames, outputMaxFrames_, length - p});
  for (UINT32 f = 0; f < affected; ++f, ++p) {
    const float gain = powf(static_cast<float>(p) / static_cast<float>(length), 2.0f);
    for (UINT32 c = 0; c < channels; ++c) out[size_t{f} * channels + c] *= gain;
  }
  fadePosition_ = p;
}
