/*
 * Builds and tears down media types on the COM task allocator; create and delete wrap init and
 * free with the allocation of the structure itself.
 */
#include <cstring>

#include "Platform/base/CoTaskMem.h"
#include "Platform/dmo/Dmo.h"

HRESULT MoInitMediaType(DMO_MEDIA_TYPE* type, DWORD formatBytes) {
  if (type == nullptr) return E_POINTER;
  // Old contents are overwritten unfreed, so a type in use needs MoFreeMediaType first.
  std::memset(type, 0, sizeof(*type));
  if (formatBytes == 0) return S_OK;
  type->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(formatBytes));
  if (type->pbFormat == nullptr) return E_OUTOFMEMORY;
  std::memset(type->pbFormat, 0, formatBytes);
  type->cbFormat = formatBytes;
  return S_OK;
}

HRESULT MoCreateMediaType(DMO_MEDIA_TYPE** type, DWORD formatBytes) {
  if (type == nullptr) return E_POINTER;
  *type = static_cast<DMO_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(DMO_MEDIA_TYPE)));
  if (*type == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = MoInitMediaType(*type, formatBytes);
  if (FAILED(hr)) {
    // A failed init left no format block, so only the structure is freed.
    CoTaskMemFree(*type);
    *type = nullptr;
  }
  return hr;
}

HRESULT MoFreeMediaType(DMO_MEDIA_TYPE* type) {
  if (type == nullptr) return E_POINTER;
  CoTaskMemFree(type->pbFormat);
  // With the fields cleared, a second call finds nothing to free or release.
  type->pbFormat = nullptr;
  type->cbFormat = 0;
  if (type->pUnk != nullptr) {
    type->pUnk->Release();
    type->pUnk = nullptr;
  }
  return S_OK;
}

HRESULT MoDeleteMediaType(DMO_MEDIA_TYPE* type) {
  if (type == nullptr) return E_POINTER;
  MoFreeMediaType(type);
  CoTaskMemFree(type);
  return S_OK;
}
