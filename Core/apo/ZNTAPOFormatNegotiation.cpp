/*
 * Settles one format query and snapshots a connection's format into a fixed-size structure.
 * Negotiation runs in stages that return early: null pointers, compression, descriptions,
 * acceptability, and last the rate comparison. The result pointer is written only on the two
 * success paths, so a refusal leaves the caller's variable as it was. The channel rule comes in as
 * a function, which lets render and capture classes share everything else.
 */
#include "Core/apo/ZNTAPOFormatNegotiation.h"

#include <cstring>

namespace {

bool Acceptable(const UNCOMPRESSEDAUDIOFORMAT& format, ChannelRule channels) {
  return format.guidFormatType == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT &&
         format.dwValidBitsPerSample == 32 && channels(format.dwSamplesPerFrame);
}

}  // namespace

bool RenderChannels(DWORD samplesPerFrame) { return samplesPerFrame == 2 || samplesPerFrame == 6; }
// 0 channels is no stream: refused with the rest.
bool CaptureChannels(DWORD samplesPerFrame) { return samplesPerFrame >= 1 && samplesPerFrame <= 2; }

HRESULT NegotiateFormat(IAudioMediaType* opposite, IAudioMediaType* requested,
                        IAudioMediaType** supported, ChannelRule channels) {
  if (supported == nullptr || requested == nullptr) return E_POINTER;

  // Both compression queries come before both descriptions.
  BOOL compressed = FALSE;
  HRESULT hr = requested->IsCompressedFormat(&compressed);
  if (FAILED(hr)) return hr;
  if (compressed) return APOERR_FORMAT_NOT_SUPPORTED;
  if (opposite != nullptr) {
    hr = opposite->IsCompressedFormat(&compressed);
    if (FAILED(hr)) return hr;
    if (compressed) return APOERR_FORMAT_NOT_SUPPORTED;
  }
  UNCOMPRESSEDAUDIOFORMAT want{};
  hr = requested->GetUncompressedAudioFormat(&want);
  if (FAILED(hr)) return hr;
  UNCOMPRESSEDAUDIOFORMAT other{};
  if (opposite != nullptr) {
    hr = opposite->GetUncompressedAudioFormat(&other);
    if (FAILED(hr)) return hr;
  }

  const bool requestedOk = Acceptable(want, channels);
  const bool oppositeOk = opposite == nullptr || Acceptable(other, channels);
  const bool sameRate = opposite == nullptr || want.fFramesPerSecond == other.fFramesPerSecond;
  // A rate of 0 would pass "at most 192000" and divide by zero in the
  // process manager; NaN fails both comparisons.
  const bool rateOk = want.fFramesPerSecond > 0.0f && want.fFramesPerSecond <= kMaxFramesPerSecond;
  // A rate mismatch is left out of this test because it leads to a counter-proposal, not a
  // refusal.
  if (!requestedOk || !oppositeOk || !rateOk) return APOERR_FORMAT_NOT_SUPPORTED;

  if (sameRate) {
    requested->AddRef();
    *supported = requested;
    return S_OK;
  }
  // Only the rate is replaced: 6 channels at 96000 requested against 2 channels at 48000 is
  // answered with 6 channels at 48000.
  UNCOMPRESSEDAUDIOFORMAT proposal = want;
  proposal.fFramesPerSecond = other.fFramesPerSecond;
  IAudioMediaType* made = nullptr;
  // Anything but S_OK counts as failure, even another success code, so a type that was still
  // handed back is released here.
  if (CreateAudioMediaTypeFromUncompressedAudioFormat(&proposal, &made) != S_OK) {
    if (made != nullptr) made->Release();
    return APOERR_FORMAT_NOT_SUPPORTED;
  }
  *supported = made;
  return S_FALSE;
}

void CopyConnectionFormat(IAudioMediaType* type, WAVEFORMATEXTENSIBLE* to) {
  *to = WAVEFORMATEXTENSIBLE{};
  const WAVEFORMATEX* format = type != nullptr ? type->GetAudioFormat() : nullptr;
  if (format == nullptr) return;
  // A plain WAVEFORMATEX may end after its 18 bytes, so reading 40 from it could run past its end.
  const size_t bytes = format->wFormatTag == WAVE_FORMAT_EXTENSIBLE ? sizeof(WAVEFORMATEXTENSIBLE)
                                                                    : sizeof(WAVEFORMATEX);
  std::memcpy(to, format, bytes);
}
