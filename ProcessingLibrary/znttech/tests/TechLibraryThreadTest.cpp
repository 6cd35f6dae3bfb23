// Control values may change while the real-time thread processes: each
// effect reads its controls as atomics and follows them at its next block.
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ProcessingLibrary/znttech/tests/LoadedTechLibrary.h"

namespace {

TEST(TechLibraryThreadTest, ControlsChangeWhileProcessing) {
  znt::testing::LoadedTechLibrary library;
  ASSERT_TRUE(library.Loaded());
  struct Control {
    const char* tech;
    const char* number;  // a numeric control, set to alternating values
    INT32 low, high;
    const char* choice;  // a choice, set to alternating names (or null)
    const char* first;
    const char* second;
  } controls[] = {
      {"ZNT Gain", "Gain", -1200, 600, nullptr, nullptr, nullptr},
      {"ZNT PEQ", "Frequency", 100, 8000, "Type", "Peak", "HighShelf"},
      {"ZNT AEC/NR", "Threshold", -9000, -1000, "Mode", "Off", "Gate"},
      {"ZNT KIRO+", "Depth", -3000, 0, "Mode", "Off", "Duck"},
  };
  for (const Control& c : controls) {
    SCOPED_TRACE(c.tech);
    IZNTTechProcess* p = library.MakeInit(c.tech, 2, 48000);
    ASSERT_NE(p, nullptr);
    std::atomic<bool> done{false};
    std::thread settings([&] {
      for (int i = 0; !done.load(); ++i) {
        p->table->SetIntValue(p, c.number, i % 2 ? c.low : c.high);
        if (c.choice != nullptr) p->table->SetTextValue(p, c.choice, i % 2 ? c.first : c.second);
      }
    });
    std::vector<float> left(256, 0.5f), right(256, -0.5f);
    TechChannel channels[2] = {{left.data(), 0, 0, &channels[1]}, {right.data(), 1, 0, nullptr}};
    auto fill = [](TechChannel* channel, UINT32 frames, void*) {
      for (UINT32 i = 0; i < frames; ++i) channel->samples[i] = 0.3f;
    };
    TechSidechainCallback callback{fill, nullptr};
    for (int block = 0; block < 2000; ++block) {
      left.assign(256, 0.5f);
      right.assign(256, -0.5f);
      p->table->Process(p, channels, channels, 256, &callback);
      ASSERT_TRUE(std::isfinite(left[255]) && std::isfinite(right[255])) << block;
    }
    done.store(true);
    settings.join();
  }
}

}  // namespace
