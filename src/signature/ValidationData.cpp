/*
 * Collects offline validation material by first building the issuer chain of a certificate and
 * then seeking a revocation answer for each link that has an issuer in that chain. Results pile up
 * over successive collect() calls: downloaded issuers stay in the pool for later chains, and one
 * set of digests keeps duplicates out of the byte lists. Expected network and answer failures are
 * turned into text on the spot, and a text reaches the list of gaps only when no other source
 * filled the gap.
 */
#include "signature/ValidationData.h"

#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include "foundation/DER.h"
#include "foundation/Digest.h"
#include "foundation/Localization.h"
#include "foundation/Oids.h"
#include "foundation/X500.h"
#include "net/BlockingHttp.h"
#include "net/OwnedCurl.h"
#include "signature/CRL.h"
#include "signature/OCSP.h"
#include "signature/SignatureCheck.h"
#include "signature/SigningError.h"

namespace tavremul {

namespace {

// A chain holds at most this many issuers above the certificate itself.
constexpr int maxChainSteps = 8;
constexpr std::size_t maxBodyBytes = std::size_t(32) << 20;

// The common name of the certificate's subject, or empty text when it cannot be read.
std::string nameOf(const X509Cert& certificate) {
    // The name only decorates messages, so an unreadable one must not stop the collection.
    try {
        return X500::commonName(certificate.subjectRaw);
    } catch (...) {
        return {};
    }
}

}  // namespace

// The pointer must not be null, since rethrowing a null one is undefined behaviour.
std::string ValidationData::describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const HttpTransportError& e) {
        // The transport and DER errors are Errors too: they go before the general case.
        if (e.isOffline()) return localizedFormat("core_ltv_network_offline");
        if (e.code() == HttpTransportError::Code::timedOut) {
            return localizedFormat("core_ltv_network_timeout");
        }
        return localizedFormat("core_ltv_network_unreachable");
    } catch (const DER::DERError&) {
        return localizedFormat("core_ltv_answer_malformed");
    } catch (const Error& e) {
        return e.message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return localizedFormat("core_ltv_answer_malformed");
    }
}

namespace {

std::string failureText(const std::string& address, const std::exception_ptr& failure) {
    return address + ": " + ValidationData::describe(failure);
}

// An address the live pair may send to: something libcurl reads as a whole URL.
void requireValidUrl(const std::string& address) {
    // With no flags set, libcurl does not guess a scheme, so an address without one is refused
    // before any request is made.
    const Owned<CURLU> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK)
        throw SigningError(address);
}

Bytes liveDownload(const std::string& address) {
    requireValidUrl(address);
    HttpRequest request;
    request.url = address;
    request.method = "GET";
    request.timeout = std::chrono::seconds(20);
    request.maxBodyBytes = maxBodyBytes;
    return SyncHTTP::send(request);
}

Bytes liveOcsp(const std::string& address, const Bytes& body) {
    requireValidUrl(address);
    HttpRequest request;
    request.url = address;
    request.method = "POST";
    request.headers = {{"Content-Type", "application/ocsp-request"},
                       {"Accept", "application/ocsp-response"}};
    request.body = body;
    request.timeout = std::chrono::seconds(15);
    request.maxBodyBytes = maxBodyBytes;
    return SyncHTTP::send(request);
}

}  // namespace

const ValidationData::Network& ValidationData::Network::internet() {
    static const Network live{liveDownload, liveOcsp};
    return live;
}

ValidationData::ValidationData(Network network, std::vector<X509Cert> pool)
    : pool_(std::move(pool)), network_(std::move(network)) {}

// Only the stored bytes are free of duplicates. If the signer and the timestamp authority share an
// intermediate, its revocation is asked for again on the second call, and its gaps are listed
// again under the second role.
void ValidationData::collect(const X509Cert& certificate, const std::string& role) {
    const std::vector<X509Cert> links = chain(certificate, role);
    for (const X509Cert& link : links) add(certificates_, link.der);
    for (std::size_t i = 0; i < links.size(); ++i) {
        if (SignatureCheck::selfSigned(links[i])) continue;
        // The issuer of a link is the next link. For leaf, intermediate and root, the leaf is
        // checked against the intermediate, the intermediate against the root, and the root is
        // skipped. If the root could not be found, the intermediate is last and gets a gap text
        // here, besides the one chain() recorded.
        if (i + 1 < links.size()) {
            revocation(links[i], links[i + 1], role);
        } else {
            missing_.push_back(
                localizedFormat("core_ltv_no_issuer_for_revocation", role, nameOf(links[i])));
        }
    }
}

// Returns the first match, so certificates given by the caller win over downloaded ones. An index
// stays valid when pool_ grows, where a pointer into it might not.
std::optional<std::size_t> ValidationData::issuerInPool(const X509Cert& certificate) const {
    for (std::size_t i = 0; i < pool_.size(); ++i) {
        if (SignatureCheck::issuedBy(certificate, pool_[i])) return i;
    }
    return std::nullopt;
}

std::vector<X509Cert> ValidationData::chain(const X509Cert& certificate, const std::string& role) {
    std::vector<X509Cert> links{certificate};
    // The bound also ends the walk when certificates issue each other in a circle. With 8 steps
    // the result holds at most 9 certificates, the first being the one asked about. Reaching the
    // bound records nothing here; collect() then reports the last link if it is not self-signed.
    for (int step = 0; step < maxChainSteps; ++step) {
        const X509Cert current = links.back();
        if (SignatureCheck::selfSigned(current)) break;
        std::optional<std::size_t> issuer = issuerInPool(current);
        std::optional<std::string> failure;
        if (!issuer) {
            // The addresses in the certificate are tried only when the pool has no issuer, so a
            // well-filled pool saves network calls.
            for (const std::string& address : current.accessLocations(Oid::caIssuersAccess)) {
                try {
                    const Bytes bytes = network_.download(address);
                    // A bundle may hold several certificates. All of them join the pool, so the
                    // next steps up the chain may need no download.
                    for (X509Cert& downloaded : X509Cert::parseBundle(bytes)) {
                        pool_.push_back(std::move(downloaded));
                    }
                } catch (...) {
                    failure = failureText(address, std::current_exception());
                }
                issuer = issuerInPool(current);
                if (issuer) break;
            }
        }
        if (!issuer) {
            if (failure) {
                missing_.push_back(
                    localizedFormat("core_ltv_chain_incomplete", role, nameOf(current), *failure));
            } else {
                missing_.push_back(
                    localizedFormat("core_ltv_chain_incomplete_no_aia", role, nameOf(current)));
            }
            break;
        }
        // The link is a copy, so later growth of the pool cannot disturb the chain.
        links.push_back(pool_[*issuer]);
    }
    return links;
}

void ValidationData::revocation(const X509Cert& certificate, const X509Cert& issuer,
                                const std::string& role) {
    // Holds the latest failure only. It is reported at the very end, so when one OCSP server times
    // out and a CRL then serves, no gap is recorded.
    std::optional<std::string> failure;

    const std::vector<std::string> ocspAddresses = certificate.accessLocations(Oid::ocspAccess);
    if (!ocspAddresses.empty()) {
        const Bytes request = OCSP::request(certificate, issuer);
        for (const std::string& address : ocspAddresses) {
            Bytes response;
            OCSP::Answer answer;
            try {
                response = network_.ocsp(address, request);
                answer = OCSP::parse(response, certificate, issuer);
            } catch (...) {
                failure = failureText(address, std::current_exception());
                continue;
            }
            // An OCSP responder can reply properly and still decline, for example with "try
            // later". That is no exception, so it is handled apart from the catch above.
            if (const auto* refused = std::get_if<OCSP::ResponderStatus>(&answer)) {
                failure = localizedFormat("core_ltv_ocsp_status", address,
                                          static_cast<long long>(refused->status));
                continue;
            }
            if (std::holds_alternative<OCSP::NotInResponse>(answer)) {
                failure = localizedFormat("core_ltv_ocsp_cert_not_in_response", address);
                continue;
            }
            // An answer only counts when the issuer or a responder it delegated signed it.
            if (!OCSP::signatureVerifies(response, issuer)) {
                failure = localizedFormat("core_ltv_ocsp_signature_invalid", address);
                continue;
            }
            // The two other outcomes were sent to the next address above, so the answer holds a
            // certificate status here.
            const auto& status = std::get<OCSP::CertificateStatus>(answer);
            // A revoked certificate still counts as answered: the response is kept as evidence,
            // the revocation is noted among the gaps, and no further source is asked.
            if (status.revoked) {
                missing_.push_back(
                    localizedFormat("core_ltv_revoked_ocsp", role, nameOf(certificate)));
            }
            add(ocspResponses_, response);
            // These can include the certificate of a delegated responder, which is needed to check
            // the response later without a network.
            for (const Bytes& carried : status.certificates) add(certificates_, carried);
            return;
        }
    }

    // Reached only when no OCSP address gave a usable answer, or the certificate names none.
    const std::vector<std::string> crlAddresses = certificate.crlLocations();
    for (const std::string& address : crlAddresses) {
        Bytes bytes;
        try {
            bytes = network_.download(address);
        } catch (...) {
            failure = failureText(address, std::current_exception());
            continue;
        }
        // No value means the list could not be read, which differs from false, "not listed". The
        // result is acted on only after the signature check below.
        const std::optional<bool> revoked = CRL::isRevoked(certificate.serialMagnitude, bytes);
        if (!revoked) {
            failure = localizedFormat("core_ltv_crl_unreadable", address);
            continue;
        }
        if (!CRL::signatureVerifies(bytes, issuer)) {
            failure = localizedFormat("core_ltv_crl_signature_invalid", address);
            continue;
        }
        if (*revoked) {
            missing_.push_back(localizedFormat("core_ltv_revoked_crl", role, nameOf(certificate)));
        }
        add(crls_, bytes);
        return;
    }

    // Every failed attempt above sets a failure, so its absence here means that the certificate
    // named neither an OCSP nor a CRL address.
    if (!failure) {
        missing_.push_back(localizedFormat("core_ltv_revocation_unavailable_no_address", role,
                                           nameOf(certificate)));
    } else {
        missing_.push_back(localizedFormat("core_ltv_revocation_unavailable", role,
                                           nameOf(certificate), *failure));
    }
}

void ValidationData::add(std::vector<Bytes>& list, const Bytes& bytes) {
    // insert() reports whether the digest was new, so the first copy stays in place and the order
    // of arrival is kept. The set serves all three lists, and bytes already stored in one are not
    // added to another.
    if (seen_.insert(Digest::sha256(bytes)).second) list.push_back(bytes);
}

}  // namespace tavremul
