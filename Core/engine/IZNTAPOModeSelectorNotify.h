// IZNTAPOModeSelectorNotify: told that a value of the current-mode set has
// changed. Called on the mode selector's registry watcher thread, with the
// selector's property-set lock and then its sink lock held; the callee must
// not call back into the selector. The process manager implements it by
// signalling its reconfigure event.
#pragma once

class IZNTAPOModeSelectorNotify {
 public:
  virtual ~IZNTAPOModeSelectorNotify() = default;
  virtual void OnModeChanged() = 0;
};
