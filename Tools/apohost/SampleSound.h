// The built-in sample sound: a slow logarithmic tone sweep with bursts of
// speech-like noise over it, so that both steady tones and transients pass
// through a run. Deterministic: the same arguments give the same samples.
#pragma once

#include <cstdint>

#include "Tools/apohost/AudioClip.h"

namespace apohost {

// seconds of sound at sampleRate with the same signal on every channel but
// for a small per-channel phase offset of the sweep, peaking near -6 dBFS.
[[nodiscard]] AudioClip MakeSampleSound(uint32_t sampleRate, uint32_t channels, double seconds);

}  // namespace apohost
