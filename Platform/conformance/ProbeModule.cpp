// The module the module probes load: one export with a known answer.
#include "Platform/conformance/Conformance.h"

PROBE_EXPORT int ProbeModuleValue() { return 4711; }
