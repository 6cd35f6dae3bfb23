// ZNTAPOModeKey: the key of one operating mode, the pair of the control
// values "KAPO3-Operating Mode" and "KAPO3-Speaker Type". A plain value,
// copied freely; no locking (one user at a time).
//
// Its text form "ApoOpMode:" + mode + "/" + speaker type names the per-mode
// public settings value and ends the per-mode shared-memory name. The text is
// built without escaping, so two different keys can share one text form.
#pragma once

#include <string>

#include "Core/settings/ZNTKVCValue.h"
#include "Core/settings/ZNTKVCValueList.h"
#include "Core/settings/ZNTSystemNames.h"
#include "Platform/base/WinTypes.h"

using znt_names::kDisabledSpeakerType;
using znt_names::kOperatingModeControl;
using znt_names::kSpeakerTypeControl;
using znt_names::kUndefinedOperatingMode;

class ZNTAPOModeKey {
 public:
  // The two named values with the defaults "KAPO3-Undefined" and "KAPO3-Disabled".
  ZNTAPOModeKey();

  // True when the operating mode is not exactly "KAPO3-Undefined" and the
  // speaker type is not exactly "KAPO3-Disabled" (case counts).
  bool IsValid() const;

  // Takes the two values from `list` by their names, as narrow text; a name
  // the list lacks puts that value back to its default. Returns IsValid().
  bool SetFromList(const ZNTKVCValueList& list);

  // "ApoOpMode:" + operating-mode text + "/" + speaker-type text.
  ZNTWString ToString() const;

  const ZNTKVCValue& GetOperatingMode() const { return operatingMode_; }
  const ZNTKVCValue& GetSpeakerType() const { return speakerType_; }

  // Both values equal by control-value equality (name and value text, exact).
  friend bool operator==(const ZNTAPOModeKey& a, const ZNTAPOModeKey& b) {
    return a.operatingMode_ == b.operatingMode_ && a.speakerType_ == b.speakerType_;
  }
  friend bool operator!=(const ZNTAPOModeKey& a, const ZNTAPOModeKey& b) { return !(a == b); }

 private:
  ZNTKVCValue operatingMode_;
  ZNTKVCValue speakerType_;
};
