/*
 * Builds an enveloping XML signature by joining strings, without an XML library. Digests of the
 * document and of the signed properties go into SignedInfo, whose own digest is signed, and the
 * element is then assembled from the same pieces of text. The digested strings must already be in
 * canonical form and match what a verifier derives from the output, so a change of spacing,
 * attribute order or namespace on one side breaks the signature.
 */
#include "signature/XAdESSigner.h"
#include "foundation/DateFormat.h"

#include <time.h>

#include <charconv>

#include "signature/SigningError.h"

namespace tavremul::XAdESSigner {

using namespace XmlSupport;

namespace {}  // namespace

std::string isoUTC(std::chrono::system_clock::time_point moment) {
    std::string text =
        DateFormat::format(moment, "yyyy-MM-dd'T'HH:mm:ss'Z'", DateFormat::Zone::utc);
    // Empty text is how a failed formatting shows itself. As sign() calls this before signing,
    // such a time never reaches the signing function.
    if (text.empty()) throw SigningError("time out of range", "time_out_of_range");
    return text;
}

std::string sign(std::string_view xml, ByteView certificateDER, bool isEC,
                 std::chrono::system_clock::time_point signingTime, const SignHash& signHash) {
    // The references below find their targets by these ids. The random part, eight characters as
    // in "Signature-1a2b3c4d", keeps ids from several signatures apart, and the leading word is
    // needed because an XML id may not start with a digit.
    const std::string signatureId = "Signature-" + randomUuidHex().substr(0, 8);
    const std::string objectId = "object-data-" + randomUuidHex().substr(0, 8);
    const std::string propertiesId = "xades-SignedProperties-" + randomUuidHex().substr(0, 8);
    const std::string qualifyingId = "xades-Object-" + randomUuidHex().substr(0, 8);

    // The output carries the base64 text while the digest covers the raw document. The base64
    // transform named in the first reference bridges the two: a verifier decodes first, then
    // hashes.
    const std::string contentBase64 = base64(xml);
    const std::string contentDigest = sha256Base64(xml);

    const CertificateTexts cert = certificateTexts(certificateDER);
    const std::string time = isoUTC(signingTime);

    // The signed properties after their start tag; identical in the digested form and the
    // output. Each ds: element declares its prefix itself, so the exclusive canonical form needs
    // no declaration from an ancestor.
    const std::string propertiesBody =
        signedSignatureProperties(time, cert) + "</xades:SignedProperties>";
    // Exclusive canonical form inside the signature: the xades prefix is visibly used, so its
    // declaration moves onto the start tag.
    const std::string propertiesDigest =
        sha256Base64("<xades:SignedProperties" + attr("xmlns:xades", xadesNamespace) +
                     attr("Id", propertiesId) + ">" + propertiesBody);

    // Empty elements are written with separate end tags and Type stands before URI because
    // canonical XML expands empty tags and sorts attributes. The opening tag is left out, as the
    // digested form and the output need different ones.
    const std::string signedInfoBody =
        "<CanonicalizationMethod" + attr("Algorithm", c14nMethod) +
        "></CanonicalizationMethod><SignatureMethod" + attr("Algorithm", signatureMethod(isEC)) +
        "></SignatureMethod><Reference" + attr("URI", "#" + objectId) + "><Transforms><Transform" +
        attr("Algorithm", base64Transform) + "></Transform></Transforms><DigestMethod" +
        attr("Algorithm", sha256Method) + "></DigestMethod><DigestValue>" + contentDigest +
        "</DigestValue></Reference><Reference" + attr("Type", signedPropertiesType) +
        attr("URI", "#" + propertiesId) + "><Transforms><Transform" +
        attr("Algorithm", excC14nMethod) + "></Transform></Transforms><DigestMethod" +
        attr("Algorithm", sha256Method) + "></DigestMethod><DigestValue>" + propertiesDigest +
        "</DigestValue></Reference></SignedInfo>";
    // Canonical XML 1.0 of SignedInfo carries the default namespace inherited from Signature.
    const Bytes signedInfoDigest =
        sha256("<SignedInfo" + attr("xmlns", dsigNamespace) + ">" + signedInfoBody);

    // The document and the properties are covered only through their digests in SignedInfo, so
    // neither may change from here on.
    const Bytes signature = signDigest(signedInfoDigest, certificateDER, isEC, signHash);

    std::string out;
    out.reserve(contentBase64.size() + signedInfoBody.size() + propertiesBody.size() + 2048);
    out += "<Signature" + attr("xmlns", dsigNamespace) + attr("Id", signatureId) + ">";
    // No namespace is written here, since the element inherits it from Signature. Canonicalization
    // puts it back, which gives the text digested above.
    out += "<SignedInfo>" + signedInfoBody;
    out += "<SignatureValue>" + base64(signature) + "</SignatureValue>";
    out += "<KeyInfo><X509Data><X509Certificate>" + base64(certificateDER) +
           "</X509Certificate></X509Data></KeyInfo>";
    out += "<Object" + attr("Id", objectId) + ">";
    out += contentBase64;
    // Target ties the properties to this signature by its id. The xades prefix is declared on this
    // outer element, and exclusive canonicalization moves it to SignedProperties, as in the
    // digested form.
    out += "</Object><Object" + attr("Id", qualifyingId) + "><xades:QualifyingProperties" +
           attr("xmlns:xades", xadesNamespace) + attr("Target", "#" + signatureId) +
           "><xades:SignedProperties" + attr("Id", propertiesId) + ">" + propertiesBody +
           "</xades:QualifyingProperties></Object></Signature>";
    return out;
}

}  // namespace tavremul::XAdESSigner
