// The layer's IAudioMediaType: an immutable copy of a wave-format block, with
// the uncompressed description derived from it or kept as it was given.
#include "Platform/apo/AudioMediaType.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "Platform/base/FaultInjection.h"
#include "Platform/com/ComObject.h"

namespace {

bool IsUncompressedSubtype(REFGUID subtype) {
  return subtype == KSDATAFORMAT_SUBTYPE_PCM || subtype == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
}

// Derive fills compressed_ and description_ during construction. Afterwards only KeepDescription
// changes them, and it runs before the object is handed out, so the queries read them without a
// lock.
class AudioMediaType final : public platform::ComObject<IAudioMediaType, IID_IAudioMediaType> {
 public:
  AudioMediaType(const WAVEFORMATEX* format, UINT32 formatBytes,
                 const platform::AudioMediaTypeFaults& faults)
      : block_(reinterpret_cast<const BYTE*>(format),
               reinterpret_cast<const BYTE*>(format) + formatBytes),
        faults_(faults) {
    Derive();
  }

  // Replaces the description derived from the block, so a value the block cannot hold survives: a
  // rate of 44100.5 is 44100 in the block but stays 44100.5 here. compressed_ keeps what Derive
  // decided.
  void KeepDescription(const UNCOMPRESSEDAUDIOFORMAT& description) { description_ = description; }

  // reportCompressed changes only this answer. GetUncompressedAudioFormat goes by compressed_, so
  // such a type can call itself compressed and still describe a PCM format.
  HRESULT IsCompressedFormat(BOOL* compressed) override {
    if (compressed == nullptr) return E_POINTER;
    if (FAILED(faults_.compressedQueryResult)) return faults_.compressedQueryResult;
    *compressed = (faults_.reportCompressed || compressed_) ? TRUE : FALSE;
    return S_OK;
  }

  HRESULT IsEqual(IAudioMediaType* other, DWORD* flags) override {
    if (other == nullptr || flags == nullptr) return E_POINTER;
    *flags = 0;
    // The other type is asked through its interface, so its faults count, while this side reads
    // its own fields and ignores faults_.
    UNCOMPRESSEDAUDIOFORMAT theirs{};
    const bool theirsUncompressed = SUCCEEDED(other->GetUncompressedAudioFormat(&theirs));
    if (!compressed_ && theirsUncompressed) {
      if (theirs.guidFormatType == description_.guidFormatType)
        *flags |= AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES;
      // A byte comparison covers the rate's float bits too: 44100 and 44100.5 can share the format
      // type but not the data.
      if (std::memcmp(&theirs, &description_, sizeof(theirs)) == 0)
        *flags |= AUDIOMEDIATYPE_EQUAL_FORMAT_DATA;
    }
    const WAVEFORMATEX* block = other->GetAudioFormat();
    if (block != nullptr && BlockBytes(block) == block_.size() &&
        std::memcmp(block, block_.data(), block_.size()) == 0) {
      *flags |= AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA;
    }
    return S_OK;
  }

  // The pointer leads into block_, so it is valid only as long as the object lives.
  const WAVEFORMATEX* GetAudioFormat() override {
    return reinterpret_cast<const WAVEFORMATEX*>(block_.data());
  }

  HRESULT GetUncompressedAudioFormat(UNCOMPRESSEDAUDIOFORMAT* format) override {
    if (format == nullptr) return E_POINTER;
    if (FAILED(faults_.uncompressedQueryResult)) return faults_.uncompressedQueryResult;
    if (compressed_) return APOERR_FORMAT_NOT_SUPPORTED;
    *format = description_;
    return S_OK;
  }

  // Reads cbSize, so the caller must already have a whole WAVEFORMATEX. With the 18-byte header
  // and cbSize 22 the result is 40.
  static size_t BlockBytes(const WAVEFORMATEX* format) {
    return sizeof(WAVEFORMATEX) + format->cbSize;
  }

 private:
  ~AudioMediaType() = default;

  void Derive() {
    WAVEFORMATEX head;
    std::memcpy(&head, block_.data(), sizeof(head));
    // Stays GUID_NULL for a tag not handled below, which makes the type compressed.
    GUID subtype = GUID_NULL;
    // A plain format has no separate count of valid bits, so the container size is used. The
    // extensible branch overwrites it, giving for example 24 valid bits in a 4-byte container.
    DWORD validBits = head.wBitsPerSample;
    DWORD mask = 0;
    if (head.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
      WAVEFORMATEXTENSIBLE extensible;
      // Create passes at least sizeof(WAVEFORMATEXTENSIBLE) bytes for this tag, so this copy stays
      // inside block_.
      std::memcpy(&extensible, block_.data(), sizeof(extensible));
      subtype = extensible.SubFormat;
      validBits = extensible.wValidBitsPerSample;
      mask = extensible.dwChannelMask;
    } else if (head.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
      subtype = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    } else if (head.wFormatTag == WAVE_FORMAT_PCM) {
      subtype = KSDATAFORMAT_SUBTYPE_PCM;
    }
    compressed_ = !IsUncompressedSubtype(subtype);
    description_.guidFormatType = subtype;
    description_.dwSamplesPerFrame = head.nChannels;
    description_.dwBytesPerSampleContainer = head.wBitsPerSample / 8u;
    description_.dwValidBitsPerSample = validBits;
    description_.fFramesPerSecond = static_cast<FLOAT>(head.nSamplesPerSec);
    description_.dwChannelMask = mask;
  }

  const std::vector<BYTE> block_;
  const platform::AudioMediaTypeFaults faults_;
  bool compressed_ = true;
  UNCOMPRESSEDAUDIOFORMAT description_{};
};

HRESULT Create(const WAVEFORMATEX* format, UINT32 formatBytes,
               const platform::AudioMediaTypeFaults& faults, AudioMediaType** type) {
  if (type == nullptr) return E_POINTER;
  *type = nullptr;
  if (format == nullptr) return E_POINTER;
  // The order matters: cbSize may be read only once the buffer is known to hold a header. 18 bytes
  // with cbSize 22 fail, as 40 are needed.
  if (formatBytes < sizeof(WAVEFORMATEX) || formatBytes < AudioMediaType::BlockBytes(format))
    return E_INVALIDARG;
  // cbSize can be too small for this tag, so the size is checked again: Derive copies a full
  // WAVEFORMATEXTENSIBLE.
  if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE && formatBytes < sizeof(WAVEFORMATEXTENSIBLE))
    return E_INVALIDARG;
  // The block is the header and its cbSize extra bytes, whatever the caller's
  // buffer holds beyond that.
  const UINT32 bytes = static_cast<UINT32>(std::max<size_t>(
      AudioMediaType::BlockBytes(format),
      format->wFormatTag == WAVE_FORMAT_EXTENSIBLE ? sizeof(WAVEFORMATEXTENSIBLE) : 0));
  AudioMediaType* created = new (std::nothrow) AudioMediaType(format, bytes, faults);
  if (created == nullptr) return E_OUTOFMEMORY;
  *type = created;
  return S_OK;
}

}  // namespace

HRESULT CreateAudioMediaType(const WAVEFORMATEX* format, UINT32 formatBytes,
                             IAudioMediaType** type) {
  return platform::CreateAudioMediaTypeDouble(format, formatBytes, {}, type);
}

HRESULT CreateAudioMediaTypeFromUncompressedAudioFormat(const UNCOMPRESSEDAUDIOFORMAT* format,
                                                        IAudioMediaType** type) {
  if (type == nullptr) return E_POINTER;
  *type = nullptr;
  if (format == nullptr) return E_POINTER;
  if (platform::ShouldFail("CreateAudioMediaTypeFromUncompressedAudioFormat")) return E_OUTOFMEMORY;
  const float rate = format->fFramesPerSecond;
  // nChannels is a WORD, so a larger count would be cut off by the cast below.
  if (format->dwSamplesPerFrame == 0 || format->dwSamplesPerFrame > 0xFFFF) return E_INVALIDARG;
  if (format->dwBytesPerSampleContainer == 0 || format->dwBytesPerSampleContainer > 4)
    return E_INVALIDARG;
  if (format->dwValidBitsPerSample > format->dwBytesPerSampleContainer * 8) return E_INVALIDARG;
  // The negated form also refuses NaN, which fails both comparisons. The upper bound is 2 to the
  // power 32, from which on the cast to DWORD is undefined.
  if (!(rate >= 1.0f && rate < 4294967296.0f)) return E_INVALIDARG;
  // Cannot overflow: the largest product is 65535 * 4 = 262140. It can still be too big for
  // nBlockAlign, a WORD: 20000 channels of 4 bytes give 80000 and are refused.
  const DWORD blockAlign = format->dwSamplesPerFrame * format->dwBytesPerSampleContainer;
  if (blockAlign > 0xFFFF) return E_INVALIDARG;

  WAVEFORMATEXTENSIBLE wave{};
  wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  wave.Format.nChannels = static_cast<WORD>(format->dwSamplesPerFrame);
  wave.Format.nSamplesPerSec = static_cast<DWORD>(rate);
  wave.Format.nBlockAlign = static_cast<WORD>(blockAlign);
  wave.Format.nAvgBytesPerSec = wave.Format.nSamplesPerSec * blockAlign;
  wave.Format.wBitsPerSample = static_cast<WORD>(format->dwBytesPerSampleContainer * 8);
  wave.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  wave.wValidBitsPerSample = static_cast<WORD>(format->dwValidBitsPerSample);
  wave.dwChannelMask = format->dwChannelMask;
  wave.SubFormat = format->guidFormatType;
  AudioMediaType* created = nullptr;
  const HRESULT hr = Create(&wave.Format, sizeof(wave), {}, &created);
  if (FAILED(hr)) return hr;
  created->KeepDescription(*format);
  *type = created;
  return S_OK;
}

namespace platform {

HRESULT CreateAudioMediaTypeDouble(const WAVEFORMATEX* format, UINT32 formatBytes,
                                   const AudioMediaTypeFaults& faults, IAudioMediaType** type) {
  if (type == nullptr) return E_POINTER;
  // Stays null when Create fails, so the caller's pointer is then null as well.
  AudioMediaType* created = nullptr;
  const HRESULT hr = Create(format, formatBytes, faults, &created);
  *type = created;
  return hr;
}

// Two channels at 48000 give a block align of 8 and 384000 bytes per second. The channel mask
// stays 0, and the arguments are not checked.
WAVEFORMATEXTENSIBLE FloatFormat(WORD channels, DWORD samplesPerSecond) {
  WAVEFORMATEXTENSIBLE wave{};
  wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  wave.Format.nChannels = channels;
  wave.Format.nSamplesPerSec = samplesPerSecond;
  wave.Format.nBlockAlign = static_cast<WORD>(channels * 4u);
  wave.Format.nAvgBytesPerSec = samplesPerSecond * channels * 4u;
  wave.Format.wBitsPerSample = 32;
  wave.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  wave.wValidBitsPerSample = 32;
  wave.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  return wave;
}

}  // namespace platform
