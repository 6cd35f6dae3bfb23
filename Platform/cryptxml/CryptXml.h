// XML digital signatures: opening a document for signature decoding, its
// signatures in document order, verifying one with a given public key and
// reading the outcome as status bits.
//
// Verification takes only the standard safe form of an enveloped signature:
//   - the document is parsed without reaching the network or any other file:
//     no DTD is loaded, no entity is substituted, no XInclude is processed; a
//     document whose DOCTYPE has an external subset or declares entities is
//     not opened at all;
//   - a signature counts only when its SignedInfo holds exactly one
//     reference, URI="" (the whole document), with the enveloped-signature
//     transform and otherwise canonicalisations only (inclusive 1.0 and 1.1,
//     exclusive, each with or without comments); nothing outside the document
//     is ever dereferenced;
//   - the root element holds no comment: a reference to the whole document
//     leaves comments out of what it signs, so they could be added or
//     changed after signing;
//   - the key is the one the caller passes; key information carried in the
//     signature (KeyInfo, RetrievalMethod, certificates) is never used.
// A signature that breaks these rules verifies as invalid.
//
// Handles: CryptXmlOpenToDecode gives a document handle; its signatures'
// handles (hSignature in the document context) live until CryptXmlClose of
// the document. A document handle is used by one thread at a time; different
// documents may be used on different threads.
#pragma once

#include "Platform/base/WinError.h"
#include "Platform/base/WinTypes.h"
#include "Platform/cryptxml/Certificate.h"

using HCRYPTXML = void*;

enum CRYPT_XML_CHARSET : DWORD {
  CRYPT_XML_CHARSET_AUTO = 0,  // from the byte-order mark or the XML declaration
};

struct CRYPT_XML_BLOB {
  CRYPT_XML_CHARSET dwCharset;
  ULONG cbData;
  BYTE* pbData;
};

struct CRYPT_XML_DATA_BLOB {
  ULONG cbData;
  BYTE* pbData;
};

// Configuration and properties of a decoding; none are offered here.
struct CRYPT_XML_TRANSFORM_CHAIN_CONFIG;
struct CRYPT_XML_PROPERTY;
struct CRYPT_XML_KEY_INFO;
struct CRYPT_XML_OBJECT;

struct CRYPT_XML_SIGNED_INFO {
  ULONG cbSize;
  LPCWSTR wszId;     // always null here
  ULONG cReference;  // number of Reference elements
};

struct CRYPT_XML_SIGNATURE {
  ULONG cbSize;
  HCRYPTXML hSignature;  // for CryptXmlVerifySignature and CryptXmlGetStatus
  LPCWSTR wszId;         // always null here
  CRYPT_XML_SIGNED_INFO SignedInfo;
  CRYPT_XML_DATA_BLOB SignatureValue;  // always empty here
  CRYPT_XML_KEY_INFO* pKeyInfo;        // always null: key information is not used
  ULONG cObject;
  CRYPT_XML_OBJECT** rgpObject;
};
using PCRYPT_XML_SIGNATURE = CRYPT_XML_SIGNATURE*;

struct CRYPT_XML_DOC_CTXT {
  ULONG cbSize;
  HCRYPTXML hDocCtxt;
  CRYPT_XML_TRANSFORM_CHAIN_CONFIG* pTransformsConfig;  // always null here
  ULONG cSignature;
  PCRYPT_XML_SIGNATURE* rgpSignature;  // in document order
};

struct CRYPT_XML_STATUS {
  ULONG cbSize;
  DWORD dwErrorStatus;
  DWORD dwInfoStatus;
};

// dwErrorStatus bits.
constexpr DWORD CRYPT_XML_STATUS_NO_ERROR = 0x00000000;
constexpr DWORD CRYPT_XML_STATUS_ERROR_NOT_RESOLVED = 0x00000001;  // a reference other than URI=""
constexpr DWORD CRYPT_XML_STATUS_ERROR_DIGEST_INVALID = 0x00000002;
constexpr DWORD CRYPT_XML_STATUS_ERROR_NOT_SUPPORTED_ALGORITHM = 0x00000004;
constexpr DWORD CRYPT_XML_STATUS_ERROR_NOT_SUPPORTED_TRANSFORM = 0x00000008;
constexpr DWORD CRYPT_XML_STATUS_ERROR_SIGNATURE_INVALID = 0x00010000;
// dwInfoStatus bits.
constexpr DWORD CRYPT_XML_STATUS_INTERNAL_REFERENCE = 0x00000001;
constexpr DWORD CRYPT_XML_STATUS_DIGEST_VALID = 0x00000008;  // every reference digest matches
constexpr DWORD CRYPT_XML_STATUS_SIGNATURE_VALID = 0x00010000;  // the signature value verifies

constexpr HRESULT CRYPT_XML_E_LARGE = MakeHResult(0x80092101u);
constexpr HRESULT CRYPT_XML_E_ENCODING = MakeHResult(0x80092103u);
constexpr HRESULT CRYPT_XML_E_TRANSFORM = MakeHResult(0x80092105u);
constexpr HRESULT CRYPT_XML_E_HANDLE = MakeHResult(0x80092106u);
constexpr HRESULT CRYPT_XML_E_UNRESOLVED_REFERENCE = MakeHResult(0x80092108u);
constexpr HRESULT CRYPT_XML_E_VERIFY_FAILED = MakeHResult(0x8009210Du);
constexpr HRESULT CRYPT_XML_E_UNEXPECTED_XML = MakeHResult(0x80092110u);

// Parses `encoded` as an XML document for signature decoding. `config` and
// `properties` must be null and `flags` 0. A document without any signature
// opens (its context lists none). Results:
//   S_OK                *cryptXml holds the document handle
//   E_INVALIDARG        null or empty input, a charset other than automatic,
//                       or an unsupported configuration, flag or property
//   CRYPT_XML_E_LARGE   more bytes than the parser takes (2^31 - 1)
//   CRYPT_XML_E_ENCODING the bytes are not one well-formed UTF-8 XML document,
//                       or it has a DOCTYPE
//   E_OUTOFMEMORY       the handle table is full
HRESULT CryptXmlOpenToDecode(const CRYPT_XML_TRANSFORM_CHAIN_CONFIG* config, DWORD flags,
                             const CRYPT_XML_PROPERTY* properties, ULONG propertyCount,
                             const CRYPT_XML_BLOB* encoded, HCRYPTXML* cryptXml);

// The context of a document handle, valid until CryptXmlClose. Results: S_OK;
// E_INVALIDARG for a null out-pointer; CRYPT_XML_E_HANDLE for a handle that is
// no open document.
HRESULT CryptXmlGetDocContext(HCRYPTXML cryptXml, const CRYPT_XML_DOC_CTXT** context);

// Verifies one signature with `key` (from CryptImportPublicKeyInfoEx2); flags
// must be 0. The outcome goes to the signature's status (CryptXmlGetStatus);
// a verification that ran returns S_OK whatever it found. Results:
//   S_OK                             verification ran; read the status
//   CRYPT_XML_E_UNRESOLVED_REFERENCE not one reference with URI="" (status
//                                    CRYPT_XML_STATUS_ERROR_NOT_RESOLVED)
//   CRYPT_XML_E_TRANSFORM            a transform other than the enveloped
//                                    signature and canonicalisations, or no
//                                    enveloped transform (status ..._NOT_SUPPORTED_TRANSFORM)
//   CRYPT_XML_E_UNEXPECTED_XML       content the digest does not see as a reader
//                                    may: a comment or CDATA section inside the
//                                    root element, a tab or line break in an
//                                    attribute value, or the signature not
//                                    directly under the root (status ..._DIGEST_INVALID)
//   CRYPT_XML_E_VERIFY_FAILED        the signature could not be processed: a
//                                    malformed element, an algorithm not offered or
//                                    not matching the key (status ..._NOT_SUPPORTED_ALGORITHM)
//   CRYPT_XML_E_HANDLE               no signature handle of an open document
//   E_INVALIDARG                     no live key, or flags
HRESULT CryptXmlVerifySignature(HCRYPTXML signature, BCRYPT_KEY_HANDLE key, DWORD flags);

// The status of a signature's last verification (both words 0 before the
// first). Results: S_OK; E_INVALIDARG for a null status; CRYPT_XML_E_HANDLE for
// a handle that is no signature of an open document.
HRESULT CryptXmlGetStatus(HCRYPTXML signature, CRYPT_XML_STATUS* status);

// Closes a document handle and the handles of its signatures. Results: S_OK;
// CRYPT_XML_E_HANDLE for a handle that is no open document.
HRESULT CryptXmlClose(HCRYPTXML cryptXml);
