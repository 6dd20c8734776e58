#include "verify/XmlSignatureVerifier.h"

#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlIO.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/Bytes.h"
#include "foundation/DER.h"
#include "foundation/Digest.h"
#include "foundation/Error.h"
#include "foundation/Localization.h"
#include "foundation/X509Cert.h"
#include "foundation/ZipPackage.h"
#include "signature/CMSSigner.h"
#include "signature/SigningError.h"
#include "signature/XmlSupport.h"

namespace tavremul::SignatureVerifier {

namespace {

constexpr std::string_view signaturesEntry = "META-INF/documentsignatures.xml";

// ---- text helpers ----

// Length of the white-space character (ASCII or one of Unicode's space separators, line and
// paragraph separators, NEL) that starts at `i` in UTF-8 text; 0 when there is none.
std::size_t whiteSpaceAt(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) {
        return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u;
    };
    const unsigned c = byte(i);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0)) return 2;
    if (c == 0xE1 && byte(i + 1) == 0x9A && byte(i + 2) == 0x80) return 3;
    if (c == 0xE2 && byte(i + 1) == 0x80) {
        const unsigned d = byte(i + 2);
        if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
    }
    if (c == 0xE2 && byte(i + 1) == 0x81 && byte(i + 2) == 0x9F) return 3;
    if (c == 0xE3 && byte(i + 1) == 0x80 && byte(i + 2) == 0x80) return 3;
    return 0;
}

std::string withoutWhiteSpace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = whiteSpaceAt(text, i);
        if (n) {
            i += n;
        } else {
            out.push_back(text[i]);
            ++i;
        }
    }
    return out;
}

std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// "%XX" escapes decoded; the result must be UTF-8. Absent for a broken escape or bad UTF-8.
std::optional<std::string> percentDecoded(std::string_view text) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hex(text[i + 1]);
        const int low = hex(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    // Well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
    for (std::size_t i = 0; i < out.size();) {
        const auto c = static_cast<unsigned char>(out[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return std::nullopt;
        }
        if (i + n >= out.size()) return std::nullopt;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(out[i + k]);
            if ((d & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        i += n + 1;
    }
    return out;
}

// An internet date and time: "YYYY-MM-DDTHH:MM:SS" then "Z" or "+HH:MM"/"-HH:MM". Fractions of
// a second are not accepted.
std::optional<TimePoint> parseInternetTime(std::string_view text) {
    if (text.size() != 20 && text.size() != 25) return std::nullopt;
    const auto number = [&](std::size_t at, std::size_t width, int& out) {
        out = 0;
        for (std::size_t k = 0; k < width; ++k) {
            const char c = text[at + k];
            if (c < '0' || c > '9') return false;
            out = out * 10 + (c - '0');
        }
        return true;
    };
    int year, month, day, hour, minute, second;
    if (!number(0, 4, year) || text[4] != '-' || !number(5, 2, month) || text[7] != '-' ||
        !number(8, 2, day) || text[10] != 'T' || !number(11, 2, hour) || text[13] != ':' ||
        !number(14, 2, minute) || text[16] != ':' || !number(17, 2, second))
        return std::nullopt;
    int offsetMinutes = 0;
    if (text.size() == 20) {
        if (text[19] != 'Z') return std::nullopt;
    } else {
        int oh, om;
        if ((text[19] != '+' && text[19] != '-') || !number(20, 2, oh) || text[22] != ':' ||
            !number(23, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offsetMinutes = (oh * 60 + om) * (text[19] == '-' ? -1 : 1);
    }
    const std::chrono::year_month_day date{std::chrono::year(year),
                                           std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    const auto seconds = std::chrono::sys_days(date).time_since_epoch() + std::chrono::hours(hour) +
                         std::chrono::minutes(minute) + std::chrono::seconds(second) -
                         std::chrono::minutes(offsetMinutes);
    // Moments the clock type cannot hold (before 1678 or after 2261) are left unread.
    const auto earliest = std::chrono::ceil<std::chrono::seconds>(TimePoint::duration::min());
    const auto latest = std::chrono::floor<std::chrono::seconds>(TimePoint::duration::max());
    if (seconds < earliest || seconds > latest) return std::nullopt;
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(seconds));
}

// ---- the document tree ----

using DocPtr = XmlSupport::Document;

bool isElement(const xmlNode* node) {
    return node && node->type == XML_ELEMENT_NODE;
}

bool named(const xmlNode* node, std::string_view localName) {
    return isElement(node) && node->name &&
           std::string_view(reinterpret_cast<const char*>(node->name)) == localName;
}

// The next node after `node` in document order within the subtree of `root` (children first).
const xmlNode* nextInSubtree(const xmlNode* node, const xmlNode* root) {
    // Entity content and the DTD's declarations are not part of the document's content.
    if (node->children && node->type != XML_ENTITY_REF_NODE && node->type != XML_DTD_NODE)
        return node->children;
    while (node && node != root) {
        if (node->next) return node->next;
        node = node->parent;
    }
    return nullptr;
}

// Every element below `root` (not `root` itself), in document order.
template <typename Visit>
void forEachDescendantElement(const xmlNode* root, Visit visit) {
    if (!root) return;
    for (const xmlNode* n = root->children ? nextInSubtree(root, root) : nullptr; n;
         n = nextInSubtree(n, root)) {
        if (isElement(n) && visit(n)) return;
    }
}

const xmlNode* firstDescendant(const xmlNode* root, std::string_view localName) {
    const xmlNode* found = nullptr;
    forEachDescendantElement(root, [&](const xmlNode* n) {
        if (named(n, localName)) found = n;
        return found != nullptr;
    });
    return found;
}

std::vector<const xmlNode*> childrenNamed(const xmlNode* parent, std::string_view localName) {
    std::vector<const xmlNode*> out;
    for (const xmlNode* c = parent ? parent->children : nullptr; c; c = c->next)
        if (named(c, localName)) out.push_back(c);
    return out;
}

// The text content of a node's subtree: text and CDATA pieces in document order.
std::string stringValue(const xmlNode* node) {
    std::string out;
    if (!node) return out;
    if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
        if (node->content) out = reinterpret_cast<const char*>(node->content);
        return out;
    }
    for (const xmlNode* n = node->children ? nextInSubtree(node, node) : nullptr; n;
         n = nextInSubtree(n, node)) {
        if ((n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) && n->content)
            out += reinterpret_cast<const char*>(n->content);
    }
    return out;
}

// The value of the attribute `name` without a namespace, as the document writes it. Only the
// attributes present on the element count (defaults a DTD might declare are never applied).
std::optional<std::string> attribute(const xmlNode* element, std::string_view name) {
    if (!isElement(element)) return std::nullopt;
    for (const xmlAttr* a = element->properties; a; a = a->next) {
        if (a->ns || !a->name) continue;
        if (std::string_view(reinterpret_cast<const char*>(a->name)) != name) continue;
        std::string value;
        for (const xmlNode* c = a->children; c; c = c->next)
            if (c->type == XML_TEXT_NODE && c->content)
                value += reinterpret_cast<const char*>(c->content);
        return value;
    }
    return std::nullopt;
}

// The Algorithm attribute of the first child named `localName` that has one; empty otherwise.
std::string childAlgorithm(const xmlNode* parent, std::string_view localName) {
    for (const xmlNode* c : childrenNamed(parent, localName))
        if (auto value = attribute(c, "Algorithm")) return *value;
    return {};
}

// True when any element or attribute value of the document holds an entity reference. Such
// references are never expanded here: an expansion could be enormous, and an external one would
// read a file or the network.
bool usesEntityReferences(const xmlDoc* doc) {
    const xmlNode* root = reinterpret_cast<const xmlNode*>(doc);
    for (const xmlNode* n = doc->children; n; n = nextInSubtree(n, root)) {
        if (n->type == XML_ENTITY_REF_NODE) return true;
        if (isElement(n)) {
            for (const xmlAttr* a = n->properties; a; a = a->next)
                for (const xmlNode* c = a->children; c; c = c->next)
                    if (c->type == XML_ENTITY_REF_NODE) return true;
        }
    }
    return false;
}

// Every element carrying an attribute `Id` (no namespace) whose value is `id`, in document
// order. The value is compared as text; nothing of it is ever evaluated as a query.
std::vector<const xmlNode*> elementsWithId(const xmlDoc* doc, std::string_view id) {
    std::vector<const xmlNode*> out;
    const xmlNode* root = reinterpret_cast<const xmlNode*>(doc);
    forEachDescendantElement(root, [&](const xmlNode* n) {
        auto value = attribute(n, "Id");
        if (value && *value == id) out.push_back(n);
        return false;
    });
    return out;
}

std::vector<const xmlNode*> signatureElements(const xmlDoc* doc) {
    std::vector<const xmlNode*> out;
    forEachDescendantElement(reinterpret_cast<const xmlNode*>(doc), [&](const xmlNode* n) {
        if (named(n, "Signature")) out.push_back(n);
        return false;
    });
    return out;
}

// Parses XML from outside: safely (see XmlSupport::parse), and refusing a document that uses
// entity references.
DocPtr parseXML(ByteView bytes) {
    DocPtr doc = XmlSupport::parse(bytes);
    if (usesEntityReferences(doc.get()))
        throw SigningError(localizedFormat("core_verify_xml_entities"));
    return doc;
}

// ---- canonicalization ----

int appendToString(void* context, const char* buffer, int length) {
    static_cast<std::string*>(context)->append(buffer, static_cast<std::size_t>(length));
    return length;
}

// ---- algorithms ----

DigestAlgorithm digestNamed(std::string_view method) {
    if (method.ends_with("sha512")) return DigestAlgorithm::sha512;
    if (method.ends_with("sha384")) return DigestAlgorithm::sha384;
    if (method.ends_with("sha1")) return DigestAlgorithm::sha1;
    return DigestAlgorithm::sha256;
}

struct Method {
    std::string_view uri;
    SignatureScheme scheme;
};

constexpr std::array<Method, 7> signatureMethods{{
    {"http://www.w3.org/2000/09/xmldsig#rsa-sha1", SignatureScheme::rsaPkcs1Sha1},
    {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256", SignatureScheme::rsaPkcs1Sha256},
    {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha384", SignatureScheme::rsaPkcs1Sha384},
    {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha512", SignatureScheme::rsaPkcs1Sha512},
    {"http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256", SignatureScheme::ecdsaSha256},
    {"http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha384", SignatureScheme::ecdsaSha384},
    {"http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha512", SignatureScheme::ecdsaSha512},
}};

bool isECDSA(SignatureScheme scheme) {
    return scheme == SignatureScheme::ecdsaSha256 || scheme == SignatureScheme::ecdsaSha384 ||
           scheme == SignatureScheme::ecdsaSha512;
}

// One canonicalization algorithm: its libxml2 mode and whether comments stay.
struct Canonicalization {
    int mode = XML_C14N_1_0;
    bool comments = false;
    std::vector<std::string> inclusivePrefixes;  // exclusive only: the InclusiveNamespaces list
};

struct NamedCanonicalization {
    std::string_view algorithm;
    int mode;
    bool comments;
};

constexpr std::array<NamedCanonicalization, 6> canonicalizations{{
    {"http://www.w3.org/TR/2001/REC-xml-c14n-20010315", XML_C14N_1_0, false},
    {"http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments", XML_C14N_1_0, true},
    {"http://www.w3.org/2006/12/xml-c14n11", XML_C14N_1_1, false},
    {"http://www.w3.org/2006/12/xml-c14n11#WithComments", XML_C14N_1_1, true},
    {"http://www.w3.org/2001/10/xml-exc-c14n#", XML_C14N_EXCLUSIVE_1_0, false},
    {"http://www.w3.org/2001/10/xml-exc-c14n#WithComments", XML_C14N_EXCLUSIVE_1_0, true},
}};

// The canonicalization an Algorithm identifier names, with the inclusive prefix list its element
// may carry for the exclusive form; absent for any other identifier.
std::optional<Canonicalization> canonicalizationNamed(std::string_view algorithm,
                                                      const xmlNode* element) {
    const auto named = std::find_if(canonicalizations.begin(), canonicalizations.end(),
                                    [&](const auto& c) { return c.algorithm == algorithm; });
    if (named == canonicalizations.end()) return std::nullopt;
    Canonicalization c;
    c.mode = named->mode;
    c.comments = named->comments;
    if (c.mode != XML_C14N_EXCLUSIVE_1_0) return c;
    for (const xmlNode* child : childrenNamed(element, "InclusiveNamespaces")) {
        const std::string list = attribute(child, "PrefixList").value_or("");
        for (std::size_t i = 0; i < list.size();) {
            if (const std::size_t blank = whiteSpaceAt(list, i)) {
                i += blank;
                continue;
            }
            std::size_t j = i;
            while (j < list.size() && !whiteSpaceAt(list, j)) ++j;
            c.inclusivePrefixes.push_back(list.substr(i, j - i));
            i = j;
        }
    }
    return c;
}

// What the transforms of a reference work on, as XML signatures define it: either octets or a
// node set of a document. A node set here is the subtree of `apex` (the whole document when
// there is none) less the subtree of `excluded`, with comments only when `comments` is set.
struct ReferenceData {
    std::optional<Bytes> octets;
    xmlDoc* doc = nullptr;
    DocPtr parsed;  // the document parsed from octets, when a transform needed one
    const xmlNode* apex = nullptr;
    const xmlNode* excluded = nullptr;
    bool comments = false;
};

int inNodeSet(void* context, xmlNode* node, xmlNode* parent) {
    const auto* data = static_cast<const ReferenceData*>(context);
    if (!data->comments && node && node->type == XML_COMMENT_NODE) return 0;
    // Namespace nodes are judged by the element they are asked about.
    const xmlNode* n = (node && node->type != XML_NAMESPACE_DECL) ? node : parent;
    bool inside = data->apex == nullptr;
    for (; n; n = n->parent) {
        if (n == data->excluded) return 0;
        if (n == data->apex) inside = true;
    }
    return inside ? 1 : 0;
}

// The canonical form of a node set.
std::string canonicalForm(const ReferenceData& data, const Canonicalization& c) {
    std::vector<xmlChar*> prefixes;
    for (const std::string& p : c.inclusivePrefixes)
        prefixes.push_back(reinterpret_cast<xmlChar*>(const_cast<char*>(p.c_str())));
    prefixes.push_back(nullptr);
    std::string out;
    xmlOutputBuffer* buffer = xmlOutputBufferCreateIO(appendToString, nullptr, &out, nullptr);
    if (!buffer) throw std::bad_alloc();
    const int rc = xmlC14NExecute(data.doc, inNodeSet, const_cast<ReferenceData*>(&data), c.mode,
                                  c.mode == XML_C14N_EXCLUSIVE_1_0 ? prefixes.data() : nullptr,
                                  c.comments ? 1 : 0, buffer);
    const int closed = xmlOutputBufferClose(buffer);
    if (rc < 0 || closed < 0) throw SigningError("XML canonicalization");
    return out;
}

// Octets for a transform that needs a node set are parsed as a whole document.
bool makeNodeSet(ReferenceData& data) {
    if (!data.octets) return true;
    try {
        data.parsed = parseXML(*data.octets);
    } catch (const SigningError&) {
        return false;
    }
    data.doc = data.parsed.get();
    data.octets.reset();
    data.apex = nullptr;
    data.excluded = nullptr;
    data.comments = true;
    return true;
}

constexpr std::string_view envelopedTransform =
    "http://www.w3.org/2000/09/xmldsig#enveloped-signature";

// The bytes a reference names after its transforms, or absent when it cannot be resolved (no
// such element or entry, an id that more than one element carries, a transform this verifier
// does not know or that fails).
std::optional<Bytes> referencedContent(xmlDoc* doc, const xmlNode* signature,
                                       const std::string& uri,
                                       const std::vector<const xmlNode*>& transforms,
                                       const ReferenceResolver& external) {
    ReferenceData data;
    if (uri.empty()) {
        // The whole document, comments left out.
        data.doc = doc;
    } else if (uri.starts_with("#")) {
        // An id carried by more than one element is refused: digesting one copy while a reader
        // looks at the other is how signature-wrapping attacks pass off changed content.
        const auto targets = elementsWithId(doc, std::string_view(uri).substr(1));
        if (targets.size() != 1) return std::nullopt;
        data.doc = doc;
        data.apex = targets.front();
    } else {
        if (!external) return std::nullopt;
        data.octets = external(uri);
        if (!data.octets) return std::nullopt;
    }

    for (const xmlNode* transform : transforms) {
        const std::string algorithm = attribute(transform, "Algorithm").value_or("");
        if (algorithm == XmlSupport::base64Transform) {
            // The text of the node set (or the octets as text), decoded.
            const std::string text =
                data.octets ? std::string(data.octets->begin(), data.octets->end())
                            : stringValue(data.apex ? data.apex : xmlDocGetRootElement(data.doc));
            data.octets = parseBase64(withoutWhiteSpace(text));
            if (!data.octets) return std::nullopt;
        } else if (algorithm == envelopedTransform) {
            // The signature that holds this reference leaves the node set.
            if (!makeNodeSet(data)) return std::nullopt;
            if (data.doc != doc) return std::nullopt;  // a signature is never in another file
            data.excluded = signature;
        } else if (auto c = canonicalizationNamed(algorithm, transform)) {
            if (!makeNodeSet(data)) return std::nullopt;
            try {
                data.octets = toBytes(canonicalForm(data, *c));
            } catch (const SigningError&) {
                return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
    }
    if (data.octets) return std::move(data.octets);
    // A node set left at the end is digested in its Canonical XML 1.0 form without comments.
    try {
        return toBytes(canonicalForm(data, Canonicalization{}));
    } catch (const SigningError&) {
        return std::nullopt;
    }
}

std::string xmlSignatureVerifierDescribe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const SigningError& e) {
        return e.message();
    } catch (const std::system_error& e) {
        return localizedFormat("core_file_open_failed", e.code().message());
    } catch (const Error& e) {
        return e.message();
    } catch (const std::exception& e) {
        return localizedFormat("core_verify_structure_unreadable", e.what());
    } catch (...) {
    }
    return localizedFormat("core_verify_structure_unreadable", "?");
}

// Shared tail of both entry points: the signature elements of a parsed document.
void verifyDocument(xmlDoc* doc, const ReferenceResolver& external, std::string_view noneKey,
                    Result& record) {
    const auto signatures = signatureElements(doc);
    if (signatures.empty()) {
        record.error = localizedFormat(noneKey);
        return;
    }
    record.signatureCount = static_cast<std::int64_t>(signatures.size());
    verifyXMLSignature(const_cast<xmlNode*>(signatures.back()), doc, external, record);
}

}  // namespace

void verifyXMLSignature(xmlNode* signature, xmlDoc* document, const ReferenceResolver& external,
                        Result& record) {
    const xmlNode* const S = signature;

    // The certificate: the first X509Certificate anywhere below the signature.
    std::optional<X509Cert> certificate;
    if (const xmlNode* node = firstDescendant(S, "X509Certificate")) {
        if (auto der = parseBase64(withoutWhiteSpace(stringValue(node)))) {
            try {
                certificate.emplace(*der);
            } catch (const DER::DERError&) {
            }
        }
    }
    if (!certificate) {
        record.error = localizedFormat("core_verify_cert_unreadable");
        return;
    }
    fillCertificate(record, *certificate);

    // The signing time: the first SigningTime of the whole document.
    if (const xmlNode* node =
            firstDescendant(reinterpret_cast<const xmlNode*>(document), "SigningTime"))
        record.signingTime = parseInternetTime(trimmed(stringValue(node)));

    const auto signedInfos = childrenNamed(S, "SignedInfo");
    const auto values = childrenNamed(S, "SignatureValue");
    if (signedInfos.empty() || values.empty()) {
        record.error = localizedFormat("core_verify_structure_incomplete");
        return;
    }
    const xmlNode* signedInfo = signedInfos.front();
    const auto signatureValue = parseBase64(withoutWhiteSpace(stringValue(values.front())));
    if (!signatureValue) {
        record.error = localizedFormat("core_verify_structure_incomplete");
        return;
    }

    // Every reference is worked through, even after one has failed.
    bool referencesMatch = true;
    for (const xmlNode* reference : childrenNamed(signedInfo, "Reference")) {
        const std::string uri = attribute(reference, "URI").value_or("");
        const auto digestValues = childrenNamed(reference, "DigestValue");
        const std::string expected =
            digestValues.empty() ? std::string() : withoutWhiteSpace(stringValue(digestValues[0]));
        std::vector<const xmlNode*> transforms;
        for (const xmlNode* list : childrenNamed(reference, "Transforms"))
            for (const xmlNode* t : childrenNamed(list, "Transform")) transforms.push_back(t);
        const std::string digestMethod = childAlgorithm(reference, "DigestMethod");

        const auto content = referencedContent(document, S, uri, transforms, external);
        if (!content ||
            XmlSupport::base64(Digest::compute(digestNamed(digestMethod), *content)) != expected)
            referencesMatch = false;
    }

    const std::string signatureMethod = childAlgorithm(signedInfo, "SignatureMethod");
    // SignedInfo in the form its CanonicalizationMethod names; Canonical XML 1.0 without comments
    // for a method this verifier does not know.
    const auto methods = childrenNamed(signedInfo, "CanonicalizationMethod");
    const xmlNode* method = methods.empty() ? nullptr : methods.front();
    const Canonicalization c14n =
        canonicalizationNamed(attribute(method, "Algorithm").value_or(""), method)
            .value_or(Canonicalization{});
    ReferenceData signedInfoSet;
    signedInfoSet.doc = document;
    signedInfoSet.apex = signedInfo;
    signedInfoSet.comments = c14n.comments;
    const std::string signedBytes = canonicalForm(signedInfoSet, c14n);

    std::optional<SignatureScheme> scheme;
    for (const Method& m : signatureMethods)
        if (m.uri == signatureMethod) scheme = m.scheme;
    if (!scheme)
        throw SigningError(signatureMethod.empty() ? std::string("SignatureMethod")
                                                   : signatureMethod);
    // XML signatures carry ECDSA values as r‖s; the key check wants the DER form.
    const Bytes value = isECDSA(*scheme) ? CMSSigner::ecdsaDER(*signatureValue) : *signatureValue;

    if (!verifySignature(*certificate, *scheme, toBytes(signedBytes), value)) {
        record.valid = false;
        record.broken = true;
        return;
    }
    record.valid = referencesMatch;
    record.broken = !referencesMatch;
    if (!referencesMatch) record.error = localizedFormat("core_verify_modified_after_signing");
}

Result verifyXMLData(ByteView xml) {
    Result record;
    try {
        const DocPtr doc = parseXML(xml);
        verifyDocument(doc.get(), nullptr, "core_verify_no_xades", record);
    } catch (...) {
        setFailure(record, xmlSignatureVerifierDescribe(std::current_exception()));
    }
    return record;
}

// Reads the whole file and verifies its bytes; a file that cannot be read is a failed record.
template <typename Verify>
Result verifyFile(const std::filesystem::path& file, Verify verify) {
    Bytes bytes;
    try {
        bytes = XmlSupport::readWholeFile(file);
    } catch (...) {
        Result record;
        setFailure(record, xmlSignatureVerifierDescribe(std::current_exception()));
        return record;
    }
    return verify(std::move(bytes));
}

Result verifyXML(const std::filesystem::path& file) {
    return verifyFile(file, [](Bytes bytes) { return verifyXMLData(bytes); });
}

Result verifyODFData(Bytes package) {
    Result record;
    try {
        const ZipPackage zip(std::move(package));
        const ZipPackage::Entry* entry = nullptr;
        for (const auto& e : zip.entries) {
            if (e.name == signaturesEntry) {
                entry = &e;
                break;
            }
        }
        if (!entry) {
            record.error = localizedFormat("core_verify_no_odf_signature");
            return record;
        }
        const DocPtr doc = parseXML(zip.contents(*entry));
        // Package entries named by the references, found by their decoded names. A name that
        // more than one entry carries names nothing: office suites show another copy (the last)
        // than the first, so a digest of one copy would vouch for content nobody sees.
        const ReferenceResolver resolver = [&zip](const std::string& uri) -> std::optional<Bytes> {
            const std::string name = percentDecoded(uri).value_or(uri);
            const ZipPackage::Entry* found = nullptr;
            for (const auto& e : zip.entries) {
                if (e.name != name) continue;
                if (found) return std::nullopt;
                found = &e;
            }
            if (!found) return std::nullopt;
            try {
                return zip.contents(*found);
            } catch (const ZipPackage::ZipError&) {
                return std::nullopt;
            }
        };
        verifyDocument(doc.get(), resolver, "core_verify_odf_structure_missing", record);
    } catch (...) {
        setFailure(record, xmlSignatureVerifierDescribe(std::current_exception()));
    }
    return record;
}

Result verifyODF(const std::filesystem::path& file) {
    return verifyFile(file, [](Bytes bytes) { return verifyODFData(std::move(bytes)); });
}

}  // namespace tavremul::SignatureVerifier
