/*
 * Splits a DER certificate into the raw pieces other code needs and reads web addresses out of two
 * of its extensions. The constructor is strict about the outer structure and throws DER::DERError,
 * while the address readers work on the stored extension bytes and skip entries that do not fit. A
 * bundle is tried first as a single certificate and then as PKCS#7 SignedData, each embedded
 * certificate going through the same constructor. Nothing here verifies a signature or a validity
 * period.
 */
#include "foundation/X509Cert.h"

#include <array>
#include <utility>

#include "foundation/Oids.h"

namespace tavremul {

namespace {

[[noreturn]] void x509CertMalformed() {
    throw DER::DERError();
}

// The TBS fields with a leading explicit version ([0]) dropped.
std::vector<DER::Node> tbsFields(const DER::Node& tbs) {
    std::vector<DER::Node> fields = DER::parseAll(tbs.content);
    // The version is absent in v1 certificates. Without it the positions are fixed: 0 serial, 1
    // signature algorithm, 2 issuer, 3 validity, 4 subject, 5 public key info. Every index used on
    // the result relies on this.
    if (!fields.empty() && fields.front().tag == 0xA0) fields.erase(fields.begin());
    return fields;
}

// A BIT STRING's content less its unused-bits octet (empty stays empty).
Bytes withoutFirstOctet(const Bytes& content) {
    if (content.empty()) return {};
    return Bytes(content.begin() + 1, content.end());
}

bool startsWithHttpScheme(const std::string& text) {
    auto lowerPrefixIs = [&](std::string_view prefix) {
        if (text.size() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            char c = text[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != prefix[i]) return false;
        }
        return true;
    };
    return lowerPrefixIs("http://") || lowerPrefixIs("https://");
}

// Adds the URI of a GeneralName [6] when it is an http(s) address.
void addUri(const DER::Node& name, std::vector<std::string>& out) {
    // 0x86 is the primitive context tag [6]; other kinds of name, such as a directory name, are
    // passed over.
    if (name.tag != 0x86) return;
    std::string text = DER::utf8Text(name.content);
    if (startsWithHttpScheme(text)) out.push_back(std::move(text));
}

// The elements inside the single element that `value` must be; nullopt when it is not.
std::optional<std::vector<DER::Node>> elementsOf(ByteView value) {
    try {
        return DER::parseAll(DER::parse(value).content);
    } catch (const DER::DERError&) {
        return std::nullopt;
    }
}

// Unlike elementsOf(), this takes content whose outer tag is already removed. Turning the
// exception into nullopt lets the caller skip one bad entry and go on with the next.
std::optional<std::vector<DER::Node>> split(const Bytes& content) {
    try {
        return DER::parseAll(content);
    } catch (const DER::DERError&) {
        return std::nullopt;
    }
}

}  // namespace

X509Cert::X509Cert(ByteView derBytes) {
    const DER::Node certificate = DER::parse(derBytes);
    std::vector<DER::Node> top = DER::parseAll(certificate.content);
    // Exactly three elements: the signed part, the signature algorithm and the signature value.
    if (top.size() != 3) x509CertMalformed();

    std::vector<DER::Node> algorithm = DER::parseAll(top[1].content);
    if (algorithm.empty()) x509CertMalformed();

    std::vector<DER::Node> fields = tbsFields(top[0]);
    if (fields.size() < 6) x509CertMalformed();

    std::vector<DER::Node> keyInfo = DER::parseAll(fields[5].content);
    if (keyInfo.size() < 2) x509CertMalformed();

    std::map<std::string, Bytes> extensionMap;
    for (const DER::Node& field : fields) {
        if (field.tag != 0xA3) continue;
        // [3] is an explicit tag, so it wraps one SEQUENCE that in turn holds the extensions.
        std::vector<DER::Node> wrapper = DER::parseAll(field.content);
        if (wrapper.empty()) x509CertMalformed();
        for (const DER::Node& extension : DER::parseAll(wrapper.front().content)) {
            std::vector<DER::Node> parts = DER::parseAll(extension.content);
            if (parts.empty()) continue;
            std::optional<std::string> id = parts.front().oidString();
            if (!id) continue;
            // The value is taken from the back because an optional critical flag may stand between
            // identifier and value. An extension that splits but lacks a readable identifier or a
            // final OCTET STRING is left out; one that does not split fails the whole certificate.
            // When an identifier occurs twice, the later one wins.
            if (parts.back().tag != 0x04) continue;
            extensionMap[*id] = std::move(parts.back().content);
        }
        break;  // only the first [3] counts
    }

    // The members are filled only after every split and count check has passed. The moves empty
    // the local nodes, so any further reading of `top` or `fields` belongs above this point.
    der.assign(derBytes.begin(), derBytes.end());
    tbs = std::move(top[0].raw);
    // An unreadable algorithm identifier does not reject the certificate; it is stored as empty
    // text.
    signatureAlgorithm = algorithm.front().oidString().value_or(std::string());
    signature = withoutFirstOctet(top[2].content);
    serialMagnitude = std::move(fields[0].content);
    issuerRaw = std::move(fields[2].raw);
    subjectRaw = std::move(fields[4].raw);
    publicKeyInfo = std::move(fields[5].raw);
    publicKeyBits = withoutFirstOctet(keyInfo[1].content);
    extensions = std::move(extensionMap);
}

std::vector<std::string> X509Cert::accessLocations(std::string_view accessMethod) const {
    std::vector<std::string> out;
    auto it = extensions.find(Oid::authorityInfoAccess);
    if (it == extensions.end()) return out;
    auto descriptions = elementsOf(it->second);
    if (!descriptions) return out;
    for (const DER::Node& description : *descriptions) {
        auto parts = split(description.content);
        if (!parts || parts->size() != 2) continue;
        // An unreadable method identifier is a nullopt, which equals no text and so is skipped
        // too.
        if ((*parts)[0].oidString() != accessMethod) continue;
        addUri((*parts)[1], out);
    }
    return out;
}

std::vector<std::string> X509Cert::crlLocations() const {
    std::vector<std::string> out;
    auto it = extensions.find(Oid::crlDistributionPoints);
    if (it == extensions.end()) return out;
    auto points = elementsOf(it->second);
    if (!points) return out;
    for (const DER::Node& point : *points) {
        auto parts = split(point.content);
        if (!parts) continue;
        // Two nested [0] tags are opened in turn: the point's distributionPoint, then its
        // fullName, whose content is the list of general names. A point that names only a CRL
        // issuer, or gives a name relative to the issuer, lacks one of them and adds nothing.
        const DER::Node* distributionPoint = nullptr;
        for (const DER::Node& part : *parts)
            if (part.tag == 0xA0) {
                distributionPoint = &part;
                break;
            }
        if (!distributionPoint) continue;
        auto names = split(distributionPoint->content);
        if (!names) continue;
        const DER::Node* fullName = nullptr;
        for (const DER::Node& name : *names)
            if (name.tag == 0xA0) {
                fullName = &name;
                break;
            }
        if (!fullName) continue;
        auto generalNames = split(fullName->content);
        if (!generalNames) continue;
        for (const DER::Node& name : *generalNames) addUri(name, out);
    }
    return out;
}

std::vector<X509Cert> X509Cert::parseBundle(ByteView bytes) {
    try {
        // A PKCS#7 ContentInfo has two elements, not three, so the constructor rejects it and the
        // second reading below gets its turn.
        return {X509Cert(bytes)};
    } catch (const DER::DERError&) {
    }
    std::vector<X509Cert> out;
    try {
        // ContentInfo is a type identifier followed by [0] around the SignedData. The identifier
        // itself is not compared; only the shape decides.
        std::vector<DER::Node> contentInfo = DER::parseAll(DER::parse(bytes).content);
        if (contentInfo.size() < 2) return out;
        std::vector<DER::Node> wrapped = DER::parseAll(contentInfo[1].content);
        if (wrapped.empty()) return out;
        std::vector<DER::Node> signedData = DER::parseAll(wrapped.front().content);
        for (const DER::Node& field : signedData) {
            // In SignedData the certificates are the [0] field; the CRLs carry [1] and are passed
            // over.
            if (field.tag != 0xA0) continue;
            for (const DER::Node& element : DER::parseAll(field.content)) {
                try {
                    // An element that does not parse as a certificate is dropped without losing
                    // the others. The whole raw element is passed, since the constructor expects
                    // the outer tag and length.
                    out.emplace_back(element.raw);
                } catch (const DER::DERError&) {
                }
            }
            // Only the first [0] field counts, even if it yielded no certificate.
            return out;
        }
    } catch (const DER::DERError&) {
    }
    return {};
}

std::optional<SignatureScheme> X509Cert::algorithm(std::string_view oid) {
    static constexpr std::array<std::pair<std::string_view, SignatureScheme>, 7> table{{
        {Oid::sha1WithRSAEncryption, SignatureScheme::rsaPkcs1Sha1},
        {Oid::sha256WithRSAEncryption, SignatureScheme::rsaPkcs1Sha256},
        {Oid::sha384WithRSAEncryption, SignatureScheme::rsaPkcs1Sha384},
        {Oid::sha512WithRSAEncryption, SignatureScheme::rsaPkcs1Sha512},
        {Oid::ecdsaWithSHA256, SignatureScheme::ecdsaSha256},
        {Oid::ecdsaWithSHA384, SignatureScheme::ecdsaSha384},
        {Oid::ecdsaWithSHA512, SignatureScheme::ecdsaSha512},
    }};
    // Matches the dotted identifier exactly; one outside the table, such as that of RSA-PSS, gives
    // nullopt.
    for (const auto& [id, scheme] : table)
        if (id == oid) return scheme;
    return std::nullopt;
}

// A lighter reading than X509Cert: it needs only the first five fields, up to the subject, and
// looks at neither the key, the extensions nor the signature, so it accepts input that X509Cert
// rejects. The serial keeps its tag and length here, whereas X509Cert stores the content octets
// alone.
CertificateFields::CertificateFields(ByteView derBytes) {
    std::vector<DER::Node> top = DER::parseAll(DER::parse(derBytes).content);
    if (top.empty()) x509CertMalformed();
    std::vector<DER::Node> fields = tbsFields(top[0]);
    if (fields.size() < 5) x509CertMalformed();
    issuerRaw = std::move(fields[2].raw);
    subjectRaw = std::move(fields[4].raw);
    serialRaw = std::move(fields[0].raw);
}

}  // namespace tavremul
