/*
 * Runs the control-side state of an APO: a one-time initialisation flag and a locked state that
 * the derived class's format queries must approve. LockForProcess checks the connections, asks the
 * queries about each one, calls the derived class's hook and only then stores the channel count
 * and the locked flag; UnlockForProcess clears both. The later steps dereference pointers that
 * CheckConnections has tested, so it must run first. lock_ serialises the two calls, while the
 * state itself is atomic and can be read without the lock.
 */
#include "Platform/apo/BaseAudioProcessingObject.h"

#include <cstring>

#include "Platform/base/CoTaskMem.h"

namespace {

// Releases a format answer of a query, if any.
void ReleaseAnswer(IAudioMediaType*& answer) {
  if (answer != nullptr) answer->Release();
  answer = nullptr;
}

// Holds the object's lock for a scope.
class Hold {
 public:
  explicit Hold(CRITICAL_SECTION* cs) : cs_(cs) { EnterCriticalSection(cs_); }
  ~Hold() { LeaveCriticalSection(cs_); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  CRITICAL_SECTION* cs_;
};

}  // namespace

CBaseAudioProcessingObject::CBaseAudioProcessingObject(const APO_REG_PROPERTIES* registration)
    : registration_(registration) {
  InitializeCriticalSection(&lock_);
}

CBaseAudioProcessingObject::~CBaseAudioProcessingObject() { DeleteCriticalSection(&lock_); }

HRESULT CBaseAudioProcessingObject::Reset() { return S_OK; }

HRESULT CBaseAudioProcessingObject::GetRegistrationProperties(APO_REG_PROPERTIES** properties) {
  if (properties == nullptr) return E_POINTER;
  *properties = nullptr;
  const UINT32 interfaces = registration_->u32NumAPOInterfaces;
  // The platform struct already has room for one interface, so three need two more IIDs. The
  // condition keeps a count of 0 from wrapping round.
  const size_t bytes =
      sizeof(APO_REG_PROPERTIES) + (interfaces > 1 ? interfaces - 1 : 0) * sizeof(IID);
  auto* copy = static_cast<APO_REG_PROPERTIES*>(CoTaskMemAlloc(bytes));
  if (copy == nullptr) return E_OUTOFMEMORY;
  // Reads past the struct itself, so a record with several interfaces must have the rest directly
  // behind it, as CRegAPOProperties lays them out.
  std::memcpy(copy, registration_, bytes);
  *properties = copy;
  return S_OK;
}

HRESULT CBaseAudioProcessingObject::Initialize(UINT32 cbDataSize, BYTE* pbyData) {
  // Tested before the arguments, so a repeated call gets this answer even with bad ones.
  if (initialized_.load(std::memory_order_acquire)) return APOERR_ALREADY_INITIALIZED;
  // Null data with size 0 passes this test and gets E_POINTER from the next. Neither failure sets
  // the flag, so the caller can try again.
  if (pbyData == nullptr && cbDataSize != 0) return E_INVALIDARG;
  if (cbDataSize == 0) return E_POINTER;
  // Two calls at once: only one gets past here.
  if (initialized_.exchange(true, std::memory_order_acq_rel)) return APOERR_ALREADY_INITIALIZED;
  return S_OK;
}

HRESULT CBaseAudioProcessingObject::GetInputChannelCount(UINT32* channels) {
  if (channels == nullptr) return E_POINTER;
  *channels = inputChannels_.load(std::memory_order_acquire);
  return S_OK;
}

UINT32 CBaseAudioProcessingObject::CalcInputFrames(UINT32 outputFrames) { return outputFrames; }
UINT32 CBaseAudioProcessingObject::CalcOutputFrames(UINT32 inputFrames) { return inputFrames; }

HRESULT CBaseAudioProcessingObject::LockForProcess(UINT32 inputCount,
                                                   APO_CONNECTION_DESCRIPTOR** inputs,
                                                   UINT32 outputCount,
                                                   APO_CONNECTION_DESCRIPTOR** outputs) {
  Hold hold(&lock_);
  // Relaxed is enough, since locked_ is written only under lock_.
  if (locked_.load(std::memory_order_relaxed)) return APOERR_APO_LOCKED;
  HRESULT hr = CheckConnections(inputCount, inputs, outputCount, outputs);
  if (FAILED(hr)) return hr;
  hr = QueryFormats(inputCount, inputs, outputCount, outputs);
  if (FAILED(hr)) return hr;
  // A failure here leaves locked_ false, and UnlockForProcess will then refuse, so an override
  // must undo its own partial work before it fails.
  hr = ValidateAndCacheConnectionInfo(inputCount, inputs, outputCount, outputs);
  if (FAILED(hr)) return hr;

  // Only connection 0 decides the count. With no input, or no block from its format, the count is
  // 0.
  const WAVEFORMATEX* input = inputCount != 0 ? inputs[0]->pFormat->GetAudioFormat() : nullptr;
  const UINT32 channels = input != nullptr ? input->nChannels : 0;
  inputChannels_.store(channels, std::memory_order_release);
  // Stored after the count, so a thread that sees the lock through IsLocked also sees the channel
  // count.
  locked_.store(true, std::memory_order_release);
  return S_OK;
}

HRESULT CBaseAudioProcessingObject::UnlockForProcess() {
  Hold hold(&lock_);
  if (!locked_.load(std::memory_order_relaxed)) return APOERR_ALREADY_UNLOCKED;
  inputChannels_.store(0, std::memory_order_release);
  locked_.store(false, std::memory_order_release);
  return S_OK;
}

HRESULT CBaseAudioProcessingObject::ValidateAndCacheConnectionInfo(UINT32,
                                                                   APO_CONNECTION_DESCRIPTOR**,
                                                                   UINT32,
                                                                   APO_CONNECTION_DESCRIPTOR**) {
  return S_OK;
}

HRESULT CBaseAudioProcessingObject::ValidateDefaultFormat(const UNCOMPRESSEDAUDIOFORMAT& format,
                                                          bool) {
  // A NaN rate fails the last comparison and is refused.
  const bool ok = format.guidFormatType == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT &&
                  format.dwValidBitsPerSample == 32 && format.dwSamplesPerFrame != 0 &&
                  format.fFramesPerSecond > 0.0f;
  return ok ? S_OK : APOERR_FORMAT_NOT_SUPPORTED;
}

HRESULT CBaseAudioProcessingObject::CheckConnections(UINT32 inputCount,
                                                     APO_CONNECTION_DESCRIPTOR** inputs,
                                                     UINT32 outputCount,
                                                     APO_CONNECTION_DESCRIPTOR** outputs) {
  const APO_REG_PROPERTIES& r = *registration_;
  // Counts come first, so a wrong count is reported as such even when the array is null.
  if (inputCount < r.u32MinInputConnections || inputCount > r.u32MaxInputConnections ||
      outputCount < r.u32MinOutputConnections || outputCount > r.u32MaxOutputConnections) {
    return APOERR_NUM_CONNECTIONS_INVALID;
  }
  if ((inputCount != 0 && inputs == nullptr) || (outputCount != 0 && outputs == nullptr))
    return E_POINTER;
  for (UINT32 i = 0; i < inputCount; ++i) {
    if (inputs[i] == nullptr || inputs[i]->pFormat == nullptr) return E_POINTER;
  }
  for (UINT32 i = 0; i < outputCount; ++i) {
    if (outputs[i] == nullptr || outputs[i]->pFormat == nullptr) return E_POINTER;
  }
  return S_OK;
}

HRESULT CBaseAudioProcessingObject::QueryFormats(UINT32 inputCount,
                                                 APO_CONNECTION_DESCRIPTOR** inputs,
                                                 UINT32 outputCount,
                                                 APO_CONNECTION_DESCRIPTOR** outputs) {
  // Null when that side has no connections, and the format queries then receive null as the
  // opposite format.
  IAudioMediaType* firstOutput = outputCount != 0 ? outputs[0]->pFormat : nullptr;
  IAudioMediaType* firstInput = inputCount != 0 ? inputs[0]->pFormat : nullptr;
  for (UINT32 i = 0; i < inputCount; ++i) {
    IAudioMediaType* answer = nullptr;
    const HRESULT hr = IsInputFormatSupported(firstOutput, inputs[i]->pFormat, &answer);
    // A query can return a reference along with a result other than S_OK, so it is released before
    // hr is examined; the early return would leak it.
    ReleaseAnswer(answer);
    // S_FALSE is a success code but counts as a refusal, so a SUCCEEDED test would let an
    // unsupported format through.
    if (hr != S_OK) return APOERR_FORMAT_NOT_SUPPORTED;
  }
  for (UINT32 i = 0; i < outputCount; ++i) {
    IAudioMediaType* answer = nullptr;
    const HRESULT hr = IsOutputFormatSupported(firstInput, outputs[i]->pFormat, &answer);
    ReleaseAnswer(answer);
    if (hr != S_OK) return APOERR_FORMAT_NOT_SUPPORTED;
  }
  return S_OK;
}
