#include "TestPki.h"

#include <gtest/gtest.h>

#include <atomic>

namespace tavremul::test {

namespace fs = std::filesystem;

const TestPki& TestPki::shared() {
    static const TestPki pki;
    return pki;
}

TestPki::TestPki() {
    dir = temp_.path();
    rootKey = dir / "root.key";
    rootPem = dir / "root.pem";
    runOk({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
           "-out", rootKey.string()});
    runOk({"openssl", "req", "-x509", "-new", "-key", rootKey.string(), "-out", rootPem.string(),
           "-days", "3650", "-subj", "/C=TR/O=Tavremul Test/CN=Tavremul Test Root", "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    runOk({"openssl", "x509", "-in", rootPem.string(), "-outform", "DER", "-out",
           (dir / "root.der").string()});
    rootDer = readFile(dir / "root.der");

    const std::string signerExt =
        "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,nonRepudiation\n";
    rsaSigner = issue("rsa-signer", "rsa", "/C=TR/O=Tavremul Test/CN=Ay\u015fe Y\u0131lmaz",
                      signerExt);
    ecSigner = issue("ec-signer", "ec", "/C=TR/O=Tavremul Test/CN=Mehmet \u00d6z", signerExt);
    encryption = issue("encryption", "ec", "/C=TR/O=Tavremul Test/CN=Encryption Only",
                       "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,keyAgreement\n");
    expired = issue("expired", "ec", "/C=TR/O=Tavremul Test/CN=Expired Signer", signerExt, 30,
                    "2021-01-01 00:00:00");
    tsa = issue("tsa", "ec", "/C=TR/O=Tavremul Test/CN=Test TSA",
                "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=critical,timeStamping\n");
    tsaNoUsage = issue("tsa-nousage", "ec", "/C=TR/O=Tavremul Test/CN=Not A TSA",
                       "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n");
}

TestPki::Identity TestPki::issue(const std::string& name, const std::string& keyType,
                                 const std::string& subject, const std::string& extensions,
                                 int days, const std::string& faketime) const {
    static std::atomic<int> serial{0x1000};
    Identity id;
    id.keyPem = dir / (name + ".key");
    id.certPem = dir / (name + ".pem");
    id.certDer = dir / (name + ".der");
    const fs::path csr = dir / (name + ".csr");
    const fs::path ext = dir / (name + ".ext");
    if (keyType == "rsa") {
        runOk({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
               "-out", id.keyPem.string()});
    } else {
        runOk({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
               "-out", id.keyPem.string()});
    }
    runOk({"openssl", "req", "-new", "-utf8", "-key", id.keyPem.string(), "-subj", subject,
           "-out", csr.string()});
    writeFile(ext, "[v3]\n" + extensions);
    std::vector<std::string> argv;
    if (!faketime.empty()) argv = {"faketime", faketime};
    for (const std::string& a :
         {std::string("openssl"), std::string("x509"), std::string("-req"), std::string("-in"),
          csr.string(), std::string("-CA"), rootPem.string(), std::string("-CAkey"),
          rootKey.string(), std::string("-set_serial"), std::to_string(serial++),
          std::string("-days"), std::to_string(days), std::string("-extfile"), ext.string(),
          std::string("-extensions"), std::string("v3"), std::string("-out"),
          id.certPem.string()}) {
        argv.push_back(a);
    }
    runOk(argv);
    runOk({"openssl", "x509", "-in", id.certPem.string(), "-outform", "DER", "-out",
           id.certDer.string()});
    id.der = readFile(id.certDer);
    return id;
}

}  // namespace tavremul::test
