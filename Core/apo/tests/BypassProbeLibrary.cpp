// A small shared object with the module's static initialiser of the instance
// limit, so a test can load it in a child process after preparing the
// registry and read what the initialiser found.
#include "Core/apo/ZNTAPOBypassCount.h"

extern "C" __attribute__((visibility("default"))) int ZntProbeBypassCount() {
  return g_BypassCount;
}
