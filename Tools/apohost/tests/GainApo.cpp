// A small APO module for the host's tests: a render APO class, "ZNT Test
// Gain APO", that scales its input by 0.5 and delays it by 37 frames, reports
// that delay as its latency, answers a silent input with a silent output
// whose samples it leaves untouched, and allocates once in its first APOProcess call
// (so that the host's count of heap calls has something to find); and a
// capture APO class that passes audio through and leaves a trace of its
// stream in the registry. It registers itself like the system's module: APO
// registration records and the COM server keys of its classes.
#include <unistd.h>

#include <atomic>
#include <vector>

#include "Platform/apo/BaseAudioProcessingObject.h"
#include "Platform/base/Guid.h"
#include "Platform/com/ComActivation.h"
#include "Platform/module/Module.h"
#include "Platform/registry/Registry.h"
#include "Tools/apohost/tests/GainApo.h"

// C linkage keeps the entry points' names unmangled and default visibility exports them, so a
// loader can look them up by name.
#define GAIN_APO_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Live GainApo objects of both classes. The static factories are not counted, so DllCanUnloadNow
// depends on the audio objects alone.
std::atomic<long> g_objects{0};
// The pointer itself is volatile, not what it points to: its store and reload must really happen,
// which ties the new and the delete in APOProcess to observable accesses.
char* volatile g_sink = nullptr;

// {6A1D3E20-7C51-4B8E-9F02-3D4C5B6A7E81}
constexpr IID kTestInterface = {0x6A1D3E20, 0x7C51, 0x4B8E, {0x9F, 0x02, 0x3D, 0x4C, 0x5B, 0x6A, 0x7E, 0x81}};
const IID kInterfaces[1] = {kTestInterface};
const CRegAPOProperties<1> g_record(kGainApoClsid, u"ZNT Test Gain APO", u"test", 1, 0, kInterfaces,
                                    APO_FLAG_FRAMESPERSECOND_MUST_MATCH |
                                        APO_FLAG_BITSPERSAMPLE_MUST_MATCH);

const CRegAPOProperties<1> g_captureRecord(kCaptureApoClsid, u"ZNT Test Capture APO", u"test", 1, 0,
                                           kInterfaces,
                                           APO_FLAG_FRAMESPERSECOND_MUST_MATCH |
                                               APO_FLAG_BITSPERSAMPLE_MUST_MATCH);

// Writes one DWORD under the trace key, replacing the value of that name. A registry failure is
// dropped, so tracing cannot change the result of a lock or unlock. It is called from those two
// only, which keeps registry work out of APOProcess.
void Trace(const char16_t* name, DWORD value) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kCaptureTraceKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(key);
}

class GainApo final : public CBaseAudioProcessingObject {
 public:
  explicit GainApo(bool capture)
      : CBaseAudioProcessingObject(reinterpret_cast<const APO_REG_PROPERTIES*>(
            capture ? &g_captureRecord : &g_record)),
        capture_(capture) {
    ++g_objects;
  }
  ~GainApo() override { --g_objects; }

  // Each cast picks the base subobject whose vtable the caller expects, as the interfaces sit at
  // different addresses in the object. IUnknown shares the IAudioProcessingObject pointer, so that
  // asking for it gives the same identity each time.
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IAudioProcessingObject) {
      *object = static_cast<IAudioProcessingObject*>(this);
    } else if (iid == IID_IAudioProcessingObjectRT) {
      *object = static_cast<IAudioProcessingObjectRT*>(this);
    } else if (iid == IID_IAudioProcessingObjectConfiguration) {
      *object = static_cast<IAudioProcessingObjectConfiguration*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  // In units of 100 ns, rounded down: 37 frames at 48000 Hz give 370000000 / 48000 = 7708. The
  // rate is known only once a connection has been validated; until then the answer is 0, which
  // also avoids a division by zero.
  HRESULT GetLatency(HNSTIME* time) override {
    if (time == nullptr) return E_POINTER;
    *time = rate_ == 0 ? 0 : HNSTIME(kGainApoDelayFrames) * 10000000 / rate_;
    return S_OK;
  }
  HRESULT Initialize(UINT32 size, BYTE* data) override {
    // The base class judges the data first; the size test after it tells the two structures apart
    // and so catches a host that initialises one kind of object with the other's.
    const HRESULT hr = CBaseAudioProcessingObject::Initialize(size, data);
    if (FAILED(hr)) return hr;
    // Render objects take the extended structure, capture objects the plain one.
    return size == (capture_ ? sizeof(APOInitSystemEffects) : sizeof(APOInitSystemEffects2))
               ? S_OK
               : E_INVALIDARG;
  }
  HRESULT IsInputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                 IAudioMediaType** supported) override {
    return Check(opposite, requested, supported);
  }
  HRESULT IsOutputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                  IAudioMediaType** supported) override {
    return Check(opposite, requested, supported);
  }

  void APOProcess(UINT32, APO_CONNECTION_PROPERTY** inputs, UINT32,
                  APO_CONNECTION_PROPERTY** outputs) override {
    // Counted before the branches, so capture, silent and sounding periods all count.
    ++periods_;
    if (capture_) {
      const size_t samples = size_t(inputs[0]->u32ValidFrameCount) * channels_;
      const float* in = reinterpret_cast<const float*>(inputs[0]->pBuffer);
      float* out = reinterpret_cast<float*>(outputs[0]->pBuffer);
      for (size_t i = 0; i < samples; ++i) out[i] = in[i];
      outputs[0]->u32ValidFrameCount = inputs[0]->u32ValidFrameCount;
      outputs[0]->u32BufferFlags = inputs[0]->u32BufferFlags;
      return;
    }
    // Capture objects have returned by now, so the heap calls belong to the render class alone.
    if (first_) {
      first_ = false;
      // Two heap calls in the first period only, kept from being elided.
      g_sink = new char[16];
      delete[] g_sink;
    }
    // A silent input gives a silent output, as the system's render APO
    // does: the flag says so and the samples are left as they were.
    outputs[0]->u32ValidFrameCount = inputs[0]->u32ValidFrameCount;
    if (inputs[0]->u32BufferFlags == BUFFER_SILENT) {
      outputs[0]->u32BufferFlags = BUFFER_SILENT;
      return;
    }
    const float* in = reinterpret_cast<const float*>(inputs[0]->pBuffer);
    float* out = reinterpret_cast<float*>(outputs[0]->pBuffer);
    const size_t samples = size_t(inputs[0]->u32ValidFrameCount) * channels_;
    // The delay line holds interleaved samples, so one index serves all channels: in stereo it has
    // 74 entries, and a sample stored now comes out 74 samples, or 37 frames, later. The gain is
    // applied on the way in. The old entry must be read before it is overwritten, and since out[i]
    // is written before in[i] is read, input and output must be separate buffers.
    for (size_t i = 0; i < samples; ++i) {
      out[i] = delay_[position_];
      delay_[position_] = in[i] * kGainApoGain;
      position_ = (position_ + 1) % delay_.size();
    }
    outputs[0]->u32BufferFlags = BUFFER_VALID;
  }

 protected:
  // Prepares what APOProcess relies on: the channel count and a delay line of full size, allocated
  // here so that processing does not have to. Refilling it with zeros keeps samples of an earlier
  // stream out of the new one. The traced process id shows which process holds the object.
  HRESULT ValidateAndCacheConnectionInfo(UINT32, APO_CONNECTION_DESCRIPTOR** inputs, UINT32,
                                         APO_CONNECTION_DESCRIPTOR**) override {
    const WAVEFORMATEX* format = inputs[0]->pFormat->GetAudioFormat();
    channels_ = format->nChannels;
    rate_ = format->nSamplesPerSec;
    delay_.assign(size_t(kGainApoDelayFrames) * channels_, 0.0f);
    position_ = 0;
    periods_ = 0;
    Trace(capture_ ? u"Locked" : u"RenderLocked", DWORD(getpid()));
    return S_OK;
  }

 public:
  HRESULT UnlockForProcess() override {
    const HRESULT hr = CBaseAudioProcessingObject::UnlockForProcess();
    // The count is written only after the base class has accepted the unlock; a failed one leaves
    // the earlier value in the registry.
    if (capture_ && SUCCEEDED(hr)) Trace(u"Periods", DWORD(periods_));
    return hr;
  }

 protected:

 private:
  // Both directions share this test: 32-bit float, one channel for capture or two for render, and
  // the same rate as the opposite side if one is given. It accepts the requested type as it is or
  // refuses; it does not propose another format.
  HRESULT Check(IAudioMediaType* opposite, IAudioMediaType* requested, IAudioMediaType** supported) {
    if (requested == nullptr || supported == nullptr) return E_POINTER;
    UNCOMPRESSEDAUDIOFORMAT format;
    if (FAILED(requested->GetUncompressedAudioFormat(&format)) ||
        format.guidFormatType != KSDATAFORMAT_SUBTYPE_IEEE_FLOAT ||
        format.dwValidBitsPerSample != 32 ||
        format.dwSamplesPerFrame != (capture_ ? 1u : 2u)) {
      return APOERR_FORMAT_NOT_SUPPORTED;
    }
    if (opposite != nullptr) {
      UNCOMPRESSEDAUDIOFORMAT other;
      if (FAILED(opposite->GetUncompressedAudioFormat(&other)) ||
          other.fFramesPerSecond != format.fFramesPerSecond) {
        return APOERR_FORMAT_NOT_SUPPORTED;
      }
    }
    // The caller receives its own reference to the very object it passed in, and has to release
    // it.
    requested->AddRef();
    *supported = requested;
    return S_OK;
  }

  // Starts at 1 for the creator, the reference CreateInstance gives back.
  std::atomic<ULONG> refs_{1};
  const bool capture_;
  UINT32 periods_ = 0;
  UINT32 channels_ = 0;
  UINT32 rate_ = 0;
  std::vector<float> delay_;
  size_t position_ = 0;
  // Not reset when a connection is validated, so an object that is locked again does not repeat
  // the heap calls.
  bool first_ = true;
};

// The two instances are static and live as long as the module, so the reference counts are fixed
// numbers and QueryInterface has nothing to add.
class Factory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid != IID_IUnknown && iid != IID_IClassFactory) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    *object = this;
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  explicit Factory(bool capture) : capture_(capture) {}
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    GainApo* apo = new GainApo(capture_);
    // On success the caller's reference keeps the object alive past the Release below; on failure
    // that Release drops the last one and deletes it, with the caller's pointer left null.
    const HRESULT hr = apo->QueryInterface(iid, object);
    apo->Release();
    return hr;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  const bool capture_;
};

Factory g_factory(/*capture=*/false);
Factory g_captureFactory(/*capture=*/true);

// The COM server key of one class: InprocServer32 = this module's path.
HRESULT RegisterServer(REFCLSID clsid) {
  WCHAR path[1024];
  // An address inside this module finds its own path; the running program's path would register
  // the wrong file.
  const DWORD length = GetModuleFileNameW(platform::ModuleFromAddress(&g_factory), path, 1024);
  const ZNTWString key = u"CLSID\\" + platform::GuidToString(clsid) + u"\\InprocServer32";
  HKEY server = nullptr;
  if (length == 0 || RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                     nullptr, &server, nullptr) != ERROR_SUCCESS) {
    return E_FAIL;
  }
  // The length leaves out the terminating null, while a REG_SZ size is in bytes and includes it:
  // hence one more character, times the character size.
  const LSTATUS r = RegSetValueExW(server, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path),
                                   (length + 1) * sizeof(WCHAR));
  RegCloseKey(server);
  return r == ERROR_SUCCESS ? S_OK : E_FAIL;
}

}  // namespace

GAIN_APO_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (clsid == kGainApoClsid) return g_factory.QueryInterface(iid, object);
  if (clsid == kCaptureApoClsid) return g_captureFactory.QueryInterface(iid, object);
  return CLASS_E_CLASSNOTAVAILABLE;
}

GAIN_APO_EXPORT HRESULT DllCanUnloadNow() { return g_objects.load() == 0 ? S_OK : S_FALSE; }

// Writes the APO records of both classes first, then their COM server keys. The first failure ends
// the sequence and is returned; what was written before it stays.
GAIN_APO_EXPORT HRESULT DllRegisterServer() {
  for (const auto* record : {&g_record, &g_captureRecord}) {
    const HRESULT hr = RegisterAPO(reinterpret_cast<const APO_REG_PROPERTIES*>(record));
    if (FAILED(hr)) return hr;
  }
  const HRESULT hr = RegisterServer(kGainApoClsid);
  return FAILED(hr) ? hr : RegisterServer(kCaptureApoClsid);
}
