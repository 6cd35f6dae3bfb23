// Test support for the process-chain tests: endpoints, operating modes and
// chain entries made in a line, and interleaved audio made and read back.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "Core/audio/ZNTAudioDataFloat.h"
#include "Core/audio/testing/ZNTAudioTestData.h"
#include "Core/engine/ZNTAPOChainConfiguration.h"
#include "Core/engine/ZNTAPOChainEntry.h"
#include "Core/engine/ZNTAPOEndpointInfo.h"
#include "Core/engine/ZNTAPOOperatingMode.h"
#include "Core/settings/ZNTKVCValueList.h"
#include "Core/settings/ZNTSystemNames.h"

namespace znt::testing {

inline constexpr const char16_t* kRenderGuid = u"{1E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}";
inline constexpr const char16_t* kCaptureGuid = u"{2F9B6EA0-BBBB-4CDE-9EF0-BCDEF0123456}";

// An endpoint description with a GUID, its default product key and the
// given configuration file; no device.
inline ZNTAPOEndpointInfo Endpoint(bool render, const ZNTWString& configFile = u"") {
  ZNTAPOEndpointInfo endpoint;
  (void)endpoint.endpointGuid.Parse(render ? kRenderGuid : kCaptureGuid);
  endpoint.isRender = render;
  endpoint.productKey = ZNTWString(znt_names::kProductKeyRoot) + u"\\" + endpoint.endpointGuid.text;
  endpoint.configFile = configFile;
  return endpoint;
}

inline ZNTKVCValue Value(const std::string& name, const std::string& text) {
  ZNTKVCValue v;
  v.name = name;
  v.SetString(text.c_str());
  return v;
}

inline ZNTKVCValueList Values(std::vector<std::pair<std::string, std::string>> pairs) {
  ZNTKVCValueList list;
  for (auto& [name, text] : pairs) list.values[name] = Value(name, text);
  return list;
}

inline ZNTAPOProcessEntry Tech(const std::string& tech, const std::string& id = "",
                               const std::string& hook = "") {
  return ZNTAPOProcessEntry{.tech_id = tech, .instance_id = id, .hook = hook};
}

inline ZNTAPOChainEntry Entry(UINT32 in, UINT32 out, bool render,
                              std::vector<ZNTAPOProcessEntry> processes,
                              ZNTKVCValueList controls = {}) {
  return ZNTAPOChainEntry{.inputMask = in,
                          .outputMask = out,
                          .render = static_cast<UINT8>(render ? 1 : 0),
                          .processes = std::move(processes),
                          .controls = std::move(controls)};
}

// A mode with key (opMode, speaker), the given controls (all of them public
// unless named in `privateNames`) and chain entries.
inline ZNTAPOOperatingMode Mode(std::vector<ZNTAPOChainEntry> entries, const std::string& opMode = "Music",
                                const std::string& speaker = "Speakers",
                                ZNTKVCValueList publicControls = {},
                                ZNTKVCValueList privateControls = {}) {
  ZNTAPOOperatingMode mode;
  (void)mode.GetModeKey().SetFromList(Values({{znt_names::kOperatingModeControl, opMode},
                                              {znt_names::kSpeakerTypeControl, speaker}}));
  mode.GetPublicControls() = publicControls;
  mode.GetPrivateControls() = privateControls;
  ZNTKVCValueList all = publicControls;
  all.Merge(privateControls, ZNTKVCValueList::kMergeUpdateAndAdd);
  mode.GetAllControls() = all;
  for (auto& entry : entries) mode.GetChainDefinition().Append(std::move(entry));
  return mode;
}

inline ZNTAPOChainConfiguration Config(const ZNTAPOEndpointInfo& endpoint,
                                       const ZNTAPOOperatingMode& mode, UINT32 in, UINT32 out,
                                       UINT32 rate) {
  ZNTAPOChainConfiguration config;
  config.endpoint = endpoint;
  config.mode = mode;
  config.inMask = in;
  config.outMask = out;
  config.sampleRate = rate;
  return config;
}

// Interleaved audio whose sample (f, c) is fill(f, c).
template <typename Fill>
ZNTAudioDataFloat Audio(uint32_t frames, uint32_t channels, uint32_t rate, Fill fill) {
  std::vector<float> samples(size_t{frames} * channels);
  for (uint32_t f = 0; f < frames; ++f) {
    for (uint32_t c = 0; c < channels; ++c) samples[size_t{f} * channels + c] = fill(f, c);
  }
  ZNTAudioDataFloat data;
  data.Assign(samples.data(), frames, channels, /*interleaved=*/true, rate);
  return data;
}

// A distinct value for every sample, never 0.
inline float Distinct(uint32_t f, uint32_t c) {
  return 0.001f * static_cast<float>(f + 1) + 0.1f * static_cast<float>(c + 1);
}

// An output object poisoned with NaN, so that what a call leaves unwritten shows.
inline ZNTAudioDataFloat Poisoned(uint32_t frames, uint32_t channels, uint32_t rate) {
  ZNTAudioDataFloat data;
  data.Init(frames, channels, rate);
  PoisonWithNaN(data);
  return data;
}

// Index of the first sample whose magnitude exceeds `threshold`; -1 when none.
inline long FirstAbove(const std::vector<float>& samples, float threshold) {
  for (size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) > threshold) return static_cast<long>(i);
  }
  return -1;
}

}  // namespace znt::testing
