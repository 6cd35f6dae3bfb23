// The render APO object apart from its real-time path (ZNTAPORenderRealTime).
// APOProcess below only forwards to that path and belongs to the real-time
// code section with it: no allocation, no lock, no system call there.
#include "Core/apo/CZNT_LFX_APO_Tovan_Base.h"

#include <cstring>
#include <string>

#include "Core/apo/ZNTAPOFormatNegotiation.h"
#include "Core/engine/ZNTLatency.h"
#include "Platform/base/DebugOutput.h"
#include "Platform/base/PerformanceCounter.h"
#include "Platform/com/PropVariant.h"

// ReportProcessingTime measures from this stamp at each lock, and it is never renewed. stamped_
// records whether the read succeeded, so that a stamp that could not be read is not subtracted
// later.
CZNT_LFX_APO_Tovan_Base::CZNT_LFX_APO_Tovan_Base(const APO_REG_PROPERTIES* registration)
    : CBaseAudioProcessingObject(registration) {
  LARGE_INTEGER now{};
  stamped_ = QueryPerformanceCounter(&now) != FALSE;
  constructionStamp_ = now.QuadPart;
}

// Members are destroyed in reverse order of declaration: effectsList_ with its watcher, then
// realTime_, then manager_, to which realTime_ holds a pointer. Reordering the declarations in the
// header would change this.
CZNT_LFX_APO_Tovan_Base::~CZNT_LFX_APO_Tovan_Base() = default;

HRESULT CZNT_LFX_APO_Tovan_Base::GetLatency(HNSTIME* time) {
  if (time == nullptr) return E_POINTER;
  *time = LatencyToHns(manager_.GetLatency());
  return S_OK;
}

HRESULT CZNT_LFX_APO_Tovan_Base::Initialize(UINT32 cbDataSize, BYTE* pbyData) {
  const HRESULT hr = CBaseAudioProcessingObject::Initialize(cbDataSize, pbyData);
  if (FAILED(hr)) return hr;
  // The size is checked before the copy below reads a whole APOInitSystemEffects from the caller's
  // bytes. Copying also spares the byte buffer any alignment requirement.
  if (cbDataSize < sizeof(APOInitSystemEffects) || pbyData == nullptr) return E_INVALIDARG;
  APOInitSystemEffects init{};
  std::memcpy(&init, pbyData, sizeof(init));
  if (init.pAPOSystemEffectsProperties == nullptr || init.pDeviceCollection == nullptr) {
    return E_INVALIDARG;
  }
  // The store is needed after this call, by ReadEndpointGuidText and by the manager's
  // initialisation at the first lock.
  effectsProperties_ = ComPtr<IPropertyStore>(init.pAPOSystemEffectsProperties);
  (void)init.pDeviceCollection->Item(0, device_.ReleaseAndGetAddressOf());
  // The manager is not set up here. The cleared flag makes ValidateAndCacheConnectionInfo do it
  // with the device and store chosen in this call.
  managerInitialized_ = false;
  if (cbDataSize < sizeof(APOInitSystemEffects2)) return S_OK;

  APOInitSystemEffects2 init2{};
  // The larger structure begins with the same fields, so the checks made on init hold for it too.
  // Only the fields that follow them are new.
  std::memcpy(&init2, pbyData, sizeof(init2));
  (void)init.pDeviceCollection->Item(init2.nSoftwareIoDeviceInCollection,
                                     device_.ReleaseAndGetAddressOf());
  processingMode_ = init2.AudioProcessingMode;
  if (init2.InitializeForDiscoveryOnly) ReadEndpointGuidText();
  return S_OK;
}

void CZNT_LFX_APO_Tovan_Base::ReadEndpointGuidText() {
  PROPVARIANT value;
  // Initialising first keeps PropVariantClear valid even when GetValue fails without writing to
  // the value.
  PropVariantInit(&value);
  if (SUCCEEDED(effectsProperties_->GetValue(PKEY_AudioEndpoint_GUID, &value)) &&
      value.vt == VT_LPWSTR && value.pwszVal != nullptr) {
    // The text is copied here because PropVariantClear frees the string that pwszVal points to.
    endpointGuidText_ = value.pwszVal;
  }
  (void)PropVariantClear(&value);
}

HRESULT CZNT_LFX_APO_Tovan_Base::IsInputFormatSupported(IAudioMediaType* opposite,
                                                        IAudioMediaType* requested,
                                                        IAudioMediaType** supported) {
  return NegotiateFormat(opposite, requested, supported, RenderChannels);
}

HRESULT CZNT_LFX_APO_Tovan_Base::IsOutputFormatSupported(IAudioMediaType* opposite,
                                                         IAudioMediaType* requested,
                                                         IAudioMediaType** supported) {
  return NegotiateFormat(opposite, requested, supported, RenderChannels);
}

HRESULT CZNT_LFX_APO_Tovan_Base::ValidateAndCacheConnectionInfo(
    UINT32 /*inputCount*/, APO_CONNECTION_DESCRIPTOR** inputs, UINT32 /*outputCount*/,
    APO_CONNECTION_DESCRIPTOR** outputs) {
  // The base class has checked that connection 0 of each side exists.
  realTime_.CacheFormats(*inputs[0], *outputs[0]);
  const UINT32 kind = GetApoKind();
  // A failed initialisation is tried again at the next lock, while a successful one is not
  // repeated. The formats are set in the manager at every lock that finds it initialised.
  if (!managerInitialized_) {
    IMMDevice* device = device_.Get();
    IPropertyStore* store = effectsProperties_.Get();
    managerInitialized_ = manager_.Initialize(&device, &store, kind);
  }
  bool enabled = managerInitialized_;
  if (enabled) {
    // These are the formats that CacheFormats stored above, so that call has to come first. The
    // sample rate is taken from the input side alone.
    const WAVEFORMATEXTENSIBLE& in = realTime_.InputFormat();
    const WAVEFORMATEXTENSIBLE& out = realTime_.OutputFormat();
    enabled = manager_.LockForProcess(in.Format.nChannels, out.Format.nChannels,
                                      in.Format.nSamplesPerSec, kind);
  }
  // The flag is written at every lock, so a refusal or a success from an earlier lock does not
  // carry over.
  realTime_.SetEnabled(enabled);
  return S_OK;
}

HRESULT CZNT_LFX_APO_Tovan_Base::LockForProcess(UINT32 inputCount,
                                                APO_CONNECTION_DESCRIPTOR** inputs,
                                                UINT32 outputCount,
                                                APO_CONNECTION_DESCRIPTOR** outputs) {
  const HRESULT hr =
      CBaseAudioProcessingObject::LockForProcess(inputCount, inputs, outputCount, outputs);
  ReportProcessingTime();
  // The index is taken last, when the formats and the enabled flag are already in place. A failed
  // lock takes none.
  if (SUCCEEDED(hr)) realTime_.TakeLockIndex();
  return hr;
}

void CZNT_LFX_APO_Tovan_Base::ReportProcessingTime() {
  LARGE_INTEGER now{};
  // A counter that cannot be read adds nothing.
  if (stamped_ && QueryPerformanceCounter(&now)) {
    accumulatedTime_ += static_cast<UINT64>(now.QuadPart - constructionStamp_);
  }
  LARGE_INTEGER frequency{};
  // Without a usable frequency nothing is written, but the ticks added above stay in the total for
  // a later report. The test also rules out a division by zero below.
  if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0) return;
  // Whole seconds and the remainder are converted apart. With 25000000 ticks at 10000000 per
  // second, 2 * 1000 plus 5000000 * 1000 / 10000000 gives 2500 ms.
  const auto ticksPerSecond = static_cast<UINT64>(frequency.QuadPart);
  // total * 1000 / frequency, without overflowing the product.
  const UINT64 ms = accumulatedTime_ / ticksPerSecond * 1000 +
                    accumulatedTime_ % ticksPerSecond * 1000 / ticksPerSecond;
  // The whole value, as an unsigned 64-bit decimal.
  const std::string digits = std::to_string(ms);
  ZNTWString text = u"Total ms: ";
  // Decimal digits are plain ASCII, so widening them one by one gives correct UTF-16.
  text.append(digits.begin(), digits.end());
  text += u"\n";
  OutputDebugStringW(text.c_str());
}

HRESULT CZNT_LFX_APO_Tovan_Base::UnlockForProcess() {
  // The index goes back before the base class is asked, so this happens even when the base class
  // answers with an error.
  realTime_.ReleaseLockIndex();
  return CBaseAudioProcessingObject::UnlockForProcess();
}

HRESULT CZNT_LFX_APO_Tovan_Base::GetEffectsList(GUID** effectIds, UINT* count, HANDLE event) {
  return effectsList_.GetEffectsList(GetApoKind(), processingMode_, endpointGuidText_, effectIds,
                                     count, event);
}

ZNT_RT_CODE void CZNT_LFX_APO_Tovan_Base::APOProcess(UINT32 inputCount,
                                                     APO_CONNECTION_PROPERTY** inputs,
                                                     UINT32 outputCount,
                                                     APO_CONNECTION_PROPERTY** outputs) {
  realTime_.APOProcess(inputCount, inputs, outputCount, outputs);
}
