// Real-time code: the resampler record recycles one buffer for its input
// and one for its output, so Create allocates and the last Release frees
// here only when a longer pass than before arrives or the media object
// still holds the old buffer; nothing else allocates, locks or makes a
// system call.
#include "Core/audio/CMediaBuffer.h"

#include <new>

#include "Core/audio/ZNTShapeGrowth.h"

HRESULT CMediaBuffer::Create(uint32_t maxLength, IMediaBuffer** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // A buffer of a length not had before: growth of the resampler's pass.
  BYTE* data = nullptr;
  CMediaBuffer* buffer = nullptr;
  ZNTShapeGrowth::Run([&] {
    data = new (std::nothrow) BYTE[maxLength];
    if (data != nullptr) buffer = new (std::nothrow) CMediaBuffer(maxLength, data);
    if (buffer == nullptr) delete[] data;
  });
  if (buffer == nullptr) return E_OUTOFMEMORY;
  *out = buffer;
  return S_OK;
}

HRESULT CMediaBuffer::Recycle(uint32_t maxLength, CMediaBuffer** buffer) {
  if (buffer == nullptr) return E_POINTER;
  CMediaBuffer* held = *buffer;
  if (held != nullptr && held->refs_.load() == 1 && maxLength <= held->capacity_) {
    held->maxLength_ = maxLength;
    held->length_ = 0;
    return S_OK;
  }
  if (held != nullptr) held->Release();
  *buffer = nullptr;
  IMediaBuffer* created = nullptr;
  const HRESULT hr = Create(maxLength, &created);
  if (FAILED(hr)) return hr;
  *buffer = static_cast<CMediaBuffer*>(created);
  return S_OK;
}

CMediaBuffer::~CMediaBuffer() { delete[] data_; }

HRESULT CMediaBuffer::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IMediaBuffer) {
    *object = static_cast<IMediaBuffer*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG CMediaBuffer::AddRef() { return refs_.fetch_add(1) + 1; }

ULONG CMediaBuffer::Release() {
  const uint32_t left = refs_.fetch_sub(1) - 1;
  // The last reference goes with a buffer replaced by a longer one.
  if (left == 0) ZNTShapeGrowth::Run([this] { delete this; });
  return left;
}

HRESULT CMediaBuffer::SetLength(DWORD length) {
  if (length > maxLength_) return E_INVALIDARG;
  length_ = length;
  return S_OK;
}

HRESULT CMediaBuffer::GetMaxLength(DWORD* maxLength) {
  if (maxLength == nullptr) return E_POINTER;
  *maxLength = maxLength_;
  return S_OK;
}

HRESULT CMediaBuffer::GetBufferAndLength(BYTE** buffer, DWORD* length) {
  if (buffer == nullptr && length == nullptr) return E_POINTER;
  if (buffer != nullptr) *buffer = data_;
  if (length != nullptr) *length = length_;
  return S_OK;
}
