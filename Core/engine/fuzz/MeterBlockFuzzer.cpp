// The meter block as another process leaves it: a mapping of any size that
// process chose, holding any 32-bit patterns (NaNs, infinities, negative
// values). Properties: a block smaller than the eight values is not opened
// and not touched; a write leaves each value either as it was or as the new
// peak, never below either when both are numbers, and each value past the
// peaks given as 0.0; a read gives exactly the eight values the block holds
// and leaves them 0.0; nothing beyond the eight values is ever touched.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Core/engine/ZNTAPOSharedMeter.h"
#include "Platform/kernel/Kernel.h"

namespace {

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

uint32_t Bits(float f) {
  uint32_t u = 0;
  std::memcpy(&u, &f, 4);
  return u;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const DWORD blockSize = 1 + data[0] % 64;
  const size_t count = data[1] % 10;
  data += 2;
  size -= 2;

  ZNTAPOEndpointInfo endpoint;
  endpoint.description = u"ZNTFuzz Meter";
  ZNTWString name;
  ZNTAPOSharedMeter::MakeMeterName(endpoint, 0, name);

  ZNTSharedMemory other;
  if (!other.Create(name.c_str(), blockSize, false)) return 0;
  auto* view = static_cast<unsigned char*>(other.MapView());
  if (view == nullptr) return 0;
  const size_t viewBytes = platform::ViewSize(view);
  const size_t laid = std::min(size, viewBytes);
  if (laid > 0) std::memcpy(view, data, laid);
  const std::string before(reinterpret_cast<const char*>(view), viewBytes);

  ZNTAPOSharedMeter meter;
  const bool opened = meter.Open(endpoint, 0);
  if (viewBytes < ZNTAPOSharedMeter::kBlockBytes) {
    Require(!opened, "a block smaller than the eight values is not opened");
    std::vector<float> levels(3, 1.0f);
    Require(!meter.Exchange(levels, false), "a meter not opened writes nothing");
    Require(std::string(reinterpret_cast<const char*>(view), viewBytes) == before,
            "a block too small is not touched");
    return 0;
  }
  if (!opened) return 0;  // no mutex to be had: nothing to check

  // New peaks: taken from the input after the block's bytes, else fixed.
  float peaks[9] = {0.5f, 1.0f, 0.0f, -1.0f, 2.0f, 0.25f, 0.75f, 1e-9f, 3.0f};
  if (size >= ZNTAPOSharedMeter::kBlockBytes + sizeof peaks)
    std::memcpy(peaks, data + ZNTAPOSharedMeter::kBlockBytes, sizeof peaks);
  float old[8];
  std::memcpy(old, view, sizeof old);
  Require(meter.WriteLevels(peaks, count), "an idle meter takes the write");
  float now[8];
  std::memcpy(now, view, sizeof now);
  for (size_t k = 0; k < 8; ++k) {
    if (k >= count) {
      Require(Bits(now[k]) == Bits(0.0f), "a value past the peaks given is 0.0");
      continue;
    }
    Require(Bits(now[k]) == Bits(old[k]) || Bits(now[k]) == Bits(peaks[k]),
            "a value is the old one or the new peak");
    if (!std::isnan(old[k]) && !std::isnan(peaks[k]))
      Require(now[k] >= old[k] && now[k] >= peaks[k], "a value is never below either");
  }
  Require(std::memcmp(view + 32, before.data() + 32, viewBytes - 32) == 0,
          "a write touches nothing beyond the eight values");

  std::vector<float> read;
  Require(meter.Exchange(read, true), "an idle meter is read");
  Require(read.size() == 8, "a read gives eight values");
  for (size_t k = 0; k < 8; ++k) Require(Bits(read[k]) == Bits(now[k]), "a read gives the block");
  for (size_t k = 0; k < 8; ++k) {
    float v = 1.0f;
    std::memcpy(&v, view + 4 * k, 4);
    Require(Bits(v) == Bits(0.0f), "a read leaves 0.0");
  }
  Require(std::memcmp(view + 32, before.data() + 32, viewBytes - 32) == 0,
          "a read touches nothing beyond the eight values");
  return 0;
}
