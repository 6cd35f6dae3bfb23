// The audio-processing-object (APO) surface of the layer: the APO interfaces
// with their methods in the platform's slot order, the initialisation,
// connection and registration structures with the platform's layouts, the
// media-type interface with its helpers, the registration calls, and the
// section marks of the real-time code and data.
//
// Threads: APOProcess, CalcInputFrames and CalcOutputFrames run on the audio
// engine's real-time thread; everything else on the engine's control threads.
// The IAudioMediaType objects of the layer are immutable and may be used from
// any thread. RegisterAPO and UnregisterAPO may be called from any thread.
#pragma once

#include <cstddef>

#include "Platform/base/Guid.h"
#include "Platform/base/RealTime.h"
#include "Platform/base/WinError.h"
#include "Platform/base/WinTypes.h"
#include "Platform/com/Com.h"
#include "Platform/dmo/Dmo.h"

// The property stores and the device collection of the endpoint come from the
// device facility; the structures only carry pointers to them.
class IPropertyStore;
class IMMDeviceCollection;

// Real-time code and data are kept in sections of their own, so that they can
// be told apart (and locked in memory) as a whole. Put ZNT_RT_CODE in front
// of a function definition that is not inline or a template, ZNT_RT_DATA in
// front of the definition of a non-const object.
#if defined(__clang__) || defined(__GNUC__)
#define ZNT_RT_CODE __attribute__((section("RT_CODE")))
#define ZNT_RT_DATA __attribute__((section("RT_DATA")))
#else
#define ZNT_RT_CODE
#define ZNT_RT_DATA
#endif

// ---- Formats ---------------------------------------------------------------

// A stream format as the APO sees it, whatever wave-format block carries it.
struct UNCOMPRESSEDAUDIOFORMAT {
  GUID guidFormatType;      // KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, _PCM...
  DWORD dwSamplesPerFrame;  // channels
  DWORD dwBytesPerSampleContainer;
  DWORD dwValidBitsPerSample;
  FLOAT fFramesPerSecond;
  DWORD dwChannelMask;
};
static_assert(sizeof(UNCOMPRESSEDAUDIOFORMAT) == 36);
static_assert(offsetof(UNCOMPRESSEDAUDIOFORMAT, fFramesPerSecond) == 28);

// IsEqual flags.
constexpr DWORD AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES = 0x2;
constexpr DWORD AUDIOMEDIATYPE_EQUAL_FORMAT_DATA = 0x4;
constexpr DWORD AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA = 0x8;

// {7E42DC70-7FA8-4D6D-A5F9-C27A3499DE67}
constexpr IID IID_IAudioMediaType = {
    0x7E42DC70, 0x7FA8, 0x4D6D, {0xA5, 0xF9, 0xC2, 0x7A, 0x34, 0x99, 0xDE, 0x67}};

// One stream format, offered by the engine or proposed by an APO.
class IAudioMediaType : public IUnknown {
 public:
  // *compressed TRUE for anything but PCM and IEEE float. S_OK; E_POINTER.
  virtual HRESULT IsCompressedFormat(BOOL* compressed) = 0;
  // The AUDIOMEDIATYPE_EQUAL_* flags that hold between the two types.
  // S_OK; E_POINTER.
  virtual HRESULT IsEqual(IAudioMediaType* other, DWORD* flags) = 0;
  // The wave-format block (WAVEFORMATEXTENSIBLE when its tag says so); owned
  // by the type and valid while it lives.
  virtual const WAVEFORMATEX* GetAudioFormat() = 0;
  // S_OK; E_POINTER; APOERR_FORMAT_NOT_SUPPORTED for a compressed format.
  virtual HRESULT GetUncompressedAudioFormat(UNCOMPRESSEDAUDIOFORMAT* format) = 0;

 protected:
  ~IAudioMediaType() = default;
};

// A media type with a copy of `format` (formatBytes at least 18, and 40 when
// the tag is WAVE_FORMAT_EXTENSIBLE; the cbSize extra bytes are kept).
// Results: S_OK with a new reference; E_POINTER; E_INVALIDARG for a block
// shorter than its tag and cbSize say; E_OUTOFMEMORY.
HRESULT CreateAudioMediaType(const WAVEFORMATEX* format, UINT32 formatBytes,
                             IAudioMediaType** type);
// A media type for an uncompressed description, carried as a
// WAVEFORMATEXTENSIBLE; GetUncompressedAudioFormat gives the description
// back unchanged. Results: S_OK with a new reference; E_POINTER;
// E_INVALIDARG (no channels or more than 65535, a container of 0 or more than
// 4 bytes, valid bits beyond the container, a rate that is not a number in
// [1, 2^32)); E_OUTOFMEMORY, also at the fault point
// "CreateAudioMediaTypeFromUncompressedAudioFormat".
HRESULT CreateAudioMediaTypeFromUncompressedAudioFormat(const UNCOMPRESSEDAUDIOFORMAT* format,
                                                        IAudioMediaType** type);

// ---- Initialisation --------------------------------------------------------

struct APOInitBaseStruct {
  UINT32 cbSize;
  CLSID clsid;
};
static_assert(sizeof(APOInitBaseStruct) == 20);

struct APOInitSystemEffects {
  APOInitBaseStruct APOInit;
  IPropertyStore* pAPOEndpointProperties;
  IPropertyStore* pAPOSystemEffectsProperties;
  void* pReserved;
  IMMDeviceCollection* pDeviceCollection;
};
static_assert(sizeof(APOInitSystemEffects) == 56);
static_assert(offsetof(APOInitSystemEffects, pAPOEndpointProperties) == 24);
static_assert(offsetof(APOInitSystemEffects, pAPOSystemEffectsProperties) == 32);
static_assert(offsetof(APOInitSystemEffects, pDeviceCollection) == 48);

struct APOInitSystemEffects2 {
  APOInitBaseStruct APOInit;
  IPropertyStore* pAPOEndpointProperties;
  IPropertyStore* pAPOSystemEffectsProperties;
  void* pReserved;
  IMMDeviceCollection* pDeviceCollection;
  UINT nSoftwareIoDeviceInCollection;
  UINT nSoftwareIoConnectorIndex;
  GUID AudioProcessingMode;
  BOOL InitializeForDiscoveryOnly;
};
static_assert(sizeof(APOInitSystemEffects2) == 88);
static_assert(offsetof(APOInitSystemEffects2, nSoftwareIoDeviceInCollection) == 56);
static_assert(offsetof(APOInitSystemEffects2, nSoftwareIoConnectorIndex) == 60);
static_assert(offsetof(APOInitSystemEffects2, AudioProcessingMode) == 64);
static_assert(offsetof(APOInitSystemEffects2, InitializeForDiscoveryOnly) == 80);

// {9E90EA20-B493-4FD1-A1A8-7E1361A956CF}
constexpr GUID AUDIO_SIGNALPROCESSINGMODE_RAW = {
    0x9E90EA20, 0xB493, 0x4FD1, {0xA1, 0xA8, 0x7E, 0x13, 0x61, 0xA9, 0x56, 0xCF}};

// The effect types an object reports in its effects list.
// {6F64ADCC-8211-11E2-8C70-2C27D7F001FA}
constexpr GUID AUDIO_EFFECT_TYPE_SPEAKER_PROTECTION = {
    0x6F64ADCC, 0x8211, 0x11E2, {0x8C, 0x70, 0x2C, 0x27, 0xD7, 0xF0, 0x01, 0xFA}};
// {6F64ADC3-8211-11E2-8C70-2C27D7F001FA}
constexpr GUID AUDIO_EFFECT_TYPE_EQUALIZER = {
    0x6F64ADC3, 0x8211, 0x11E2, {0x8C, 0x70, 0x2C, 0x27, 0xD7, 0xF0, 0x01, 0xFA}};
// {6F64ADC4-8211-11E2-8C70-2C27D7F001FA}
constexpr GUID AUDIO_EFFECT_TYPE_LOUDNESS_EQUALIZER = {
    0x6F64ADC4, 0x8211, 0x11E2, {0x8C, 0x70, 0x2C, 0x27, 0xD7, 0xF0, 0x01, 0xFA}};
// {6F64ADC5-8211-11E2-8C70-2C27D7F001FA}
constexpr GUID AUDIO_EFFECT_TYPE_BASS_BOOST = {
    0x6F64ADC5, 0x8211, 0x11E2, {0x8C, 0x70, 0x2C, 0x27, 0xD7, 0xF0, 0x01, 0xFA}};

// ---- Connections -----------------------------------------------------------

enum APO_CONNECTION_BUFFER_TYPE : int32_t {
  APO_CONNECTION_BUFFER_TYPE_ALLOCATED = 0,
  APO_CONNECTION_BUFFER_TYPE_EXTERNAL = 1,
  APO_CONNECTION_BUFFER_TYPE_DEPENDANT = 2,
};

// One connection as the engine describes it at lock time.
struct APO_CONNECTION_DESCRIPTOR {
  APO_CONNECTION_BUFFER_TYPE Type;
  UINT_PTR pBuffer;
  UINT32 u32MaxFrameCount;
  IAudioMediaType* pFormat;
  UINT32 u32Signature;
};
static_assert(sizeof(APO_CONNECTION_DESCRIPTOR) == 40);
static_assert(offsetof(APO_CONNECTION_DESCRIPTOR, pFormat) == 24);

enum APO_BUFFER_FLAGS : int32_t {
  BUFFER_INVALID = 0,
  BUFFER_VALID = 1,
  BUFFER_SILENT = 2,
};

// One connection's buffer for one APOProcess call.
struct APO_CONNECTION_PROPERTY {
  UINT_PTR pBuffer;  // interleaved samples
  UINT32 u32ValidFrameCount;
  APO_BUFFER_FLAGS u32BufferFlags;
  UINT32 u32Signature;
};
static_assert(sizeof(APO_CONNECTION_PROPERTY) == 24);
static_assert(offsetof(APO_CONNECTION_PROPERTY, u32BufferFlags) == 12);

// ---- Registration ----------------------------------------------------------

using APO_FLAG = UINT32;
constexpr APO_FLAG APO_FLAG_NONE = 0;
constexpr APO_FLAG APO_FLAG_INPLACE = 1;
constexpr APO_FLAG APO_FLAG_SAMPLESPERFRAME_MUST_MATCH = 2;
constexpr APO_FLAG APO_FLAG_FRAMESPERSECOND_MUST_MATCH = 4;
constexpr APO_FLAG APO_FLAG_BITSPERSAMPLE_MUST_MATCH = 8;

// The registration record of one APO class. iidAPOInterfaceList holds
// u32NumAPOInterfaces entries: the record is followed by the ones beyond the
// first (see CRegAPOProperties).
struct APO_REG_PROPERTIES {
  CLSID clsid;
  APO_FLAG Flags;
  WCHAR szFriendlyName[256];
  WCHAR szCopyrightInfo[256];
  UINT32 u32MajorVersion;
  UINT32 u32MinorVersion;
  UINT32 u32MinInputConnections;
  UINT32 u32MaxInputConnections;
  UINT32 u32MinOutputConnections;
  UINT32 u32MaxOutputConnections;
  UINT32 u32MaxInstances;
  UINT32 u32NumAPOInterfaces;
  IID iidAPOInterfaceList[1];
};
static_assert(sizeof(APO_REG_PROPERTIES) == 1092);
static_assert(offsetof(APO_REG_PROPERTIES, szFriendlyName) == 20);
static_assert(offsetof(APO_REG_PROPERTIES, u32MajorVersion) == 1044);
static_assert(offsetof(APO_REG_PROPERTIES, iidAPOInterfaceList) == 1076);

// Writes the record below HKEY_CLASSES_ROOT
// "AudioEngine\AudioProcessingObjects\{CLSID}": "FriendlyName" and "Copyright"
// (REG_SZ), "MajorVersion", "MinorVersion", "Flags", "MinInputConnections",
// "MaxInputConnections", "MinOutputConnections", "MaxOutputConnections",
// "MaxInstances", "NumAPOInterfaces" (REG_DWORD) and "APOInterface0"... (the
// braced IID text, REG_SZ). Writing again replaces the record.
// Results: S_OK; E_POINTER; E_INVALIDARG for a record without interfaces;
// the registry's error as HRESULT_FROM_WIN32, with nothing of the record
// left. The fault points "RegisterAPO" (any record) and "RegisterAPO:{CLSID}"
// (the record of that class, braced upper-case text) fail it with E_FAIL
// before anything is written.
HRESULT RegisterAPO(const APO_REG_PROPERTIES* properties);
// Removes the record of `clsid`. S_OK; HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
// when there is none; another registry error as HRESULT_FROM_WIN32.
HRESULT UnregisterAPO(REFCLSID clsid);

// ---- Interfaces ------------------------------------------------------------

// {FD287D7C-732C-48CE-B0A8-EECDBE875A33}
constexpr IID IID_IAudioProcessingObject = {
    0xFD287D7C, 0x732C, 0x48CE, {0xB0, 0xA8, 0xEE, 0xCD, 0xBE, 0x87, 0x5A, 0x33}};
// {DC88FDED-68A8-4100-B1BE-73A91574D537}
constexpr IID IID_IAudioProcessingObjectRT = {
    0xDC88FDED, 0x68A8, 0x4100, {0xB1, 0xBE, 0x73, 0xA9, 0x15, 0x74, 0xD5, 0x37}};
// {D81CE0E3-77E3-4A2D-8171-8A1F09DFF05D}
constexpr IID IID_IAudioProcessingObjectConfiguration = {
    0xD81CE0E3, 0x77E3, 0x4A2D, {0x81, 0x71, 0x8A, 0x1F, 0x09, 0xDF, 0xF0, 0x5D}};
// {D7A12792-F0B4-4451-AA66-BCFB1AFCF203}
constexpr IID IID_IAudioSystemEffects = {
    0xD7A12792, 0xF0B4, 0x4451, {0xAA, 0x66, 0xBC, 0xFB, 0x1A, 0xFC, 0xF2, 0x03}};
// {615317EE-244D-41EE-B396-4F747C7B6A41}
constexpr IID IID_IAudioSystemEffects2 = {
    0x615317EE, 0x244D, 0x41EE, {0xB3, 0x96, 0x4F, 0x74, 0x7C, 0x7B, 0x6A, 0x41}};

// Set-up and format negotiation, on the engine's control threads.
class IAudioProcessingObject : public IUnknown {
 public:
  virtual HRESULT Reset() = 0;
  // The APO's latency in 100-ns units.
  virtual HRESULT GetLatency(HNSTIME* time) = 0;
  // A copy of the registration record (CoTaskMemAlloc; the caller frees it).
  virtual HRESULT GetRegistrationProperties(APO_REG_PROPERTIES** properties) = 0;
  // Takes an initialisation structure (APOInitSystemEffects or
  // APOInitSystemEffects2 for system-effects APOs), once.
  virtual HRESULT Initialize(UINT32 cbDataSize, BYTE* pbyData) = 0;
  // S_OK: requested is supported and stored in *supported; S_FALSE: a
  // supported proposal is stored in *supported; an error otherwise.
  virtual HRESULT IsInputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                         IAudioMediaType** supported) = 0;
  virtual HRESULT IsOutputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                          IAudioMediaType** supported) = 0;
  virtual HRESULT GetInputChannelCount(UINT32* channels) = 0;

 protected:
  ~IAudioProcessingObject() = default;
};

// The processing calls, on the engine's real-time thread while locked.
class IAudioProcessingObjectRT : public IUnknown {
 public:
  virtual void APOProcess(UINT32 inputCount, APO_CONNECTION_PROPERTY** inputs, UINT32 outputCount,
                          APO_CONNECTION_PROPERTY** outputs) ZNT_REALTIME = 0;
  virtual UINT32 CalcInputFrames(UINT32 outputFrames) ZNT_REALTIME = 0;
  virtual UINT32 CalcOutputFrames(UINT32 inputFrames) ZNT_REALTIME = 0;

 protected:
  ~IAudioProcessingObjectRT() = default;
};

// Locking for processing, on the engine's control threads.
class IAudioProcessingObjectConfiguration : public IUnknown {
 public:
  virtual HRESULT LockForProcess(UINT32 inputCount, APO_CONNECTION_DESCRIPTOR** inputs,
                                 UINT32 outputCount, APO_CONNECTION_DESCRIPTOR** outputs) = 0;
  virtual HRESULT UnlockForProcess() = 0;

 protected:
  ~IAudioProcessingObjectConfiguration() = default;
};

// Marks a system-effects APO; no methods of its own.
class IAudioSystemEffects : public IUnknown {
 protected:
  ~IAudioSystemEffects() = default;
};

class IAudioSystemEffects2 : public IAudioSystemEffects {
 public:
  // The effect types the APO applies now (CoTaskMemAlloc; the engine frees
  // it); `event` is set whenever the list may have changed.
  virtual HRESULT GetEffectsList(GUID** effectIds, UINT* count, HANDLE event) = 0;

 protected:
  ~IAudioSystemEffects2() = default;
};
