// What the host's tests share with their APO module (GainApo.cpp).
#pragma once

#include "Platform/base/Guid.h"

// {6A1D3E21-7C51-4B8E-9F02-3D4C5B6A7E81}
constexpr CLSID kGainApoClsid = {0x6A1D3E21, 0x7C51, 0x4B8E, {0x9F, 0x02, 0x3D, 0x4C, 0x5B, 0x6A, 0x7E, 0x81}};
inline constexpr float kGainApoGain = 0.5f;
inline constexpr unsigned kGainApoDelayFrames = 37;

// A capture APO in the same module, "ZNT Test Capture APO": passes its input
// through and leaves a trace of its stream under HKLM kCaptureTraceKey:
// "Locked" (the process id, at each lock) and "Periods" (the calls it had,
// at each unlock). The gain APO leaves "RenderLocked" there at each lock.
// {6A1D3E22-7C51-4B8E-9F02-3D4C5B6A7E81}
constexpr CLSID kCaptureApoClsid = {0x6A1D3E22, 0x7C51, 0x4B8E, {0x9F, 0x02, 0x3D, 0x4C, 0x5B, 0x6A, 0x7E, 0x81}};
inline constexpr const char16_t* kCaptureTraceKey = u"Software\\ZntTestCaptureApo";
