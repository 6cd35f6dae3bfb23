// IZNTAPOPublicSettingsNotify: told of every stored public or global value
// that really changes. Called on the registry store's watcher thread with the
// source's sink lock held; the callee must not call back into the source,
// nor wait for a thread that does. The process manager implements it.
#pragma once

#include "Core/settings/ZNTKVCValue.h"

class ZNTAPOPublicSettings;

class IZNTAPOPublicSettingsNotify {
 public:
  virtual ~IZNTAPOPublicSettingsNotify() = default;
  virtual void OnPublicSettingChanged(ZNTAPOPublicSettings* source, const ZNTKVCValue& value) = 0;
};
