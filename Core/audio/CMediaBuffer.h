// CMediaBuffer: the system's IMediaBuffer, a byte array of a fixed maximum
// length that carries samples into and out of the resampler media object.
// Created by Create with one reference owned by the caller; freed by the
// last Release. The reference count is atomic; the bytes are used by one
// thread at a time.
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
  CMediaBuffer(uint32_t maxLength, BYTE* data) : maxLength_(maxLength), data_(data) {}
  ~CMediaBuffer();

  uint32_t length_ = 0;
  uint32_t maxLength_;
  std::atomic<uint32_t> refs_{1};
  BYTE* data_;  // owned, maxLength_ bytes
};
