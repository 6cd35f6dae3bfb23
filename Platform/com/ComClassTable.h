// The layer's own class table: the classes that facilities of the layer
// (the device enumerator, the resampler, the media types) register with
// RegisterComClass (Com.h), found by CoCreateInstance and CoGetClassObject
// (ComActivation.h) before any server named by the registry. Internal to
// Platform/com. The table has one lock; every function may be called from any
// thread, from static initialisers of other translation units too.
#pragma once

#include "Platform/com/Com.h"

namespace platform {

// The creator of a class of the table, or null.
ComCreator FindComClass(REFCLSID clsid);

}  // namespace platform
