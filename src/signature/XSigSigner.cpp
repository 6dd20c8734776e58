/*
 * Lays out one signature document as plain text, which must already be in canonical form because
 * the same strings are both hashed and written out. make() hashes the data Object and the signed
 * properties, puts both digests into SignedInfo, has the hash of SignedInfo signed, and then joins
 * the pieces. A start tag that inherits a namespace in the output has to declare it in the hashed
 * text, so the bodies are built once and given two different start tags. sign() adds the file
 * reading and writing around this.
 */
#include "signature/XSigSigner.h"

#include <utility>

#include "foundation/AtomicFile.h"
#include "signature/SignerIdentity.h"
#include "signature/XAdESSigner.h"

namespace tavremul::XSigSigner {

using namespace XmlSupport;

namespace {

// Each reference is written as "#" plus one of these identifiers, so the element and its reference
// must use the same constant. They pass through attr() unescaped and must stay free of quotes, "&"
// and "<".
constexpr std::string_view signatureId = "Sign-Id-S0";
constexpr std::string_view dataObjectId = "Sign-Id-S0-Object-Id-1";
constexpr std::string_view qualifyingObjectId = "Sign-Id-S0-Object-Id-0";
constexpr std::string_view dataReferenceId = "Sign-Id-S0-Reference-Id-0";
constexpr std::string_view propertiesReferenceId = "Sign-Id-S0-Reference-Id-1";
constexpr std::string_view propertiesId = "Sign-Id-S0-SignedProperties";
constexpr std::string_view signatureValueId = "Sign-Id-S0-Signature-Value";

// Works without the locale and changes only the bytes A to Z, so the bytes of UTF-8 letters pass
// through untouched.
std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

// "Report.PDF" gives "pdf" and matches, while "a.tar.gz" gives "gz", which is not listed and falls
// through to the default. make() puts the result into the signed XML without escaping, so a new
// table entry must not need any.
std::string mimeType(std::string_view fileName) {
    static const std::pair<std::string_view, std::string_view> table[] = {
        {"pdf", "application/pdf"},
        {"txt", "text/plain"},
        {"csv", "text/plain"},
        {"log", "text/plain"},
        {"xml", "text/xml"},
        {"doc", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xls", "application/vnd.ms-excel"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"png", "image/png"},
        {"zip", "application/zip"},
    };
    auto dot = fileName.rfind('.');
    if (dot != std::string_view::npos) {
        const std::string extension = asciiLower(fileName.substr(dot + 1));
        for (const auto& [ext, type] : table)
            if (ext == extension) return std::string(type);
    }
    return "application/octet-stream";
}

std::string make(ByteView data, std::string_view fileName, ByteView certificateDER, bool isEC,
                 std::chrono::system_clock::time_point signingTime, const SignHash& signHash) {
    // Encoded once and used for both the digest and the output. The reference to this Object lists
    // no transforms, so what is hashed is the element with its tags and base64 text, not the raw
    // file bytes.
    const std::string fileBase64 = base64(data);
    // Canonical XML 1.0 of the data Object carries the default namespace inherited from
    // Signature ahead of its own attributes.
    const std::string objectAttributes =
        attr("Encoding", base64Transform) + attr("Id", dataObjectId) + ">";
    const std::string objectDigest = sha256Base64("<Object" + attr("xmlns", dsigNamespace) +
                                                  objectAttributes + fileBase64 + "</Object>");

    // Reading the certificate here makes a bad one fail before signHash is called. The names come
    // back already escaped.
    const CertificateTexts cert = certificateTexts(certificateDER);
    const std::string time = XAdESSigner::isoUTC(signingTime);

    // Starts just after the start tag of SignedProperties and includes its end tag, so the digest
    // and the output can each put their own start tag in front. Any added blank or line break
    // would be part of the signed content.
    const std::string propertiesBody =
        signedSignatureProperties(time, cert) +
        "<xades:SignedDataObjectProperties>"
        "<xades:DataObjectFormat" +
        attr("ObjectReference", "#" + std::string(dataReferenceId)) + "><xades:MimeType>" +
        mimeType(fileName) +
        "</xades:MimeType></xades:DataObjectFormat></xades:SignedDataObjectProperties>"
        "</xades:SignedProperties>";
    // Inclusive canonical form: both namespaces in scope from the ancestors are declared on the
    // start tag.
    const std::string propertiesDigest = sha256Base64(
        "<xades:SignedProperties" + attr("xmlns", dsigNamespace) +
        attr("xmlns:xades", xadesNamespace) + attr("Id", propertiesId) + ">" + propertiesBody);

    // Empty elements are written as a start and end tag pair, and attributes stand in sorted order
    // (Id, Type, URI), as canonical XML requires. A verifier that canonicalizes the output must
    // arrive at exactly these bytes.
    const std::string signedInfoBody =
        "<CanonicalizationMethod" + attr("Algorithm", c14nMethod) +
        "></CanonicalizationMethod><SignatureMethod" + attr("Algorithm", signatureMethod(isEC)) +
        "></SignatureMethod><Reference" + attr("Id", dataReferenceId) +
        attr("URI", "#" + std::string(dataObjectId)) + "><DigestMethod" +
        attr("Algorithm", sha256Method) + "></DigestMethod><DigestValue>" + objectDigest +
        "</DigestValue></Reference><Reference" + attr("Id", propertiesReferenceId) +
        attr("Type", signedPropertiesType) + attr("URI", "#" + std::string(propertiesId)) +
        "><DigestMethod" + attr("Algorithm", sha256Method) + "></DigestMethod><DigestValue>" +
        propertiesDigest + "</DigestValue></Reference></SignedInfo>";
    const Bytes signedInfoDigest =
        sha256("<SignedInfo" + attr("xmlns", dsigNamespace) + ">" + signedInfoBody);

    const Bytes signature = signDigest(signedInfoDigest, certificateDER, isEC, signHash);

    std::string out;
    // Only a capacity hint: 4096 leaves room for the signature value, certificate and fixed tags,
    // and the string still grows if they need more.
    out.reserve(fileBase64.size() + signedInfoBody.size() + propertiesBody.size() + 4096);
    // This default namespace is the one that the hashed forms of SignedInfo, Object and
    // SignedProperties declare for themselves; below, they inherit it.
    out += "<Signature" + attr("xmlns", dsigNamespace) + attr("Id", signatureId) + ">";
    out += "<SignedInfo>" + signedInfoBody;
    out += "<SignatureValue" + attr("Id", signatureValueId) + ">" + base64(signature) +
           "</SignatureValue>";
    // Neither reference covers KeyInfo. The certificate is tied to the signature through its
    // digest in the signed properties.
    out += "<KeyInfo><X509Data><X509SubjectName>" + cert.subjectName +
           "</X509SubjectName><X509Certificate>" + base64(certificateDER) +
           "</X509Certificate></X509Data></KeyInfo>";
    out += "<Object" + objectAttributes;
    out += fileBase64;
    // The xades prefix is declared on this ancestor, which is why the hashed SignedProperties
    // start tag carries it as well.
    out += "</Object><Object" + attr("Id", qualifyingObjectId) + "><xades:QualifyingProperties" +
           attr("xmlns:xades", xadesNamespace) + attr("Target", "#" + std::string(signatureId)) +
           "><xades:SignedProperties" + attr("Id", propertiesId) + ">" + propertiesBody +
           "</xades:QualifyingProperties></Object></Signature>";
    return out;
}

void sign(const std::filesystem::path& source, const std::filesystem::path& target,
          const SignerIdentity& signer) {
    const Bytes data = readWholeFile(source);
    const std::string xml =
        make(data, source.filename().string(), signer.certificateDER, signer.isEC,
             std::chrono::system_clock::now(),
             [&signer](const Bytes& digest) { return signer.signHash(digest); });
    // Reached only after make() has returned, so a failure in reading or signing happens before
    // the target is touched.
    writeFileAtomically(target, std::string_view(xml));
}

}  // namespace tavremul::XSigSigner
