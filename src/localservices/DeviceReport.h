#pragma once

// What web pages read about the card through the local signing API: the card readers, the
// PKCS#11 token in use and its signing certificate, as JSON-ready objects (GET "/api/devices"
// and the certificate of one device). All members are static; the card layer serialises card
// access itself, so every function may be called from several request threads at once.

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/Bytes.h"
#include "foundation/X509Cert.h"
#include "smartcard/CardCertificate.h"
#include "smartcard/CardMonitor.h"
#include "smartcard/Pkcs11.h"

namespace tavremul {

class DeviceReport {
public:
    using Object = nlohmann::ordered_json;
    using DeviceProducer = std::function<std::vector<Object>()>;

    // The name of a device when no listed card is marked in use.
    static constexpr const char* defaultDeviceName = "E-imza kart\u0131";

    // The card operations the device list reads; pkcs11() is the card layer itself, tests
    // give other answers for states a software token cannot show.
    struct CardAccess {
        std::function<CardCertificate()> certificate;
        std::function<nlohmann::json()> diagnose;
        std::function<std::vector<Pkcs11::CardInfo>()> cards;
        static CardAccess pkcs11();
    };

    // The device objects: exactly one, for the token's signing certificate. Throws the
    // CardError of the card layer or the DER::DERError of a certificate that does not parse.
    static std::vector<Object> devices();
    static std::vector<Object> devices(const CardAccess& card);

    // The certificate object of `certificate`, whose key is elliptic-curve when `isEC`, with
    // `keySize` bits (0 when unknown). Never fails: a piece that cannot be computed is an empty
    // text or null.
    static Object certificateInfo(const X509Cert& certificate, bool isEC, int keySize);

    // The text of the first attribute of type `oid` in the raw DER Name, or absent.
    static std::optional<std::string> dnValue(ByteView name, std::string_view oid);

    // "sha256RSA", "sha256ECDSA" ... for a signature algorithm OID, else the OID itself.
    static std::string algorithmName(std::string_view oid);

    // Upper-case hexadecimal, two digits per byte.
    static std::string hex(ByteView bytes);

    // The card-error codes passed to a web page unchanged.
    static const std::set<std::string>& reasonCodes();

    // Why no device could be listed: (code, user text), or absent. `error` is what the device
    // producer threw (null when it did not throw).
    static std::optional<std::pair<std::string, std::string>> reason(
        const std::vector<ReaderState>& readers, const std::exception_ptr& error);

    // The answer of GET "/api/devices" for this reader snapshot; `produce` is devices() unless
    // a caller passes another producer. Always "success" true: a failing producer gives an
    // empty device list with a reason.
    static Object response(
        const std::vector<ReaderState>& readers,
        const DeviceProducer& produce = [] { return devices(); });

    // The ISO 8601 text of a moment in UTC with three fraction digits ("2026-01-02T03:04:05.000Z").
    static std::string isoDate(std::chrono::system_clock::time_point time);
};

}  // namespace tavremul
