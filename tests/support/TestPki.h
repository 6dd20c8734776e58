#pragma once

// A small test PKI made with the openssl command: a root, signer certificates with the
// nonRepudiation key usage (RSA-2048 and P-256), timestamp-authority certificates with and
// without the critical timeStamping extended key usage, an expired signer and an encryption
// certificate, and a TLS server certificate for the loopback addresses. Made once per build tree
// (see FixtureCache.h) and shared read-only by the test processes; issue() makes further
// certificates in a folder of the calling process.

#include <filesystem>
#include <string>

#include "TestSupport.h"
#include "foundation/Bytes.h"

namespace tavremul::test {

class TestPki {
public:
    struct Identity {
        std::filesystem::path keyPem;   // private key, PEM (PKCS #8)
        std::filesystem::path certPem;  // certificate, PEM
        std::filesystem::path certDer;  // certificate, DER
        Bytes der;                      // the certificate's DER bytes
    };

    // The process-wide PKI, created on first use.
    static const TestPki& shared();
    // A fixture-cache name for something made from the shared PKI's keys (tokens, documents
    // signed by other programs): named after its root, so that it never outlives that PKI.
    static std::string cacheKey(const std::string& name);

    std::filesystem::path dir;  // the shared folder: never write into it
    std::filesystem::path rootPem;
    std::filesystem::path rootKey;
    Bytes rootDer;

    Identity rsaSigner;   // RSA-2048, keyUsage critical nonRepudiation only
    Identity ecSigner;    // P-256, keyUsage critical nonRepudiation only
    Identity encryption;  // P-256, keyUsage keyAgreement only (no nonRepudiation)
    Identity expired;     // P-256 with nonRepudiation, validity ended in 2021
    Identity tsa;         // P-256, extendedKeyUsage critical timeStamping
    Identity tsaNoUsage;  // P-256, no extended key usage

    // A TLS server on the loopback addresses: P-256 for 127.0.0.1, ::1 and localhost,
    // keyUsage digitalSignature, extendedKeyUsage serverAuth. Clients trust rootPem.
    Identity server;
    std::filesystem::path serverChainPem;  // the server's certificate, then the root
    std::filesystem::path serverKeyDer;    // the server's private key, DER (PKCS #8)

    // Issues one more certificate from the root. keyType "rsa" or "ec"; `extensions` is the
    // body of an openssl extension section; `faketime`, when not empty, is the date the
    // certificate is made at (validity `days` from then).
    Identity issue(const std::string& name, const std::string& keyType, const std::string& subject,
                   const std::string& extensions, int days = 365,
                   const std::string& faketime = {}) const;

private:
    TestPki();
    static void make(const std::filesystem::path& folder);
    static Identity issueInto(const std::filesystem::path& folder,
                              const std::filesystem::path& rootPem,
                              const std::filesystem::path& rootKey, const std::string& name,
                              const std::string& keyType, const std::string& subject,
                              const std::string& extensions, int days, const std::string& faketime);
    static Identity load(const std::filesystem::path& folder, const std::string& name);
    TempDir temp_;
};

}  // namespace tavremul::test
