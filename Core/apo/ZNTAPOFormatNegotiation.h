// The format rule shared by the APO objects' IsInputFormatSupported and
// IsOutputFormatSupported, and the copy of a connection's format that their
// lock keeps. Stateless; any control thread.
#pragma once

#include "Platform/apo/Apo.h"

// The highest stream rate the objects take, in frames per second.
inline constexpr float kMaxFramesPerSecond = 192000.0f;

// Which channel counts (dwSamplesPerFrame) a class takes.
using ChannelRule = bool (*)(DWORD samplesPerFrame);
// Render: 2 or 6. Capture: 1 or 2.
bool RenderChannels(DWORD samplesPerFrame);
bool CaptureChannels(DWORD samplesPerFrame);

// One format query, for either direction: `requested` against the format of
// the other side (`opposite`, may be null). A format is acceptable when it is
// IEEE float with 32 valid bits and channels the rule takes (container size
// and channel mask are not looked at; the two sides may differ in channels);
// the requested rate must be above 0 and at most 192000 (NaN fails).
// Results:
//   S_OK       requested acceptable, the opposite absent or acceptable, and
//              the two rates exactly equal (or no opposite): *supported is
//              requested with a new reference;
//   S_FALSE    as S_OK but with different rates: *supported is a new type
//              equal to requested at the opposite's rate;
//   E_POINTER  supported or requested null;
//   APOERR_FORMAT_NOT_SUPPORTED for a compressed format, an unacceptable one,
//              or a proposal that cannot be made; *supported not written;
//   the failure of a media type's own query, as it returned it.
HRESULT NegotiateFormat(IAudioMediaType* opposite, IAudioMediaType* requested,
                        IAudioMediaType** supported, ChannelRule channels);

// Copies the format of `type` into *to: 40 bytes of a WAVE_FORMAT_EXTENSIBLE
// format, else the 18 of WAVEFORMATEX; the rest of *to is zero, and all of it
// when there is no type or format.
void CopyConnectionFormat(IAudioMediaType* type, WAVEFORMATEXTENSIBLE* to);
