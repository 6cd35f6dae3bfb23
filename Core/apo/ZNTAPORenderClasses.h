// The four render APO classes: one implementation (CZNT_LFX_APO_Tovan_Base)
// with its kind, its own interface, its registration record and its
// interface map, which answers in this order: the class's own interface,
// IAudioSystemEffects, IAudioSystemEffects2, IAudioProcessingObjectRT,
// IAudioProcessingObject, IAudioProcessingObjectConfiguration (and IUnknown,
// the first of them, which the framework's identity accessor GetUnknown also
// gives). Made through the COM framework (CreateComInstance).
#pragma once

#include "Core/apo/CZNT_LFX_APO_Tovan_Base.h"
#include "Core/apo/ZNTAPOClassIds.h"
#include "Core/apo/ZNTAPORegistrationRecords.h"

// The interface map of render class T with its own interface Own.
template <class T, class Own, const IID& kOwnIid>
const atl::ComMapEntry* RenderApoComMap() {
  static constexpr atl::ComMapEntry map[] = {
      atl::ComInterface<T, Own>(kOwnIid),
      atl::ComInterface<T, IAudioSystemEffects>(IID_IAudioSystemEffects),
      atl::ComInterface<T, IAudioSystemEffects2>(IID_IAudioSystemEffects2),
      atl::ComInterface<T, IAudioProcessingObjectRT>(IID_IAudioProcessingObjectRT),
      atl::ComInterface<T, IAudioProcessingObject>(IID_IAudioProcessingObject),
      atl::ComInterface<T, IAudioProcessingObjectConfiguration>(
          IID_IAudioProcessingObjectConfiguration),
      atl::kComMapEnd,
  };
  return map;
}

// Local effects (kind 0).
class CZNT_LFX_APO_Tovan : public CZNT_LFX_APO_Tovan_Base, public IZNT_LFX_APO_Tovan {
 public:
  CZNT_LFX_APO_Tovan() : CZNT_LFX_APO_Tovan_Base(g_LfxApoRecord.get()) {}
  UINT32 GetApoKind() const override { return kKindLocalEffects; }
  IUnknown* GetUnknown() override { return atl::ComMapIdentity(this); }
  static const atl::ComMapEntry* GetComMap() {
    return RenderApoComMap<CZNT_LFX_APO_Tovan, IZNT_LFX_APO_Tovan, IID_IZNT_LFX_APO_Tovan>();
  }
};

// Stream effects (kind 1).
class CQLM_SFX_APO : public CZNT_LFX_APO_Tovan_Base, public IQLM_SFX_APO {
 public:
  CQLM_SFX_APO() : CZNT_LFX_APO_Tovan_Base(g_SfxApoRecord.get()) {}
  UINT32 GetApoKind() const override { return kKindStreamEffects; }
  IUnknown* GetUnknown() override { return atl::ComMapIdentity(this); }
  static const atl::ComMapEntry* GetComMap() {
    return RenderApoComMap<CQLM_SFX_APO, IQLM_SFX_APO, IID_IQLM_SFX_APO>();
  }
};

// Mode effects (kind 2).
class CQLM_MFX_APO : public CZNT_LFX_APO_Tovan_Base, public IQLM_MFX_APO {
 public:
  CQLM_MFX_APO() : CZNT_LFX_APO_Tovan_Base(g_MfxApoRecord.get()) {}
  UINT32 GetApoKind() const override { return kKindModeEffects; }
  IUnknown* GetUnknown() override { return atl::ComMapIdentity(this); }
  static const atl::ComMapEntry* GetComMap() {
    return RenderApoComMap<CQLM_MFX_APO, IQLM_MFX_APO, IID_IQLM_MFX_APO>();
  }
};

// Endpoint effects (kind 3).
class CQLM_EFX_APO : public CZNT_LFX_APO_Tovan_Base, public IQLM_EFX_APO {
 public:
  CQLM_EFX_APO() : CZNT_LFX_APO_Tovan_Base(g_EfxApoRecord.get()) {}
  UINT32 GetApoKind() const override { return kKindEndpointEffects; }
  IUnknown* GetUnknown() override { return atl::ComMapIdentity(this); }
  static const atl::ComMapEntry* GetComMap() {
    return RenderApoComMap<CQLM_EFX_APO, IQLM_EFX_APO, IID_IQLM_EFX_APO>();
  }
};
