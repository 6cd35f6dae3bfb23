// The static initialiser of the instance limit. It belongs to the module
// itself (it runs when the module is loaded, before its entry point), not to
// the layer library, so that a program that links the library for its own
// ends (a test) does not read the registry before it has chosen its platform
// root; such a program defines g_BypassCount itself.
#include "Core/apo/ZNTAPOBypassCount.h"

int32_t g_BypassCount = ReadBypassCount();
