/*
 * Bridges the C call table and the C++ effects. Each effect embeds an instance record holding the
 * shared table's address and a pointer back to the effect; the table's functions follow that
 * pointer and call the matching virtual method. The table's address also serves as the mark by
 * which the library recognizes its own instances.
 */
#include "ProcessingLibrary/znttech/TechEffect.h"

namespace {

TechEffect* Self(IZNTTechProcess* instance) ZNT_REALTIME { return TechEffect::FromInstance(instance); }

// Fills the reserved slots, so calling one does nothing instead of jumping through a null pointer.
void Unused(IZNTTechProcess*) {}

UINT32 GetBlockSize(IZNTTechProcess* self) { return Self(self)->GetBlockSize(); }
UINT32 GetLatency(IZNTTechProcess* self) { return Self(self)->GetLatency(); }
INT32 GetControls(IZNTTechProcess* self, TechControlRecord** out) {
  return Self(self)->GetControls(out);
}
bool SetIntValue(IZNTTechProcess* self, const char* name, INT32 value) {
  return Self(self)->SetIntValue(name, value);
}
bool SetTextValue(IZNTTechProcess* self, const char* name, const char* text) {
  return Self(self)->SetTextValue(name, text);
}
bool GetIntValue(IZNTTechProcess* self, const char* name, INT32* out) {
  return Self(self)->GetIntValue(name, out);
}
bool GetTextValue(IZNTTechProcess* self, const char* name, const char** out) {
  return Self(self)->GetTextValue(name, out);
}
// A null source, one with another table or the instance itself gives false; otherwise the effect
// decides.
bool CopyStateFrom(IZNTTechProcess* self, IZNTTechProcess* other) ZNT_REALTIME {
  TechEffect* source = TechEffect::FromInstance(other);
  return source != nullptr && source != Self(self) && Self(self)->CopyStateFrom(*source);
}
bool Init(IZNTTechProcess* self, UINT32 channels, UINT32 sampleRate) {
  return Self(self)->Init(channels, sampleRate);
}
void Process(IZNTTechProcess* self, TechChannel* in, TechChannel* /*out: the same list*/,
             UINT32 frames, TechSidechainCallback* callback) ZNT_REALTIME {
  Self(self)->Process(in, frames, callback);
}

// Filled by position: an entry's place here must match the order of ZNTTechProcessTable.
constexpr ZNTTechProcessTable kTable = {
    Unused,       Unused,       Unused,      Unused,      GetBlockSize, GetLatency,
    Unused,       GetControls,  SetIntValue, SetTextValue, GetIntValue, GetTextValue,
    Unused,       Unused,       CopyStateFrom, Init,      Process,
};

}  // namespace

// The back pointer stays right because effects can't be copied or moved.
TechEffect::TechEffect(const TechControlDef* defs, size_t count) : controls_(defs, count) {
  instance_.base.table = &kTable;
  instance_.effect = this;
}

TechEffect* TechEffect::FromInstance(IZNTTechProcess* instance) ZNT_REALTIME {
  if (instance == nullptr || instance->table != &kTable) return nullptr;
  // The call table pointer is the first member of a TechInstance.
  return reinterpret_cast<TechInstance*>(instance)->effect;
}

// The effect must not be null. From here on the caller owns it through the returned pointer.
IZNTTechProcess* ReleaseToInstance(std::unique_ptr<TechEffect> effect) {
  return effect.release()->Instance();
}

// For a null or foreign instance this deletes a null pointer, which does nothing.
void DestroyTechInstance(IZNTTechProcess* instance) { delete TechEffect::FromInstance(instance); }
