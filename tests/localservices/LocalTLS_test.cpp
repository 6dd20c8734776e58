// The local TLS material: certificates checked by `openssl verify` and `openssl x509 -text`,
// served by the loopback server to curl, reused and renewed with an injected clock, never
// stored unsigned, the key kept out of files and command lines, and the trust request into a
// temporary NSS database (checked with `certutil -L`) behind the confirmation hook.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KeyringControl.h"
#include "StoppedServers.h"
#include "TestSupport.h"
#include "foundation/CertificateValidity.h"
#include "foundation/DER.h"
#include "foundation/Localization.h"
#include "foundation/X509Cert.h"
#include "localservices/LocalTLS.h"
#include "localservices/http/LocalHTTPServer.h"
#include "secrets/SecretVault.h"

using namespace tavremul;
using namespace tavremul::test;
using namespace std::chrono_literals;
using std::chrono::system_clock;
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds day{86400};

// A vault whose writes of one account fail with a status.
class FailingVault : public MemoryVault {
public:
    FailingVault(std::string account, KeychainStatus status)
        : account_(std::move(account)), status_(status) {}
    void write(const std::string& key, const std::string& value) override {
        if (key == account_) throw SecretVaultError("write", status_);
        MemoryVault::write(key, value);
    }

private:
    std::string account_;
    KeychainStatus status_;
};

std::string pemOf(const Bytes& der) {
    return runOk({"openssl", "x509", "-inform", "DER"}, std::string(der.begin(), der.end())).out;
}

bool contains(const std::string& text, const std::string& piece) {
    return text.find(piece) != std::string::npos;
}

class LocalTLSTest : public ::testing::Test {
protected:
    void SetUp() override {
        now = std::make_shared<system_clock::time_point>(
            system_clock::time_point(std::chrono::seconds(1800000000)));  // 2027-01-15
        vault = std::make_shared<MemoryVault>();
        install();
    }
    void TearDown() override { LocalTLS::setEnvironment({}); }

    void install() {
        LocalTLS::Environment env;
        env.vault = vault;
        auto clock = now;
        env.now = [clock] { return *clock; };
        env.settingsFile = support.folder() / "local-tls.json";
        env.confirmTrust = [this](const LocalTLS::Material&) {
            ++asked;
            return answer;
        };
        env.nssDatabases = [this] { return databases; };
        env.certutil = certutil;
        env.sign = sign;
        LocalTLS::setEnvironment(env);
    }

    // A fresh NSS database in the temporary folder.
    fs::path makeDatabase(const std::string& name) {
        const fs::path db = dir / name;
        fs::create_directories(db);
        runOk({"certutil", "-N", "--empty-password", "-d", "sql:" + db.string()});
        return db;
    }

    std::string listing(const fs::path& db) {
        return runOk({"certutil", "-L", "-d", "sql:" + db.string()}).out;
    }

    ScopedSupportFolder support;
    TempDir dir;
    std::shared_ptr<system_clock::time_point> now;
    std::shared_ptr<SecretVault> vault;
    std::vector<fs::path> databases;
    fs::path certutil = "/usr/bin/certutil";
    LocalTLS::Signer sign;
    int asked = 0;
    bool answer = false;
};

}  // namespace

TEST_F(LocalTLSTest, CertificatesHaveTheirStructureAndOpensslAcceptsThem) {
    const auto material = LocalTLS::makeMaterial();
    writeFile(dir / "root.pem", pemOf(material.root));
    writeFile(dir / "leaf.pem", pemOf(material.leaf));
    const std::string root = (dir / "root.pem").string();
    const std::string leaf = (dir / "leaf.pem").string();
    // The injected clock is in the future of the machine's: verify at that moment.
    const std::string at = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(now->time_since_epoch()).count());

    EXPECT_EQ(runOk({"openssl", "verify", "-attime", at, "-CAfile", root, leaf}).out,
              leaf + ": OK\n");
    for (const std::vector<std::string>& name :
         {std::vector<std::string>{"-verify_hostname", "localhost"},
          std::vector<std::string>{"-verify_ip", "127.0.0.1"},
          std::vector<std::string>{"-verify_ip", "::1"}}) {
        auto argv = std::vector<std::string>{"openssl",  "verify",    "-attime", at,
                                             "-purpose", "sslserver", "-CAfile", root};
        argv.insert(argv.end(), name.begin(), name.end());
        argv.push_back(leaf);
        EXPECT_EQ(run(argv).exitCode, 0) << name[1];
    }
    EXPECT_NE(run({"openssl", "verify", "-attime", at, "-verify_hostname", "example.com", "-CAfile",
                   root, leaf})
                  .exitCode,
              0);

    const std::string rootText = runOk({"openssl", "x509", "-text", "-noout", "-in", root}).out;
    EXPECT_TRUE(contains(rootText, "X509v3 Name Constraints: critical")) << rootText;
    EXPECT_TRUE(contains(rootText, "DNS:localhost")) << rootText;
    EXPECT_TRUE(contains(rootText, "IP:127.0.0.1/255.255.255.255")) << rootText;
    EXPECT_TRUE(contains(rootText, "IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF"))
        << rootText;
    EXPECT_TRUE(contains(rootText, "CA:TRUE, pathlen:0")) << rootText;
    EXPECT_TRUE(contains(rootText, "Certificate Sign, CRL Sign")) << rootText;
    EXPECT_TRUE(contains(rootText, "Subject: O = Tavremul, CN = Tavremul Local Root"));
    EXPECT_TRUE(contains(rootText, "ASN1 OID: prime256v1"));
    const std::string leafText = runOk({"openssl", "x509", "-text", "-noout", "-in", leaf}).out;
    EXPECT_TRUE(
        contains(leafText, "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"))
        << leafText;
    EXPECT_TRUE(contains(leafText, "TLS Web Server Authentication")) << leafText;
    EXPECT_TRUE(contains(leafText, "CA:FALSE")) << leafText;
    EXPECT_TRUE(contains(leafText, "X509v3 Key Usage: critical\n                Digital Signature"))
        << leafText;
    EXPECT_TRUE(contains(leafText, "Issuer: O = Tavremul, CN = Tavremul Local Root"));
    EXPECT_TRUE(contains(leafText, "Subject: O = Tavremul, CN = Tavremul Local Service"));
    EXPECT_TRUE(contains(leafText, "Signature Algorithm: ecdsa-with-SHA256"));

    // Serial numbers: 16 content bytes, the first odd and below 80; dates from the clock.
    for (const Bytes* der : {&material.root, &material.leaf}) {
        const X509Cert cert(*der);
        ASSERT_EQ(cert.serialMagnitude.size(), 16u);
        EXPECT_EQ(cert.serialMagnitude[0] & 0x81, 0x01);
        const auto [notBefore, notAfter] = SignatureVerifier::validity(cert);
        EXPECT_EQ(notBefore, *now - 3600s);
        EXPECT_EQ(notAfter, *now + (der == &material.root ? 830 * day : 800 * day));
        // The outer structure: version 3, ecdsa-with-SHA256 inside and outside.
        EXPECT_EQ(cert.signatureAlgorithm, "1.2.840.10045.4.3.2");
        const auto fields = DER::parseAll(DER::parse(cert.tbs).content);
        ASSERT_EQ(fields.size(), 8u);
        EXPECT_EQ(fields[0].raw, (Bytes{0xA0, 0x03, 0x02, 0x01, 0x02}));
        EXPECT_EQ(fields[2].raw, DER::sequence({DER::oid("1.2.840.10045.4.3.2")}));
        EXPECT_EQ(fields[7].tag, 0xA3);
    }
    const X509Cert leafCert(material.leaf);
    const X509Cert rootCert(material.root);
    EXPECT_EQ(leafCert.issuerRaw, rootCert.subjectRaw);
    // The authority key identifier is the root's subject key identifier (an OCTET STRING).
    const DER::Node rootKeyId = DER::parse(rootCert.extensions.at("2.5.29.14"));
    EXPECT_EQ(rootKeyId.content.size(), 20u);
    EXPECT_EQ(leafCert.extensions.at("2.5.29.35"),
              DER::sequence({DER::tlv(0x80, rootKeyId.content)}));
    // The three stored items.
    EXPECT_EQ(vault->read("leaf"), std::string(material.leaf.begin(), material.leaf.end()));
    EXPECT_EQ(vault->read("root"), std::string(material.root.begin(), material.root.end()));
    EXPECT_EQ(vault->read("expires"),
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                 (*now + 800 * day).time_since_epoch())
                                 .count()));
}

TEST_F(LocalTLSTest, LoopbackServerWithThisIdentityServesCurl) {
    *now = system_clock::now();  // curl checks the dates against the machine's clock
    const auto material = LocalTLS::makeMaterial();
    writeFile(dir / "root.pem", pemOf(material.root));
    LocalHTTPServer server(
        0, {"127.0.0.1", "::1"}, 1024,
        [](const ServerRequest&) {
            return ServerResponse{200, {{"Content-Type", "text/plain"}}, Bytes{'o', 'k'}};
        },
        material.identity, "test.tls");
    server.start();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!server.ready() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(server.ready());
    const std::string port = std::to_string(server.boundPort());
    for (const std::string host : {"localhost", "127.0.0.1", "[::1]"}) {
        const auto r = runOk({"curl", "-sS", "--noproxy", "*", "--max-time", "20", "--cacert",
                              (dir / "root.pem").string(), "https://" + host + ":" + port + "/"});
        EXPECT_EQ(r.out, "ok") << host << r.err;
    }
    // Without the root, curl refuses the certificate.
    EXPECT_NE(run({"curl", "-sS", "--noproxy", "*", "--max-time", "20",
                   "https://127.0.0.1:" + port + "/"})
                  .exitCode,
              0);
    server.stop();
}

TEST_F(LocalTLSTest, StoredMaterialIsReusedUntilThirtyDaysBeforeItsEnd) {
    const auto made = LocalTLS::makeMaterial();
    const auto t0 = *now;
    auto reused = LocalTLS::storedMaterial();
    ASSERT_TRUE(reused);
    EXPECT_EQ(reused->leaf, made.leaf);
    EXPECT_EQ(reused->root, made.root);
    EXPECT_TRUE(reused->identity.configure);

    *now = t0 + 800 * day - 31 * day;
    EXPECT_TRUE(LocalTLS::storedMaterial());
    *now = t0 + 800 * day - 30 * day;
    EXPECT_FALSE(LocalTLS::storedMaterial());

    // Renewal: a new key, a new root, a new service certificate.
    const auto renewed = LocalTLS::makeMaterial();
    EXPECT_NE(renewed.root, made.root);
    EXPECT_NE(renewed.leaf, made.leaf);
    EXPECT_TRUE(LocalTLS::storedMaterial());

    // Each missing or broken piece makes the stored material unusable.
    for (const auto& [account, value] :
         std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"expires", std::nullopt},
             {"expires", std::string("soon")},
             {"expires", std::string("12x")},
             {"root", std::nullopt},
             {"leaf", std::string("not a certificate")},
             {"key", std::nullopt}}) {
        LocalTLS::makeMaterial();
        ASSERT_TRUE(LocalTLS::storedMaterial());
        if (value) {
            vault->write(account, *value);
        } else {
            vault->remove(account);
        }
        EXPECT_FALSE(LocalTLS::storedMaterial()) << account << " " << value.value_or("-");
    }
    // A key that belongs to other material cannot form the identity.
    LocalTLS::makeMaterial();
    const auto otherKey = vault->read("key");
    LocalTLS::makeMaterial();
    vault->write("key", *otherKey);
    EXPECT_FALSE(LocalTLS::storedMaterial());

    LocalTLS::removeKeys();
    for (const char* account : {"key", "leaf", "root", "expires"}) {
        EXPECT_FALSE(vault->read(account)) << account;
    }
    LocalTLS::removeKeys();  // nothing left: still no failure
}

TEST_F(LocalTLSTest, FailuresStoreNothing) {
    LocalTLS::makeMaterial();
    sign = [](ByteView, EVP_PKEY*) { return Bytes(); };
    install();
    try {
        LocalTLS::makeMaterial();
        ADD_FAILURE() << "an unsigned certificate was accepted";
    } catch (const LocalTLS::TLSError& e) {
        EXPECT_EQ(e.kind(), LocalTLS::TLSError::Kind::certificate);
        EXPECT_EQ(e.message(), localizedFormat("srv_tls_certificate_failed"));
    }
    for (const char* account : {"key", "leaf", "root", "expires"}) {
        EXPECT_FALSE(vault->read(account)) << account;
    }
    EXPECT_FALSE(LocalTLS::storedMaterial());

    // A store that refuses an item: the error carries its status.
    sign = nullptr;
    vault = std::make_shared<FailingVault>("root", -25308);
    install();
    try {
        LocalTLS::makeMaterial();
        ADD_FAILURE() << "a refused write was accepted";
    } catch (const LocalTLS::TLSError& e) {
        EXPECT_EQ(e.kind(), LocalTLS::TLSError::Kind::keychain);
        EXPECT_EQ(e.status(), -25308);
        // The text says what failed here, in words, not a status number of another platform.
        EXPECT_EQ(e.message(), localizedFormat("srv_tls_keychain_failed",
                                               localizedFormat("srv_tls_store_locked")));
        EXPECT_FALSE(contains(e.message(), "25308")) << e.message();
    }
    const std::pair<KeychainStatus, const char*> reasons[] = {
        {-25291, "srv_tls_store_unavailable"}, {-36, "srv_tls_store_no_answer"},
        {-25293, "srv_tls_store_refused"},     {-25300, "srv_tls_store_missing"},
        {-50, "srv_tls_store_bad_material"},   {-25308, "srv_tls_store_locked"}};
    for (const auto& [status, key] : reasons) {
        const LocalTLS::TLSError e(LocalTLS::TLSError::Kind::identity, status);
        EXPECT_EQ(e.message(), localizedFormat("srv_tls_identity_failed", localizedFormat(key)));
        EXPECT_FALSE(contains(e.message(), std::to_string(-status))) << e.message();
    }
    EXPECT_FALSE(LocalTLS::storedMaterial());
}

TEST_F(LocalTLSTest, TrustIsAskedOnceAndNotAgainForSevenDaysAfterARefusal) {
    const fs::path db = makeDatabase("nssdb");
    databases = {db};
    install();
    const auto material = LocalTLS::makeMaterial();
    const std::string nick = LocalTLS::nickname(material.root);
    EXPECT_FALSE(LocalTLS::isTrusted(material));

    // Refused: recorded, nothing added; not asked again within 7 days, even by a new launch.
    answer = false;
    LocalTLS::requestTrustIfNeeded(material);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(LocalTLS::declinedAt(), *now);
    EXPECT_FALSE(contains(listing(db), nick));
    const auto refusedAt = *now;
    *now = refusedAt + 7 * day - 1s;
    LocalTLS::requestTrustIfNeeded(material);
    EXPECT_EQ(asked, 1);

    // Seven days later the user is asked again, says yes, and the root is trusted for TLS.
    *now = refusedAt + 7 * day;
    answer = true;
    LocalTLS::requestTrustIfNeeded(material);
    EXPECT_EQ(asked, 2);
    const std::string list = listing(db);
    EXPECT_TRUE(contains(list, nick)) << list;
    EXPECT_TRUE(contains(list, "C,,")) << list;
    EXPECT_TRUE(LocalTLS::isTrusted(material));
    // An already trusted root is never requested again.
    LocalTLS::requestTrustIfNeeded(material);
    EXPECT_EQ(asked, 2);

    // New material clears the refusal date, so the new root is offered at once.
    answer = false;
    const auto renewed = LocalTLS::makeMaterial();
    EXPECT_FALSE(LocalTLS::isTrusted(renewed));
    LocalTLS::requestTrustIfNeeded(renewed);
    EXPECT_EQ(asked, 3);
    EXPECT_TRUE(LocalTLS::declinedAt());
    LocalTLS::makeMaterial();
    EXPECT_FALSE(LocalTLS::declinedAt());
}

TEST_F(LocalTLSTest, FailedTrustStepCountsAsRefusalAndMissingDatabasesAreCreated) {
    // certutil that cannot run: the user said yes, but the step failed.
    databases = {dir / "fresh" / "nssdb"};
    certutil = dir / "no-such-certutil";
    answer = true;
    install();
    const auto material = LocalTLS::makeMaterial();
    LocalTLS::requestTrustIfNeeded(material);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(LocalTLS::declinedAt(), *now);

    // With the real certutil, a database that does not exist yet is created and trusts the root.
    EXPECT_TRUE(LocalTLS::trustRoot(material, databases, "/usr/bin/certutil"));
    EXPECT_TRUE(contains(listing(databases[0]), LocalTLS::nickname(material.root)));

    // Without a confirmation hook nobody can be asked: nothing is recorded.
    LocalTLS::Environment env = LocalTLS::environment();
    env.confirmTrust = nullptr;
    env.nssDatabases = [this] { return std::vector<fs::path>{makeDatabase("other")}; };
    LocalTLS::setEnvironment(env);
    *now += 8 * day;
    const auto before = LocalTLS::declinedAt();
    LocalTLS::requestTrustIfNeeded(material);
    EXPECT_EQ(LocalTLS::declinedAt(), before);
}

TEST_F(LocalTLSTest, ThePrivateKeyIsNeverInAFileOrACommandLine) {
    // certutil through a wrapper that records its arguments.
    const fs::path log = dir / "args.log";
    certutil = dir / "certutil-wrapper";
    writeFile(certutil, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log.string() +
                            "'\nexec /usr/bin/certutil \"$@\"\n");
    fs::permissions(certutil, fs::perms::owner_all);
    databases = {makeDatabase("nssdb")};
    answer = false;
    install();
    const auto material = LocalTLS::makeMaterial();
    LocalTLS::requestTrustIfNeeded(material);  // refused: writes the settings file
    *now += 8 * day;
    answer = true;
    LocalTLS::requestTrustIfNeeded(material);
    ASSERT_TRUE(LocalTLS::isTrusted(material));

    const std::string pem = *vault->read("key");
    ASSERT_TRUE(contains(pem, "PRIVATE KEY"));
    // The base64 lines of the key (its DER), each long enough to be unique.
    std::vector<std::string> lines;
    std::size_t start = pem.find('\n') + 1;
    while (start < pem.size()) {
        const std::size_t end = pem.find('\n', start);
        const std::string line = pem.substr(start, end - start);
        if (line.size() > 20 && !contains(line, "-----")) lines.push_back(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    ASSERT_FALSE(lines.empty());
    const auto der = runOk({"openssl", "pkey", "-outform", "DER"}, pem).out;
    ASSERT_FALSE(der.empty());

    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(support.dataHome())) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    files.push_back(log);
    ASSERT_TRUE(fs::exists(support.folder() / "local-tls.json"));
    for (const auto& file : files) {
        const std::string text = readText(file);
        EXPECT_FALSE(contains(text, "PRIVATE KEY")) << file;
        EXPECT_FALSE(contains(text, der)) << file;
        for (const auto& line : lines) EXPECT_FALSE(contains(text, line)) << file;
    }
    // certutil saw only database, nickname, trust and file arguments.
    const std::string args = readText(log);
    EXPECT_TRUE(contains(args, "-A\n")) << args;
    EXPECT_TRUE(contains(args, "C,,\n")) << args;
}

// The product's store: the login keyring of the private gnome-keyring that
// tests/support/scripts/with-gnome-keyring.sh starts (skipped elsewhere).
TEST(LocalTLSRealStore, MaterialLivesInTheLoginKeyringUnderItsService) {
    if (!realKeyringAvailable()) GTEST_SKIP() << "needs the private gnome-keyring";
    ScopedSupportFolder support;
    LocalTLS::setEnvironment({});
    LocalTLS::removeKeys();
    const auto made = LocalTLS::makeMaterial();
    const auto reused = LocalTLS::storedMaterial();
    ASSERT_TRUE(reused);
    EXPECT_EQ(reused->leaf, made.leaf);
    EXPECT_EQ(reused->root, made.root);
    std::set<std::string> accounts;
    for (const auto& [service, account] : SilentKeychain::items("tavremul-tls")) {
        EXPECT_EQ(service, "tavremul-tls");
        accounts.insert(account);
    }
    EXPECT_EQ(accounts, (std::set<std::string>{"expires", "key", "leaf", "root"}));
    LocalTLS::removeKeys();
    EXPECT_TRUE(SilentKeychain::items("tavremul-tls").empty());
    EXPECT_FALSE(LocalTLS::storedMaterial());
}
