/*
 * Turns what the card layer answers into ordered JSON for the local API. response() runs a
 * producer, devices() by default, and keeps whatever it throws so that reason() can turn it into a
 * code and a text for an empty list. devices() asks for the certificate, the diagnosis and the
 * cards in that order, then hands the certificate to certificateInfo(), which builds its fields
 * with dnValue(), algorithmName(), isoDate() and hex(). Nothing is remembered between calls except
 * constant tables.
 */
#include "localservices/DeviceReport.h"

#include <openssl/evp.h>

#include <ctime>

#include "foundation/CertificateValidity.h"
#include "foundation/DER.h"
#include "foundation/DateFormat.h"
#include "foundation/Digest.h"
#include "foundation/Localization.h"
#include "foundation/Oids.h"
#include "foundation/X500.h"
#include "smartcard/CardError.h"
#include "smartcard/Pkcs11.h"

namespace tavremul {

namespace {

constexpr const char* sha256Name = "SHA-256";

std::string base64(ByteView bytes) {
    if (bytes.empty()) return {};
    // EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
    // which the extra byte holds. Four input bytes need 4 * 2 + 1 = 9; the returned length, 8,
    // leaves the NUL out, so the resize below cuts it off.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return out;
}

DeviceReport::Object nullable(const std::optional<std::string>& value) {
    // An absent value becomes JSON null, so the key stays in the object and a reader can tell it
    // from an empty text.
    return value ? DeviceReport::Object(*value) : DeviceReport::Object(nullptr);
}

}  // namespace

std::string DeviceReport::hex(ByteView bytes) {
    return upperHexString(bytes);
}

std::string DeviceReport::algorithmName(std::string_view oid) {
    static const std::vector<std::pair<std::string_view, std::string_view>> names = {
        {Oid::sha1WithRSAEncryption, "sha1RSA"},     {Oid::sha256WithRSAEncryption, "sha256RSA"},
        {Oid::sha384WithRSAEncryption, "sha384RSA"}, {Oid::sha512WithRSAEncryption, "sha512RSA"},
        {Oid::ecdsaWithSHA256, "sha256ECDSA"},       {Oid::ecdsaWithSHA384, "sha384ECDSA"},
        {Oid::ecdsaWithSHA512, "sha512ECDSA"},
    };
    for (const auto& [known, name] : names) {
        if (known == oid) return std::string(name);
    }
    return std::string(oid);
}

// reason() passes a CardError's code on only when it is in this set and reports NO_TOKEN
// otherwise, so a new card-error code stays hidden from pages until it is added here.
const std::set<std::string>& DeviceReport::reasonCodes() {
    // A function-local static: made once, safely against concurrent first uses.
    static const std::set<std::string> codes = {
        "NO_DRIVER", "DRIVER_LOAD_FAILED",      "ARCH_UNSUPPORTED", "NO_TOKEN",
        "NO_CERT",   "CARD_SELECTION_REQUIRED", "CARD_MUTE",
    };
    return codes;
}

std::string DeviceReport::isoDate(std::chrono::system_clock::time_point time) {
    // The 'Z' is quoted literal text in the pattern, so it is true only as long as the zone
    // argument stays utc.
    return DateFormat::format(time, "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'", DateFormat::Zone::utc);
}

// Walks the three levels of a DER Name: the outer sequence, its RDN sets, and the type and value
// pairs in each set. A broken outer level ends the search, while a broken set or pair is passed
// over so that later ones can still match.
std::optional<std::string> DeviceReport::dnValue(ByteView name, std::string_view oid) {
    std::vector<DER::Node> rdns;
    try {
        const auto top = DER::read(name, 0);
        // Bytes left over after the outer element mean the input is not exactly one Name.
        if (top.next != name.size()) return std::nullopt;
        rdns = DER::parseAll(top.node.content);
    } catch (const DER::DERError&) {
        return std::nullopt;
    }
    for (const auto& rdn : rdns) {
        std::vector<DER::Node> pairs;
        try {
            pairs = DER::parseAll(rdn.content);
        } catch (const DER::DERError&) {
            pairs.clear();
        }
        for (const auto& pair : pairs) {
            std::vector<DER::Node> elements;
            try {
                elements = DER::parseAll(pair.content);
            } catch (const DER::DERError&) {
                continue;
            }
            // A pair needs both its type and its value; this check also guards the two index
            // accesses below.
            if (elements.size() < 2) continue;
            if (elements[0].oidString() == oid) return X500::string(elements[1]);
        }
    }
    return std::nullopt;
}

DeviceReport::Object DeviceReport::certificateInfo(const X509Cert& certificate, bool isEC,
                                                   int keySize) {
    auto render = [](ByteView name) {
        try {
            return X500::dotNetString(name);
        } catch (const std::exception&) {
            return std::string();
        }
    };
    std::string commonName;
    try {
        commonName = X500::commonName(certificate.subjectRaw);
    } catch (const std::exception&) {
        // An empty common name also switches off the name splitting below, since no space is found
        // in it.
        commonName.clear();
    }
    std::optional<std::string> givenName = dnValue(certificate.subjectRaw, Oid::givenName);
    std::optional<std::string> surname = dnValue(certificate.subjectRaw, Oid::surname);
    const std::optional<std::string> idNumber = dnValue(certificate.subjectRaw, Oid::serialNumber);

    // A common name "Given Names Surname" fills what the attributes do not give.
    const std::size_t space = commonName.rfind(' ');
    // For "Given Names Surname" the last space is at 11, giving "Given Names" and "Surname". A
    // single word, or one whose only space comes first, is not split. Each half is used only if
    // its own attribute is absent.
    if (space != std::string::npos && space != 0) {
        if (!givenName) givenName = commonName.substr(0, space);
        if (!surname) surname = commonName.substr(space + 1);
    }

    std::string validFrom, validTo;
    try {
        const auto [notBefore, notAfter] = SignatureVerifier::validity(certificate);
        validFrom = isoDate(notBefore);
        validTo = isoDate(notAfter);
    } catch (const std::exception&) {
        // Formatting the second date can fail after the first was stored, so both are cleared and
        // the object never carries half a validity period.
        validFrom.clear();
        validTo.clear();
    }

    // The ordered JSON type keeps insertion order, so the order of these assignments is the order
    // of the keys in the output.
    Object info = Object::object();
    info["subject"] = render(certificate.subjectRaw);
    info["issuer"] = render(certificate.issuerRaw);
    info["serialNumber"] = hex(certificate.serialMagnitude);
    info["validFrom"] = validFrom;
    info["validTo"] = validTo;
    info["signatureAlgorithm"] = algorithmName(certificate.signatureAlgorithm);
    info["keySize"] = keySize;
    info["keyType"] = isEC ? "EC" : "RSA";
    info["supportedHashAlgorithms"] = Object::array({sha256Name});
    info["defaultHashAlgorithm"] = sha256Name;
    info["thumbprint"] = hex(Digest::sha1(certificate.der));
    info["rawData"] = base64(certificate.der);
    // This is the serialNumber attribute of the subject name; the "serialNumber" key above holds
    // the certificate's own serial.
    info["turkishIdNumber"] = nullable(idNumber);
    info["fullName"] = commonName;
    info["givenName"] = nullable(givenName);
    info["surname"] = nullable(surname);
    return info;
}

DeviceReport::CardAccess DeviceReport::CardAccess::pkcs11() {
    // The lambdas only defer the calls: the card layer is first asked when devices() invokes them.
    return {[] { return Pkcs11::certificate(); }, [] { return Pkcs11::diagnose(); },
            [] { return Pkcs11::cards(); }};
}

std::vector<DeviceReport::Object> DeviceReport::devices() {
    return devices(CardAccess::pkcs11());
}

std::vector<DeviceReport::Object> DeviceReport::devices(const CardAccess& access) {
    // Comes first because there is no device without a certificate: if this or the parsing below
    // throws, neither the diagnosis nor the card list is requested.
    const CardCertificate card = access.certificate();
    const X509Cert certificate(card.der());
    const nlohmann::json diagnosis = access.diagnose();
    std::optional<Pkcs11::CardInfo> inUse;
    for (const auto& info : access.cards()) {
        if (info.inUse) {
            // Copied because the list being walked ends with the loop. The first card marked in
            // use wins.
            inUse = info;
            break;
        }
    }

    Object device = Object::object();
    device["name"] = inUse ? inUse->label : std::string(defaultDeviceName);
    device["type"] = "PKCS#11";
    device["model"] = inUse ? inUse->model : std::string();
    device["slot"] = 0;
    if (diagnosis.is_object() && diagnosis.contains("library")) {
        // The diagnosis uses the key-sorting JSON type and the device the ordered one, so the
        // value is carried over as text and keeps its JSON type.
        device["library"] = Object::parse(diagnosis["library"].dump());
    } else {
        device["library"] = "";
    }
    device["hasCertificate"] = true;
    device["serialNumber"] = inUse ? inUse->serial : std::string();
    device["reader"] = inUse ? inUse->reader : std::string();
    device["certificate"] = certificateInfo(certificate, card.isEC(), card.keySizeBits());
    device["supportedHashAlgorithms"] = Object::array({sha256Name});
    device["defaultHashAlgorithm"] = sha256Name;
    return {device};
}

std::optional<std::pair<std::string, std::string>> DeviceReport::reason(
    const std::vector<ReaderState>& readers, const std::exception_ptr& error) {
    bool anyMute = false;
    bool anyUsable = false;
    for (const auto& reader : readers) {
        if (reader.mute) anyMute = true;
        if (reader.cardPresent && !reader.mute) anyUsable = true;
    }
    // Reader state is judged before the error, so a mute card is reported whatever the producer
    // threw. With one mute and one usable card, the error decides instead.
    if (anyMute && !anyUsable) {
        return std::pair{std::string("CARD_MUTE"), localizedFormat("core_reason_card_mute")};
    }
    if (!error) return std::nullopt;
    try {
        // Rethrowing is how the type held by an exception_ptr is recovered, so the handlers below
        // can sort it.
        std::rethrow_exception(error);
    } catch (const CardError& cardError) {
        if (cardError.code() && reasonCodes().count(*cardError.code())) {
            return std::pair{*cardError.code(), cardError.message()};
        }
        // An unlisted or missing code is replaced, but the card error's own message is kept for
        // the user.
        return std::pair{std::string("NO_TOKEN"), cardError.message()};
    } catch (...) {
        return std::pair{std::string("NO_CERT"),
                         localizedFormat("core_pkcs11_no_signing_certificate")};
    }
}

DeviceReport::Object DeviceReport::response(const std::vector<ReaderState>& readers,
                                            const DeviceProducer& produce) {
    std::vector<Object> list;
    std::exception_ptr error;
    try {
        list = produce();
    } catch (...) {
        // The pointer keeps the exception alive after this handler ends, for reason() to rethrow
        // below.
        error = std::current_exception();
        list.clear();
    }
    Object answer = Object::object();
    answer["success"] = true;
    // Set explicitly so that an empty list is written as [] and the key is always there.
    answer["devices"] = Object::array();
    // Moving the objects out leaves the vector's size unchanged, so the emptiness test below still
    // tells whether a device was produced.
    for (auto& device : list) answer["devices"].push_back(std::move(device));
    answer["readers"] = CardMonitor::rows(readers, Pkcs11::candidates());
    if (list.empty()) {
        if (const auto found = reason(readers, error)) {
            answer["reason"] = found->first;
            answer["reason_text"] = found->second;
        }
    }
    return answer;
}

}  // namespace tavremul
