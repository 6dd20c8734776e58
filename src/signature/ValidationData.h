#pragma once

// Gathers, for one or more certificates, what lets a signature be validated later without a
// network: the chain of issuers up to a self-signed root, one revocation answer (OCSP, else a
// CRL) for every certificate of the chain but the root, and a readable text for every gap.
//
// Nothing here fails: a download or answer that cannot be had becomes a text in missing(), and
// the caller decides what the gaps mean. Every exchange blocks the calling thread, so callers
// run the collector off the interface thread. One thread at a time; no lock.

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/Bytes.h"
#include "foundation/X509Cert.h"

namespace tavremul {

class ValidationData {
public:
    // The two network functions, replaceable so that tests run without a network. Both throw
    // on failure; the collector turns the failure into a text.
    struct Network {
        // Issuer certificates and CRLs: the body at the address.
        std::function<Bytes(const std::string& address)> download;
        // OCSP: the response to the DER request posted to the address.
        std::function<Bytes(const std::string& address, const Bytes& request)> ocsp;

        // The live pair over the blocking HTTP exchange: GET with a 20 s time-out, POST of an
        // "application/ocsp-request" with a 15 s time-out; bodies over 32 MiB are refused while
        // they stream in; an address that is not a valid URL fails with SigningError holding
        // the address itself.
        static const Network& internet();
    };

    ValidationData(Network network, std::vector<X509Cert> pool);

    // What a person reads about a failed network call or answer: the localized texts of
    // "no connection", "time-out", "unreachable" and "unreadable answer" (never the transport's
    // own English), or the message a SigningError already carries.
    static std::string describe(const std::exception_ptr& failure);

    // Adds the chain, revocation material and gaps of `certificate` to the lists; `role` is the
    // localized role text used in the messages ("signer", "timestamp authority"). Never throws.
    void collect(const X509Cert& certificate, const std::string& role);

    // Certificates available as issuers: those given, then every downloaded one.
    const std::vector<X509Cert>& pool() const { return pool_; }
    // DER certificates of every chain built, then those carried in each OCSP response used.
    const std::vector<Bytes>& certificates() const { return certificates_; }
    // Each OCSP response used, exactly as received.
    const std::vector<Bytes>& ocspResponses() const { return ocspResponses_; }
    // Each CRL used, exactly as downloaded.
    const std::vector<Bytes>& crls() const { return crls_; }
    // One localized message per gap, in the order met.
    const std::vector<std::string>& missing() const { return missing_; }

private:
    std::vector<X509Cert> chain(const X509Cert& certificate, const std::string& role);
    void revocation(const X509Cert& certificate, const X509Cert& issuer, const std::string& role);
    void add(std::vector<Bytes>& list, const Bytes& bytes);
    std::optional<std::size_t> issuerInPool(const X509Cert& certificate) const;

    std::vector<X509Cert> pool_;
    std::vector<Bytes> certificates_;
    std::vector<Bytes> ocspResponses_;
    std::vector<Bytes> crls_;
    std::vector<std::string> missing_;
    Network network_;
    std::set<Bytes> seen_;  // SHA-256 of everything added to the three byte lists
};

}  // namespace tavremul
