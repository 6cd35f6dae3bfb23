// Certificates and public keys: decoding a DER X.509 certificate into a
// certificate context, importing its subject public key for signature
// verification, and freeing both. Nothing here builds chains or looks at
// validity periods or revocation: a context only describes the certificate,
// and the imported key is the certificate's subject public key and nothing else.
//
// Ownership: the caller frees a context with CertFreeCertificateContext and a
// key with BCryptDestroyKey; a key stays valid after its context is freed.
// Fault points: "CertCreateCertificateContext" and "CryptImportPublicKeyInfoEx2"
// make the next call fail.
//
// Threads: any thread; a context or key may be used from several threads.
#pragma once

#include "Platform/base/WinError.h"
#include "Platform/base/WinTypes.h"

using NTSTATUS = LONG;
constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008u);

constexpr HRESULT CRYPT_E_ASN1_BADTAG = MakeHResult(0x8009310Bu);
constexpr HRESULT NTE_BAD_PUBLIC_KEY = MakeHResult(0x80090015u);

constexpr DWORD X509_ASN_ENCODING = 0x00000001;
constexpr DWORD CRYPT_OID_INFO_PUBKEY_SIGN_KEY_FLAG = 0x80000000u;

// A public key for verification; 0 is no key.
using BCRYPT_KEY_HANDLE = void*;
using HCERTSTORE = void*;

struct CRYPT_DATA_BLOB {
  DWORD cbData;
  BYTE* pbData;
};
using CRYPT_OBJID_BLOB = CRYPT_DATA_BLOB;

struct CRYPT_BIT_STRING_BLOB {
  DWORD cbData;
  BYTE* pbData;
  DWORD cUnusedBits;
};

struct CRYPT_ALGORITHM_IDENTIFIER {
  LPSTR pszObjId;               // dotted object identifier, e.g. "1.2.840.113549.1.1.1"
  CRYPT_OBJID_BLOB Parameters;  // DER of the algorithm's parameters; may be empty
};

struct CERT_PUBLIC_KEY_INFO {
  CRYPT_ALGORITHM_IDENTIFIER Algorithm;
  CRYPT_BIT_STRING_BLOB PublicKey;
};
using PCERT_PUBLIC_KEY_INFO = CERT_PUBLIC_KEY_INFO*;

// The parts of a certificate that a context describes here.
struct CERT_INFO {
  DWORD dwVersion;  // 0 for v1 up to 2 for v3
  CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
};
using PCERT_INFO = CERT_INFO*;

struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;  // a copy of the certificate's DER
  DWORD cbCertEncoded;
  PCERT_INFO pCertInfo;
  HCERTSTORE hCertStore;  // always null: contexts here belong to no store
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

// Decodes one DER certificate. Results: the context, or null with last error
//   E_INVALIDARG          an encoding type without X509_ASN_ENCODING, or no bytes
//   CRYPT_E_ASN1_BADTAG   the bytes are not one whole DER certificate
//   E_FAIL                an injected failure
PCCERT_CONTEXT CertCreateCertificateContext(DWORD certEncodingType, const BYTE* certEncoded,
                                            DWORD certEncodedSize);

// Frees a context of CertCreateCertificateContext; null is allowed. Results:
// TRUE; FALSE with E_INVALIDARG for a pointer that is no live context.
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);

// Imports a subject public key (RSA, EC) for verification into *key.
// `flags` and `auxInfo` are accepted and not used. Results: TRUE; FALSE with
// last error
//   E_INVALIDARG          a null argument or another encoding type
//   NTE_BAD_PUBLIC_KEY    the key cannot be decoded
//   E_FAIL                an injected failure
BOOL CryptImportPublicKeyInfoEx2(DWORD certEncodingType, PCERT_PUBLIC_KEY_INFO info, DWORD flags,
                                 void* auxInfo, BCRYPT_KEY_HANDLE* key);

// Destroys a key. Results: STATUS_SUCCESS; STATUS_INVALID_HANDLE for a value
// that is no live key.
NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE key);
