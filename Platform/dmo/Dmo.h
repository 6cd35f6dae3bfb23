// Media-object (DMO) surface of the layer for audio: the wave-format and
// media-type structures with their platform layouts, IMediaBuffer and the
// IMediaObject calls that a streaming user makes, the media-type helpers, the
// GUIDs and result codes, and the class id of the resampler media object,
// which CoCreateInstance creates (Platform/dmo/ResamplerMediaObject.h).
//
// Media objects are not thread-safe: one thread uses an object at a time.
// The buffer calls and the streaming calls run on the real-time thread.
#pragma once

#include "Platform/base/Guid.h"
#include "Platform/base/RealTime.h"
#include "Platform/base/WinError.h"
#include "Platform/base/WinTypes.h"
#include "Platform/com/Com.h"

#pragma pack(push, 1)
struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
};
struct WAVEFORMATEXTENSIBLE {
  WAVEFORMATEX Format;
  WORD wValidBitsPerSample;
  DWORD dwChannelMask;
  GUID SubFormat;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);

constexpr WORD WAVE_FORMAT_PCM = 1;
constexpr WORD WAVE_FORMAT_IEEE_FLOAT = 3;
constexpr WORD WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

struct DMO_MEDIA_TYPE {
  GUID majortype;
  GUID subtype;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  ULONG lSampleSize;
  GUID formattype;
  IUnknown* pUnk;
  ULONG cbFormat;
  BYTE* pbFormat;
};

// {73647561-0000-0010-8000-00AA00389B71}
constexpr GUID MEDIATYPE_Audio = {0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// {00000001-0000-0010-8000-00AA00389B71}
constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID MEDIASUBTYPE_PCM = KSDATAFORMAT_SUBTYPE_PCM;
// {00000003-0000-0010-8000-00AA00389B71}
constexpr GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID MEDIASUBTYPE_IEEE_FLOAT = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
// {05589F81-C356-11CE-BF01-00AA0055595A}
constexpr GUID FORMAT_WaveFormatEx = {0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};

// {59EFF8B9-938C-4A26-82F2-95CB84CDC837}
constexpr IID IID_IMediaBuffer = {0x59EFF8B9, 0x938C, 0x4A26, {0x82, 0xF2, 0x95, 0xCB, 0x84, 0xCD, 0xC8, 0x37}};
// {D8AD0F58-5494-4102-97C5-EC798E59BCF4}
constexpr IID IID_IMediaObject = {0xD8AD0F58, 0x5494, 0x4102, {0x97, 0xC5, 0xEC, 0x79, 0x8E, 0x59, 0xBC, 0xF4}};
// The resampler media object. Defined beside the class, so that a user of the
// id links the class and its entry in the class table.
extern const CLSID CLSID_CResamplerMediaObject;

constexpr HRESULT DMO_E_INVALIDSTREAMINDEX = MakeHResult(0x80040201u);
constexpr HRESULT DMO_E_INVALIDTYPE = MakeHResult(0x80040202u);
constexpr HRESULT DMO_E_TYPE_NOT_SET = MakeHResult(0x80040203u);
constexpr HRESULT DMO_E_NOTACCEPTING = MakeHResult(0x80040204u);
constexpr HRESULT DMO_E_TYPE_NOT_ACCEPTED = MakeHResult(0x80040205u);

constexpr DWORD DMO_INPUT_STATUSF_ACCEPT_DATA = 0x1;
constexpr DWORD DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE = 0x01000000;

// A block of samples handed to or filled by a media object. The bytes
// [0, length) hold data; the maximum length is the capacity.
class IMediaBuffer : public IUnknown {
 public:
  // E_INVALIDARG when length is above the maximum length.
  virtual HRESULT SetLength(DWORD length) ZNT_REALTIME = 0;
  // E_POINTER for null.
  virtual HRESULT GetMaxLength(DWORD* maxLength) ZNT_REALTIME = 0;
  // Fills whichever pointer is not null; E_POINTER when both are null.
  virtual HRESULT GetBufferAndLength(BYTE** buffer, DWORD* length) ZNT_REALTIME = 0;

 protected:
  ~IMediaBuffer() = default;
};

struct DMO_OUTPUT_DATA_BUFFER {
  IMediaBuffer* pBuffer;
  DWORD dwStatus;
  REFERENCE_TIME rtTimestamp;
  REFERENCE_TIME rtTimelength;
};

// The streaming calls of a media object with one input and one output stream.
class IMediaObject : public IUnknown {
 public:
  // Sets (flags 0) the type of a stream. Results: S_OK; DMO_E_INVALIDSTREAMINDEX;
  // E_POINTER for a null type; E_INVALIDARG for other flags;
  // DMO_E_TYPE_NOT_ACCEPTED for a type the object cannot do. Setting a type
  // frees the streaming resources.
  virtual HRESULT SetInputType(DWORD stream, const DMO_MEDIA_TYPE* type, DWORD flags) = 0;
  virtual HRESULT SetOutputType(DWORD stream, const DMO_MEDIA_TYPE* type, DWORD flags) = 0;
  // S_OK (also when already allocated); DMO_E_TYPE_NOT_SET when a type is
  // missing; E_OUTOFMEMORY.
  virtual HRESULT AllocateStreamingResources() = 0;
  // Frees the resources and discards held input and state. S_OK.
  virtual HRESULT FreeStreamingResources() = 0;
  // DMO_INPUT_STATUSF_ACCEPT_DATA unless input is still held. S_OK;
  // DMO_E_INVALIDSTREAMINDEX; E_POINTER.
  virtual HRESULT GetInputStatus(DWORD stream, DWORD* flags) ZNT_REALTIME = 0;
  // Takes a buffer, keeping a reference until its samples are used. S_OK;
  // S_FALSE when there is nothing to process (an empty buffer, not held);
  // DMO_E_NOTACCEPTING while input is held; DMO_E_TYPE_NOT_SET;
  // DMO_E_INVALIDSTREAMINDEX; E_POINTER; E_OUTOFMEMORY.
  virtual HRESULT ProcessInput(DWORD stream, IMediaBuffer* buffer, DWORD flags, REFERENCE_TIME timestamp,
                               REFERENCE_TIME timelength) ZNT_REALTIME = 0;
  // Appends as much output as fits after each buffer's length; the rest stays
  // for the next call and the INCOMPLETE status says so. S_OK when output
  // was produced; S_FALSE when nothing was; E_INVALIDARG for a count other
  // than 1; E_POINTER for null records or a null buffer.
  virtual HRESULT ProcessOutput(DWORD flags, DWORD bufferCount, DMO_OUTPUT_DATA_BUFFER* buffers,
                                DWORD* status) ZNT_REALTIME = 0;
  // The delay from an input sample to the output, in 100 ns units. An
  // object that cannot tell answers E_NOTIMPL, as this default does.
  virtual HRESULT GetInputMaxLatency(DWORD stream, REFERENCE_TIME* latency) {
    (void)stream;
    (void)latency;
    return E_NOTIMPL;
  }

 protected:
  ~IMediaObject() = default;
};

// Allocates (CoTaskMemAlloc) a zeroed media type with a format block of
// formatBytes. E_POINTER; E_OUTOFMEMORY with *type null.
HRESULT MoCreateMediaType(DMO_MEDIA_TYPE** type, DWORD formatBytes);
// Zeroes a caller's media type and gives it a format block of formatBytes
// (none for 0). E_POINTER; E_OUTOFMEMORY.
HRESULT MoInitMediaType(DMO_MEDIA_TYPE* type, DWORD formatBytes);
// Frees the format block and releases pUnk; the structure itself stays the
// caller's (a type of MoCreateMediaType then still needs CoTaskMemFree, or
// MoDeleteMediaType in place of this call). E_POINTER.
HRESULT MoFreeMediaType(DMO_MEDIA_TYPE* type);
// MoFreeMediaType, then frees a structure of MoCreateMediaType. E_POINTER.
HRESULT MoDeleteMediaType(DMO_MEDIA_TYPE* type);
