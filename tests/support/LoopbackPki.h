#pragma once

// A loopback PKI with its revocation services, made with the openssl command: what names no port
// (the keys, the CAs, the responders and the CRLs) once per build in the shared fixture cache, the
// intermediate and the leaves, whose addresses name this process's server, once per test
// process. It holds an RSA root and an EC intermediate CA, leaf certificates whose
// authorityInfoAccess (OCSP and caIssuers) and crlDistributionPoints name paths of one loopback
// HTTP server, OCSP answers made by `openssl ocsp -index` for each request (POST, or GET with the
// base64 request in the path), CRLs made by `openssl ca -gencrl`, and the misbehaving responders
// the collector must not trust. A port on which nothing listens stands for a responder that is
// down.
//
// Paths of the server:
//   /ca/root.p7c, /ca/inter.cer            issuer certificates (PKCS #7 bundle, DER)
//   /ocsp/root                             signed by the root itself
//   /ocsp/inter                            signed by a delegated responder of the intermediate
//   /ocsp/inter-badsig                     the same with one byte of the signature flipped
//   /ocsp/inter-rogue                      signed by an OCSP responder of another CA
//   /ocsp/inter-noeku                      signed by an intermediate's certificate without
//                                          the OCSP signing usage
//   /ocsp/inter-other                      a good answer about another certificate
//   /ocsp/unauthorized                     responseStatus 6, no body
//   /crl/root.crl, /crl/inter.crl          CRLs of the two CAs
//   /crl/inter-tampered.crl                the intermediate's CRL with the revoked serial changed

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LoopbackHttpServer.h"
#include "TestSupport.h"
#include "foundation/Bytes.h"

namespace tavremul::test {

class LoopbackPki {
public:
    struct Cert {
        std::filesystem::path pem;
        std::filesystem::path key;  // private key, PEM
        Bytes der;
    };

    // The process-wide PKI, made on first use.
    static LoopbackPki& shared();

    std::filesystem::path dir;

    Cert root;            // RSA-2048, self-signed, no revocation addresses
    Cert inter;           // EC, issued by root; caIssuers /ca/root.p7c, OCSP /ocsp/root, CRL
    Cert responder;       // issued by inter, extendedKeyUsage OCSPSigning
    Cert noEkuSigner;     // issued by inter, no extended key usage
    Cert otherRoot;       // another CA
    Cert otherResponder;  // issued by otherRoot, extendedKeyUsage OCSPSigning
    Cert impostor;        // self-signed, the intermediate's subject with another key

    // Leaves issued by the intermediate (one shared key).
    Cert good;          // serial 9A01 (top bit set); OCSP /ocsp/inter, CRL /crl/inter.crl
    Cert revoked;       // serial 1002, revoked 2024-01-02 03:04:05 UTC, keyCompromise
    Cert unknown;       // serial 1003, not in the intermediate's index
    Cert ocspDown;      // OCSP on the closed port, CRL /crl/inter.crl
    Cert badSignature;  // OCSP /ocsp/inter-badsig, CRL /crl/inter.crl
    Cert rogue;         // OCSP /ocsp/inter-rogue, CRL /crl/inter-tampered.crl
    Cert noEku;         // OCSP /ocsp/inter-noeku, no CRL
    Cert twoOcsp;       // OCSP /ocsp/inter-other, then /ocsp/inter
    Cert refused;       // OCSP /ocsp/unauthorized, no CRL
    Cert noRevocation;  // caIssuers only: no OCSP, no CRL
    Cert noAia;         // no authorityInfoAccess; CRL /crl/inter.crl
    Cert allDown;       // caIssuers, OCSP and CRL all on the closed port

    std::uint16_t closedPort = 0;

    // "http://127.0.0.1:<port><path>" of the running server.
    std::string url(const std::string& path) const;

    // Answers one request as the server does (used in-process by tests that replace the
    // network, and by the server itself).
    LoopbackHttpServer::Response handle(const LoopbackHttpServer::Request& request);

    // The answer `openssl ocsp` makes for a DER request at one of the /ocsp paths.
    Bytes ocspAnswer(const std::string& path, const Bytes& request);

    // The paths requested so far (in-process and over the network), in order.
    std::vector<std::string> requestLog() const;
    void clearRequestLog();

    LoopbackPki(const LoopbackPki&) = delete;
    LoopbackPki& operator=(const LoopbackPki&) = delete;

private:
    LoopbackPki();
    Bytes runOcsp(const std::filesystem::path& index, const Cert& ca, const Cert& signer,
                  const Bytes& request);

    TempDir temp_;
    mutable std::mutex mutex_;
    int counter_ = 0;
    std::vector<std::string> log_;
    Bytes rootBundle_, rootCrl_, interCrl_, tamperedCrl_, otherAnswer_;
    std::unique_ptr<LoopbackHttpServer> server_;
};

// A time as the openssl command prints it: "Jan  2 03:04:05 2024 GMT".
std::string opensslTime(std::chrono::system_clock::time_point time);

// The text after "<label>: " on the first line of `text` that holds it (leading spaces of the
// line ignored); empty when there is none.
std::string opensslField(const std::string& text, const std::string& label);

}  // namespace tavremul::test
