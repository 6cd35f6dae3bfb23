// An APO class on the framework: the base APO class, the system-effects
// interfaces and the object root, reached only through its interfaces.
#include <gtest/gtest.h>

#include "Platform/apo/BaseAudioProcessingObject.h"
#include "Platform/atl/ComObject.h"
#include "Platform/base/WideText.h"

namespace {

// {0B7C1D2E-3F40-4152-8364-758697A8B901}
constexpr CLSID kApoClsid = {
    0x0B7C1D2E, 0x3F40, 0x4152, {0x83, 0x64, 0x75, 0x86, 0x97, 0xA8, 0xB9, 0x01}};
// Registration record for the test class, handed to the base class by the constructor below. It is
// at namespace scope and so outlives the objects that the test builds from it.
CRegAPOProperties<1> g_record(kApoClsid, u"Framework APO", u"", 1, 0, {IID_IAudioSystemEffects2},
                              APO_FLAG_FRAMESPERSECOND_MUST_MATCH |
                                  APO_FLAG_BITSPERSAMPLE_MUST_MATCH);

// Joins the framework's object root with the audio base class. The class has no QueryInterface,
// AddRef or Release of its own; it only supplies the interface table, and the test creates it
// through CreateComInstance.
class FrameworkApo : public atl::CComObjectRootMT,
                     public CBaseAudioProcessingObject,
                     public IAudioSystemEffects2 {
 public:
  FrameworkApo() : CBaseAudioProcessingObject(g_record.get()) {}

  // The fixed value lets the test see that a call through the interface arrived at this override.
  HRESULT GetLatency(HNSTIME* time) override {
    *time = 42;
    return S_OK;
  }
  HRESULT IsInputFormatSupported(IAudioMediaType*, IAudioMediaType*, IAudioMediaType**) override {
    return E_NOTIMPL;
  }
  HRESULT IsOutputFormatSupported(IAudioMediaType*, IAudioMediaType*, IAudioMediaType**) override {
    return E_NOTIMPL;
  }
  void APOProcess(UINT32, APO_CONNECTION_PROPERTY**, UINT32,
                  APO_CONNECTION_PROPERTY**) ZNT_REALTIME override {}
  // An empty list counts as success: a null pointer and a zero count, so the caller has nothing to
  // free.
  HRESULT GetEffectsList(GUID** ids, UINT* count, HANDLE) override {
    *ids = nullptr;
    *count = 0;
    return S_OK;
  }

  // The interfaces that QueryInterface can hand out. An interface id is matched exactly, so
  // IAudioSystemEffects needs its own entry although the class names only IAudioSystemEffects2 as
  // a base. The table is static, so the returned pointer stays valid, and kComMapEnd closes it.
  static const atl::ComMapEntry* GetComMap() {
    static constexpr atl::ComMapEntry map[] = {
        atl::ComInterface<FrameworkApo, IAudioSystemEffects>(IID_IAudioSystemEffects),
        atl::ComInterface<FrameworkApo, IAudioSystemEffects2>(IID_IAudioSystemEffects2),
        atl::ComInterface<FrameworkApo, IAudioProcessingObjectRT>(IID_IAudioProcessingObjectRT),
        atl::ComInterface<FrameworkApo, IAudioProcessingObject>(IID_IAudioProcessingObject),
        atl::ComInterface<FrameworkApo, IAudioProcessingObjectConfiguration>(
            IID_IAudioProcessingObjectConfiguration),
        atl::kComMapEnd,
    };
    return map;
  }
};

// Checks COM identity: asking any of the listed interfaces for IUnknown must give the pointer that
// creation returned.
TEST(ApoComObject, EveryInterfaceReachesTheSameObject) {
  IUnknown* unknown = nullptr;
  ASSERT_EQ(atl::CreateComInstance<FrameworkApo>(nullptr, nullptr, IID_IUnknown,
                                                 reinterpret_cast<void**>(&unknown)),
            S_OK);
  const IID* iids[] = {&IID_IAudioSystemEffects, &IID_IAudioSystemEffects2,
                       &IID_IAudioProcessingObjectRT, &IID_IAudioProcessingObject,
                       &IID_IAudioProcessingObjectConfiguration};
  for (const IID* iid : iids) {
    SCOPED_TRACE(platform::WideToUtf8(platform::GuidToString(*iid)));
    IUnknown* p = nullptr;
    ASSERT_EQ(unknown->QueryInterface(*iid, reinterpret_cast<void**>(&p)), S_OK);
    IUnknown* identity = nullptr;
    ASSERT_EQ(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, unknown);
    // Both queries of this round added a reference. They are given back here so that the last
    // Release of the test can reach zero.
    identity->Release();
    p->Release();
  }
  IAudioProcessingObject* apo = nullptr;
  ASSERT_EQ(unknown->QueryInterface(IID_IAudioProcessingObject, reinterpret_cast<void**>(&apo)),
            S_OK);
  HNSTIME latency = 0;
  EXPECT_EQ(apo->GetLatency(&latency), S_OK);
  EXPECT_EQ(latency, 42);
  BYTE data[56] = {};
  EXPECT_EQ(apo->Initialize(sizeof(data), data), S_OK);
  // The object remembers the first call, so the same data is refused the second time.
  EXPECT_EQ(apo->Initialize(sizeof(data), data), APOERR_ALREADY_INITIALIZED);
  IAudioProcessingObjectConfiguration* config = nullptr;
  ASSERT_EQ(apo->QueryInterface(IID_IAudioProcessingObjectConfiguration,
                                reinterpret_cast<void**>(&config)),
            S_OK);
  // Nothing has locked the object, so unlocking reports that state instead of succeeding.
  EXPECT_EQ(config->UnlockForProcess(), APOERR_ALREADY_UNLOCKED);
  config->Release();
  apo->Release();
  // Zero shows that each reference taken above was returned.
  EXPECT_EQ(unknown->Release(), 0u);
}

}  // namespace
