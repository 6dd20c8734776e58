/*
 * Signs an OpenDocument package by digesting its entries, building the signature XML over those
 * digests and writing a copy that contains it. Control runs from sign() through signedPackage() to
 * signatureXML(), which calls the signer's callback. The XML is put together as text and never
 * passes through a canonicalizer. The strings that are hashed must therefore match, byte for byte,
 * the canonical form of what the document holds, and shared body strings serve both purposes. A
 * change to spacing, attribute order or namespaces in one place has to be made in the other.
 */
#include "signature/OdtSigner.h"

#include <algorithm>
#include <utility>

#include "foundation/AtomicFile.h"
#include "foundation/Localization.h"
#include "foundation/ZipPackage.h"
#include "signature/SignerIdentity.h"
#include "signature/SigningError.h"
#include "signature/XAdESSigner.h"

namespace tavremul::OdtSigner {

using namespace XmlSupport;

const std::vector<std::string> extensions = {"odt", "ods", "odp", "odg", "odf",
                                             "ott", "ots", "otp", "otg"};

namespace {

constexpr std::string_view signaturesEntry = "META-INF/documentsignatures.xml";
constexpr std::string_view odfSignatureNamespace =
    "urn:oasis:names:tc:opendocument:xmlns:digitalsignature:1.0";

// Every entry but the signature entries and folders is signed, "mimetype" included: LibreOffice
// reports a document signature that leaves the media type unsigned as invalid.
bool leftOut(const std::string& name) {
    // The signature entry is replaced after the digests are taken, so a reference to it could not
    // hold. Folder names end in "/"; the test for an empty name has to come first because back()
    // needs a character.
    return name == signaturesEntry || name == "META-INF/macrosignatures.xml" ||
           (!name.empty() && name.back() == '/');
}

// Plain ASCII ranges keep the result independent of the locale, which isalnum() would not.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

}  // namespace

// "Pictures/a b.png" becomes "Pictures/a%20b.png", and the two UTF-8 bytes C3 A9 become "%C3%A9".
std::string uriEncode(std::string_view name) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (char ch : name) {
        // A plain char may be signed. Without the cast a byte such as 0xC3 could be negative and
        // index outside `hex`.
        auto c = static_cast<unsigned char>(ch);
        // The separator stays; every piece between separators is encoded on its own.
        if (c == '/' || unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool isODF(const std::filesystem::path& file) {
    // The extension comes with its dot, so "Report.ODT" gives ".ODT", then "ODT", then "odt". A
    // name ending in a bare dot leaves an empty string, which is not in the list.
    std::string extension = file.extension().string();
    if (extension.empty()) return false;
    extension.erase(0, 1);
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
}

std::string signatureXML(const std::vector<Part>& parts, ByteView certificateDER, bool isEC,
                         std::chrono::system_clock::time_point signingTime,
                         const SignHash& signHash) {
    // An XML Id must not start with a digit, which hex text may do; the prefix rules that out.
    const std::string signatureId = "ID_" + randomUuidHex();
    const std::string propertiesId = signatureId + "_SignedProperties";

    const CertificateTexts cert = certificateTexts(certificateDER);
    const std::string time = XAdESSigner::isoUTC(signingTime);

    // Start and end tag are written out because canonical XML has no short form for empty
    // elements. With "<DigestMethod/>" in the hashed text the digests would not match.
    const std::string digestMethod =
        "<DigestMethod" + attr("Algorithm", sha256Method) + "></DigestMethod>";
    // Holds everything after the start tag of SignedProperties. The start tag is left to each use,
    // since the hashed form carries namespace declarations that the document places on outer
    // elements.
    const std::string propertiesBody =
        "<xd:SignedSignatureProperties><xd:SigningTime>" + time +
        "</xd:SigningTime><xd:SigningCertificate><xd:Cert><xd:CertDigest>" + digestMethod +
        "<DigestValue>" + cert.digest +
        "</DigestValue></xd:CertDigest><xd:IssuerSerial>"
        "<X509IssuerName>" +
        cert.issuerName + "</X509IssuerName><X509SerialNumber>" + cert.serial +
        "</X509SerialNumber></xd:IssuerSerial></xd:Cert></xd:SigningCertificate>"
        "</xd:SignedSignatureProperties></xd:SignedProperties>";
    // Canonical XML 1.0 of the signed properties inside the document: the default namespace of
    // Signature and the xd prefix are in scope and land on the start tag.
    const std::string propertiesDigest = sha256Base64(
        "<xd:SignedProperties" + attr("xmlns", dsigNamespace) + attr("xmlns:xd", xadesNamespace) +
        attr("Id", propertiesId) + ">" + propertiesBody);

    // Again without the start tag, for the same reason as the properties body.
    std::string signedInfoBody = "<CanonicalizationMethod" + attr("Algorithm", c14nMethod) +
                                 "></CanonicalizationMethod><SignatureMethod" +
                                 attr("Algorithm", signatureMethod(isEC)) + "></SignatureMethod>";
    // The references have no transforms, so each digest is over the bytes of the entry as they
    // are, even for XML entries.
    for (const Part& part : parts)
        signedInfoBody += "<Reference" + attr("URI", part.uri) + ">" + digestMethod +
                          "<DigestValue>" + part.digest + "</DigestValue></Reference>";
    // This reference ties the signing time and the certificate digest to the signature. Its URI
    // points to the Id inside this same document.
    signedInfoBody += "<Reference" + attr("Type", signedPropertiesType) +
                      attr("URI", "#" + propertiesId) + ">" + digestMethod + "<DigestValue>" +
                      propertiesDigest + "</DigestValue></Reference></SignedInfo>";
    // Only the default namespace is added here. The xd prefix is declared further down, on
    // QualifyingProperties, and so is not in scope at SignedInfo.
    const Bytes signedInfoDigest =
        sha256("<SignedInfo" + attr("xmlns", dsigNamespace) + ">" + signedInfoBody);

    const Bytes signature = signDigest(signedInfoDigest, certificateDER, isEC, signHash);

    // Signature sets its own default namespace, which hides the one of document-signatures. A
    // further prefix declared on either element would be in scope for SignedInfo and
    // SignedProperties, enter their canonical form and break both digests.
    return "<document-signatures" + attr("xmlns", odfSignatureNamespace) + attr("version", "1.2") +
           "><Signature" + attr("xmlns", dsigNamespace) + attr("Id", signatureId) +
           "><SignedInfo>" + signedInfoBody + "<SignatureValue>" + base64(signature) +
           "</SignatureValue><KeyInfo><X509Data><X509Certificate>" + base64(certificateDER) +
           "</X509Certificate></X509Data></KeyInfo><Object><xd:QualifyingProperties" +
           attr("xmlns:xd", xadesNamespace) + attr("Target", "#" + signatureId) +
           "><xd:SignedProperties" + attr("Id", propertiesId) + ">" + propertiesBody +
           "</xd:QualifyingProperties></Object></Signature></document-signatures>";
}

Bytes signedPackage(Bytes package, ByteView certificateDER, bool isEC,
                    std::chrono::system_clock::time_point signingTime, const SignHash& signHash) {
    const ZipPackage zip(std::move(package));
    std::vector<Part> parts;
    bool hasContent = false;
    for (const ZipPackage::Entry& entry : zip.entries) {
        // For "mimetype", "content.xml" and "Pictures/" this leaves two parts, in package order,
        // and `hasContent` turns true at the second.
        if (leftOut(entry.name)) continue;
        hasContent = hasContent || entry.name != "mimetype";
        // One entry inflated at a time; its bytes go as soon as they are digested.
        parts.push_back({uriEncode(entry.name), sha256Base64(zip.contents(entry))});
    }
    // A package holding nothing but its media type has no document to sign.
    if (!hasContent) throw SigningError::fromKey("core_odf_no_content");
    const std::string xml = signatureXML(parts, certificateDER, isEC, signingTime, signHash);
    // The XML holds just the new signature; signatures stored earlier under this name are not
    // carried over.
    return zip.replacing(signaturesEntry, toBytes(xml));
}

void sign(const std::filesystem::path& source, const std::filesystem::path& target,
          const SignerIdentity& signer, std::chrono::system_clock::time_point signingTime) {
    if (!isODF(source)) throw SigningError::fromKey("core_odf_not_opendocument");
    // The lambda refers to `signer` without copying it, which holds because the signing is
    // finished when signedPackage() returns.
    Bytes signedBytes =
        signedPackage(readWholeFile(source), signer.certificateDER, signer.isEC, signingTime,
                      [&signer](const Bytes& digest) { return signer.signHash(digest); });
    // Reached only with the whole signed copy in memory, so an error in reading or signing comes
    // before any write.
    writeFileAtomically(target, ByteView(signedBytes));
}

}  // namespace tavremul::OdtSigner
