#include "Core/settings/ZNTKVCControlInfo.h"

namespace {

// The library's texts are trusted to be terminated; a null pointer, which
// the library has no business giving, reads as the empty text rather than
// crashing the audio engine's process.
std::string TextOf(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

}  // namespace

void ZNTKVCControlInfo::Fill(const TechControlRecord& record, float newScale) {
  name = TextOf(record.name);
  firstWord = record.firstWord;
  secondWord = record.secondWord;
  type = record.type;
  scale = newScale;
  valueNames.clear();
  if (record.valueNames != nullptr) {
    valueNames.resize(record.valueNameCount);
    for (UINT32 i = 0; i < record.valueNameCount; ++i) valueNames[i] = TextOf(record.valueNames[i]);
  }
}

void ZNTKVCControlInfo::SetFromRecord(const TechControlRecord& record) {
  Fill(record, record.type == 2 ? 100.0f : 1.0f);
}

void ZNTKVCControlInfo::SetFromRecordWithScale(const TechControlRecord& record) {
  Fill(record, record.scale);
}

void ZNTKVCControlInfo::SetName(const std::string& newName) { name = newName; }
