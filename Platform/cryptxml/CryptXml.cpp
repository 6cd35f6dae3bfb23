#include "Platform/cryptxml/CryptXml.h"

#include "Platform/cryptxml/DocumentShape.h"

#include <openssl/crypto.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <xmlsec/crypto.h>
#include <xmlsec/openssl/evp.h>
#include <xmlsec/errors.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "Platform/base/Handle.h"
#include "Platform/cryptxml/PublicKey.h"

namespace {

constexpr const char kDsigNamespace[] = "http://www.w3.org/2000/09/xmldsig#";
constexpr const char kEnvelopedTransform[] = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";

// Canonicalisations a Reference may apply after the enveloped transform.
constexpr const char* kCanonicalisations[] = {
    "http://www.w3.org/TR/2001/REC-xml-c14n-20010315",
    "http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments",
    "http://www.w3.org/2006/12/xml-c14n11",
    "http://www.w3.org/2006/12/xml-c14n11#WithComments",
    "http://www.w3.org/2001/10/xml-exc-c14n#",
    "http://www.w3.org/2001/10/xml-exc-c14n#WithComments",
};

void SilentXmlSecError(const char*, int, const char*, const char*, const char*, int,
                       const char*) {}
void SilentXmlError(void*, const char*, ...) {}
void SilentStructuredError(void*, xmlErrorPtr) {}

// The libraries keep process-wide state: initialised once, never shut down
// (the process may verify at any time until it ends). The check trusts only
// the keys it is given and names its own algorithms, so OpenSSL starts
// without reading the machine's configuration files, which would cost each
// process more than a check does.
bool InitialiseLibraries() {
  static const bool ok = [] {
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) return false;
    xmlInitParser();
    xmlSecErrorsSetCallback(SilentXmlSecError);
    if (xmlSecInit() < 0) return false;
    if (xmlSecCheckVersion() != 1) return false;
    if (xmlSecCryptoAppInit(nullptr) < 0) return false;
    return xmlSecCryptoInit() >= 0;
  }();
  // libxml2 reports through per-thread handlers; keep them quiet on every
  // thread that gets here.
  xmlSetGenericErrorFunc(nullptr, SilentXmlError);
  xmlSetStructuredErrorFunc(nullptr, SilentStructuredError);
  return ok;
}

bool IsDsigElement(const xmlNode* node, const char* name) {
  return node != nullptr && node->type == XML_ELEMENT_NODE && node->ns != nullptr &&
         std::strcmp(reinterpret_cast<const char*>(node->ns->href), kDsigNamespace) == 0 &&
         std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

const xmlNode* FirstElement(const xmlNode* node) {
  while (node != nullptr && node->type != XML_ELEMENT_NODE) node = node->next;
  return node;
}
const xmlNode* NextElement(const xmlNode* node) { return FirstElement(node->next); }

// The node after `node` in document order within the subtree of `top`, or
// null at its end. No recursion: the depth is the document's.
template <class Node>
Node* NextInSubtree(Node* node, const xmlNode* top) {
  if (node->children != nullptr && node->type == XML_ELEMENT_NODE) return node->children;
  while (node != top && node->next == nullptr) node = node->parent;
  return node == top ? nullptr : node->next;
}

// Refuses, while parsing, every DOCTYPE. Besides what an external subset or
// an entity could make the parser read or expand, the internal subset may
// hold comments and processing instructions with markup in them, which a
// reader that ends a DOCTYPE at its first '>' takes for elements. The
// parser stops at the DOCTYPE.
void RefuseDoctype(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(context);
  *static_cast<bool*>(ctxt->_private) = true;
  xmlStopParser(ctxt);
}

// True when an attribute value holds a literal tab, line feed or carriage
// return. The parser reads each as a space, so the digest does not change
// with them; a reader that keeps them as written would read another value.
// `text` is a well-formed UTF-8 document without a DOCTYPE.
bool HasRawWhitespaceInAttributeValue(std::string_view text) {
  constexpr auto npos = std::string_view::npos;
  size_t i = 0;
  auto skip = [&](std::string_view start, std::string_view end) {
    if (text.compare(i, start.size(), start) != 0) return false;
    const size_t at = text.find(end, i + start.size());
    i = at == npos ? text.size() : at + end.size();
    return true;
  };
  while ((i = text.find('<', i)) != npos) {
    if (skip("<!--", "-->") || skip("<![CDATA[", "]]>") || skip("<?", "?>")) continue;
    // A start or end tag; a quoted value may hold '>'.
    for (++i; i < text.size() && text[i] != '>'; ++i) {
      if (text[i] != '"' && text[i] != '\'') continue;
      const size_t close = text.find(text[i], i + 1);
      if (close == npos) return false;
      if (text.substr(i + 1, close - i - 1).find_first_of("\t\n\r") != npos) return true;
      i = close;
    }
  }
  return false;
}

// Parses with the network, DTD loading, entity substitution and XInclude off.
// Only UTF-8 is taken: readers of the configuration take its bytes as UTF-8,
// and a document in another encoding (one whose escape sequences decode to
// nothing, say) would read differently there.
xmlDocPtr ParseSafely(const BYTE* data, int size) {
  xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(reinterpret_cast<const char*>(data), size);
  if (ctxt == nullptr) return nullptr;
  xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  // Whatever the library's process-wide defaults say: no substitution, no
  // external subset, no validation.
  ctxt->replaceEntities = 0;
  ctxt->loadsubset = 0;
  ctxt->validate = 0;
  bool doctype = false;
  ctxt->_private = &doctype;
  ctxt->sax->internalSubset = RefuseDoctype;
  xmlParseDocument(ctxt);
  xmlDocPtr doc = ctxt->myDoc;
  ctxt->myDoc = nullptr;
  const bool converted = ctxt->input == nullptr || ctxt->input->buf == nullptr ||
                         ctxt->input->buf->encoder != nullptr;
  const bool ok = doc != nullptr && ctxt->wellFormed && !doctype && !converted &&
                  xmlDocGetRootElement(doc) != nullptr;
  xmlFreeParserCtxt(ctxt);
  if (!ok) {
    xmlFreeDoc(doc);
    return nullptr;
  }
  return doc;
}

class XmlDocument;

// One Signature element of an open document.
class XmlSignature final : public platform::KernelObject {
 public:
  XmlSignature(XmlDocument* document, xmlNodePtr node);
  ~XmlSignature() override;

  HRESULT Verify(EVP_PKEY* key);
  CRYPT_XML_STATUS status() const { return status_; }

 private:
  HRESULT CheckShape();

  XmlDocument* const document_;  // kept alive by the reference this object holds
  const xmlNodePtr node_;
  CRYPT_XML_STATUS status_{sizeof(CRYPT_XML_STATUS), 0, 0};
};

class XmlDocument final : public platform::KernelObject {
 public:
  XmlDocument(xmlDocPtr doc, bool rawAttributeWhitespace)
      : doc_(doc), rawAttributeWhitespace_(rawAttributeWhitespace) {}
  ~XmlDocument() override { xmlFreeDoc(doc_); }

  // Finds the signatures and gives each a handle. False when a handle
  // cannot be had; the caller then closes the document.
  bool Open(HCRYPTXML self) {
    context_.cbSize = sizeof context_;
    context_.hDocCtxt = self;
    // Document order: a depth-first walk, without recursion.
    xmlNodePtr root = xmlDocGetRootElement(doc_);
    for (xmlNodePtr node = root; node != nullptr; node = NextInSubtree(node, root)) {
      if (IsDsigElement(node, "Signature")) {
        auto* signature = new XmlSignature(this, node);
        HANDLE handle = platform::AddHandle(signature, 0);
        if (handle == nullptr) return false;
        auto entry = std::make_unique<CRYPT_XML_SIGNATURE>();
        *entry = {};
        entry->cbSize = sizeof(CRYPT_XML_SIGNATURE);
        entry->hSignature = handle;
        entry->SignedInfo.cbSize = sizeof(CRYPT_XML_SIGNED_INFO);
        if (const xmlNode* signedInfo = FirstElement(node->children);
            IsDsigElement(signedInfo, "SignedInfo")) {
          for (const xmlNode* e = FirstElement(signedInfo->children); e; e = NextElement(e))
            if (IsDsigElement(e, "Reference")) ++entry->SignedInfo.cReference;
        }
        signatures_.push_back(std::move(entry));
      }
    }
    pointers_.reserve(signatures_.size());
    for (auto& s : signatures_) pointers_.push_back(s.get());
    context_.cSignature = static_cast<ULONG>(pointers_.size());
    context_.rgpSignature = pointers_.empty() ? nullptr : pointers_.data();
    return true;
  }

  // Closes the signature handles; the document goes with the last reference.
  void CloseSignatures() {
    for (auto& s : signatures_) CloseHandle(s->hSignature);
    signatures_.clear();
    pointers_.clear();
    context_.cSignature = 0;
    context_.rgpSignature = nullptr;
  }

  const CRYPT_XML_DOC_CTXT* context() const { return &context_; }
  bool rawAttributeWhitespace() const { return rawAttributeWhitespace_; }

 private:
  const xmlDocPtr doc_;
  const bool rawAttributeWhitespace_;
  CRYPT_XML_DOC_CTXT context_{};
  std::vector<std::unique_ptr<CRYPT_XML_SIGNATURE>> signatures_;
  std::vector<PCRYPT_XML_SIGNATURE> pointers_;
};

XmlSignature::XmlSignature(XmlDocument* document, xmlNodePtr node)
    : document_(document), node_(node) {
  document_->AddRef();
}
XmlSignature::~XmlSignature() { document_->Release(); }

// The shape an enveloped signature over the whole document has: one
// Reference, URI="", its transforms the enveloped one and canonicalisations.
HRESULT XmlSignature::CheckShape() {
  const xmlNode* signedInfo = FirstElement(node_->children);
  if (!IsDsigElement(signedInfo, "SignedInfo")) {
    status_.dwErrorStatus = CRYPT_XML_STATUS_ERROR_NOT_SUPPORTED_ALGORITHM;
    return CRYPT_XML_E_VERIFY_FAILED;
  }
  const xmlNode* reference = nullptr;
  int references = 0;
  for (const xmlNode* e = FirstElement(signedInfo->children); e != nullptr; e = NextElement(e)) {
    if (IsDsigElement(e, "Reference")) {
      reference = e;
      ++references;
    }
  }
  bool wholeDocument = false;
  if (references == 1) {
    xmlChar* uri = xmlGetNoNsProp(reference, BAD_CAST "URI");
    wholeDocument = uri != nullptr && uri[0] == 0;
    xmlFree(uri);
  }
  if (!wholeDocument) {
    status_.dwErrorStatus = CRYPT_XML_STATUS_ERROR_NOT_RESOLVED;
    return CRYPT_XML_E_UNRESOLVED_REFERENCE;
  }
  // The digest does not see everything that a reader of the document may
  // take for content. A reader that takes an element's last child node for
  // its value would read a comment (left out by a whole-document
  // reference), a CDATA section that splits a text (digested as one text
  // with it), or the signature itself had it been moved into the element
  // (the enveloped transform removes it wherever it is). Attribute values
  // are digested with tabs and line breaks read as spaces. None of these
  // may be there: the signature sits directly under the root.
  const xmlNode* root = xmlDocGetRootElement(node_->doc);
  bool unsignedContent = node_->parent != root || document_->rawAttributeWhitespace();
  for (const xmlNode* n = root; n != nullptr && !unsignedContent; n = NextInSubtree(n, root))
    unsignedContent = n->type == XML_COMMENT_NODE || n->type == XML_CDATA_SECTION_NODE;
  if (unsignedContent) {
    status_.dwErrorStatus = CRYPT_XML_STATUS_ERROR_DIGEST_INVALID;
    return CRYPT_XML_E_UNEXPECTED_XML;
  }
  bool enveloped = false;
  bool allowed = true;
  const xmlNode* transforms = FirstElement(reference->children);
  if (IsDsigElement(transforms, "Transforms")) {
    for (const xmlNode* t = FirstElement(transforms->children); t != nullptr; t = NextElement(t)) {
      xmlChar* algorithm = xmlGetNoNsProp(t, BAD_CAST "Algorithm");
      const char* name = reinterpret_cast<const char*>(algorithm);
      bool known = false;
      if (IsDsigElement(t, "Transform") && name != nullptr) {
        if (std::strcmp(name, kEnvelopedTransform) == 0) {
          known = enveloped = true;
        }
        for (const char* c14n : kCanonicalisations)
          if (std::strcmp(name, c14n) == 0) known = true;
      }
      xmlFree(algorithm);
      allowed = allowed && known;
    }
  }
  if (!allowed || !enveloped) {
    status_.dwErrorStatus = CRYPT_XML_STATUS_ERROR_NOT_SUPPORTED_TRANSFORM;
    return CRYPT_XML_E_TRANSFORM;
  }
  return S_OK;
}

// Restricts what the signature may use to what an enveloped signature needs.
bool RestrictContext(xmlSecDSigCtxPtr ctx) {
  ctx->enabledReferenceUris = xmlSecTransformUriTypeEmpty;
  ctx->flags |= XMLSEC_DSIG_FLAGS_IGNORE_MANIFESTS;
  const xmlSecTransformId canonicalisations[] = {
      xmlSecTransformInclC14NId,   xmlSecTransformInclC14NWithCommentsId,
      xmlSecTransformInclC14N11Id, xmlSecTransformInclC14N11WithCommentsId,
      xmlSecTransformExclC14NId,   xmlSecTransformExclC14NWithCommentsId,
  };
  const xmlSecTransformId digests[] = {
      xmlSecTransformSha1Id,   xmlSecTransformSha224Id, xmlSecTransformSha256Id,
      xmlSecTransformSha384Id, xmlSecTransformSha512Id,
  };
  const xmlSecTransformId signatures[] = {
      xmlSecTransformRsaSha1Id,     xmlSecTransformRsaSha224Id,   xmlSecTransformRsaSha256Id,
      xmlSecTransformRsaSha384Id,   xmlSecTransformRsaSha512Id,   xmlSecTransformEcdsaSha1Id,
      xmlSecTransformEcdsaSha224Id, xmlSecTransformEcdsaSha256Id, xmlSecTransformEcdsaSha384Id,
      xmlSecTransformEcdsaSha512Id,
  };
  bool ok = xmlSecDSigCtxEnableReferenceTransform(ctx, xmlSecTransformEnvelopedId) >= 0;
  for (xmlSecTransformId id : canonicalisations) {
    ok = ok && xmlSecDSigCtxEnableReferenceTransform(ctx, id) >= 0;
    ok = ok && xmlSecDSigCtxEnableSignatureTransform(ctx, id) >= 0;
  }
  for (xmlSecTransformId id : digests) ok = ok && xmlSecDSigCtxEnableReferenceTransform(ctx, id) >= 0;
  for (xmlSecTransformId id : signatures)
    ok = ok && xmlSecDSigCtxEnableSignatureTransform(ctx, id) >= 0;
  return ok;
}

HRESULT XmlSignature::Verify(EVP_PKEY* pkey) {
  status_ = {sizeof(CRYPT_XML_STATUS), 0, 0};
  if (HRESULT hr = CheckShape(); FAILED(hr)) {
    EVP_PKEY_free(pkey);
    return hr;
  }
  status_.dwInfoStatus = CRYPT_XML_STATUS_INTERNAL_REFERENCE;

  // No keys manager: the only key is the caller's, so nothing in KeyInfo is
  // read or dereferenced.
  std::unique_ptr<xmlSecDSigCtx, decltype(&xmlSecDSigCtxDestroy)> ctx(
      xmlSecDSigCtxCreate(nullptr), xmlSecDSigCtxDestroy);
  xmlSecKeyDataPtr data = ctx ? xmlSecOpenSSLEvpKeyAdopt(pkey) : nullptr;
  if (data == nullptr) EVP_PKEY_free(pkey);
  xmlSecKeyPtr key = data != nullptr ? xmlSecKeyCreate() : nullptr;
  if (key != nullptr && xmlSecKeySetValue(key, data) < 0) {
    xmlSecKeyDestroy(key);
    key = nullptr;
  } else if (key == nullptr && data != nullptr) {
    xmlSecKeyDataDestroy(data);
  }
  if (key == nullptr || !RestrictContext(ctx.get())) {
    if (key != nullptr) xmlSecKeyDestroy(key);
    status_.dwErrorStatus = CRYPT_XML_STATUS_ERROR_NOT_SUPPORTED_ALGORITHM;
    return CRYPT_XML_E_VERIFY_FAILED;
  }
  ctx->signKey = key;  // the context destroys it

  if (xmlSecDSigCtxVerify(ctx.get(), node_) < 0) {
    status_.dwErrorStatus = CRYPT_XML_STATUS_ERROR_NOT_SUPPORTED_ALGORITHM;
    return CRYPT_XML_E_VERIFY_FAILED;
  }
  // The digests are checked first; the signature value only when they all
  // match, and the library's status says "succeeded" only when both hold.
  bool digestsValid = xmlSecPtrListGetSize(&ctx->signedInfoReferences) > 0;
  for (xmlSecSize i = 0; i < xmlSecPtrListGetSize(&ctx->signedInfoReferences); ++i) {
    auto* ref =
        static_cast<xmlSecDSigReferenceCtxPtr>(xmlSecPtrListGetItem(&ctx->signedInfoReferences, i));
    digestsValid = digestsValid && ref != nullptr && ref->status == xmlSecDSigStatusSucceeded;
  }
  const bool signatureValid = digestsValid && ctx->status == xmlSecDSigStatusSucceeded;
  if (digestsValid)
    status_.dwInfoStatus |= CRYPT_XML_STATUS_DIGEST_VALID;
  else
    status_.dwErrorStatus |= CRYPT_XML_STATUS_ERROR_DIGEST_INVALID;
  if (signatureValid)
    status_.dwInfoStatus |= CRYPT_XML_STATUS_SIGNATURE_VALID;
  else
    status_.dwErrorStatus |= CRYPT_XML_STATUS_ERROR_SIGNATURE_INVALID;
  return S_OK;
}

}  // namespace

CryptXmlDocumentShape CryptXmlMeasureDocument(const BYTE* data, ULONG size) {
  CryptXmlDocumentShape shape;
  if (data == nullptr || size == 0 || size > static_cast<ULONG>(INT_MAX) || !InitialiseLibraries())
    return shape;
  xmlDocPtr doc = ParseSafely(data, static_cast<int>(size));
  if (doc == nullptr) return shape;
  shape.parsed = true;
  const xmlNode* root = xmlDocGetRootElement(doc);
  for (const xmlNode* node = root; node != nullptr; node = NextInSubtree(node, root)) {
    if (node->type != XML_ELEMENT_NODE) continue;
    ++shape.elements;
    size_t attributes = 0;
    for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) ++attributes;
    for (const xmlNs* ns = node->nsDef; ns != nullptr; ns = ns->next) ++attributes;
    shape.attributes += attributes;
    if (attributes > shape.mostAttributes) shape.mostAttributes = attributes;
    size_t depth = 0;
    for (const xmlNode* up = node; up != nullptr && up->type == XML_ELEMENT_NODE; up = up->parent)
      ++depth;
    if (depth > shape.depth) shape.depth = depth;
  }
  xmlFreeDoc(doc);
  return shape;
}

HRESULT CryptXmlOpenToDecode(const CRYPT_XML_TRANSFORM_CHAIN_CONFIG* config, DWORD flags,
                             const CRYPT_XML_PROPERTY* properties, ULONG propertyCount,
                             const CRYPT_XML_BLOB* encoded, HCRYPTXML* cryptXml) {
  if (cryptXml != nullptr) *cryptXml = nullptr;
  if (cryptXml == nullptr || encoded == nullptr || config != nullptr || flags != 0 ||
      properties != nullptr || propertyCount != 0 || encoded->dwCharset != CRYPT_XML_CHARSET_AUTO ||
      encoded->pbData == nullptr || encoded->cbData == 0)
    return E_INVALIDARG;
  if (encoded->cbData > static_cast<ULONG>(INT_MAX)) return CRYPT_XML_E_LARGE;
  if (!InitialiseLibraries()) return E_FAIL;
  xmlDocPtr doc = ParseSafely(encoded->pbData, static_cast<int>(encoded->cbData));
  if (doc == nullptr) return CRYPT_XML_E_ENCODING;
  auto* document = new XmlDocument(
      doc, HasRawWhitespaceInAttributeValue(std::string_view(
               reinterpret_cast<const char*>(encoded->pbData), encoded->cbData)));
  document->AddRef();  // ours, for Open below
  HANDLE handle = platform::AddHandle(document, 0);
  const bool ok = handle != nullptr && document->Open(handle);
  if (!ok) {
    document->CloseSignatures();
    if (handle != nullptr) CloseHandle(handle);
  }
  document->Release();
  if (!ok) return E_OUTOFMEMORY;
  *cryptXml = handle;
  return S_OK;
}

HRESULT CryptXmlGetDocContext(HCRYPTXML cryptXml, const CRYPT_XML_DOC_CTXT** context) {
  if (context == nullptr) return E_INVALIDARG;
  *context = nullptr;
  auto* document = platform::LookupHandleAs<XmlDocument>(cryptXml);
  if (document == nullptr) return CRYPT_XML_E_HANDLE;
  *context = document->context();
  return S_OK;
}

HRESULT CryptXmlVerifySignature(HCRYPTXML signature, BCRYPT_KEY_HANDLE key, DWORD flags) {
  auto object = platform::ReferenceHandle<XmlSignature>(signature);
  if (!object) return CRYPT_XML_E_HANDLE;
  auto publicKey = platform::ReferenceHandle<platform::PublicKey>(key);
  if (!publicKey || flags != 0) return E_INVALIDARG;
  if (!InitialiseLibraries()) return E_FAIL;
  return object->Verify(publicKey->NewReference());
}

HRESULT CryptXmlGetStatus(HCRYPTXML signature, CRYPT_XML_STATUS* status) {
  if (status == nullptr) return E_INVALIDARG;
  auto* object = platform::LookupHandleAs<XmlSignature>(signature);
  if (object == nullptr) return CRYPT_XML_E_HANDLE;
  *status = object->status();
  return S_OK;
}

HRESULT CryptXmlClose(HCRYPTXML cryptXml) {
  auto document = platform::ReferenceHandle<XmlDocument>(cryptXml);
  if (!document) return CRYPT_XML_E_HANDLE;
  document->CloseSignatures();
  CloseHandle(cryptXml);
  return S_OK;
}
