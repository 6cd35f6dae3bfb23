// The resampler media object. GetInputStatus, ProcessInput and ProcessOutput
// run on the real-time thread: they only hold buffers and run the speexdsp
// resampler over memory allocated by AllocateStreamingResources (no
// allocation, no locks, no system calls).
#include "Platform/dmo/ResamplerMediaObject.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "Platform/base/FaultInjection.h"
#include "Platform/com/ComObject.h"

// {F447B69E-1884-4A7E-8055-346F74D6EDB3}
const CLSID CLSID_CResamplerMediaObject = {0xF447B69E, 0x1884, 0x4A7E, {0x80, 0x55, 0x34, 0x6F, 0x74, 0xD6, 0xED, 0xB3}};

namespace {

// What the resampler needs of a stream type.
struct StreamFormat {
  bool set = false;
  DWORD rate = 0;
  WORD channels = 0;
};

// Checks a media type and reads its rate and channel count. False for
// anything but interleaved 32-bit float at a supported rate.
bool ReadFormat(const DMO_MEDIA_TYPE& type, StreamFormat* format) {
  if (type.majortype != MEDIATYPE_Audio) return false;
  if (type.subtype != MEDIASUBTYPE_PCM && type.subtype != MEDIASUBTYPE_IEEE_FLOAT) return false;
  if (type.formattype != FORMAT_WaveFormatEx || type.pbFormat == nullptr) return false;
  if (type.cbFormat < sizeof(WAVEFORMATEX)) return false;
  WAVEFORMATEX wave;
  std::memcpy(&wave, type.pbFormat, sizeof(wave));
  if (wave.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
    if (type.cbFormat < sizeof(WAVEFORMATEXTENSIBLE) || wave.cbSize < 22) return false;
    WAVEFORMATEXTENSIBLE extensible;
    std::memcpy(&extensible, type.pbFormat, sizeof(extensible));
    if (extensible.SubFormat != KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) return false;
  } else if (wave.wFormatTag != WAVE_FORMAT_IEEE_FLOAT) {
    return false;
  }
  if (wave.wBitsPerSample != 32 || wave.nChannels == 0 || wave.nBlockAlign != wave.nChannels * 4) return false;
  if (wave.nSamplesPerSec < platform::kResamplerMinRate || wave.nSamplesPerSec > platform::kResamplerMaxRate) {
    return false;
  }
  format->set = true;
  format->rate = wave.nSamplesPerSec;
  format->channels = wave.nChannels;
  return true;
}

class ResamplerMediaObject final : public platform::ComObject<IMediaObject, IID_IMediaObject> {
 public:
  ResamplerMediaObject() = default;
  ResamplerMediaObject(const ResamplerMediaObject&) = delete;
  ResamplerMediaObject& operator=(const ResamplerMediaObject&) = delete;

  // A new input type is taken whatever the output type; an output type of
  // another channel count is then dropped, so that a user can change the
  // channel count by setting the input type and then the output type.
  HRESULT SetInputType(DWORD stream, const DMO_MEDIA_TYPE* type, DWORD flags) override {
    StreamFormat read;
    const HRESULT hr = CheckType(stream, type, flags, &read);
    if (FAILED(hr)) return hr;
    Store(&input_, read);
    if (output_.channels != read.channels) output_ = {};
    return S_OK;
  }
  // The output type must have the input type's channel count.
  HRESULT SetOutputType(DWORD stream, const DMO_MEDIA_TYPE* type, DWORD flags) override {
    StreamFormat read;
    const HRESULT hr = CheckType(stream, type, flags, &read);
    if (FAILED(hr)) return hr;
    if (input_.set && input_.channels != read.channels) return DMO_E_TYPE_NOT_ACCEPTED;
    Store(&output_, read);
    return S_OK;
  }

  HRESULT AllocateStreamingResources() override {
    if (!input_.set || !output_.set) return DMO_E_TYPE_NOT_SET;
    if (state_ != nullptr) return S_OK;
    if (platform::ShouldFail("AllocateStreamingResources")) return E_OUTOFMEMORY;
    int error = 0;
    state_ = speex_resampler_init(input_.channels, input_.rate, output_.rate, platform::kResamplerQuality, &error);
    return state_ != nullptr && error == RESAMPLER_ERR_SUCCESS ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT FreeStreamingResources() override {
    DropInput();
    if (state_ != nullptr) speex_resampler_destroy(state_);
    state_ = nullptr;
    return S_OK;
  }

  // The filter's delay: speexdsp puts input sample n out at the output
  // instant of input sample n + its input latency, a whole number of input
  // frames, so the time is that count at the input rate, rounded to 100 ns.
  // DMO_E_TYPE_NOT_SET before both types are set.
  HRESULT GetInputMaxLatency(DWORD stream, REFERENCE_TIME* latency) override {
    if (stream != 0) return DMO_E_INVALIDSTREAMINDEX;
    if (latency == nullptr) return E_POINTER;
    if (!input_.set || !output_.set) return DMO_E_TYPE_NOT_SET;
    const HRESULT allocated = AllocateStreamingResources();
    if (FAILED(allocated)) return allocated;
    const int64_t frames = speex_resampler_get_input_latency(state_);
    *latency = (frames * kUnitsPerSecond + input_.rate / 2) / input_.rate;
    return S_OK;
  }

  HRESULT GetInputStatus(DWORD stream, DWORD* flags) ZNT_REALTIME override {
    if (stream != 0) return DMO_E_INVALIDSTREAMINDEX;
    if (flags == nullptr) return E_POINTER;
    *flags = held_ == nullptr ? DMO_INPUT_STATUSF_ACCEPT_DATA : 0;
    return S_OK;
  }

  HRESULT ProcessInput(DWORD stream, IMediaBuffer* buffer, DWORD flags, REFERENCE_TIME timestamp,
                       REFERENCE_TIME timelength) ZNT_REALTIME override {
    if (stream != 0) return DMO_E_INVALIDSTREAMINDEX;
    if (buffer == nullptr) return E_POINTER;
    if (held_ != nullptr) return DMO_E_NOTACCEPTING;
    const HRESULT allocated = AllocateOnFirstInput();
    if (FAILED(allocated)) return allocated;
    BYTE* data = nullptr;
    DWORD length = 0;
    const HRESULT hr = buffer->GetBufferAndLength(&data, &length);
    if (FAILED(hr)) return hr;
    const DWORD frames = length / BlockAlign();
    if (frames == 0 || data == nullptr) return S_FALSE;
    Hold(buffer);
    heldData_ = data;
    heldFrames_ = frames;
    heldOffset_ = 0;
    return S_OK;
  }

  HRESULT ProcessOutput(DWORD flags, DWORD bufferCount, DMO_OUTPUT_DATA_BUFFER* buffers,
                        DWORD* status) ZNT_REALTIME override {
    if (bufferCount != 1) return E_INVALIDARG;
    if (buffers == nullptr || buffers[0].pBuffer == nullptr) return E_POINTER;
    if (status != nullptr) *status = 0;
    DMO_OUTPUT_DATA_BUFFER& out = buffers[0];
    out.dwStatus = 0;
    if (held_ == nullptr || state_ == nullptr) return S_FALSE;

    BYTE* data = nullptr;
    DWORD length = 0;
    DWORD maxLength = 0;
    if (FAILED(out.pBuffer->GetBufferAndLength(&data, &length)) || FAILED(out.pBuffer->GetMaxLength(&maxLength)) ||
        data == nullptr || length > maxLength) {
      return E_POINTER;
    }
    const DWORD align = BlockAlign();
    spx_uint32_t inFrames = heldFrames_ - heldOffset_;
    spx_uint32_t outFrames = (maxLength - length) / align;
    const auto* in = reinterpret_cast<const float*>(heldData_ + size_t{heldOffset_} * align);
    auto* target = reinterpret_cast<float*>(data + length);
    if (outFrames != 0) Resample(in, &inFrames, target, &outFrames);
    else inFrames = 0;
    heldOffset_ += inFrames;
    out.pBuffer->SetLength(length + outFrames * align);
    if (heldOffset_ >= heldFrames_) {
      DropInput();
    } else {
      out.dwStatus |= DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
    }
    return outFrames != 0 ? S_OK : S_FALSE;
  }

 private:
  ~ResamplerMediaObject() override { FreeStreamingResources(); }

  DWORD BlockAlign() const { return DWORD{input_.channels} * 4; }

  static HRESULT CheckType(DWORD stream, const DMO_MEDIA_TYPE* type, DWORD flags, StreamFormat* read) {
    if (stream != 0) return DMO_E_INVALIDSTREAMINDEX;
    if (flags != 0) return E_INVALIDARG;
    if (type == nullptr) return E_POINTER;
    return ReadFormat(*type, read) ? S_OK : DMO_E_TYPE_NOT_ACCEPTED;
  }

  // A new type frees the streaming resources made for the old one.
  void Store(StreamFormat* format, const StreamFormat& read) {
    FreeStreamingResources();
    *format = read;
  }

  // As on the platform, the first input allocates what was not allocated:
  // a user that skipped AllocateStreamingResources has the resampler set up
  // for its format on the real-time thread, once (growth to a new format).
  HRESULT AllocateOnFirstInput() ZNT_REALTIME {
    if (!input_.set || !output_.set) return DMO_E_TYPE_NOT_SET;
    if (state_ != nullptr) return S_OK;
    ZNT_REALTIME_EXEMPT_BEGIN
    return AllocateStreamingResources();
    ZNT_REALTIME_EXEMPT_END
  }

  // The held buffer's reference: an interlocked count through the buffer's
  // interface, which the analysis cannot follow; the caller keeps its own
  // reference, so the release in DropInput is never the last one on the
  // audio thread (the real-time sanitizer would see a free).
  void Hold(IMediaBuffer* buffer) ZNT_REALTIME {
    ZNT_REALTIME_UNCHECKED_BEGIN
    buffer->AddRef();
    ZNT_REALTIME_UNCHECKED_END
    held_ = buffer;
  }

  // speexdsp converts over the state that AllocateStreamingResources made,
  // without allocating or locking; the analysis cannot see into the C
  // library, the real-time sanitizer checks it at run time.
  void Resample(const float* in, spx_uint32_t* inFrames, float* out, spx_uint32_t* outFrames) ZNT_REALTIME {
    ZNT_REALTIME_UNCHECKED_BEGIN
    speex_resampler_process_interleaved_float(state_, in, inFrames, out, outFrames);
    ZNT_REALTIME_UNCHECKED_END
  }

  void DropInput() ZNT_REALTIME {
    ZNT_REALTIME_UNCHECKED_BEGIN
    if (held_ != nullptr) held_->Release();
    ZNT_REALTIME_UNCHECKED_END
    held_ = nullptr;
    heldData_ = nullptr;
    heldFrames_ = 0;
    heldOffset_ = 0;
  }

  static constexpr int64_t kUnitsPerSecond = 10000000;  // 100 ns units

  StreamFormat input_;
  StreamFormat output_;
  SpeexResamplerState* state_ = nullptr;  // the streaming resources
  IMediaBuffer* held_ = nullptr;          // the input buffer being used, with our reference
  BYTE* heldData_ = nullptr;
  DWORD heldFrames_ = 0;
  DWORD heldOffset_ = 0;  // frames of the held buffer already used
};

// Puts the class in the class table before main.
[[maybe_unused]] const bool g_registered = [] {
  platform::RegisterComClass(CLSID_CResamplerMediaObject, platform::CreateResamplerMediaObject);
  return true;
}();

}  // namespace

namespace platform {

HRESULT CreateResamplerMediaObject(IUnknown* outer, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  auto* resampler = new (std::nothrow) ResamplerMediaObject;
  if (resampler == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = resampler->QueryInterface(iid, object);
  resampler->Release();
  return hr;
}

}  // namespace platform
