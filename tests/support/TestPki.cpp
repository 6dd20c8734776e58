/*
 * Makes a root and a set of certificates under it by running openssl, then exposes their paths and
 * DER bytes as one read-only object. shared() constructs that object on first use; its constructor
 * has make() fill a cached folder and then loads each identity from there by file name. Both
 * make() and the public issue() sign through issueInto(), but issue() writes into the object's own
 * temporary folder and leaves the shared one alone. cacheKey() ties other fixtures to the current
 * root.
 */
#include "TestPki.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string_view>

#include "FixtureCache.h"

namespace tavremul::test {

namespace fs = std::filesystem;

namespace {

const std::string signerExt =
    "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,nonRepudiation\n";

// A random positive 63-bit serial, so certificates of different processes never share one.
std::string randomSerial() {
    std::random_device rd;
    const unsigned long long value =
        ((static_cast<unsigned long long>(rd()) << 32) | rd()) & 0x7fffffffffffffffULL;
    // Setting the lowest bit rules out a serial of zero; the mask above has already cleared the
    // top bit.
    return std::to_string(value | 1);
}

}  // namespace

const TestPki& TestPki::shared() {
    // Initialization of a local static is thread-safe. If the constructor throws, the next call
    // tries again.
    static const TestPki pki;
    return pki;
}

// Runs while shared() is still constructing its object, so nothing in here may call shared() or
// cacheKey(): that would re-enter the initialization of the static. This is also why the root's
// paths are handed to issueInto() instead of being read from members.
void TestPki::make(const fs::path& folder) {
    const fs::path key = folder / "root.key";
    const fs::path pem = folder / "root.pem";
    runOk({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
           key.string()});
    runOk({"openssl", "req", "-x509", "-new", "-key", key.string(), "-out", pem.string(), "-days",
           "3650", "-subj", "/C=TR/O=Tavremul Test/CN=Tavremul Test Root", "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
    runOk({"openssl", "x509", "-in", pem.string(), "-outform", "DER", "-out",
           (folder / "root.der").string()});
    auto issue = [&](const std::string& name, const std::string& type, const std::string& subject,
                     const std::string& ext, int days = 365, const std::string& faketime = {}) {
        issueInto(folder, pem, key, name, type, subject, ext, days, faketime);
    };
    // The names hold letters outside ASCII, which reach openssl as UTF-8; issueInto() passes -utf8
    // for their sake.
    issue("rsa-signer", "rsa", "/C=TR/O=Tavremul Test/CN=Ay\u015fe Y\u0131lmaz", signerExt);
    issue("ec-signer", "ec", "/C=TR/O=Tavremul Test/CN=Mehmet \u00d6z", signerExt);
    issue("encryption", "ec", "/C=TR/O=Tavremul Test/CN=Encryption Only",
          "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,keyAgreement\n");
    // Thirty days from the frozen start of 2021-01-01 put the end of validity at 2021-01-31.
    issue("expired", "ec", "/C=TR/O=Tavremul Test/CN=Expired Signer", signerExt, 30,
          "2021-01-01 00:00:00");
    issue("tsa", "ec", "/C=TR/O=Tavremul Test/CN=Test TSA",
          "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
          "extendedKeyUsage=critical,timeStamping\n");
    // Apart from its name this request differs from "tsa" only in lacking the extended key usage,
    // so a different verdict on the two comes down to that extension.
    issue("tsa-nousage", "ec", "/C=TR/O=Tavremul Test/CN=Not A TSA",
          "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n");
    issue("server", "ec", "/CN=127.0.0.1",
          "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
          "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n");
    writeFile(folder / "server-chain.pem", readText(folder / "server.pem") + readText(pem));
    runOk({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", (folder / "server.key").string(),
           "-outform", "DER", "-out", (folder / "server.key.der").string()});
}

TestPki::TestPki() {
    // The file names used below have to match those that make() writes. A missing DER file makes
    // readFile() throw, while a missing key or PEM file shows only when a test uses its path.
    dir = cachedFixture("test-pki-v2", make);
    rootKey = dir / "root.key";
    rootPem = dir / "root.pem";
    rootDer = readFile(dir / "root.der");
    rsaSigner = load(dir, "rsa-signer");
    ecSigner = load(dir, "ec-signer");
    encryption = load(dir, "encryption");
    expired = load(dir, "expired");
    tsa = load(dir, "tsa");
    tsaNoUsage = load(dir, "tsa-nousage");
    server = load(dir, "server");
    serverChainPem = dir / "server-chain.pem";
    serverKeyDer = dir / "server.key.der";
}

TestPki::Identity TestPki::load(const fs::path& folder, const std::string& name) {
    Identity id;
    id.keyPem = folder / (name + ".key");
    id.certPem = folder / (name + ".pem");
    id.certDer = folder / (name + ".der");
    id.der = readFile(id.certDer);
    return id;
}

TestPki::Identity TestPki::issue(const std::string& name, const std::string& keyType,
                                 const std::string& subject, const std::string& extensions,
                                 int days, const std::string& faketime) const {
    // The files live in temp_ until the shared object is destroyed at exit. A name used twice
    // overwrites the earlier files, though the earlier Identity keeps its DER bytes.
    return issueInto(temp_.path(), rootPem, rootKey, name, keyType, subject, extensions, days,
                     faketime);
}

TestPki::Identity TestPki::issueInto(const fs::path& folder, const fs::path& rootPem,
                                     const fs::path& rootKey, const std::string& name,
                                     const std::string& keyType, const std::string& subject,
                                     const std::string& extensions, int days,
                                     const std::string& faketime) {
    const fs::path keyPem = folder / (name + ".key");
    const fs::path certPem = folder / (name + ".pem");
    const fs::path csr = folder / (name + ".csr");
    const fs::path ext = folder / (name + ".ext");
    // Any type other than "rsa" gives a P-256 key.
    if (keyType == "rsa") {
        runOk({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
               "-out", keyPem.string()});
    } else {
        runOk({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
               "-out", keyPem.string()});
    }
    runOk({"openssl", "req", "-new", "-utf8", "-key", keyPem.string(), "-subj", subject, "-out",
           csr.string()});
    // The section name must equal the one passed with -extensions below. The extensions come from
    // this file, since the request carries none of them.
    writeFile(ext, "[v3]\n" + extensions);
    std::vector<std::string> argv;
    // A frozen clock (-f), so that the dates do not depend on how fast openssl starts.
    if (!faketime.empty()) argv = {"faketime", "-f", faketime};
    for (const std::string& a :
         {std::string("openssl"), std::string("x509"), std::string("-req"), std::string("-in"),
          csr.string(), std::string("-CA"), rootPem.string(), std::string("-CAkey"),
          rootKey.string(), std::string("-set_serial"), randomSerial(), std::string("-days"),
          std::to_string(days), std::string("-extfile"), ext.string(), std::string("-extensions"),
          std::string("v3"), std::string("-out"), certPem.string()}) {
        argv.push_back(a);
    }
    // The frozen date is a UTC date, whatever zone the calling test has set.
    runOk(argv, {},
          faketime.empty() ? std::map<std::string, std::string>{}
                           : std::map<std::string, std::string>{{"TZ", "UTC"}});
    runOk({"openssl", "x509", "-in", certPem.string(), "-outform", "DER", "-out",
           (folder / (name + ".der")).string()});
    // runOk() records a test failure but does not stop, so after a failed openssl step it is this
    // load that throws when the DER file is missing.
    return load(folder, name);
}

std::string TestPki::cacheKey(const std::string& name) {
    const Bytes& root = shared().rootDer;
    // A root made again has a new key and so other DER bytes, which changes the hash.
    // "signer-cards" becomes "signer-cards-pki" followed by that hash in decimal.
    return name + "-pki" +
           std::to_string(std::hash<std::string_view>()(
               std::string_view(reinterpret_cast<const char*>(root.data()), root.size())));
}

}  // namespace tavremul::test
