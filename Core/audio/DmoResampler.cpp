// Step is real-time code: it takes no lock and makes no system call, and it
// allocates only when a media buffer must be replaced (see Step). Init,
// Release and the destructor run while the resampler is being set up or
// torn down.
#include "Core/audio/DmoResampler.h"

#include <algorithm>
#include <cstring>

#include "Core/audio/CMediaBuffer.h"

namespace {

// A float media type for the resampler: the PCM subtype with the float tag
// in the format block, extensible above 2 channels. Null when it cannot be
// allocated. The caller deletes it with MoDeleteMediaType.
DMO_MEDIA_TYPE* CreateFloatType(uint32_t rate, uint32_t channels) {
  DMO_MEDIA_TYPE* type = nullptr;
  if (FAILED(MoCreateMediaType(&type, sizeof(WAVEFORMATEXTENSIBLE)))) return nullptr;
  type->majortype = MEDIATYPE_Audio;
  type->subtype = MEDIASUBTYPE_PCM;
  type->bFixedSizeSamples = TRUE;
  type->bTemporalCompression = FALSE;
  type->lSampleSize = channels * 4;
  type->formattype = FORMAT_WaveFormatEx;
  type->pUnk = nullptr;

  WAVEFORMATEXTENSIBLE format{};
  format.Format.nChannels = static_cast<WORD>(channels);
  format.Format.nSamplesPerSec = rate;
  format.Format.wBitsPerSample = 32;
  format.Format.nBlockAlign = static_cast<WORD>(channels * 4);
  format.Format.nAvgBytesPerSec = format.Format.nBlockAlign * rate;
  if (channels <= 2) {
    format.Format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    format.Format.cbSize = 0;
  } else {
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.cbSize = 22;
    format.wValidBitsPerSample = 32;
    format.dwChannelMask = 0x3F;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  }
  std::memcpy(type->pbFormat, &format, sizeof(format));
  return type;
}

}  // namespace

DmoResampler::~DmoResampler() {
  if (inputBuffer != nullptr) inputBuffer->Release();
  if (outputBuffer != nullptr) outputBuffer->Release();
}

int64_t DmoResampler::GetDelay() const {
  if (inputRate == outputRate || resampler == nullptr) return 0;
  REFERENCE_TIME latency = 0;
  return SUCCEEDED(resampler->GetInputMaxLatency(0, &latency)) && latency > 0 ? latency : 0;
}

bool DmoResampler::Init(uint32_t channelCount) {
  if (resampler == nullptr) {
    void* object = nullptr;
    if (FAILED(CoCreateInstance(CLSID_CResamplerMediaObject, nullptr, CLSCTX_ALL, IID_IMediaObject, &object))) {
      return false;
    }
    resampler = static_cast<IMediaObject*>(object);
  }
  resampler->FreeStreamingResources();

  // MoCreateMediaType allocates the structure as well as its format block,
  // so each type is deleted whole (MoFreeMediaType alone would keep the
  // structure).
  DMO_MEDIA_TYPE* type = CreateFloatType(inputRate, channelCount);
  HRESULT hr = type != nullptr ? resampler->SetInputType(0, type, 0) : E_OUTOFMEMORY;
  if (type != nullptr) MoDeleteMediaType(type);
  if (SUCCEEDED(hr)) {
    type = CreateFloatType(outputRate, channelCount);
    hr = type != nullptr ? resampler->SetOutputType(0, type, 0) : E_OUTOFMEMORY;
    if (type != nullptr) MoDeleteMediaType(type);
  }
  if (FAILED(hr)) {
    Release();
    return false;
  }
  return SUCCEEDED(resampler->AllocateStreamingResources());
}

void DmoResampler::ReserveBuffers(uint32_t inputSamples, uint32_t outputSamples) {
  if (inputRate == outputRate) return;  // no buffers are used
  (void)CMediaBuffer::Recycle(inputSamples * 4, &inputBuffer);
  (void)CMediaBuffer::Recycle(outputSamples * 4, &outputBuffer);
}

bool DmoResampler::Step(const float* input, uint32_t* inputCount, float* output, uint32_t* outputCount) {
  if (inputRate == outputRate) {
    const uint32_t n = std::min(*inputCount, *outputCount);
    std::copy_n(input, n, output);
    *inputCount = n;
    *outputCount = n;
    return true;
  }
  if (resampler == nullptr) return false;

  DWORD status = 0;
  if (FAILED(resampler->GetInputStatus(0, &status)) || (status & DMO_INPUT_STATUSF_ACCEPT_DATA) == 0) {
    *inputCount = 0;
  } else {
    // A buffer the object still holds is left to it and replaced.
    HRESULT hr = CMediaBuffer::Recycle(*inputCount * 4, &inputBuffer);
    if (SUCCEEDED(hr)) {
      BYTE* bytes = nullptr;
      inputBuffer->SetLength(*inputCount * 4);
      inputBuffer->GetBufferAndLength(&bytes, nullptr);
      std::memcpy(bytes, input, size_t{*inputCount} * 4);
      hr = resampler->ProcessInput(0, inputBuffer, 0, 0, 0);
    }
    // The whole input counts as consumed, whatever the result.
    if (hr == S_FALSE) {
      *outputCount = 0;
      return true;
    }
  }

  // The maximum length is exactly the room: the object fills what it finds.
  if (FAILED(CMediaBuffer::Recycle(*outputCount * 4, &outputBuffer))) return false;
  DMO_OUTPUT_DATA_BUFFER record{outputBuffer, 0, 0, 0};
  const HRESULT hr = resampler->ProcessOutput(0, 1, &record, &status);
  if (FAILED(hr)) return false;
  if (hr == S_FALSE) {
    *outputCount = 0;
  } else if (*outputCount != 0) {
    BYTE* bytes = nullptr;
    DWORD length = 0;
    outputBuffer->GetBufferAndLength(&bytes, &length);
    *outputCount = std::min<uint32_t>(length / 4, *outputCount);
    std::memcpy(output, bytes, size_t{*outputCount} * 4);
  }
  return true;
}

void DmoResampler::Release() {
  if (resampler == nullptr) return;
  resampler->FreeStreamingResources();
  resampler->Release();
  resampler = nullptr;
}
