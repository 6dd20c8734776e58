// POST "/api/sign-hash": up to 50 SHA-256 digests signed with the card, after the user saw the
// documents and their hashes in the application's consent alert and typed or confirmed the
// PIN there. The alert is the `digestApproval` hook that start-up installs.

#include <variant>

#include "foundation/CertificateValidity.h"
#include "foundation/Localization.h"
#include "foundation/Wipe.h"
#include "foundation/X500.h"
#include "foundation/X509Cert.h"
#include "localservices/LocalSigningService.h"
#include "localservices/RequestLanes.h"
#include "localservices/WebPinGate.h"
#include "localservices/http/ServiceText.h"
#include "signature/CMSSigner.h"
#include "signature/XmlSupport.h"
#include "smartcard/CardCertificate.h"
#include "smartcard/CardError.h"
#include "smartcard/Pkcs11.h"

namespace tavremul {

namespace {

constexpr std::size_t maxDigestBody = 262144;

std::string commonNameOr(ByteView name) {
    try {
        return X500::commonName(name);
    } catch (...) {
        return {};
    }
}

}  // namespace

LocalSigningService::Response LocalSigningService::digestResponse(
    const Request& request, const std::optional<std::string>& origin) {
    // Both refusals come before the body is looked at.
    if (!origin || origin->empty())
        return json(403,
                    error(localizedFormat("srv_sign_hash_origin_required"), "ORIGIN_REQUIRED"));
    const DigestApproval approval = digestApproval;
    if (!approval) return json(503, error(localizedFormat("srv_sign_hash_no_ui"), "UI_NOT_READY"));
    if (request.body.size() > maxDigestBody)
        return json(413, error(localizedFormat("srv_sign_hash_too_large"), "TOO_LARGE"));

    auto parsed = DigestRequest::parse(request.body);
    if (auto* failure = std::get_if<DigestRequest::Failure>(&parsed)) {
        return json(400, error(localizedFormat("srv_sign_hash_bad_request_" +
                                               ServiceText::asciiLower(failure->code)),
                               failure->code));
    }
    // Waiting for the person holds no request thread, and only a few requests wait at once.
    auto digests = std::make_shared<DigestRequest>(std::move(std::get<DigestRequest>(parsed)));
    return RequestLanes::withConsent(
        request, *origin,
        [origin = *origin, approval, digests](const Request&) {
            return consentedDigests(origin, approval, std::move(digests->items));
        },
        [] { return json(429, error(localizedFormat("srv_consent_busy"), "TOO_MANY_REQUESTS")); });
}

LocalSigningService::Response LocalSigningService::consentedDigests(
    const std::string& origin, const DigestApproval& approval,
    std::vector<DigestRequest::Item> documents) {
    std::optional<CardCertificate> certificate;
    try {
        certificate = Pkcs11::certificate();
        Pkcs11::ensureValid(certificate->der(), std::chrono::system_clock::now());
    } catch (...) {
        return json(400, errorObject(std::current_exception()));
    }
    std::optional<X509Cert> parsedCertificate;
    try {
        parsedCertificate.emplace(ByteView(certificate->der()));
    } catch (...) {
        return json(400, error(localizedFormat("srv_sign_hash_no_card"), "NO_CERT"));
    }

    DigestApprovalRequest shown;
    shown.origin = origin;
    shown.documents = std::move(documents);
    shown.certificateName = commonNameOr(parsedCertificate->subjectRaw);
    shown.certificateIssuer = commonNameOr(parsedCertificate->issuerRaw);
    try {
        shown.certificateNotAfter = SignatureVerifier::validity(*parsedCertificate).second;
    } catch (...) {
        shown.certificateNotAfter = std::chrono::system_clock::now();
    }

    // Blocks until the user answers in the application or the alert times out.
    WipedText pin;
    {
        std::optional<std::string> answer;
        try {
            answer = approval(shown);
        } catch (...) {
            answer.reset();
        }
        if (answer) {
            pin.text.swap(*answer);  // the buffer moves over, no copy is left behind
            wipeString(*answer);
        }
    }
    if (pin.text.empty())
        return json(403, error(localizedFormat("srv_sign_hash_declined"), "USER_DECLINED"));
    // The caller hung up while the person decided: nothing is signed for nobody.
    if (auto withdrawal = ConsentWithdrawal::current(); withdrawal && withdrawal->withdrawn())
        return json(403, error(localizedFormat("srv_sign_hash_declined"), "USER_DECLINED"));

    // The PIN was typed (or confirmed) by the user in the application, so it goes to the card
    // directly and, once the card accepts it, lets web callers' PINs through again.
    Object items = Object::array();
    try {
        for (const DigestRequest::Item& item : shown.documents) {
            Bytes signature = Pkcs11::signHash(item.digest, pin.text);
            if (items.empty()) WebPinGate::userEnteredPin();
            if (certificate->isEC()) signature = CMSSigner::ecdsaDER(signature);
            Object answer;
            answer["signature_b64"] = XmlSupport::base64(ByteView(signature));
            answer["algorithm"] = certificate->isEC() ? "ECDSA_SHA256" : "RSA_SHA256";
            answer["signature_encoding"] = certificate->isEC() ? "DER" : "PKCS1_V15";
            items.push_back(std::move(answer));
        }
    } catch (const CardError& e) {
        return json(e.isPinError() ? 401 : 500, errorObject(std::current_exception()));
    } catch (...) {
        return json(500, errorObject(std::current_exception()));
    }

    Object answer;
    answer["success"] = true;
    answer["items"] = std::move(items);
    answer["certificate_b64"] = XmlSupport::base64(ByteView(certificate->der()));
    return json(200, answer);
}

}  // namespace tavremul
