// CMediaBuffer: the system's IMediaBuffer, a byte array of a fixed maximum
// length that carries samples into and out of the resampler media object.
// Created by Create with one reference owned by the caller; freed by the
// last Release. Recycle lets an owner reuse its buffer from pass to pass
// once no one else holds it. The reference count is atomic; the bytes are
// used by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>

#include "Platform/dmo/Dmo.h"

class CMediaBuffer final : public IMediaBuffer {
 public:
  // Results: S_OK with *out holding a buffer of length 0 and one reference;
  // E_POINTER when out is null; E_OUTOFMEMORY when the object or its bytes
  // cannot be allocated.
  static HRESULT Create(uint32_t maxLength, IMediaBuffer** out) ZNT_REALTIME;
  // Makes *buffer, which holds the caller's reference or null, a buffer of
  // length 0 and this maximum length that no one else references. The one
  // held is reused when its reference is the only one and its bytes
  // suffice; otherwise the caller's reference to it is released (another
  // holder keeps it and its bytes) and a new one is created. Results: S_OK;
  // E_POINTER when buffer is null; E_OUTOFMEMORY, with *buffer null, when a
  // new one cannot be allocated.
  static HRESULT Recycle(uint32_t maxLength, CMediaBuffer** buffer) ZNT_REALTIME;

  CMediaBuffer(const CMediaBuffer&) = delete;
  CMediaBuffer& operator=(const CMediaBuffer&) = delete;

  // IID_IUnknown and IID_IMediaBuffer give the object with a reference
  // added; anything else null and E_NOINTERFACE; E_POINTER for a null out.
  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() ZNT_REALTIME override;
  // At 0 frees the bytes and the object.
  ULONG Release() ZNT_REALTIME override;
  // E_INVALIDARG, keeping the old length, when length is above the maximum.
  HRESULT SetLength(DWORD length) ZNT_REALTIME override;
  HRESULT GetMaxLength(DWORD* maxLength) ZNT_REALTIME override;
  HRESULT GetBufferAndLength(BYTE** buffer, DWORD* length) ZNT_REALTIME override;

 private:
  CMediaBuffer(uint32_t maxLength, BYTE* data) : maxLength_(maxLength), capacity_(maxLength), data_(data) {}
  ~CMediaBuffer();

  uint32_t length_ = 0;
  uint32_t maxLength_;
  uint32_t capacity_;  // bytes allocated; the maximum length never exceeds it
  std::atomic<uint32_t> refs_{1};
  BYTE* data_;  // owned, capacity_ bytes
};
