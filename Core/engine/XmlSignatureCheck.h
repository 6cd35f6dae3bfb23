// The configuration signature check: a configuration file is trusted only
// when its first XML signature verifies against one of the three
// certificates built into the module. The file is read once, and the check
// and the configuration reader work on exactly those bytes. The outcome is
// kept for the life of the process per path together with the bytes it was
// reached for: loading the same path with the same bytes again gets the
// stored answer, and changed bytes are checked again.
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
#include <memory>
#include <mutex>
#include <vector>

#include "Core/engine/ConfigLoadStatus.h"
#include "Core/engine/XmlDocumentBounds.h"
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
constexpr DWORD kMaxSignedFileBytes = kMaxDocumentBytes;

// The last answer for one path: the bytes that were checked and their status.
struct XmlSignatureCacheEntry {
  std::vector<BYTE> content;
  XmlSignatureStatus status = XmlSignatureUnreadable;
};

// Path (exact, case-sensitive) to the last check made for it.
extern std::map<ZNTWString, XmlSignatureCacheEntry> g_SignatureCache;  // guarded by g_SignatureCacheMutex
extern std::mutex g_SignatureCacheMutex;

// The loader's code for the document `data` (`size` bytes, read from the
// platform path `path`): 0 trusted, 6 unreadable, 4 not signed, 7 untrusted.
// Answers from the cache when the path's last check was of the same bytes;
// otherwise checks them and stores the answer for the path in place of the
// earlier one. Blocks while another thread's check runs.
ConfigLoadStatus GetCachedSignatureStatus(const ZNTWString& path, const BYTE* data, DWORD size);

// The same for the file at `path` as it is now: reads it once and answers for
// those bytes. A file that cannot be read is 6 and leaves the cache as it is.
ConfigLoadStatus GetCachedSignatureStatus(const ZNTWString& path);

// One uncached check of the document `data` of `size` bytes. A document
// beyond the limits of XmlDocumentBounds.h is unreadable.
XmlSignatureStatus CheckXmlSignatureData(const BYTE* data, DWORD size);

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
// which the caller frees with LocalFree. Only a regular file is opened (a
// FIFO or device is refused without waiting), and its size is checked before
// anything is allocated. Results:
//   S_OK            *buffer and *size hold the file's bytes
//   S_FALSE         the file is empty; *buffer is null and *size 0
//   E_OUTOFMEMORY   the buffer could not be allocated
//   HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE)  more than kMaxSignedFileBytes
//   HRESULT_FROM_WIN32(last error)  the file cannot be opened, sized or read
[[nodiscard]] HRESULT ReadWholeFile(const WCHAR* path, BYTE** buffer, DWORD* size);

// Frees a buffer of ReadWholeFile when it goes out of scope.
struct LocalBufferDeleter {
  void operator()(BYTE* buffer) const;
};
using LocalBuffer = std::unique_ptr<BYTE, LocalBufferDeleter>;

// A copy of the DER bytes of trusted certificate `index` (0, 1, 2); empty for
// an empty slot or an index of 3 or more.
std::vector<BYTE> GetTrustedCertificates(UINT32 index);
