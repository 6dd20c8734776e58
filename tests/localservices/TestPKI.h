/*
 * Runs openssl in the constructor to create a self-signed P-256 root and a leaf certificate signed
 * by it, then derives the DER copies and the chain from those files. Each step reads what earlier
 * ones wrote, so their order matters. The object keeps only paths, so the directory passed in must
 * last as long as the files are used.
 */
#pragma once

// A throwaway root and a server certificate for 127.0.0.1, made with openssl at test time.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "TestSupport.h"

namespace tavremul::test {

struct TestPKI {
    std::filesystem::path rootCert;  // PEM
    std::filesystem::path leafCert;  // PEM
    std::filesystem::path chain;     // PEM: leaf, then root
    std::filesystem::path leafKey;   // PEM
    std::filesystem::path leafCertDER;
    std::filesystem::path leafKeyDER;  // PKCS#8

    explicit TestPKI(const TempDir& dir) {
        rootCert = dir / "root.pem";
        leafCert = dir / "leaf.pem";
        chain = dir / "chain.pem";
        leafKey = dir / "leaf.key";
        leafCertDER = dir / "leaf.der";
        leafKeyDER = dir / "leaf.key.der";
        const auto rootKey = dir / "root.key";
        const auto csr = dir / "leaf.csr";
        const auto ext = dir / "leaf.ext";
        // Signing takes the leaf's extensions from this file, as the request carries none. TLS
        // clients match the address they dialled against subjectAltName, so both loopback
        // addresses and localhost are listed.
        writeFile(ext, std::string("basicConstraints=critical,CA:FALSE\n"
                                   "keyUsage=critical,digitalSignature\n"
                                   "extendedKeyUsage=serverAuth\n"
                                   "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n"));
        // -nodes leaves the key unencrypted, so openssl asks for no passphrase. CA:TRUE and
        // keyCertSign let verifiers accept this root as the leaf's issuer.
        runOk({"openssl",
               "req",
               "-x509",
               "-newkey",
               "ec",
               "-pkeyopt",
               "ec_paramgen_curve:P-256",
               "-nodes",
               "-keyout",
               rootKey.string(),
               "-out",
               rootCert.string(),
               "-subj",
               "/CN=Tavremul Test Root",
               "-days",
               "2",
               "-addext",
               "basicConstraints=critical,CA:TRUE",
               "-addext",
               "keyUsage=critical,keyCertSign"});
        runOk({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
               "-nodes", "-keyout", leafKey.string(), "-out", csr.string(), "-subj",
               "/CN=127.0.0.1"});
        // -CAcreateserial makes the serial number file when there is none yet, as in a fresh
        // directory. The leaf's one day ends before the root's two.
        runOk({"openssl", "x509", "-req", "-in", csr.string(), "-CA", rootCert.string(), "-CAkey",
               rootKey.string(), "-CAcreateserial", "-days", "1", "-extfile", ext.string(), "-out",
               leafCert.string()});
        runOk({"openssl", "x509", "-in", leafCert.string(), "-outform", "DER", "-out",
               leafCertDER.string()});
        // -nocrypt gives a plain PKCS#8 key that loads without a password.
        runOk({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", leafKey.string(), "-outform", "DER",
               "-out", leafKeyDER.string()});
        // A TLS server's own certificate must come first in its chain file, followed by its
        // issuer.
        writeFile(chain, readText(leafCert) + readText(rootCert));
    }
};

}  // namespace tavremul::test
