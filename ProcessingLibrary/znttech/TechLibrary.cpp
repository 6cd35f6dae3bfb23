// The processing library's two exports: an instance of one effect by its
// technology name, and the instance given back.
#include <cstring>
#include <memory>
#include <new>

#include "ProcessingLibrary/znttech/TechDucker.h"
#include "ProcessingLibrary/znttech/TechEqualizer.h"
#include "ProcessingLibrary/znttech/TechGain.h"
#include "ProcessingLibrary/znttech/TechNoiseGate.h"
#include "ProcessingLibrary/znttech/TechPassThrough.h"

namespace {

template <class Effect>
std::unique_ptr<TechEffect> Make() {
  return std::make_unique<Effect>();
}

struct Technology {
  const char* name;
  std::unique_ptr<TechEffect> (*make)();
};

constexpr Technology kTechnologies[] = {
    {TechGain::kName, Make<TechGain>},
    {TechEqualizer::kName, Make<TechEqualizer>},
    {TechNoiseGate::kName, Make<TechNoiseGate>},
    {TechDucker::kName, Make<TechDucker>},
    {TechPassThrough::kName, Make<TechPassThrough>},
};

}  // namespace

// 1 with a new instance in *out; 0 (and *out untouched) for a null argument,
// a technology name that is not exactly one of the library's, or when memory
// runs out.
extern "C" __attribute__((visibility("default"))) BYTE ZNTTechCreateProcess(
    const char* techId, IZNTTechProcess** out) {
  if (techId == nullptr || out == nullptr) return 0;
  for (const Technology& t : kTechnologies) {
    if (std::strcmp(t.name, techId) != 0) continue;
    try {
      *out = ReleaseToInstance(t.make());
      return 1;
    } catch (const std::bad_alloc&) {
      return 0;
    }
  }
  return 0;
}

// Gives back an instance of this library; null is ignored.
extern "C" __attribute__((visibility("default"))) void ZNTTechDestroyProcess(
    IZNTTechProcess* instance) {
  DestroyTechInstance(instance);
}

static_assert(std::is_same_v<decltype(&ZNTTechCreateProcess), ZNTTechCreateProcessFn>);
static_assert(std::is_same_v<decltype(&ZNTTechDestroyProcess), ZNTTechDestroyProcessFn>);
