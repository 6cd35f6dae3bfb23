#include "Core/engine/ZNTAPOModeKey.h"

namespace {

// Replaces the value of `target` by the text of the list's value of the same
// name, or by `fallback` when the list has none.
void TakeFromList(const ZNTKVCValueList& list, ZNTKVCValue& target, const char* fallback) {
  const ZNTKVCValue* found = list.Find(target.name.c_str());
  if (found != nullptr) {
    target.SetString(found->GetString().c_str());
  } else {
    target.SetString(fallback);
  }
}

}  // namespace

ZNTAPOModeKey::ZNTAPOModeKey() {
  operatingMode_.name = kOperatingModeControl;
  operatingMode_.SetString(kUndefinedOperatingMode);
  speakerType_.name = kSpeakerTypeControl;
  speakerType_.SetString(kDisabledSpeakerType);
}

bool ZNTAPOModeKey::IsValid() const {
  return !operatingMode_.ValueEquals(kUndefinedOperatingMode) &&
         !speakerType_.ValueEquals(kDisabledSpeakerType);
}

bool ZNTAPOModeKey::SetFromList(const ZNTKVCValueList& list) {
  TakeFromList(list, operatingMode_, kUndefinedOperatingMode);
  TakeFromList(list, speakerType_, kDisabledSpeakerType);
  return IsValid();
}

ZNTWString ZNTAPOModeKey::ToString() const {
  return znt_names::kOpModeValuePrefix + operatingMode_.GetWString() + u"/" + speakerType_.GetWString();
}
