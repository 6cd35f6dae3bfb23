/*
 * Decodes a DER certificate into a context that describes its public key as algorithm identifier,
 * parameters and key bits, and builds an OpenSSL key behind a handle from such parts.
 * FillPublicKeyInfo takes the SubjectPublicKeyInfo apart with ReadDer, and
 * CryptImportPublicKeyInfoEx2 puts it together again with AppendDer, so both must agree on which
 * bytes belong to which part. A map guarded by a mutex owns the live contexts until
 * CertFreeCertificateContext takes them out.
 */
#include "Platform/cryptxml/Certificate.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/base/FaultInjection.h"
#include "Platform/cryptxml/PublicKey.h"

namespace {

using Bytes = std::vector<BYTE>;

// One DER element: its tag, where its content starts and how long it is.
struct DerElement {
  unsigned tag = 0;
  size_t contentStart = 0;
  size_t contentSize = 0;
  size_t end() const { return contentStart + contentSize; }
};

// Reads the element at `at` within [0, limit); false when it does not fit.
// Only single-byte tags and definite lengths are DER, which is all a public
// key holds.
bool ReadDer(const Bytes& der, size_t at, size_t limit, DerElement* out) {
  if (at + 2 > limit) return false;
  out->tag = der[at];
  size_t length = der[at + 1];
  size_t pos = at + 2;
  // A set high bit means the low seven bits count the length bytes that follow: 82 01 0A gives
  // count 2 and length 0x010A, 266. A count of 0 would be the indefinite form and is refused.
  if (length & 0x80) {
    const size_t count = length & 0x7F;
    if (count == 0 || count > 4 || pos + count > limit) return false;
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | der[pos++];
  }
  // The checks above keep pos at or below limit, so the subtraction cannot wrap, whereas adding
  // length to pos might.
  if (length > limit - pos) return false;
  out->contentStart = pos;
  out->contentSize = length;
  return true;
}

// Writes the shortest length form, as DER demands. Content of 5 bytes gets the single byte 05;
// content of 300 bytes, 0x012C, needs two length bytes and gets 82 01 2C.
void AppendDer(Bytes* out, unsigned tag, const Bytes& content) {
  out->push_back(static_cast<BYTE>(tag));
  const size_t n = content.size();
  if (n < 0x80) {
    out->push_back(static_cast<BYTE>(n));
  } else {
    int count = 0;
    for (size_t v = n; v != 0; v >>= 8) ++count;
    out->push_back(static_cast<BYTE>(0x80 | count));
    for (int i = count - 1; i >= 0; --i) out->push_back(static_cast<BYTE>(n >> (8 * i)));
  }
  out->insert(out->end(), content.begin(), content.end());
}

constexpr unsigned kSequence = 0x30;
constexpr unsigned kBitString = 0x03;
constexpr unsigned kObjectId = 0x06;

// A certificate context with the storage its pointers refer to.
struct Certificate {
  // The context points at info and encoded, and info points into the members below, so a filled
  // Certificate must stay at one address and its buffers must not change.
  CERT_CONTEXT context{};
  CERT_INFO info{};
  Bytes encoded;
  std::string algorithmOid;
  Bytes algorithmParameters;
  Bytes publicKey;
};

// Live contexts, so that freeing checks what it is given.
std::mutex g_certificatesMutex;
// Each key is the address of the context inside the Certificate that the entry owns.
std::map<const CERT_CONTEXT*, std::unique_ptr<Certificate>> g_certificates;  // guarded by g_certificatesMutex

// Splits the certificate's SubjectPublicKeyInfo into the parts of a
// CERT_PUBLIC_KEY_INFO.
bool FillPublicKeyInfo(X509* x509, Certificate* cert) {
  unsigned char* spki = nullptr;
  const int spkiSize = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x509), &spki);
  if (spkiSize <= 0) return false;
  const Bytes der(spki, spki + spkiSize);
  OPENSSL_free(spki);

  DerElement outer, algorithm, oid, bits;
  if (!ReadDer(der, 0, der.size(), &outer) || outer.tag != kSequence) return false;
  if (!ReadDer(der, outer.contentStart, outer.end(), &algorithm) || algorithm.tag != kSequence)
    return false;
  if (!ReadDer(der, algorithm.contentStart, algorithm.end(), &oid) || oid.tag != kObjectId)
    return false;
  // The bit string starts where the algorithm sequence ends. Its first content byte counts the
  // unused bits, hence at least one byte is required.
  if (!ReadDer(der, algorithm.end(), outer.end(), &bits) || bits.tag != kBitString ||
      bits.contentSize < 1)
    return false;

  // The decoder wants the whole element with its tag and length, so this starts at the element and
  // not at oid.contentStart.
  const unsigned char* oidStart = der.data() + algorithm.contentStart;
  ASN1_OBJECT* object =
      d2i_ASN1_OBJECT(nullptr, &oidStart, static_cast<long>(oid.end() - algorithm.contentStart));
  if (object == nullptr) return false;
  char text[128];
  // The final 1 asks for dotted numbers instead of a name. The result is the full length of the
  // text, so one that would not fit the buffer is refused, not cut short.
  const int textSize = OBJ_obj2txt(text, sizeof text, object, 1);
  ASN1_OBJECT_free(object);
  if (textSize <= 0 || textSize >= static_cast<int>(sizeof text)) return false;

  cert->algorithmOid = text;
  // Whatever follows the identifier inside the sequence is kept as raw DER: 05 00 for an RSA key,
  // the curve for an EC key.
  cert->algorithmParameters.assign(der.begin() + static_cast<long>(oid.end()),
                                   der.begin() + static_cast<long>(algorithm.end()));
  // Skips the unused-bits byte, which goes into cUnusedBits instead.
  cert->publicKey.assign(der.begin() + static_cast<long>(bits.contentStart) + 1,
                         der.begin() + static_cast<long>(bits.end()));
  CERT_PUBLIC_KEY_INFO& info = cert->info.SubjectPublicKeyInfo;
  info.Algorithm.pszObjId = cert->algorithmOid.data();
  info.Algorithm.Parameters = {static_cast<DWORD>(cert->algorithmParameters.size()),
                               cert->algorithmParameters.data()};
  info.PublicKey = {static_cast<DWORD>(cert->publicKey.size()), cert->publicKey.data(),
                    static_cast<DWORD>(der[bits.contentStart] & 7)};
  return true;
}

}  // namespace

PCCERT_CONTEXT CertCreateCertificateContext(DWORD certEncodingType, const BYTE* certEncoded,
                                            DWORD certEncodedSize) {
  // The upper bound keeps the size positive when it is cast to long, even where long has 32 bits.
  if ((certEncodingType & X509_ASN_ENCODING) == 0 || certEncoded == nullptr ||
      certEncodedSize == 0 || certEncodedSize > 0x7FFFFFFF) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  if (platform::ShouldFail("CertCreateCertificateContext")) {
    SetLastError(static_cast<DWORD>(E_FAIL));
    return nullptr;
  }
  const unsigned char* p = certEncoded;
  X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(certEncodedSize));
  auto cert = std::make_unique<Certificate>();
  // One whole certificate and nothing after it.
  const bool ok = x509 != nullptr && p == certEncoded + certEncodedSize &&
                  FillPublicKeyInfo(x509, cert.get());
  if (ok) cert->info.dwVersion = static_cast<DWORD>(X509_get_version(x509));
  X509_free(x509);
  if (!ok) {
    SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
    return nullptr;
  }
  cert->encoded.assign(certEncoded, certEncoded + certEncodedSize);
  // Set only after encoded is filled, because the context keeps the address of that copy.
  cert->context = {X509_ASN_ENCODING, cert->encoded.data(), certEncodedSize, &cert->info, nullptr};
  // Taken before the move below empties cert; moving the unique_ptr leaves the Certificate itself
  // where it is.
  const CERT_CONTEXT* context = &cert->context;
  std::lock_guard<std::mutex> lock(g_certificatesMutex);
  g_certificates.emplace(context, std::move(cert));
  return context;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
  if (context == nullptr) return TRUE;
  // Declared outside the locked block so that the storage is released after the mutex is.
  std::unique_ptr<Certificate> cert;
  {
    std::lock_guard<std::mutex> lock(g_certificatesMutex);
    // The pointer is only compared with the map's keys, never read, before it is known to be live.
    auto it = g_certificates.find(context);
    if (it == g_certificates.end()) {
      SetLastError(static_cast<DWORD>(E_INVALIDARG));
      return FALSE;
    }
    cert = std::move(it->second);
    g_certificates.erase(it);
  }
  return TRUE;
}

BOOL CryptImportPublicKeyInfoEx2(DWORD certEncodingType, PCERT_PUBLIC_KEY_INFO info, DWORD flags,
                                 void* auxInfo, BCRYPT_KEY_HANDLE* key) {
  // Cleared before the checks, so the caller finds null after every failure.
  if (key != nullptr) *key = nullptr;
  if ((certEncodingType & X509_ASN_ENCODING) == 0 || info == nullptr || key == nullptr ||
      info->Algorithm.pszObjId == nullptr ||
      (info->PublicKey.cbData != 0 && info->PublicKey.pbData == nullptr) ||
      (info->Algorithm.Parameters.cbData != 0 && info->Algorithm.Parameters.pbData == nullptr)) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  if (platform::ShouldFail("CryptImportPublicKeyInfoEx2")) {
    SetLastError(static_cast<DWORD>(E_FAIL));
    return FALSE;
  }
  // Reassemble the SubjectPublicKeyInfo from its parts and let OpenSSL decode it.
  EVP_PKEY* pkey = nullptr;
  if (ASN1_OBJECT* object = OBJ_txt2obj(info->Algorithm.pszObjId, 1)) {
    unsigned char* oidDer = nullptr;
    const int oidSize = i2d_ASN1_OBJECT(object, &oidDer);
    ASN1_OBJECT_free(object);
    if (oidSize > 0) {
      Bytes algorithm(oidDer, oidDer + oidSize);
      const BYTE* params = info->Algorithm.Parameters.pbData;
      algorithm.insert(algorithm.end(), params, params + info->Algorithm.Parameters.cbData);
      // Puts back the leading unused-bits byte that FillPublicKeyInfo removed.
      Bytes bits{static_cast<BYTE>(info->PublicKey.cUnusedBits & 7)};
      bits.insert(bits.end(), info->PublicKey.pbData,
                  info->PublicKey.pbData + info->PublicKey.cbData);
      Bytes content, spki;
      // The algorithm must come before the key bits, and both go inside one outer sequence. For a
      // 2048-bit RSA key, 13 algorithm bytes become 15 and 271 bit string bytes become 275; the
      // 290 together become 294 with the outer header.
      AppendDer(&content, kSequence, algorithm);
      AppendDer(&content, kBitString, bits);
      AppendDer(&spki, kSequence, content);
      const unsigned char* p = spki.data();
      pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
    }
    // Also reached when encoding the identifier failed; freeing null does nothing.
    OPENSSL_free(oidDer);
  }
  // An identifier that does not parse or encode and a key that OpenSSL refuses all end here with
  // the same error.
  if (pkey == nullptr) {
    SetLastError(static_cast<DWORD>(NTE_BAD_PUBLIC_KEY));
    return FALSE;
  }
  HANDLE handle = platform::AddHandle(new platform::PublicKey(pkey), 0);
  if (handle == nullptr) return FALSE;
  *key = handle;
  return TRUE;
}

NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE key) {
  // CloseHandle also closes handles of other kinds, such as XML documents, so the type is checked
  // first.
  if (platform::LookupHandleAs<platform::PublicKey>(key) == nullptr) return STATUS_INVALID_HANDLE;
  return CloseHandle(key) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}
