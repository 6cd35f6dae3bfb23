// ZNTAPOOperatingMode: one operating mode of an endpoint as the configuration
// file declares it: its key, its controls (public, private and all) and its
// chain definition. A value, copied freely; no locking (one user at a time).
#pragma once

#include "Core/engine/ZNTAPOChainDefinition.h"
#include "Core/engine/ZNTAPOModeKey.h"
#include "Core/settings/ZNTKVCValueList.h"
#include "Platform/base/WinTypes.h"

class ZNTAPOOperatingMode {
 public:
  // Default key, empty lists, no chain entries, not auto_mic.
  ZNTAPOOperatingMode() = default;
  virtual ~ZNTAPOOperatingMode() = default;
  ZNTAPOOperatingMode(const ZNTAPOOperatingMode&) = default;
  ZNTAPOOperatingMode& operator=(const ZNTAPOOperatingMode&) = default;

  virtual ZNTAPOModeKey& GetModeKey() { return modeKey_; }
  // Controls marked public; the per-mode public settings start from these.
  virtual ZNTKVCValueList& GetPublicControls() { return publicControls_; }
  // All other controls, without the two key controls.
  virtual ZNTKVCValueList& GetPrivateControls() { return privateControls_; }
  // The public controls with the private ones merged over them.
  virtual ZNTKVCValueList& GetAllControls() { return allControls_; }
  virtual ZNTAPOChainDefinition& GetChainDefinition() { return chains_; }
  // Set for modes that may be chosen by speaker type while a capture object
  // is present.
  virtual bool IsAutoMic() const { return autoMic_ != 0; }

  const ZNTAPOModeKey& GetModeKey() const { return modeKey_; }
  const ZNTKVCValueList& GetPublicControls() const { return publicControls_; }
  const ZNTKVCValueList& GetPrivateControls() const { return privateControls_; }
  const ZNTKVCValueList& GetAllControls() const { return allControls_; }
  const ZNTAPOChainDefinition& GetChainDefinition() const { return chains_; }
  void SetAutoMic(bool autoMic) { autoMic_ = autoMic ? 1 : 0; }

 private:
  ZNTAPOModeKey modeKey_;
  ZNTKVCValueList publicControls_;
  ZNTKVCValueList privateControls_;
  ZNTKVCValueList allControls_;
  ZNTAPOChainDefinition chains_;
  UINT8 autoMic_ = 0;
};
