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
    if (enabled_ && lockIndex_ < g_BypassCount) {
      // The manager fills as many frames as the output count says: never
      // more than the output buffer described at lock holds.
      out.u32ValidFrameCount = std::min(out.u32ValidFrameCount, outputMaxFrames_);
      manager_->Process(inSamples, &in.u32ValidFrameCount, outSamples, &out.u32ValidFrameCount);
    } else {
      CopyBypass(inSamples, in.u32ValidFrameCount, outSamples, &out.u32ValidFrameCount);
    }
    fadeLength_ = kFadeFrames;
    if (fadePosition_ < kFadeFrames)
      ApplyFadeIn(outSamples, outputFormat_.Format.nChannels, out.u32ValidFrameCount);
    out.u32BufferFlags = in.u32BufferFlags;
    return;
  }
  if (in.u32BufferFlags == BUFFER_SILENT) {
    out.u32ValidFrameCount = in.u32ValidFrameCount;
    out.u32BufferFlags = in.u32BufferFlags;
    fadePosition_ = 0;
  }
}

ZNT_RT_CODE void ZNTAPORenderRealTime::CopyBypass(const float* in, UINT32 inFrames, float* out,
                                                  UINT32* outFrames) {
  if (static_cast<const void*>(in) == static_cast<const void*>(out)) return;
  const UINT32 inChannels = inputFormat_.Format.nChannels;
  const UINT32 outChannels = outputFormat_.Format.nChannels;
  const UINT32 n = std::min(inChannels, outChannels);
  if (*outFrames == 0) *outFrames = inFrames;
  // The output buffer holds outputMaxFrames_ frames: a frame count beyond
  // that (whatever the caller left there) is never written past.
  const bool fits = *outFrames <= outputMaxFrames_;
  const size_t clearFrames = fits ? *outFrames : outputMaxFrames_;
  std::fill_n(out, clearFrames * outChannels, 0.0f);
  if (!fits || inFrames != *outFrames || n == 0) return;
  for (UINT32 f = 0; f < inFrames; ++f) {
    for (UINT32 c = 0; c < n; ++c)
      out[size_t{f} * outChannels + c] = in[size_t{f} * inChannels + c];
  }
}

ZNT_RT_CODE void ZNTAPORenderRealTime::ApplyFadeIn(float* out, UINT32 channels, UINT32 frames) {
  const UINT32 length = fadeLength_;
  UINT32 p = fadePosition_;
  if (p >= length) return;
  const UINT32 affected = std::min(frames, length - p);
  for (UINT32 f = 0; f < affected; ++f, ++p) {
    const float gain = powf(static_cast<float>(p) / static_cast<float>(length), 2.0f);
    for (UINT32 c = 0; c < channels; ++c) out[size_t{f} * channels + c] *= gain;
  }
  fadePosition_ = p;
}
