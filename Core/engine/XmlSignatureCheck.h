// The configuration signature check: a configuration file is trusted only
// when its first XML signature verifies against one of the three
// certificates built into the module. The outcome is kept per path for the
// life of the process: a path is checked once, and every later load of it
// gets the stored answer, even when the file changed in between.
//
// Only each trusted certificate's subject public key is used: no chain, no
// validity period or revocation, no key information carried in the
// signature.
//
// Threads: GetCachedSignatureStatus may be called from any thread;
// g_SignatureCacheMutex serialises every lookup, and a check runs with it
// held, so a second caller for any path waits for the running check.
// CheckXmlSignature and VerifySignatureWithCertificates keep no state.
// Nothing here throws or logs: every failure becomes a status.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "Core/engine/ConfigLoadStatus.h"
#include "Platform/base/WinError.h"
#include "Platform/base/WinTypes.h"
#include "Platform/cryptxml/CryptXml.h"

// The outcome of one check.
enum XmlSignatureStatus : UINT32 {
  XmlSignatureTrusted = 0,     // the first signature verifies against a trusted certificate
  XmlSignatureUnreadable = 1,  // the file cannot be read or opened as an XML document
  XmlSignatureMissing = 2,     // the document contains no signature
  XmlSignatureUntrusted = 3,   // no trusted certificate verifies the first signature
};

// Files larger than this are not read: a configuration is a few kilobytes,
// and the whole file is held in memory while it is checked.
constexpr DWORD kMaxSignedFileBytes = 64u * 1024 * 1024;

// Path (exact, case-sensitive) to the status of its first check.
extern std::map<ZNTWString, XmlSignatureStatus> g_SignatureCache;  // guarded by g_SignatureCacheMutex
extern std::mutex g_SignatureCacheMutex;

// The loader's code for `path`: 0 trusted, 6 unreadable, 4 not signed, 7
// untrusted. Checks the file on the first call for a path, then answers from
// the cache. Blocks while another thread's check runs.
ConfigLoadStatus GetCachedSignatureStatus(const ZNTWString& path);

// One uncached check of the file at `path` (a platform path).
XmlSignatureStatus CheckXmlSignature(const WCHAR* path);

// The certificate loop over the first signature of an opened document:
// XmlSignatureMissing when the context lists no signature, else
// XmlSignatureTrusted as soon as one trusted certificate verifies it, else
// XmlSignatureUntrusted. A certificate that cannot be decoded, or whose key
// cannot be imported, is skipped.
XmlSignatureStatus VerifySignatureWithCertificates(HCRYPTXML cryptXml,
                                                   const CRYPT_XML_DOC_CTXT* context);

// Reads the whole file at `path` into a zero-filled buffer from LocalAlloc,
// which the caller frees with LocalFree. Results:
//   S_OK            *buffer and *size hold the file's bytes
//   S_FALSE         the file is empty; *buffer is null and *size 0
//   E_OUTOFMEMORY   the buffer could not be allocated
//   HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE)  more than kMaxSignedFileBytes
//   HRESULT_FROM_WIN32(last error)  the file cannot be opened, sized or read
[[nodiscard]] HRESULT ReadWholeFile(const WCHAR* path, BYTE** buffer, DWORD* size);

// A copy of the DER bytes of trusted certificate `index` (0, 1, 2); empty for
// an empty slot or an index of 3 or more.
std::vector<BYTE> GetTrustedCertificates(UINT32 index);
