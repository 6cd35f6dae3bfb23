/*
 * Decides whether a configuration document carries a signature that a built-in certificate
 * verifies, and remembers the answer for each path. The functions taking a path read the file into
 * a buffer once and pass those bytes on, so the check and the cache see the same content. A
 * document must pass the bounds check before CryptXml opens it; then the certificates are tried in
 * turn on its first signature. A cached answer is reused only while the bytes are identical, and
 * the cache mutex stays held during a new check.
 */
#include "Core/engine/XmlSignatureCheck.h"

#include <array>
#include <cstring>
#include <new>

#include "Core/engine/ZNTTrustedCertificateTable.h"
#include "Platform/cryptxml/Certificate.h"
#include "Platform/file/File.h"
#include "Platform/file/LocalMemory.h"

// Maps a path to the bytes last checked under it and their result. The code here touches it only
// with g_SignatureCacheMutex held.
std::map<ZNTWString, XmlSignatureCacheEntry> g_SignatureCache;
std::mutex g_SignatureCacheMutex;

namespace {

// Must run before any other call that can change the thread's last error. NO_ERROR is replaced
// because HRESULT_FROM_WIN32 would turn it into S_OK and report a failure as success.
HRESULT LastErrorResult() {
  const DWORD error = GetLastError();
  return HRESULT_FROM_WIN32(error != NO_ERROR ? error : ERROR_READ_FAULT);
}

ConfigLoadStatus ToLoadStatus(XmlSignatureStatus status) {
  switch (status) {
    case XmlSignatureTrusted:
      return ConfigLoaded;
    case XmlSignatureMissing:
      return ConfigNotSigned;
    case XmlSignatureUntrusted:
      return ConfigUntrusted;
    case XmlSignatureUnreadable:
      break;
  }
  return ConfigUnreadable;
}

// True when one certificate's key verifies the signature and the status says
// both the digests and the signature value are valid.
bool VerifiesWith(const std::vector<BYTE>& certificate, HCRYPTXML signature) {
  PCCERT_CONTEXT cert = CertCreateCertificateContext(
      X509_ASN_ENCODING, certificate.data(), static_cast<DWORD>(certificate.size()));
  // Bytes that do not decode as a certificate count as no match, so the caller goes on to the next
  // slot.
  if (cert == nullptr) return false;
  BCRYPT_KEY_HANDLE key = nullptr;
  if (!CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, &cert->pCertInfo->SubjectPublicKeyInfo,
                                   CRYPT_OID_INFO_PUBKEY_SIGN_KEY_FLAG, nullptr, &key)) {
    CertFreeCertificateContext(cert);
    return false;
  }
  bool valid = false;
  if (SUCCEEDED(CryptXmlVerifySignature(signature, key, 0))) {
    CRYPT_XML_STATUS status{sizeof(CRYPT_XML_STATUS), 0, 0};
    constexpr DWORD kValid = CRYPT_XML_STATUS_SIGNATURE_VALID | CRYPT_XML_STATUS_DIGEST_VALID;
    // A successful verify call is not enough. The masked comparison needs both bits; a test for
    // nonzero would accept a valid signature value with an unconfirmed digest.
    valid = SUCCEEDED(CryptXmlGetStatus(signature, &status)) && status.dwErrorStatus == 0 &&
            (status.dwInfoStatus & kValid) == kValid;
  }
  BCryptDestroyKey(key);
  CertFreeCertificateContext(cert);
  return valid;
}

}  // namespace

// Returns a copy of one slot's bytes, empty for an unset slot or an index of 3 or more. The
// language initialises the static once, even when threads race for the first call.
std::vector<BYTE> GetTrustedCertificates(UINT32 index) {
  // Filled on first use from the table built into the module; never changes.
  static const std::array<std::vector<BYTE>, 3> table = [] {
    std::array<std::vector<BYTE>, 3> slots;
    for (UINT32 i = 0; i < slots.size(); ++i) {
      const ZNTCertificateBytes bytes = ZNTTrustedCertificateSlot(i);
      if (bytes.data != nullptr) slots[i].assign(bytes.data, bytes.data + bytes.size);
    }
    return slots;
  }();
  if (index >= table.size()) return {};
  return table[index];
}

// On S_OK the caller owns the buffer and frees it with LocalFree. An empty file gives S_FALSE with
// a null buffer and size 0, which passes a FAILED test, so callers must cope with null.
HRESULT ReadWholeFile(const WCHAR* path, BYTE** buffer, DWORD* size) {
  *buffer = nullptr;
  *size = 0;
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastErrorResult();

  DWORD sizeHigh = 0;
  const DWORD fileSize = GetFileSize(file, &sizeHigh);
  HRESULT hr = S_OK;
  // INVALID_FILE_SIZE can also be the low half of a real size, so the last error decides. Such a
  // large file then falls to the next branch.
  if (fileSize == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
    hr = LastErrorResult();
  } else if (sizeHigh != 0 || fileSize > kMaxSignedFileBytes) {
    hr = HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
  } else if (fileSize == 0) {
    hr = S_FALSE;
  } else if (auto* bytes = static_cast<BYTE*>(LocalAlloc(LPTR, fileSize)); bytes == nullptr) {
    hr = E_OUTOFMEMORY;
  } else {
    DWORD read = 0;
    if (!ReadFile(file, bytes, fileSize, &read, nullptr)) {
      // Taken before LocalFree, which could overwrite the last error.
      hr = LastErrorResult();
      LocalFree(bytes);
    } else {
      // A file that shrank since it was sized gives what it still holds.
      *buffer = bytes;
      *size = read;
    }
  }
  CloseHandle(file);
  return hr;
}

XmlSignatureStatus VerifySignatureWithCertificates(HCRYPTXML cryptXml,
                                                   const CRYPT_XML_DOC_CTXT* context) {
  if (context == nullptr || context->cSignature == 0 || context->rgpSignature == nullptr)
    return XmlSignatureMissing;
  // Only the first signature of a document is ever verified.
  HCRYPTXML signature = context->rgpSignature[0]->hSignature;
  // From here a signature exists, so the worst answer is untrusted rather than missing. The loop
  // stops at the first certificate that verifies it.
  XmlSignatureStatus status = XmlSignatureUntrusted;
  for (UINT32 index = 0; index < 3 && status != XmlSignatureTrusted; ++index) {
    if (VerifiesWith(GetTrustedCertificates(index), signature)) status = XmlSignatureTrusted;
  }
  return status;
}

// Pairs with the LocalAlloc in ReadWholeFile; the buffer must not go to delete or free.
void LocalBufferDeleter::operator()(BYTE* buffer) const { LocalFree(buffer); }

XmlSignatureStatus CheckXmlSignatureData(const BYTE* data, DWORD size) {
  if (!IsWithinDocumentBounds(data, size)) return XmlSignatureUnreadable;
  XmlSignatureStatus status = XmlSignatureUnreadable;
  // An empty document goes to the decoder as it is, which cannot open it.
  CRYPT_XML_BLOB blob{CRYPT_XML_CHARSET_AUTO, size, const_cast<BYTE*>(data)};
  HCRYPTXML cryptXml = nullptr;
  if (SUCCEEDED(CryptXmlOpenToDecode(nullptr, 0, nullptr, 0, &blob, &cryptXml))) {
    const CRYPT_XML_DOC_CTXT* context = nullptr;
    if (SUCCEEDED(CryptXmlGetDocContext(cryptXml, &context)))
      status = VerifySignatureWithCertificates(cryptXml, context);
    // The context and the signature handles belong to the open document, so closing has to wait
    // until verification is done.
    CryptXmlClose(cryptXml);
  }
  return status;
}

// Reads and checks the file anew on each call, without consulting or filling the cache.
XmlSignatureStatus CheckXmlSignature(const WCHAR* path) {
  BYTE* buffer = nullptr;
  DWORD size = 0;
  if (FAILED(ReadWholeFile(path, &buffer, &size))) return XmlSignatureUnreadable;
  const LocalBuffer owned(buffer);
  return CheckXmlSignatureData(buffer, size);
}

ConfigLoadStatus GetCachedSignatureStatus(const ZNTWString& path, const BYTE* data, DWORD size) {
  // Null is acceptable only with size 0, which is how an empty file arrives; any other size would
  // be read through null by the comparison and the copy below.
  if (data == nullptr && size != 0) return ConfigUnreadable;
  // Stays the answer if memory runs out before the check has returned, so that case is reported as
  // ConfigUnreadable.
  XmlSignatureStatus status = XmlSignatureUnreadable;
  const auto same = [&](const std::vector<BYTE>& content) {
    return content.size() == size && (size == 0 || std::memcmp(content.data(), data, size) == 0);
  };
  try {
    // Held across the check as well, so a second thread asking for the same path and bytes waits
    // and then finds the stored answer.
    std::lock_guard<std::mutex> lock(g_SignatureCacheMutex);
    auto it = g_SignatureCache.find(path);
    if (it != g_SignatureCache.end() && same(it->second.content)) {
      status = it->second.status;
    } else {
      status = CheckXmlSignatureData(data, size);
      // Only the bytes of the last check of a path are kept: a file that
      // keeps changing costs one entry.
      XmlSignatureCacheEntry entry{std::vector<BYTE>(data, data + size), status};
      if (it != g_SignatureCache.end()) {
        it->second = std::move(entry);
      } else {
        g_SignatureCache.emplace(path, std::move(entry));
      }
    }
  } catch (const std::bad_alloc&) {
    // The entry could not be stored: the answer of this check still holds.
  }
  return ToLoadStatus(status);
}

// Reads the file even when the answer is cached, because the bytes are what the cache compares; a
// hit saves only the verification.
ConfigLoadStatus GetCachedSignatureStatus(const ZNTWString& path) {
  BYTE* buffer = nullptr;
  DWORD size = 0;
  if (FAILED(ReadWholeFile(path.c_str(), &buffer, &size))) return ConfigUnreadable;
  const LocalBuffer owned(buffer);
  return GetCachedSignatureStatus(path, buffer, size);
}
