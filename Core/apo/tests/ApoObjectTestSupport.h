// Test support for the APO objects, used as the audio engine uses them:
// endpoints of the device stand-in that name a signed configuration, the
// initialisation structures, media types, connections with their buffers,
// and a driver that runs periods through IAudioProcessingObjectRT. Objects
// are made through the COM framework's object creator and reached through
// their interfaces only.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Core/engine/ZNTAPOEndpointProperties.h"
#include "Platform/com/PropVariant.h"
#include "Core/engine/ZNTAPOProcessLibrary.h"
#include "Core/settings/ZNTSystemNames.h"
#include "Platform/apo/AudioMediaType.h"
#include "Platform/atl/ComObject.h"
#include "Platform/com/ComObject.h"
#include "Platform/com/ComPtr.h"
#include "Platform/com/PropVariant.h"
#include "Platform/mmdevice/DeviceControl.h"
#include "Platform/module/PathTranslation.h"
#include "Platform/registry/Registry.h"
#include "Platform/testing/ModuleFiles.h"

namespace apotest {

inline constexpr const char16_t* kRenderGuid = u"{1E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}";
inline constexpr const char16_t* kCaptureGuid = u"{2F9B6EA0-BBBB-4CDE-9EF0-BCDEF0123456}";
constexpr int kWaitGuardMs = 30000;  // only against a hang; never a bound on speed
constexpr UINT32 kMaxFrames = 960;   // buffer capacity given at lock

// A signed configuration of the process manager's tests ("gain", "pipe").
inline ZNTWString SignedConfig(const std::string& name) {
  return platform::PlatformPathFromHost(std::string(ZNT_APO_TEST_CONFIGS) + "/" + name + ".xml");
}

// The processing library is found beside the module: the tests' module is
// "znt_apo.dll" in the executable's folder.
class ModuleBesideLibrary {
 public:
  ModuleBesideLibrary() : saved_(g_ModulePath) {
    g_ModulePath = znt::testing::ExecutableFolder() + u"\\znt_apo.dll";
  }
  ~ModuleBesideLibrary() { g_ModulePath = saved_; }
  ModuleBesideLibrary(const ModuleBesideLibrary&) = delete;
  ModuleBesideLibrary& operator=(const ModuleBesideLibrary&) = delete;

 private:
  ZNTWString saved_;
};

// An active endpoint of the device stand-in with its product key, whose
// configuration file is `config` (none when empty).
inline void AddEndpoint(EDataFlow flow, const ZNTWString& guid, const ZNTWString& config) {
  ASSERT_EQ(platform::AddAudioEndpoint(flow, guid, DEVICE_STATE_ACTIVE), ERROR_SUCCESS);
  if (!config.empty()) {
    HKEY key = nullptr;
    const ZNTWString properties = platform::AudioEndpointKeyPath(flow, guid) + u"\\Properties";
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, properties.c_str(), 0, KEY_SET_VALUE, &key),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, platform::PropertyKeyToValueName(PKEY_ZNT_ConfigFile).c_str(), 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(config.c_str()),
                             static_cast<DWORD>((config.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  HKEY product = nullptr;
  const ZNTWString productKey = ZNTWString(znt_names::kProductKeyRoot) + u"\\" + guid;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, productKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &product, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(product);
}

// A device collection that records which items were asked for and has none.
class RecordingCollection final
    : public platform::ComObject<IMMDeviceCollection, IID_IMMDeviceCollection> {
 public:
  HRESULT GetCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT Item(UINT index, IMMDevice** device) override {
    asked.push_back(index);
    *device = nullptr;
    return E_INVALIDARG;
  }
  std::vector<UINT> asked;
};

// A property store that answers every key with one fixed value that is not
// a text (VT_EMPTY, VT_UI4).
class FixedStore final : public platform::ComObject<IPropertyStore, IID_IPropertyStore> {
 public:
  explicit FixedStore(PROPVARIANT value) : value_(value) {}
  HRESULT GetCount(DWORD* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT GetAt(DWORD, PROPERTYKEY*) override { return E_INVALIDARG; }
  HRESULT GetValue(REFPROPERTYKEY, PROPVARIANT* value) override {
    *value = value_;
    return S_OK;
  }
  HRESULT SetValue(REFPROPERTYKEY, REFPROPVARIANT) override { return STG_E_ACCESSDENIED; }
  HRESULT Commit() override { return S_OK; }

 private:
  PROPVARIANT value_;
};

// The initialisation structure of `bytes` bytes (56, 88 or any other size,
// zero beyond the members) as the engine passes it.
struct InitData {
  std::vector<BYTE> bytes;
  InitData(size_t size, IPropertyStore* store, IMMDeviceCollection* devices, UINT deviceIndex = 0,
           GUID mode = {}, BOOL discovery = FALSE)
      : bytes(std::max<size_t>(size, sizeof(APOInitSystemEffects2)), 0) {
    APOInitSystemEffects2 init{};
    init.APOInit.cbSize = static_cast<UINT32>(size);
    init.pAPOSystemEffectsProperties = store;
    init.pDeviceCollection = devices;
    init.nSoftwareIoDeviceInCollection = deviceIndex;
    init.AudioProcessingMode = mode;
    init.InitializeForDiscoveryOnly = discovery;
    std::memcpy(bytes.data(), &init, sizeof(init));
    bytes.resize(size);
  }
  UINT32 size() const { return static_cast<UINT32>(bytes.size()); }
  BYTE* data() { return bytes.data(); }
};

// The effects store and the device collection of an endpoint.
struct EndpointObjects {
  ComPtr<IPropertyStore> store;
  ComPtr<IMMDeviceCollection> devices;
  EndpointObjects(EDataFlow flow, const ZNTWString& guid) {
    EXPECT_EQ(platform::OpenAudioEndpointEffectsStore(flow, guid, store.ReleaseAndGetAddressOf()),
              S_OK);
    EXPECT_EQ(
        platform::CreateAudioEndpointDeviceCollection(flow, guid, devices.ReleaseAndGetAddressOf()),
        S_OK);
  }
};

// An IEEE-float media type of 32-bit samples.
inline ComPtr<IAudioMediaType> FloatType(WORD channels, DWORD rate) {
  const WAVEFORMATEXTENSIBLE wave = platform::FloatFormat(channels, rate);
  ComPtr<IAudioMediaType> type;
  EXPECT_EQ(CreateAudioMediaType(&wave.Format, sizeof(wave), type.ReleaseAndGetAddressOf()), S_OK);
  return type;
}

// Reaches interface I of an object.
template <class I>
ComPtr<I> As(IUnknown* object, const IID& iid) {
  ComPtr<I> p;
  EXPECT_EQ(object->QueryInterface(iid, reinterpret_cast<void**>(p.ReleaseAndGetAddressOf())),
            S_OK);
  return p;
}

// One object of class T, made as the class factory makes it, alone.
template <class T>
ComPtr<IUnknown> Make() {
  ComPtr<IUnknown> object;
  EXPECT_EQ(atl::CreateComInstance<T>(nullptr, nullptr, IID_IUnknown,
                                      reinterpret_cast<void**>(object.ReleaseAndGetAddressOf())),
            S_OK);
  return object;
}

// The connections of one object, with interleaved buffers of kMaxFrames
// frames, and the calls of the engine on them.
class Stream {
 public:
  Stream(IUnknown* object, WORD inChannels, WORD outChannels, DWORD rate = 48000)
      : apo_(As<IAudioProcessingObject>(object, IID_IAudioProcessingObject)),
        rt_(As<IAudioProcessingObjectRT>(object, IID_IAudioProcessingObjectRT)),
        config_(As<IAudioProcessingObjectConfiguration>(object,
                                                        IID_IAudioProcessingObjectConfiguration)),
        inType_(FloatType(inChannels, rate)),
        outType_(FloatType(outChannels, rate)),
        inChannels_(inChannels),
        outChannels_(outChannels),
        in_(size_t{kMaxFrames} * inChannels, 0.0f),
        // A guard region past the output buffer shows a write beyond it.
        out_(size_t{kMaxFrames} * outChannels + kGuard, kPoison) {
    inDesc_ = {APO_CONNECTION_BUFFER_TYPE_EXTERNAL, reinterpret_cast<UINT_PTR>(in_.data()),
               kMaxFrames, inType_.Get(), 0};
    outDesc_ = {APO_CONNECTION_BUFFER_TYPE_EXTERNAL, reinterpret_cast<UINT_PTR>(out_.data()),
                kMaxFrames, outType_.Get(), 0};
    inProp_.pBuffer = inDesc_.pBuffer;
    outProp_.pBuffer = outDesc_.pBuffer;
  }

  IAudioProcessingObject* Apo() { return apo_.Get(); }
  IAudioProcessingObjectConfiguration* Config() { return config_.Get(); }

  HRESULT Lock() {
    APO_CONNECTION_DESCRIPTOR* ins[1] = {&inDesc_};
    APO_CONNECTION_DESCRIPTOR* outs[1] = {&outDesc_};
    return config_->LockForProcess(1, ins, 1, outs);
  }
  HRESULT Unlock() { return config_->UnlockForProcess(); }

  // One APOProcess call: the input filled by `fill(frame, channel)` (frames
  // counted over the whole stream), the output poisoned, and the output count
  // left at `outFramesBefore` (the engine's usual: the input count).
  void Period(APO_BUFFER_FLAGS flags, UINT32 frames,
              const std::function<float(uint64_t, UINT32)>& fill, UINT32 outFramesBefore) {
    for (UINT32 f = 0; f < frames; ++f) {
      for (UINT32 c = 0; c < inChannels_; ++c)
        in_[size_t{f} * inChannels_ + c] = fill(frame_ + f, c);
    }
    std::fill(out_.begin(), out_.end(), kPoison);
    inProp_.u32BufferFlags = flags;
    inProp_.u32ValidFrameCount = frames;
    outProp_.u32BufferFlags = static_cast<APO_BUFFER_FLAGS>(0x55);
    outProp_.u32ValidFrameCount = outFramesBefore;
    APO_CONNECTION_PROPERTY* ins[1] = {&inProp_};
    APO_CONNECTION_PROPERTY* outs[1] = {&outProp_};
    rt_->APOProcess(1, ins, 1, outs);
    frame_ += frames;
  }
  void Period(APO_BUFFER_FLAGS flags, UINT32 frames,
              const std::function<float(uint64_t, UINT32)>& fill) {
    Period(flags, frames, fill, frames);
  }
  // One APOProcess call on the buffers as they are, with counts the
  // connections carry whatever the buffers hold (beyond them too).
  void PeriodWithCounts(APO_BUFFER_FLAGS flags, UINT32 inFrames, UINT32 outFramesBefore) {
    std::fill(out_.begin(), out_.end(), kPoison);
    inProp_.u32BufferFlags = flags;
    inProp_.u32ValidFrameCount = inFrames;
    outProp_.u32BufferFlags = static_cast<APO_BUFFER_FLAGS>(0x55);
    outProp_.u32ValidFrameCount = outFramesBefore;
    APO_CONNECTION_PROPERTY* ins[1] = {&inProp_};
    APO_CONNECTION_PROPERTY* outs[1] = {&outProp_};
    rt_->APOProcess(1, ins, 1, outs);
  }

  const std::vector<float>& In() const { return in_; }
  const std::vector<float>& Out() const { return out_; }
  const APO_CONNECTION_PROPERTY& OutProp() const { return outProp_; }
  float InSample(UINT32 frame, UINT32 channel) const {
    return in_[size_t{frame} * inChannels_ + channel];
  }
  float OutSample(UINT32 frame, UINT32 channel) const {
    return out_[size_t{frame} * outChannels_ + channel];
  }
  bool GuardIntact() const {
    for (size_t i = size_t{kMaxFrames} * outChannels_; i < out_.size(); ++i) {
      if (!std::isnan(out_[i])) return false;
    }
    return true;
  }

  static constexpr size_t kGuard = 64;
  static constexpr float kPoison = std::numeric_limits<float>::quiet_NaN();

 private:
  ComPtr<IAudioProcessingObject> apo_;
  ComPtr<IAudioProcessingObjectRT> rt_;
  ComPtr<IAudioProcessingObjectConfiguration> config_;
  ComPtr<IAudioMediaType> inType_;
  ComPtr<IAudioMediaType> outType_;
  UINT32 inChannels_;
  UINT32 outChannels_;
  std::vector<float> in_;
  std::vector<float> out_;
  APO_CONNECTION_DESCRIPTOR inDesc_{};
  APO_CONNECTION_DESCRIPTOR outDesc_{};
  APO_CONNECTION_PROPERTY inProp_{};
  APO_CONNECTION_PROPERTY outProp_{};
  uint64_t frame_ = 0;
};

inline float Sine(uint64_t frame, UINT32 channel) {
  return 0.5f *
         std::sin(0.0625f * static_cast<float>(frame % 100000) + static_cast<float>(channel));
}

}  // namespace apotest
