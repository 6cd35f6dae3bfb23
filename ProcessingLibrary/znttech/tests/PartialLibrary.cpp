// A processing library that lacks its destroy export. Loading it works;
// creating through it must fail before any instance is made.
#include <ZNTTechProcess.h>

#include "Platform/base/WinTypes.h"

extern "C" __attribute__((visibility("default"))) BYTE ZNTTechCreateProcess(
    const char* /*techId*/, IZNTTechProcess** /*out*/) {
  return 0;
}
