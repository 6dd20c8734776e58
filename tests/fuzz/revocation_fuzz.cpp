// Revocation material and CMS signatures from outside: OCSP answers, CRLs and CMS structures
// must never crash the readers, whatever the bytes. The first input byte picks the reader.

#include <cstddef>
#include <cstdint>

#include "foundation/Bytes.h"
#include "foundation/DER.h"
#include "foundation/X509Cert.h"
#include "signature/CRL.h"
#include "signature/CmsContents.h"
#include "signature/OCSP.h"

namespace {

using tavremul::Bytes;
using tavremul::X509Cert;

// A small EC CA and a leaf it issued (serial 9A); the seed answers and lists are theirs, so the
// signature checks run to the end on them.
const char* const caHex =
    "3082016930820110a00302010202142e8a4f7fa29f61512489f6526b70b87eb68401d4300a06082a8648ce3d"
    "04030230123110300e06035504030c0746757a7a2043413020170d3236313231363035353934315a180f3231"
    "3236313132323035353934315a30123110300e06035504030c0746757a7a2043413059301306072a8648ce3d"
    "020106082a8648ce3d0301070342000411762f4d8c028abba0d2e4a6ff631cb2772b3cd95a57882eb422c1ad"
    "c27bd681b50c9c2de2e5f0a16c925192c214bc151c523741f157ef0153181e6e051b2f95a3423040300f0603"
    "551d130101ff040530030101ff300e0603551d0f0101ff040403020106301d0603551d0e041604144f6fe972"
    "196dac50dface10dc1a8e5575f1f5b02300a06082a8648ce3d0403020347003044022036d6ba86c78f5709be"
    "15b218ea3466ffc1892951904b11ba93f4107b28413f7d02205aa34d66380513c3f1ac6881ddf630914c2da2"
    "4689014b25ec93d95c9770517b";
// The certificate the readers are asked about: OCSP::parse gets it whole and CRL::isRevoked gets
// its serial. Replace it only together with caHex and the seeds, or the seed signatures and
// serials no longer match.
const char* const leafHex =
    "308201683082010ea0030201020202009a300a06082a8648ce3d04030230123110300e06035504030c074675"
    "7a7a2043413020170d3236313231363035353934315a180f32313236313132323035353934315a3014311230"
    "1006035504030c0946757a7a204c6561663059301306072a8648ce3d020106082a8648ce3d03010703420004"
    "705c6dfa2141f99bb2d74becbb0b4b68aac31cb3c1c4e6e55415c80e7fb2c426d0d4d3d0c424292158d68a15"
    "c8a482cef3dfea007b093f01b42199771e5a4ce4a350304e300c0603551d130101ff04023000301d0603551d"
    "0e041604142f0b6a821fd1808ba00d1d052e0fd368167bbff0301f0603551d230418301680144f6fe972196d"
    "ac50dface10dc1a8e5575f1f5b02300a06082a8648ce3d040302034800304502200eb3b343049eb3e7954cb7"
    "fdaf6dac2cd978ff16c52e9b37a9e31eeb37a9e71e022100fecde089a2eab1de68a7b8255a4ad1abd85edbf6"
    "54a9480eb2cf769d9b8bea89";

X509Cert fromHex(const char* hex) {
    Bytes der;
    tavremul::parseHex(hex, der);
    return X509Cert(der);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built once, on the first call, and const, so no input can change what the next one is
    // checked against.
    static const X509Cert ca = fromHex(caHex);
    static const X509Cert leaf = fromHex(leafHex);
    // Without this, data[0] would be read from an empty input and size - 1 would wrap round to a
    // huge length.
    if (size == 0) return 0;
    const tavremul::ByteView input(data + 1, size - 1);
    // The remainder gives every byte value a reader: 48 picks OCSP, 49 the CRL calls, 50 CMS. A
    // seed needs this byte in front of its DER.
    switch (data[0] % 3) {
        case 0:
            // Only parse may throw, and only DERError. signatureVerifies stands outside the try,
            // so an exception from it ends the run as a finding.
            try {
                (void)tavremul::OCSP::parse(input, leaf, ca);
            } catch (const tavremul::DER::DERError&) {
            }
            (void)tavremul::OCSP::signatureVerifies(input, ca);
            break;
        // No try here: the CRL calls must report malformed bytes through their results.
        case 1:
            (void)tavremul::CRL::isRevoked(leaf.serialMagnitude, input);
            (void)tavremul::CRL::read(input);
            (void)tavremul::CRL::signatureVerifies(input, ca);
            break;
        default:
            // One try covers all three calls, so when certificates throws, the other two are
            // skipped for that input.
            try {
                // The signer is looked up among the certificates of the same input; ca and leaf
                // play no part.
                const auto certificates = tavremul::CMSInspect::certificates(input);
                (void)tavremul::CMSInspect::signerCertificate(input, certificates);
                (void)tavremul::CMSInspect::signatureTimestampToken(input);
            } catch (const tavremul::DER::DERError&) {
            }
            break;
    }
    return 0;
}
