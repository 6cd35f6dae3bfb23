/*
 * Checks XML signature verification, document opening, handle lifetimes and certificate import
 * through the public functions, using files from a fixture directory. Most cases start from a
 * correctly signed document and change one thing in memory, so a differing result can be traced to
 * that change. The helpers build such documents, import a key from a DER certificate, and run one
 * signature through open, context, verify, status and close, collecting the results in a plain
 * struct. Signature handles and the context belong to the open document, so tests use them before
 * closing it, while keys are destroyed separately. The larger tests are tables run in a loop, with
 * the case name added to failure messages.
 */
#include "Platform/cryptxml/CryptXml.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Platform/base/FaultInjection.h"
#include "Platform/cryptxml/Certificate.h"

namespace {

// Binary mode keeps the bytes exactly as stored, which DER and the signed XML both depend on. A
// file that can't be opened records a failure with its name but doesn't stop the test: the caller
// gets an empty string.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(ZNT_SIGNATURE_FIXTURES) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Changes only the first occurrence of `from`. If the pattern is absent, a failure is recorded and
// the text comes back unchanged, so a case can't silently run on an unmodified document after a
// fixture is edited.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The document with its (only) Signature element taken out and put in front
// of `before`.
std::string MoveSignature(const std::string& document, const std::string& before) {
  // The trailing space keeps the search from stopping at longer names such as SignatureValue or
  // SignatureMethod. It also means that the start tag must have a space right after its name.
  const size_t start = document.find("<Signature ");
  const std::string end = "</Signature>";
  // If the start tag was not found, `start` is npos and this search returns npos too, so the
  // single check below covers both a missing start and a missing end.
  const size_t stop = document.find(end, start);
  EXPECT_NE(stop, std::string::npos);
  if (stop == std::string::npos) return document;
  // The length includes the end tag: with `start` at 100 and `stop` at 900, the 12 characters of
  // the end tag make it 812.
  const std::string signature = document.substr(start, stop + end.size() - start);
  std::string rest = document;
  rest.erase(start, signature.size());
  // The insertion point is searched for after the element has been removed, so text inside the
  // signature can't be matched by mistake.
  return Replace(rest, before, signature + before);
}

HRESULT Open(const std::string& bytes, HCRYPTXML* handle) {
  // The blob borrows the string's buffer without copying it, and the cast is there because pbData
  // is not a pointer to const. An empty string gives cbData 0.
  CRYPT_XML_BLOB blob{CRYPT_XML_CHARSET_AUTO, static_cast<ULONG>(bytes.size()),
                      reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
  return CryptXmlOpenToDecode(nullptr, 0, nullptr, 0, &blob, handle);
}

// The subject public key of a fixture certificate (DER); null on failure.
BCRYPT_KEY_HANDLE ImportKey(const std::string& certificateName) {
  const std::string der = ReadFixture(certificateName);
  PCCERT_CONTEXT cert = CertCreateCertificateContext(
      X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
  if (cert == nullptr) return nullptr;
  // The import's return value is not examined here; a key that is still null is how callers learn
  // that it failed.
  BCRYPT_KEY_HANDLE key = nullptr;
  CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, &cert->pCertInfo->SubjectPublicKeyInfo,
                              CRYPT_OID_INFO_PUBKEY_SIGN_KEY_FLAG, nullptr, &key);
  // The key info passed to the import lives inside the certificate context, so the context may be
  // freed only after that call.
  CertFreeCertificateContext(cert);
  return key;
}

// The outcome of verifying signature `index` of a document with a key.
struct Outcome {
  // E_FAIL marks a step that has not run. A document that opens but has no signature at the
  // requested index gives openResult S_OK and verifyResult E_FAIL.
  HRESULT openResult = E_FAIL;
  ULONG signatures = 0;
  HRESULT verifyResult = E_FAIL;
  CRYPT_XML_STATUS status{};
};

// Runs the whole sequence for one signature and releases everything it opened, so the returned
// values hold no handles. An index past the last signature skips verification but still closes the
// document.
Outcome Verify(const std::string& document, const std::string& certificate, ULONG index = 0) {
  Outcome out;
  HCRYPTXML doc = nullptr;
  out.openResult = Open(document, &doc);
  // A failed open leaves no document to close, so returning here leaks nothing.
  if (FAILED(out.openResult)) return out;
  const CRYPT_XML_DOC_CTXT* context = nullptr;
  EXPECT_EQ(CryptXmlGetDocContext(doc, &context), S_OK);
  // The count is copied out because the context is valid only until the document is closed.
  out.signatures = context->cSignature;
  if (index < context->cSignature) {
    BCRYPT_KEY_HANDLE key = ImportKey(certificate);
    EXPECT_NE(key, nullptr);
    HCRYPTXML signature = context->rgpSignature[index]->hSignature;
    out.verifyResult = CryptXmlVerifySignature(signature, key, 0);
    // Filling with 0xAB proves that both status words get written. An untouched word would be
    // 0xABABABAB, which has the bits 0x8 and 0x10000 set: the info word would claim a valid digest
    // and signature, and the error word would be nonzero, so no table case could match by
    // accident.
    std::memset(&out.status, 0xAB, sizeof out.status);
    // The status is read even when verification returned an error, because refusals record their
    // reason there as well.
    EXPECT_EQ(CryptXmlGetStatus(signature, &out.status), S_OK);
    EXPECT_EQ(BCryptDestroyKey(key), STATUS_SUCCESS);
  }
  // The document is closed last, since the signature handle used above lives only as long as it
  // does.
  EXPECT_EQ(CryptXmlClose(doc), S_OK);
  return out;
}

// The combined mask is 0x00010008. Masking dwInfoStatus and comparing with this value demands both
// bits, whereas a nonzero test would accept either one.
constexpr DWORD kBothValid = CRYPT_XML_STATUS_SIGNATURE_VALID | CRYPT_XML_STATUS_DIGEST_VALID;

TEST(CryptXmlVerify, OutcomeOfEachSignatureAndKey) {
  // Replace and MoveSignature work on copies, so every case below starts from this same text and
  // no change carries over to the next.
  const std::string slot1 = ReadFixture("slot1.xml");
  struct Case {
    const char* name;
    std::string document;
    const char* certificate;
    ULONG index;
    HRESULT result;
    // Cases refused before digesting leave these two out, and are thereby expected to report
    // neither bit.
    bool digestValid = false;
    bool signatureValid = false;
  };
  // The two flags tell different failures apart. A wrong key, or a SignatureValue with AAAA put in
  // front (three extra zero bytes once decoded), leaves the document digest intact, so only the
  // signature fails. Changed content breaks the digest, and the signature is then not reported as
  // valid either: no row expects a valid signature with an invalid digest. The rows near the end
  // that still expect success mark the limit of the strict rules: whitespace between attributes,
  // the signature's place among the root's children and a comment before the root may all change.
  const Case cases[] = {
      {.name = "signed by the key", .document = slot1, .certificate = "development.cert.der",
       .index = 0, .result = S_OK, .digestValid = true, .signatureValid = true},
      {.name = "another key's signature", .document = slot1,
       .certificate = "test_slot2.cert.der", .index = 0, .result = S_OK, .digestValid = true,
       .signatureValid = false},
      {.name = "slot 2", .document = ReadFixture("slot2.xml"),
       .certificate = "test_slot2.cert.der", .index = 0, .result = S_OK, .digestValid = true,
       .signatureValid = true},
      {.name = "changed after signing",
       .document = Replace(slot1, "<control name=\"Gain\">3<", "<control name=\"Gain\">9<"),
       .certificate = "development.cert.der", .index = 0, .result = S_OK,
       .digestValid = false, .signatureValid = false},
      {.name = "attribute changed after signing",
       .document = Replace(slot1, "name=\"Music\"", "name=\"Movie\""),
       .certificate = "development.cert.der", .index = 0, .result = S_OK,
       .digestValid = false, .signatureValid = false},
      {.name = "signature value changed",
       .document = Replace(slot1, "<SignatureValue>", "<SignatureValue>AAAA"),
       .certificate = "development.cert.der", .index = 0, .result = S_OK, .digestValid = true,
       .signatureValid = false},
      // Each signature of a document verifies on its own.
      {.name = "first of two, untrusted", .document = ReadFixture("first-untrusted.xml"),
       .certificate = "development.cert.der", .index = 0, .result = S_OK,
       .digestValid = false, .signatureValid = false},
      {.name = "second of two, valid", .document = ReadFixture("first-untrusted.xml"),
       .certificate = "development.cert.der", .index = 1, .result = S_OK, .digestValid = true,
       .signatureValid = true},
      {.name = "first of two, valid", .document = ReadFixture("second-untrusted.xml"),
       .certificate = "development.cert.der", .index = 0, .result = S_OK, .digestValid = true,
       .signatureValid = true},
      // Valid as signatures go, but not over the whole document in the one
      // allowed way: refused before anything is digested.
      {.name = "one element only", .document = ReadFixture("one-element.xml"),
       .certificate = "development.cert.der", .index = 0,
       .result = CRYPT_XML_E_UNRESOLVED_REFERENCE},
      {.name = "a second reference", .document = ReadFixture("two-references.xml"),
       .certificate = "development.cert.der", .index = 0,
       .result = CRYPT_XML_E_UNRESOLVED_REFERENCE},
      {.name = "external reference", .document = ReadFixture("external-uri.xml"),
       .certificate = "development.cert.der", .index = 0,
       .result = CRYPT_XML_E_UNRESOLVED_REFERENCE},
      {.name = "filter transform", .document = ReadFixture("filter-transform.xml"),
       .certificate = "development.cert.der", .index = 0, .result = CRYPT_XML_E_TRANSFORM},
      {.name = "enveloped transform removed",
       .document = Replace(slot1,
                           "<Transform Algorithm=\"http://www.w3.org/2000/09/"
                           "xmldsig#enveloped-signature\"/>",
                           "<Transform Algorithm=\"http://www.w3.org/TR/2001/"
                           "REC-xml-c14n-20010315\"/>"),
       .certificate = "development.cert.der", .index = 0, .result = CRYPT_XML_E_TRANSFORM},
      // Comments are outside what a whole-document reference signs: none may
      // sit inside the root, where a reader could take one for a value.
      {.name = "comment added inside the root",
       .document = Replace(slot1, ">3</control>", ">3<!-- 12 --></control>"),
       .certificate = "development.cert.der", .index = 0, .result = CRYPT_XML_E_UNEXPECTED_XML},
      // Nor may anything else that the digest does not see but a reader
      // taking a control's last child node, or its attributes as written,
      // would: a value split by a CDATA section, a tab or line break in an
      // attribute value (read as a space here), or the signature moved into
      // a control, where it would become the control's last child.
      {.name = "value split by a CDATA section",
       .document = Replace(slot1, ">Music</control>", ">Mus<![CDATA[ic]]></control>"),
       .certificate = "development.cert.der", .index = 0, .result = CRYPT_XML_E_UNEXPECTED_XML},
      {.name = "empty CDATA section after a value",
       .document = Replace(slot1, ">3</control>", ">3<![CDATA[]]></control>"),
       .certificate = "development.cert.der", .index = 0, .result = CRYPT_XML_E_UNEXPECTED_XML},
      {.name = "tab in an attribute value",
       .document = Replace(slot1, "KAPO3-Operating Mode", "KAPO3-Operating\tMode"),
       .certificate = "development.cert.der", .index = 0, .result = CRYPT_XML_E_UNEXPECTED_XML},
      {.name = "line break in an attribute value",
       .document = Replace(slot1, "KAPO3-Operating Mode", "KAPO3-Operating\r\nMode"),
       .certificate = "development.cert.der", .index = 0, .result = CRYPT_XML_E_UNEXPECTED_XML},
      {.name = "signature moved into a control",
       .document = MoveSignature(slot1, "</control>\n  </operating_mode>"),
       .certificate = "development.cert.der", .index = 0, .result = CRYPT_XML_E_UNEXPECTED_XML},
      {.name = "tab between attributes",
       .document = Replace(slot1, "<operating_mode Id", "<operating_mode\tId"),
       .certificate = "development.cert.der", .index = 0, .result = S_OK, .digestValid = true,
       .signatureValid = true},
      {.name = "signature moved to the front of the root",
       .document = MoveSignature(slot1, "\n  <properties>"),
       .certificate = "development.cert.der", .index = 0, .result = S_OK, .digestValid = true,
       .signatureValid = true},
      {.name = "comment before the root",
       .document = Replace(slot1, "<znt_configuration>", "<!-- note --><znt_configuration>"),
       .certificate = "development.cert.der", .index = 0, .result = S_OK, .digestValid = true,
       .signatureValid = true},
      {.name = "signature method not offered",
       .document = Replace(slot1, "xmldsig-more#rsa-sha256", "xmldsig#hmac-sha1"),
       .certificate = "development.cert.der", .index = 0, .result = CRYPT_XML_E_VERIFY_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = Verify(c.document, c.certificate, c.index);
    // These two are assertions because without an open document and an existing index the helper
    // returns its initial values, and the comparisons below would say nothing about verification.
    ASSERT_EQ(out.openResult, S_OK);
    ASSERT_GT(out.signatures, c.index);
    EXPECT_EQ(out.verifyResult, c.result);
    // The bits are tested one at a time, so other information bits, such as the one for an
    // internal reference, may be set without failing a case.
    const bool digest = (out.status.dwInfoStatus & CRYPT_XML_STATUS_DIGEST_VALID) != 0;
    const bool signature = (out.status.dwInfoStatus & CRYPT_XML_STATUS_SIGNATURE_VALID) != 0;
    EXPECT_EQ(digest, c.digestValid);
    EXPECT_EQ(signature, c.signatureValid);
    // The error word is clear exactly when the signature is fully valid.
    EXPECT_EQ(out.status.dwErrorStatus == 0, c.digestValid && c.signatureValid)
        << std::hex << out.status.dwErrorStatus;
  }
}

TEST(CryptXmlOpen, RefusesWhatIsNotOneSafeDocument) {
  const std::string slot1 = ReadFixture("slot1.xml");
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  // Inserts the DOCTYPE after the XML declaration, because a declaration is allowed only at the
  // very start of a document. Put in front of it, the DOCTYPE would make the text malformed and
  // the case would be refused for the wrong reason.
  auto withDoctype = [&](const std::string& doctype) {
    return Replace(slot1, declaration, declaration + "\n" + doctype);
  };
  struct Case {
    const char* name;
    std::string bytes;
    HRESULT result;
  };
  // Byte strings containing zeros are given an explicit length, 6 and 10 here; without it the
  // first would end at its leading zero and be tested as empty input, which has a different result
  // code. The nested entities would expand to 8 characters for a, 7 * 8 = 56 for b, 8 * 56 = 448
  // for c and 4 * 448 = 1792 in the root. The last rows are accepted, showing that a UTF-8
  // byte-order mark, a lower-case encoding name and a missing declaration are no grounds for
  // refusal.
  const Case cases[] = {
      {.name = "not XML", .bytes = "this is no XML", .result = CRYPT_XML_E_ENCODING},
      {.name = "binary", .bytes = std::string("\x00\x01\xFF\xFE\x00<", 6),
       .result = CRYPT_XML_E_ENCODING},
      {.name = "cut short", .bytes = slot1.substr(0, slot1.size() / 2),
       .result = CRYPT_XML_E_ENCODING},
      {.name = "two roots", .bytes = "<a/><b/>", .result = CRYPT_XML_E_ENCODING},
      {.name = "undeclared entity", .bytes = "<a>&x;</a>", .result = CRYPT_XML_E_ENCODING},
      // A DOCTYPE sits outside what canonicalisation signs, so a signed file
      // could gain one unnoticed; any that declares entities or names an
      // external subset is refused even when nothing refers to it.
      {.name = "external entity",
       .bytes = withDoctype("<!DOCTYPE znt_configuration [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"),
       .result = CRYPT_XML_E_ENCODING},
      {.name = "internal entity",
       .bytes = withDoctype("<!DOCTYPE znt_configuration [<!ENTITY x \"text\">]>"),
       .result = CRYPT_XML_E_ENCODING},
      {.name = "parameter entity",
       .bytes = withDoctype("<!DOCTYPE znt_configuration [<!ENTITY % p \"\">]>"),
       .result = CRYPT_XML_E_ENCODING},
      {.name = "unparsed entity",
       .bytes = withDoctype("<!DOCTYPE znt_configuration [<!NOTATION n SYSTEM \"n\">"
                            "<!ENTITY u SYSTEM \"u\" NDATA n>]>"),
       .result = CRYPT_XML_E_ENCODING},
      {.name = "external subset",
       .bytes = withDoctype("<!DOCTYPE znt_configuration SYSTEM \"http://example.invalid/c.dtd\">"),
       .result = CRYPT_XML_E_ENCODING},
      {.name = "public external subset",
       .bytes = withDoctype("<!DOCTYPE znt_configuration PUBLIC \"-//x//y\" \"c.dtd\">"),
       .result = CRYPT_XML_E_ENCODING},
      {.name = "nested entities",
       .bytes = "<!DOCTYPE a [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;\">"
                "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]><a>&c;&c;&c;&c;</a>",
       .result = CRYPT_XML_E_ENCODING},
      // A reader that ends a DOCTYPE at its first '>' would take an element
      // in a comment or processing instruction of the internal subset for
      // the root: no DOCTYPE is accepted.
      {.name = "root hidden in a DOCTYPE comment",
       .bytes = withDoctype("<!DOCTYPE znt_configuration [<!-- ><znt_configuration/> -->]>"),
       .result = CRYPT_XML_E_ENCODING},
      {.name = "root hidden in a DOCTYPE processing instruction",
       .bytes = withDoctype("<!DOCTYPE znt_configuration [<?x ><znt_configuration/>?>]>"),
       .result = CRYPT_XML_E_ENCODING},
      {.name = "DOCTYPE without declarations", .bytes = withDoctype("<!DOCTYPE znt_configuration>"),
       .result = CRYPT_XML_E_ENCODING},
      // Readers of the configuration take its bytes as UTF-8: a document in
      // another encoding, such as one whose escape sequences decode to
      // nothing, would read differently.
      {.name = "ISO-2022-JP",
       .bytes = Replace(Replace(slot1, "encoding=\"UTF-8\"", "encoding=\"ISO-2022-JP\""),
                        "KAPO3-Operating Mode", "KAPO3-\x1B(BOperating Mode"),
       .result = CRYPT_XML_E_ENCODING},
      {.name = "Latin-1", .bytes = Replace(slot1, "encoding=\"UTF-8\"", "encoding=\"ISO-8859-1\""),
       .result = CRYPT_XML_E_ENCODING},
      {.name = "UTF-16 with byte-order mark", .bytes = std::string("\xFF\xFE<\0a\0/\0>\0", 10),
       .result = CRYPT_XML_E_ENCODING},
      {.name = "UTF-8 with byte-order mark", .bytes = "\xEF\xBB\xBF" + slot1, .result = S_OK},
      {.name = "UTF-8 in lower case",
       .bytes = Replace(slot1, "encoding=\"UTF-8\"", "encoding=\"utf-8\""), .result = S_OK},
      {.name = "no declaration", .bytes = Replace(slot1, declaration, ""), .result = S_OK},
      {.name = "signed document", .bytes = slot1, .result = S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from a value that is not null makes the null check below meaningful: it passes only
    // if a failing open clears the output itself.
    HCRYPTXML doc = reinterpret_cast<HCRYPTXML>(0x1234);
    EXPECT_EQ(Open(c.bytes, &doc), c.result);
    if (SUCCEEDED(c.result)) {
      // Closing releases the handle and also proves that the returned value was a real open
      // document.
      EXPECT_EQ(CryptXmlClose(doc), S_OK);
    } else {
      EXPECT_EQ(doc, nullptr);
    }
  }
}

// Each call breaks one argument rule while the rest stay acceptable, so the result code can be
// tied to that argument.
TEST(CryptXmlOpen, BadArguments) {
  BYTE byte = '<';
  HCRYPTXML doc = nullptr;
  // The pointer is good and only the size is zero; the next blob is the reverse, a size of one
  // with no data.
  CRYPT_XML_BLOB empty{CRYPT_XML_CHARSET_AUTO, 0, &byte};
  EXPECT_EQ(CryptXmlOpenToDecode(nullptr, 0, nullptr, 0, &empty, &doc), E_INVALIDARG);
  CRYPT_XML_BLOB noData{CRYPT_XML_CHARSET_AUTO, 1, nullptr};
  EXPECT_EQ(CryptXmlOpenToDecode(nullptr, 0, nullptr, 0, &noData, &doc), E_INVALIDARG);
  // A lone '<' is not well-formed XML either, yet the calls using this blob expect E_INVALIDARG
  // and not CRYPT_XML_E_ENCODING. Arguments must therefore be checked before parsing begins.
  CRYPT_XML_BLOB one{CRYPT_XML_CHARSET_AUTO, 1, &byte};
  EXPECT_EQ(CryptXmlOpenToDecode(nullptr, 1, nullptr, 0, &one, &doc), E_INVALIDARG);
  EXPECT_EQ(CryptXmlOpenToDecode(nullptr, 0, nullptr, 0, nullptr, &doc), E_INVALIDARG);
  EXPECT_EQ(CryptXmlOpenToDecode(nullptr, 0, nullptr, 0, &one, nullptr), E_INVALIDARG);
  // The size is refused before any byte is read.
  CRYPT_XML_BLOB huge{CRYPT_XML_CHARSET_AUTO, 0x80000000u, &byte};
  // 0x80000000 is 2^31, one more than the largest size accepted. The buffer really holds a single
  // byte, so reading the claimed length would run far past it.
  EXPECT_EQ(CryptXmlOpenToDecode(nullptr, 0, nullptr, 0, &huge, &doc), CRYPT_XML_E_LARGE);
}

TEST(CryptXmlOpen, ListsSignaturesInDocumentOrder) {
  struct Case {
    const char* name;
    std::string bytes;
    ULONG signatures = 0;
    // Stays 0 for the unsigned rows and for the row whose Signature elements are empty and so
    // contain no Reference.
    ULONG firstReferences = 0;
  };
  // Signatures are found at any depth and recognised by namespace together with name: an element
  // called Signature in urn:x or in no namespace is not counted. Empty Signature elements are
  // still listed, so opening a document doesn't require its signatures to be usable; that is
  // decided at verification.
  const Case cases[] = {
      {.name = "unsigned", .bytes = ReadFixture("unsigned.xml"), .signatures = 0},
      {.name = "one", .bytes = ReadFixture("slot1.xml"), .signatures = 1, .firstReferences = 1},
      {.name = "two", .bytes = ReadFixture("first-untrusted.xml"), .signatures = 2,
       .firstReferences = 1},
      {.name = "two references", .bytes = ReadFixture("two-references.xml"), .signatures = 1,
       .firstReferences = 2},
      {.name = "deep inside",
       .bytes = "<a><b><c/><Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"/></b>"
                "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"/></a>",
       .signatures = 2},
      {.name = "other namespace", .bytes = "<a><Signature xmlns=\"urn:x\"/><Signature/></a>",
       .signatures = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HCRYPTXML doc = nullptr;
    ASSERT_EQ(Open(c.bytes, &doc), S_OK);
    const CRYPT_XML_DOC_CTXT* context = nullptr;
    ASSERT_EQ(CryptXmlGetDocContext(doc, &context), S_OK);
    // The context carries the same handle that the open returned, so code holding only the context
    // can still close the document.
    EXPECT_EQ(context->hDocCtxt, doc);
    // This must stop the test on a mismatch, because the loop below indexes the array up to the
    // expected count.
    ASSERT_EQ(context->cSignature, c.signatures);
    for (ULONG i = 0; i < c.signatures; ++i) {
      CRYPT_XML_STATUS status{};
      // Nothing verified yet.
      EXPECT_EQ(CryptXmlGetStatus(context->rgpSignature[i]->hSignature, &status), S_OK);
      EXPECT_EQ(status.dwInfoStatus, 0u);
      EXPECT_EQ(status.dwErrorStatus, 0u);
    }
    // An unsigned document has no element 0 to look at.
    if (c.signatures > 0)
      EXPECT_EQ(context->rgpSignature[0]->SignedInfo.cReference, c.firstReferences);
    EXPECT_EQ(CryptXmlClose(doc), S_OK);
  }
}

TEST(CryptXmlHandles, CloseEndsTheDocumentAndItsSignatures) {
  HCRYPTXML doc = nullptr;
  ASSERT_EQ(Open(ReadFixture("slot1.xml"), &doc), S_OK);
  const CRYPT_XML_DOC_CTXT* context = nullptr;
  ASSERT_EQ(CryptXmlGetDocContext(doc, &context), S_OK);
  // Saved now because the context may not be read once the document is closed, while the stale
  // handle value is needed for the checks after that.
  HCRYPTXML signature = context->rgpSignature[0]->hSignature;
  BCRYPT_KEY_HANDLE key = ImportKey("development.cert.der");
  ASSERT_NE(key, nullptr);

  // A signature handle is no document and a document handle no signature.
  EXPECT_EQ(CryptXmlGetDocContext(signature, &context), CRYPT_XML_E_HANDLE);
  // Both handles are live here, so the refusal comes from the kind of object behind the first one
  // and not from a closed handle.
  EXPECT_EQ(CryptXmlVerifySignature(doc, key, 0), CRYPT_XML_E_HANDLE);
  EXPECT_EQ(CryptXmlVerifySignature(signature, nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(CryptXmlVerifySignature(signature, key, 1), E_INVALIDARG);
  // A signature can't be closed on its own. The refused call also leaves the document open, as the
  // successful close below shows.
  EXPECT_EQ(CryptXmlClose(signature), CRYPT_XML_E_HANDLE);

  EXPECT_EQ(CryptXmlClose(doc), S_OK);
  CRYPT_XML_STATUS status{};
  // The key is still live, so CRYPT_XML_E_HANDLE can only concern the signature, which ended
  // together with its document.
  EXPECT_EQ(CryptXmlVerifySignature(signature, key, 0), CRYPT_XML_E_HANDLE);
  EXPECT_EQ(CryptXmlGetStatus(signature, &status), CRYPT_XML_E_HANDLE);
  EXPECT_EQ(CryptXmlGetDocContext(doc, &context), CRYPT_XML_E_HANDLE);
  // A second close reports an error, so callers can tell a stale document handle from an open one.
  EXPECT_EQ(CryptXmlClose(doc), CRYPT_XML_E_HANDLE);
  // Keys are independent of documents: this one survived the close above and has to be destroyed
  // by its owner, exactly once, as the next line confirms.
  EXPECT_EQ(BCryptDestroyKey(key), STATUS_SUCCESS);
  EXPECT_EQ(BCryptDestroyKey(key), STATUS_INVALID_HANDLE);
}

TEST(Certificates, ContextDescribesTheSubjectPublicKey) {
  const std::string der = ReadFixture("development.cert.der");
  const auto* bytes = reinterpret_cast<const BYTE*>(der.data());
  PCCERT_CONTEXT cert =
      CertCreateCertificateContext(X509_ASN_ENCODING, bytes, static_cast<DWORD>(der.size()));
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(cert->dwCertEncodingType, X509_ASN_ENCODING);
  // The sizes must agree before the comparison below, which reads der.size() bytes from both
  // buffers.
  ASSERT_EQ(cert->cbCertEncoded, der.size());
  EXPECT_EQ(std::memcmp(cert->pbCertEncoded, bytes, der.size()), 0);
  EXPECT_NE(cert->pbCertEncoded, bytes);  // a copy
  // X.509 numbers versions from zero, so 2 means a version 3 certificate.
  EXPECT_EQ(cert->pCertInfo->dwVersion, 2u);
  // This refers to memory inside the context, so it may not be used after the context is freed
  // below.
  const CERT_PUBLIC_KEY_INFO& info = cert->pCertInfo->SubjectPublicKeyInfo;
  EXPECT_STREQ(info.Algorithm.pszObjId, "1.2.840.113549.1.1.1");  // RSA
  // A DER-encoded key fills whole bytes, leaving no unused bits at the end of the bit string.
  EXPECT_EQ(info.PublicKey.cUnusedBits, 0u);
  // 2048 bits are 256 bytes for the modulus alone; the exponent and the DER tags and lengths
  // around both numbers push the total above that.
  EXPECT_GT(info.PublicKey.cbData, 256u);  // a 2048-bit modulus inside
  // The key outlives its context.
  BCRYPT_KEY_HANDLE key = nullptr;
  ASSERT_TRUE(CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING,
                                          &cert->pCertInfo->SubjectPublicKeyInfo,
                                          CRYPT_OID_INFO_PUBKEY_SIGN_KEY_FLAG, nullptr, &key));
  EXPECT_TRUE(CertFreeCertificateContext(cert));
  EXPECT_EQ(Verify(ReadFixture("slot1.xml"), "development.cert.der").status.dwInfoStatus &
                kBothValid,
            kBothValid);
  // Success here shows that freeing the certificate context did not invalidate the key handle.
  EXPECT_EQ(BCryptDestroyKey(key), STATUS_SUCCESS);
}

TEST(Certificates, DecodingAndImportFailures) {
  std::string der = ReadFixture("development.cert.der");
  // The encoding defaults to the supported one, so that only the table's last row has to differ in
  // it.
  auto create = [](const std::string& b, DWORD encoding = X509_ASN_ENCODING) {
    return CertCreateCertificateContext(encoding, reinterpret_cast<const BYTE*>(b.data()),
                                        static_cast<DWORD>(b.size()));
  };
  struct Case {
    const char* name;
    std::string bytes;
    DWORD encoding;
  };
  // The input must be exactly one certificate: one byte too few and one byte too many are both
  // refused. The last row passes intact bytes, so there only the encoding argument can be the
  // cause.
  const Case cases[] = {
      {.name = "empty", .bytes = "", .encoding = X509_ASN_ENCODING},
      {.name = "garbage", .bytes = "not a certificate", .encoding = X509_ASN_ENCODING},
      {.name = "cut short", .bytes = der.substr(0, der.size() - 1), .encoding = X509_ASN_ENCODING},
      {.name = "trailing bytes", .bytes = der + "x", .encoding = X509_ASN_ENCODING},
      {.name = "other encoding", .bytes = der, .encoding = 0x10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(create(c.bytes, c.encoding), nullptr);
  }
  {
    // The bytes are valid, as the same call succeeds right after this block, so the null result
    // comes from the injected failure. The injection lasts only as long as this object's scope.
    platform::ScopedFailure failure("CertCreateCertificateContext");
    EXPECT_EQ(create(der), nullptr);
  }
  PCCERT_CONTEXT cert = create(der);
  ASSERT_NE(cert, nullptr);
  // A value that is not null shows that a failed import resets the output, and doesn't merely
  // leave it alone.
  BCRYPT_KEY_HANDLE key = reinterpret_cast<BCRYPT_KEY_HANDLE>(0x1);
  {
    platform::ScopedFailure failure("CryptImportPublicKeyInfoEx2");
    EXPECT_FALSE(CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING,
                                             &cert->pCertInfo->SubjectPublicKeyInfo, 0, nullptr,
                                             &key));
    EXPECT_EQ(key, nullptr);
  }
  // A damaged key is refused, not imported.
  CERT_PUBLIC_KEY_INFO damaged = cert->pCertInfo->SubjectPublicKeyInfo;
  // Copies the first half of the encoded key, so its DER header promises more bytes than are
  // there. The vector must stay alive during the import, because the structure only points into
  // it.
  std::vector<BYTE> half(damaged.PublicKey.pbData,
                         damaged.PublicKey.pbData + damaged.PublicKey.cbData / 2);
  // Only the local structure is redirected to the shortened copy. The certificate's own key info
  // keeps its pointers and can be used again below.
  damaged.PublicKey = {static_cast<DWORD>(half.size()), half.data(), 0};
  EXPECT_FALSE(CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, &damaged, 0, nullptr, &key));
  // Restores the intact key first, so that the next refusal is due to the unknown algorithm
  // identifier alone.
  damaged = cert->pCertInfo->SubjectPublicKeyInfo;
  char unknownOid[] = "1.2.3.4";
  damaged.Algorithm.pszObjId = unknownOid;
  EXPECT_FALSE(CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, &damaged, 0, nullptr, &key));
  EXPECT_FALSE(CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, nullptr, 0, nullptr, &key));

  // Freed only now because the structures above still pointed into it. Freeing the same context
  // again reports failure, while freeing null counts as success.
  EXPECT_TRUE(CertFreeCertificateContext(cert));
  EXPECT_FALSE(CertFreeCertificateContext(cert));
  EXPECT_TRUE(CertFreeCertificateContext(nullptr));
  // A null key is an invalid handle, unlike a null certificate context, so callers can't destroy a
  // key unconditionally and expect success.
  EXPECT_EQ(BCryptDestroyKey(nullptr), STATUS_INVALID_HANDLE);
}

}  // namespace
