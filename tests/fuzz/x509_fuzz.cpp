// Feeds arbitrary bytes to the certificate model, its location readers, the bundle reader,
// the validity dates and the name functions; nothing may crash or throw anything but DERError.

#include <cstddef>
#include <cstdint>

#include "foundation/CertificateValidity.h"
#include "foundation/Oids.h"
#include "foundation/X500.h"
#include "foundation/X509Cert.h"

using namespace tavremul;

namespace {

void names(ByteView name) {
    try {
        (void)X500::commonName(name);
    } catch (const DER::DERError&) {
    }
    try {
        (void)X500::dotNetString(name);
    } catch (const DER::DERError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    try {
        const X509Cert cert(bytes);
        (void)cert.accessLocations(Oid::caIssuersAccess);
        (void)cert.accessLocations(Oid::ocspAccess);
        (void)cert.crlLocations();
        (void)X509Cert::algorithm(cert.signatureAlgorithm);
        try {
            (void)SignatureVerifier::validity(cert);
        } catch (const DER::DERError&) {
        }
        names(cert.issuerRaw);
        names(cert.subjectRaw);
        (void)X500::decimalSerial(cert.der);
    } catch (const DER::DERError&) {
    }
    try {
        const CertificateFields fields(bytes);
        names(fields.issuerRaw);
        (void)X500::decimalSerial(bytes);
    } catch (const DER::DERError&) {
    }
    (void)X509Cert::parseBundle(bytes);
    names(bytes);  // the input itself as a Name
    try {
        const DER::Node node = DER::parse(bytes);
        (void)X500::string(node);
        (void)SignatureVerifier::asn1Time(node);
    } catch (const DER::DERError&) {
    }
    return 0;
}
