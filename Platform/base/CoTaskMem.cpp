/*
 * Allocates from the C heap, turning size zero into one byte so null means failure.
 */
#include "Platform/base/CoTaskMem.h"

#include <cstdlib>

#include "Platform/base/FaultInjection.h"

LPVOID CoTaskMemAlloc(SIZE_T size) {
  if (platform::ShouldFail("CoTaskMemAlloc")) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

void CoTaskMemFree(LPVOID block) { std::free(block); }
