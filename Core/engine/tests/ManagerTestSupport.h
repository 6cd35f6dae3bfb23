// Test support for the process manager: the signed test configurations,
// endpoints with their product keys (as descriptions, or as endpoints of the
// device stand-in), a driver that plays the audio engine's real-time thread,
// and waits for the settings thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Core/engine/ZNTAPOEndpointProperties.h"
#include "Platform/com/PropVariant.h"
#include "Core/engine/ZNTAPOProcessManager.h"
#include "Core/engine/tests/ChainTestSupport.h"
#include "Core/settings/ZNTSystemNames.h"
#include "Platform/heapcalls/HeapCallCounter.h"
#include "Platform/module/PathTranslation.h"
#include "Platform/mmdevice/DeviceControl.h"
#include "Platform/registry/Registry.h"

namespace znt::testing {

constexpr int kWaitGuardMs = 30000;  // only against a hang; never a bound on speed

// A configuration of tests/manager, signed (trusted) or as written (unsigned).
inline ZNTWString ManagerConfig(const std::string& name) {
  return platform::PlatformPathFromHost(std::string(ZNT_MANAGER_CONFIGS) + "/" + name + ".xml");
}
inline ZNTWString UnsignedManagerConfig(const std::string& name) {
  return platform::PlatformPathFromHost(std::string(ZNT_MANAGER_UNSIGNED_CONFIGS) + "/" + name + ".xml");
}

inline void CreateProductKey(const ZNTWString& path) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// Every case starts without the product keys and device endpoints of earlier
// cases of the same process.
inline void ForgetEndpoints() {
  for (const char16_t* guid : {kRenderGuid, kCaptureGuid}) {
    (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, (ZNTWString(znt_names::kProductKeyRoot) + u"\\" + guid).c_str());
    (void)platform::RemoveAudioEndpoint(eRender, guid);
    (void)platform::RemoveAudioEndpoint(eCapture, guid);
  }
}

// A description with its product key created and a description text for
// the meters.
inline ZNTAPOEndpointInfo ManagedEndpoint(bool render, const ZNTWString& config) {
  ZNTAPOEndpointInfo endpoint = Endpoint(render, config);
  endpoint.description = render ? u"Speakers Test" : u"Microphone Test";
  CreateProductKey(endpoint.productKey);
  return endpoint;
}

// An active endpoint of the device stand-in that names `config` as its
// configuration file.
inline void AddDeviceEndpoint(EDataFlow flow, const ZNTWString& guid, const ZNTWString& config) {
  ASSERT_EQ(platform::AddAudioEndpoint(flow, guid, DEVICE_STATE_ACTIVE), ERROR_SUCCESS);
  HKEY key = nullptr;
  const ZNTWString properties = platform::AudioEndpointKeyPath(flow, guid) + u"\\Properties";
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, properties.c_str(), 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, platform::PropertyKeyToValueName(PKEY_ZNT_ConfigFile).c_str(), 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(config.c_str()),
                           static_cast<DWORD>((config.size() + 1) * sizeof(WCHAR))),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// Waits for `done`, polling; false after the guard time.
inline bool WaitUntil(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitGuardMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Plays the audio engine: interleaved periods through Process, with a
// signal that goes on from period to period, the input and output of every
// period kept.
// One period of `frames` frames from `in` (made beforehand, so that only
// the manager's own heap calls count) into `out`; the allocations that
// this thread made in it.
inline long AllocationsOfOnePeriod(ZNTAPOProcessManager& manager, const std::vector<float>& in,
                                   std::vector<float>& out, UINT32 frames) {
  UINT32 inFrames = frames;
  UINT32 outFrames = frames;
  const long before = platform::ThreadAllocations();
  manager.Process(in.data(), &inFrames, out.data(), &outFrames);
  return platform::ThreadAllocations() - before;
}

// Waits for a crossfade to begin and runs it through with `period`, which
// runs one period and gives its allocations: none may allocate.
inline void ExpectACrossfadeWithoutAllocations(ZNTAPOProcessManager& manager,
                                               const std::function<long()>& period) {
  ASSERT_TRUE(WaitUntil([&] { return manager.GetState() == ZNTAPOProcessManager::kStateCrossfading; }));
  int periods = 0;
  while (manager.GetState() == ZNTAPOProcessManager::kStateCrossfading && periods < 1000) {
    EXPECT_EQ(period(), 0) << "crossfade period " << periods;
    ++periods;
  }
  EXPECT_GT(periods, 0);
}

class Engine {
 public:
  using Signal = std::function<float(uint64_t frame, uint32_t channel)>;

  Engine(ZNTAPOProcessManager& manager, uint32_t inChannels, uint32_t outChannels, Signal signal,
         uint32_t period = 480)
      : manager_(manager), in_(inChannels), out_(outChannels), period_(period), signal_(std::move(signal)) {}

  // One period; returns its output (the frames Process wrote).
  std::vector<float> Period() {
    std::vector<float> input(size_t{period_} * in_);
    for (uint32_t f = 0; f < period_; ++f) {
      for (uint32_t c = 0; c < in_; ++c) input[size_t{f} * in_ + c] = signal_(frame_ + f, c);
    }
    std::vector<float> output(size_t{period_} * out_, -9.0f);
    UINT32 inFrames = period_;
    UINT32 outFrames = period_;
    manager_.Process(input.data(), &inFrames, output.data(), &outFrames);
    EXPECT_EQ(outFrames, period_);
    frame_ += period_;
    inputs_.push_back(input);
    outputs_.push_back(output);
    return output;
  }
  void Periods(int count) {
    for (int i = 0; i < count; ++i) Period();
  }
  // Periods with a few milliseconds between them, in which the settings
  // thread could act on anything it was told.
  void PacedPeriods(int count) {
    for (int i = 0; i < count; ++i) {
      Period();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Periods until the manager is idle again after a crossfade that has
  // started; the number of periods it took.
  int ThroughCrossfade() {
    int periods = 0;
    while (manager_.GetState() == ZNTAPOProcessManager::kStateCrossfading && periods < 10000) {
      Period();
      ++periods;
    }
    return periods;
  }
  // The crossfade that the settings thread starts on its own after a lock
  // (it takes up what changed while the chains were built), run to its end.
  bool SettleAfterLock() {
    if (!WaitUntil([&] { return manager_.GetState() == ZNTAPOProcessManager::kStateCrossfading; })) {
      return false;
    }
    ThroughCrossfade();
    // The settings thread finishes its rebuild with the next chain.
    const bool settled = WaitUntil([&] { return manager_.GetRebuildCount() >= 1; }) &&
                         manager_.GetState() == ZNTAPOProcessManager::kStateIdle;
    seenRebuilds_ = manager_.GetRebuildCount();
    return settled;
  }
  // Waits for a rebuild that the settings thread finished after the last one
  // seen here (it may have finished, its crossfade begun, before this call),
  // runs its crossfade through, and goes on with the next rebuild until
  // `done` holds: one change can bring two rebuilds, since the product key's
  // watch and the value's own watch each ask for one. The periods of the
  // last crossfade run; 0 when none came within the guard time.
  int NextCrossfade(const std::function<bool()>& done = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitGuardMs);
    for (;;) {
      if (!WaitUntil([&] { return manager_.GetRebuildCount() > seenRebuilds_; })) return 0;
      seenRebuilds_ = manager_.GetRebuildCount();
      // A rebuild whose crossfade already ran in earlier periods shows none.
      const int periods = ThroughCrossfade();
      if (periods > 0 && (!done || done())) return periods;
      if (std::chrono::steady_clock::now() > end) return 0;
    }
  }

  uint64_t Frame() const { return frame_; }
  const std::vector<std::vector<float>>& Inputs() const { return inputs_; }
  const std::vector<std::vector<float>>& Outputs() const { return outputs_; }
  void Forget() {
    inputs_.clear();
    outputs_.clear();
  }
  uint32_t PeriodFrames() const { return period_; }

 private:
  ZNTAPOProcessManager& manager_;
  UINT32 seenRebuilds_ = 0;  // rebuild count when a rebuild was last taken up
  uint32_t in_;
  uint32_t out_;
  uint32_t period_;
  Signal signal_;
  uint64_t frame_ = 0;
  std::vector<std::vector<float>> inputs_;
  std::vector<std::vector<float>> outputs_;
};

inline float Sine(uint64_t frame, uint32_t channel) {
  return 0.5f * std::sin(0.0625f * static_cast<float>(frame % 100000) + static_cast<float>(channel));
}

// The factor of "ZNT Gain" at `centibels`, computed as the library does.
inline float GainFactor(int centibels) {
  return std::pow(10.0f, (static_cast<float>(centibels) / 100.0f) / 20.0f);
}

}  // namespace znt::testing
