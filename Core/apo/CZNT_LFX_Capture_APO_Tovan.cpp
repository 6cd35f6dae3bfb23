// The capture APO object. APOProcess belongs to the real-time code section:
// no allocation, no lock, no system call there beyond what the process
// manager's Process makes.
#include "Core/apo/CZNT_LFX_Capture_APO_Tovan.h"

#include <algorithm>
#include <cstring>

#include "Core/apo/ZNTAPOFormatNegotiation.h"
#include "Core/apo/ZNTAPORegistrationRecords.h"
#include "Core/engine/ZNTLatency.h"
#include "Core/settings/ZNTSystemNames.h"
#include "Platform/base/Handle.h"
#include "Platform/com/ComPtr.h"
#include "Platform/kernel/Kernel.h"
#include "Platform/mmdevice/MMDevice.h"

CZNT_LFX_Capture_APO_Tovan::CZNT_LFX_Capture_APO_Tovan()
    : CBaseAudioProcessingObject(g_CaptureApoRecord.get()) {}

// An object destroyed while locked leaves no handle of the mutex behind.
CZNT_LFX_Capture_APO_Tovan::~CZNT_LFX_Capture_APO_Tovan() { CloseCaptureMutex(); }

const atl::ComMapEntry* CZNT_LFX_Capture_APO_Tovan::GetComMap() {
  using T = CZNT_LFX_Capture_APO_Tovan;
  static constexpr atl::ComMapEntry map[] = {
      atl::ComInterface<T, IZNT_LFX_Capture_APO_Tovan>(IID_IZNT_LFX_Capture_APO_Tovan),
      atl::ComInterface<T, IAudioSystemEffects>(IID_IAudioSystemEffects),
      atl::ComInterface<T, IAudioProcessingObjectRT>(IID_IAudioProcessingObjectRT),
      atl::ComInterface<T, IAudioProcessingObject>(IID_IAudioProcessingObject),
      atl::ComInterface<T, IAudioProcessingObjectConfiguration>(
          IID_IAudioProcessingObjectConfiguration),
      atl::kComMapEnd,
  };
  return map;
}

HRESULT CZNT_LFX_Capture_APO_Tovan::GetLatency(HNSTIME* time) {
  if (time == nullptr) return E_POINTER;
  *time = LatencyToHns(manager_.GetLatency());
  return S_OK;
}

HRESULT CZNT_LFX_Capture_APO_Tovan::Initialize(UINT32 cbDataSize, BYTE* pbyData) {
  const HRESULT hr = CBaseAudioProcessingObject::Initialize(cbDataSize, pbyData);
  if (FAILED(hr)) return hr;
  if (cbDataSize != sizeof(APOInitSystemEffects) || pbyData == nullptr) return E_INVALIDARG;
  APOInitSystemEffects init{};
  std::memcpy(&init, pbyData, sizeof(init));
  if (init.pAPOSystemEffectsProperties == nullptr || init.pDeviceCollection == nullptr) {
    return E_INVALIDARG;
  }
  // The manager keeps its own references; these go at the end of the call.
  ComPtr<IPropertyStore> store(init.pAPOSystemEffectsProperties);
  ComPtr<IMMDevice> device;
  (void)init.pDeviceCollection->Item(0, device.ReleaseAndGetAddressOf());
  IMMDevice* devicePointer = device.Get();
  IPropertyStore* storePointer = store.Get();
  (void)manager_.Initialize(&devicePointer, &storePointer, kInitializeKind);
  return hr;
}

HRESULT CZNT_LFX_Capture_APO_Tovan::IsInputFormatSupported(IAudioMediaType* opposite,
                                                           IAudioMediaType* requested,
                                                           IAudioMediaType** supported) {
  return NegotiateFormat(opposite, requested, supported, CaptureChannels);
}

HRESULT CZNT_LFX_Capture_APO_Tovan::IsOutputFormatSupported(IAudioMediaType* opposite,
                                                            IAudioMediaType* requested,
                                                            IAudioMediaType** supported) {
  return NegotiateFormat(opposite, requested, supported, CaptureChannels);
}

HRESULT CZNT_LFX_Capture_APO_Tovan::ValidateAndCacheConnectionInfo(
    UINT32 /*inputCount*/, APO_CONNECTION_DESCRIPTOR** inputs, UINT32 /*outputCount*/,
    APO_CONNECTION_DESCRIPTOR** outputs) {
  // The base class has checked that connection 0 of each side exists.
  CopyConnectionFormat(inputs[0]->pFormat, &inputFormat_);
  CopyConnectionFormat(outputs[0]->pFormat, &outputFormat_);
  // Both capacities are trusted as the sizes of the engine's buffers.
  inputMaxFrames_ = inputs[0]->u32MaxFrameCount;
  outputMaxFrames_ = outputs[0]->u32MaxFrameCount;
  if (!manager_.LockForProcess(inputFormat_.Format.nChannels, outputFormat_.Format.nChannels,
                               inputFormat_.Format.nSamplesPerSec, kFormatKind)) {
    return APOERR_INVALID_CONNECTION_FORMAT;
  }
  return S_OK;
}

HRESULT CZNT_LFX_Capture_APO_Tovan::LockForProcess(UINT32 inputCount,
                                                   APO_CONNECTION_DESCRIPTOR** inputs,
                                                   UINT32 outputCount,
                                                   APO_CONNECTION_DESCRIPTOR** outputs) {
  const HRESULT hr =
      CBaseAudioProcessingObject::LockForProcess(inputCount, inputs, outputCount, outputs);
  if (SUCCEEDED(hr) && inputCount != 0 && captureMutex_ == nullptr) {
    captureMutex_ = CreateMutexW(nullptr, FALSE, znt_names::kCaptureApoMutexName);
  }
  return hr;
}

HRESULT CZNT_LFX_Capture_APO_Tovan::UnlockForProcess() {
  const HRESULT hr = CBaseAudioProcessingObject::UnlockForProcess();
  CloseCaptureMutex();
  return hr;
}

void CZNT_LFX_Capture_APO_Tovan::CloseCaptureMutex() {
  if (captureMutex_ != nullptr) CloseHandle(captureMutex_);
  captureMutex_ = nullptr;
  // The manager's own handle (from its format call) would keep the mutex in
  // existence until its next lock: render endpoints would go on seeing a
  // capture object that no longer runs.
  manager_.CloseCaptureMutex();
}

ZNT_RT_CODE void CZNT_LFX_Capture_APO_Tovan::APOProcess(UINT32, APO_CONNECTION_PROPERTY** inputs,
                                                        UINT32, APO_CONNECTION_PROPERTY** outputs) {
  APO_CONNECTION_PROPERTY& in = *inputs[0];
  APO_CONNECTION_PROPERTY& out = *outputs[0];
  if (in.u32BufferFlags == BUFFER_VALID) {
    // The manager reads as many frames as the input count says and fills
    // as many as the output count says: never more than the buffers
    // described at lock hold.
    UINT32 inFrames = std::min(in.u32ValidFrameCount, inputMaxFrames_);
    out.u32ValidFrameCount = std::min(out.u32ValidFrameCount, outputMaxFrames_);
    manager_.Process(reinterpret_cast<const float*>(in.pBuffer), &inFrames,
                     reinterpret_cast<float*>(out.pBuffer), &out.u32ValidFrameCount);
    out.u32ValidFrameCount = std::min(out.u32ValidFrameCount, outputMaxFrames_);
    out.u32BufferFlags = in.u32BufferFlags;
    return;
  }
  if (in.u32BufferFlags == BUFFER_SILENT) {
    out.u32ValidFrameCount = std::min(in.u32ValidFrameCount, outputMaxFrames_);
    out.u32BufferFlags = in.u32BufferFlags;
  }
}
