// Benchmark support for audio periods: run a period's work once per
// iteration after a warm-up, and report the heap allocations per period of
// the timed part (-1 in a build that counts none) and the frames processed.
// For benchmarks only; header only.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "Platform/heapcalls/HeapCallCounter.h"

namespace znt::testing {

template <typename Body>
void MeasurePeriods(benchmark::State& state, uint32_t periodFrames, Body&& body) {
  for (int i = 0; i < 50; ++i) body();
  const long before = platform::ThreadAllocations();
  for (auto _ : state) {
    body();
    benchmark::ClobberMemory();
  }
  const long made = platform::ThreadAllocations() - before;
  state.counters["allocs_per_period"] =
      platform::HeapCallsCounted() ? static_cast<double>(made) / static_cast<double>(state.iterations()) : -1;
  state.SetItemsProcessed(state.iterations() * periodFrames);
}

}  // namespace znt::testing
