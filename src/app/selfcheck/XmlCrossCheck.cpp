// A second, independent check of the XML signatures the system writes: its own walk through the
// document, libxml2's inclusive Canonical XML 1.0 and OpenSSL's verification, nothing of the
// verifier's code. Elements are found by walking the tree (an Id is never put into an XPath
// expression), so document text cannot change what is searched.

#include <libxml/c14n.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/selfcheck/SigningSelfTest.h"
#include "foundation/Bytes.h"
#include "foundation/Digest.h"
#include "signature/CMSSigner.h"
#include "signature/OwnedXml.h"
#include "signature/SigningError.h"
#include "signature/XmlSupport.h"

namespace tavremul::selfcheck::SigningSelfTest {

namespace {

bool hasLocalName(const xmlNode* node, const char* name) {
    return node && node->type == XML_ELEMENT_NODE &&
           std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// The first child element with this local name (any namespace).
xmlNode* child(xmlNode* parent, const char* name) {
    for (xmlNode* n = parent ? parent->children : nullptr; n; n = n->next)
        if (hasLocalName(n, name)) return n;
    return nullptr;
}

// The first element with this local name in document order, the start included.
xmlNode* descendant(xmlNode* start, const char* name) {
    if (hasLocalName(start, name)) return start;
    for (xmlNode* n = start ? start->children : nullptr; n; n = n->next)
        if (xmlNode* found = descendant(n, name)) return found;
    return nullptr;
}

// The value of an attribute without a namespace named exactly `name`.
std::optional<std::string> attribute(const xmlNode* element, const char* name) {
    for (const xmlAttr* a = element->properties; a; a = a->next) {
        if (a->ns || std::strcmp(reinterpret_cast<const char*>(a->name), name) != 0) continue;
        XmlText value(xmlNodeListGetString(element->doc, a->children, 1));
        return value ? std::string(reinterpret_cast<const char*>(value.get())) : std::string();
    }
    return std::nullopt;
}

// The first element in document order whose attribute Id has this value.
xmlNode* elementWithId(xmlNode* start, const std::string& id) {
    if (start->type == XML_ELEMENT_NODE && attribute(start, "Id") == id) return start;
    for (xmlNode* n = start->children; n; n = n->next)
        if (xmlNode* found = elementWithId(n, id)) return found;
    return nullptr;
}

// The Algorithm of every Transform element below the node, in document order.
void transformAlgorithms(const xmlNode* node, std::vector<std::string>& out) {
    for (const xmlNode* n = node->children; n; n = n->next) {
        if (hasLocalName(n, "Transform"))
            if (auto algorithm = attribute(n, "Algorithm")) out.push_back(*algorithm);
        transformAlgorithms(n, out);
    }
}

// All the text below the node.
std::string textContent(const xmlNode* node) {
    if (!node) return {};
    XmlText text(xmlNodeGetContent(node));
    return text ? std::string(reinterpret_cast<const char*>(text.get())) : std::string();
}

int appendText(void* context, const char* buffer, int length) {
    static_cast<std::string*>(context)->append(buffer, static_cast<std::size_t>(length));
    return length;
}

// Inside the subtree of the apex; namespace nodes are judged by their element; no comments.
int inSubtree(void* apex, xmlNode* node, xmlNode* parent) {
    if (node && node->type == XML_COMMENT_NODE) return 0;
    for (const xmlNode* n = (node && node->type != XML_NAMESPACE_DECL) ? node : parent; n;
         n = n->parent)
        if (n == apex) return 1;
    return 0;
}

// Inclusive Canonical XML 1.0 without comments of the element's subtree.
std::string canonical(xmlDoc* document, xmlNode* element) {
    std::string out;
    xmlOutputBuffer* buffer = xmlOutputBufferCreateIO(appendText, nullptr, &out, nullptr);
    if (!buffer) throw std::bad_alloc();
    const int rc = xmlC14NExecute(document, inSubtree, element, XML_C14N_1_0, nullptr, 0, buffer);
    const int closed = xmlOutputBufferClose(buffer);
    if (rc < 0 || closed < 0) throw SigningError("XML canonicalization");
    return out;
}

std::string digestBase64(ByteView bytes) {
    return XmlSupport::base64(Digest::sha256(bytes));
}

// Whether the signature value verifies over the SHA-256 digest of the canonical SignedInfo.
bool signatureVerifies(ByteView certificateDER, ByteView digest, ByteView signatureValue) {
    const unsigned char* p = certificateDER.data();
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        d2i_X509(nullptr, &p, static_cast<long>(certificateDER.size())), X509_free);
    EVP_PKEY* key = certificate ? X509_get0_pubkey(certificate.get()) : nullptr;
    if (!key) throw SigningError("no public key");
    const bool isEC = EVP_PKEY_get_base_id(key) == EVP_PKEY_EC;
    const Bytes signature = isEC ? CMSSigner::ecdsaDER(signatureValue)
                                 : Bytes(signatureValue.begin(), signatureValue.end());
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                    EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1)
        return false;
    if (!isEC && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return false;
    return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(),
                           digest.size()) == 1;
}

std::string verdict(bool same) {
    return same ? "OK" : "HATA";
}

}  // namespace

std::vector<std::string> verifyXML(std::string_view text, ByteView certificateDER,
                                   const ExternalResolver& external) {
    const XmlSupport::Document document = XmlSupport::parse(byteView(text));
    xmlNode* root = xmlDocGetRootElement(document.get());
    if (!root) throw SigningError("no root");

    xmlNode* signature = hasLocalName(root, "Signature") ? root : descendant(root, "Signature");
    if (!signature) signature = root;
    xmlNode* signedInfo = child(signature, "SignedInfo");
    if (!signedInfo) throw SigningError("no SignedInfo");

    std::vector<std::string> lines;
    for (xmlNode* reference = signedInfo->children; reference; reference = reference->next) {
        if (!hasLocalName(reference, "Reference")) continue;
        const std::string uri = attribute(reference, "URI").value_or("");
        const std::string expected = textContent(child(reference, "DigestValue"));
        std::vector<std::string> transforms;
        transformAlgorithms(reference, transforms);
        const auto has = [&](std::string_view algorithm) {
            for (const std::string& t : transforms)
                if (t == algorithm) return true;
            return false;
        };

        if (!uri.empty() && uri[0] == '#') {
            const std::string id = uri.substr(1);
            xmlNode* target = elementWithId(root, id);
            if (!target) {
                lines.push_back(id + ": YOK");
            } else if (has(XmlSupport::base64Transform)) {
                const Bytes decoded = parseBase64(textContent(target)).value_or(Bytes{});
                lines.push_back("ref base64 " + verdict(digestBase64(decoded) == expected));
            } else if (has(XmlSupport::excC14nMethod)) {
                lines.push_back("ref exc-c14n (Foundation'da yok, çapraz denetlenmedi)");
            } else {
                const std::string form = canonical(document.get(), target);
                lines.push_back("ref c14n " + verdict(digestBase64(byteView(form)) == expected));
            }
        } else if (std::optional<Bytes> bytes = external ? external(uri) : std::nullopt) {
            lines.push_back(uri + " " + verdict(digestBase64(*bytes) == expected));
        } else {
            lines.push_back(uri + ": YOK");
        }
    }

    const Bytes value =
        parseBase64(textContent(child(signature, "SignatureValue"))).value_or(Bytes{});
    const Bytes digest = Digest::sha256(byteView(canonical(document.get(), signedInfo)));
    lines.push_back("SignatureValue " + verdict(signatureVerifies(certificateDER, digest, value)));
    return lines;
}

}  // namespace tavremul::selfcheck::SigningSelfTest
