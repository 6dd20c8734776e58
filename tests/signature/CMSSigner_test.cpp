// Detached CAdES signatures made with the card (SoftHSM2) and checked by `openssl cms -verify`;
// signature timestamps from the loopback authority checked by `openssl ts -verify`.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include "LoopbackHttpServer.h"
#include "SoftHsmToken.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "TsaServer.h"
#include "foundation/DER.h"
#include "foundation/Localization.h"
#include "signature/CMSSigner.h"
#include "signature/SignerIdentity.h"
#include "signature/SigningError.h"
#include "smartcard/CardSelection.h"
#include "smartcard/Pkcs11.h"

using namespace tavremul;
using namespace tavremul::test;
namespace fs = std::filesystem;

namespace {

// Signs a small file through the CMS signer, either with keys on a SoftHSM card or with key files,
// and judges the result with the openssl command line and by walking the DER tree. The fixture
// owns the cards for the whole suite, while the content file is made afresh for each test.
// Selected card, timestamp URLs and the loaded PKCS#11 module are process-wide state, so a test
// selects its card before asking for an identity, and the fixture resets the URLs and the module.
// The last groups check the ECDSA re-encoding and certificate expiry parsing on hand-built bytes.
constexpr const char* pin = SignerCards::pin;

Bytes sha256(ByteView data) {
    Bytes out(32);
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

// Opens one level of a constructed node. Positions in the returned list are the field positions
// the tests index, so an optional field that appears or vanishes shifts those behind it.
std::vector<DER::Node> children(const DER::Node& node) {
    return DER::parseAll(node.content);
}

// The SignerInfo fields of a ContentInfo made by CMSSigner.
std::vector<DER::Node> signerInfo(const Bytes& cms) {
    // ContentInfo is an OID followed by an explicit [0] wrapper, hence two steps to reach
    // SignedData. Index 4 holds the signer infos only while certificates are present and CRLs are
    // not. The result is then: 3 signed attributes, 4 signature algorithm, 5 signature value, 6
    // unsigned attributes if there are any.
    const auto contentInfo = children(DER::parse(cms));
    const auto signedData = children(children(contentInfo.at(1)).at(0));
    return children(children(signedData.at(4)).at(0));
}

std::vector<std::string> attributeTypes(const DER::Node& attributes) {
    std::vector<std::string> types;
    // The OID is dereferenced unchecked, so this expects well-formed attributes that start with
    // one.
    for (const auto& a : children(attributes)) types.push_back(*children(a).at(0).oidString());
    return types;
}

// Signs digests with a key file, as a card would.
CMSSigner::SignHash softwareSigner(const fs::path& keyPem, Bytes* seenDigest = nullptr) {
    // The key path is captured by value, but seenDigest is a plain pointer and must outlive the
    // returned function. The key is read again on each call.
    return [keyPem, seenDigest](ByteView digest) {
        if (seenDigest) seenDigest->assign(digest.begin(), digest.end());
        FILE* f = std::fopen(keyPem.c_str(), "r");
        EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        EVP_PKEY_sign_init(ctx);
        if (EVP_PKEY_base_id(key) == EVP_PKEY_RSA)
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        // The input is already a hash and is not hashed again. Naming SHA-256 makes PKCS#1 padding
        // wrap it in a DigestInfo, which verifiers expect, and makes OpenSSL insist on 32 bytes.
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
        std::size_t n = 0;
        // With a null buffer this call only reports the largest possible size. An ECDSA signature
        // is DER of varying length and often comes out shorter, so the buffer is cut to the real
        // size after the second call.
        EVP_PKEY_sign(ctx, nullptr, &n, digest.data(), digest.size());
        Bytes sig(n);
        EVP_PKEY_sign(ctx, sig.data(), &n, digest.data(), digest.size());
        sig.resize(n);
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(key);
        return sig;
    };
}

class CmsSigning : public ::testing::Test {
protected:
    static void SetUpTestSuite() { cards = new SignerCards(); }
    static void TearDownTestSuite() {
        // The module is released before the cards it works on are deleted.
        Pkcs11::unloadForTesting();
        delete cards;
    }
    void SetUp() override {
        // Each test starts with no module loaded. CardIdentity depends on this when it checks that
        // an empty PIN loads nothing.
        Pkcs11::unloadForTesting();
        content = dir / "dilekçe.pdf";
        writeFile(content, std::string("%PDF-1.7 belge içeriği\n") + std::string(5000, 'x'));
    }
    void TearDown() override { TimestampClient::setUrls(std::nullopt); }

    Bytes signWithCard(const std::string& serial, bool timestamp, TimestampOutcome* outcome) {
        // The selection must come first, because the identity is built from whichever card is
        // selected at that moment.
        CardSelection::setSelectedSerial(serial);
        const SignerIdentity id = SignerIdentity::card(pin);
        return CMSSigner::sign(readFile(content), id.certificateDER, id.isEC, timestamp,
                               std::chrono::system_clock::now(), outcome, id.signHash);
    }

    // `openssl cms -verify` of the detached signature over the file, chained to the test root.
    void expectOpensslVerifies(const Bytes& cms) {
        writeFile(dir / "sig.p7s", ByteView(cms));
        // -binary stops openssl from converting line ends to CRLF before hashing. The content
        // contains a newline, so without it the digest would not match.
        const auto r = run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                            (dir / "sig.p7s").string(), "-content", content.string(), "-CAfile",
                            TestPki::shared().rootPem.string(), "-out", "/dev/null"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }

    // `openssl ts -verify` of the embedded token over the signature value.
    void expectTimestampVerifies(const std::vector<DER::Node>& info) {
        // A failed ASSERT leaves only this helper, not the calling test, but it does keep the
        // indexing below from running on a missing field.
        ASSERT_EQ(info.size(), 7u);
        // 0xA1 is the context tag [1] of the unsigned attributes. The timestamp has to live there,
        // since it is made over the finished signature.
        ASSERT_EQ(info[6].tag, 0xA1);
        const auto attr = children(children(info[6]).at(0));
        EXPECT_EQ(attr.at(0).oidString(), "1.2.840.113549.1.9.16.2.14");
        // The attribute value is a bare token rather than a full timestamp response, which is why
        // openssl is given -token_in.
        const Bytes token = children(attr.at(1)).at(0).raw;
        writeFile(dir / "token.der", ByteView(token));
        // The timestamp covers the signature bytes alone, so the content is written without the
        // OCTET STRING tag and length.
        writeFile(dir / "sigvalue.bin", ByteView(info[5].content));
        const auto& pki = TestPki::shared();
        runOk({"openssl", "ts", "-verify", "-data", (dir / "sigvalue.bin").string(), "-in",
               (dir / "token.der").string(), "-token_in", "-CAfile", pki.rootPem.string(),
               "-untrusted", pki.tsa.certPem.string()});
    }

    static SignerCards* cards;
    ScopedSupportFolder support;
    TempDir dir;
    fs::path content;
};

SignerCards* CmsSigning::cards = nullptr;

}  // namespace

TEST_F(CmsSigning, CardSignaturesVerifyWithAndWithoutTimestamp) {
    TsaServer tsa;
    TimestampClient::setUrls(std::vector<std::string>{tsa.url()});
    for (const std::string& serial : {cards->rsa, cards->ec}) {
        for (bool timestamp : {false, true}) {
            SCOPED_TRACE(serial + (timestamp ? " with timestamp" : " without timestamp"));
            TimestampOutcome outcome;
            const Bytes cms = signWithCard(serial, timestamp, &outcome);
            expectOpensslVerifies(cms);
            const auto info = signerInfo(cms);
            // DER orders a SET OF by encoded bytes. All four attributes start with 0x30, so the
            // length byte decides: 0x18 for the content type, 0x1C for the signing time, 0x2F for
            // the message digest and 0x37 for the signing certificate. That is why 1.9.5 stands
            // before 1.9.4.
            EXPECT_EQ(
                attributeTypes(info.at(3)),
                (std::vector<std::string>{"1.2.840.113549.1.9.3", "1.2.840.113549.1.9.5",
                                          "1.2.840.113549.1.9.4", "1.2.840.113549.1.9.16.2.47"}));
            EXPECT_EQ(outcome.requested, timestamp);
            EXPECT_EQ(outcome.added, timestamp);
            EXPECT_EQ(outcome.error, std::nullopt);
            if (timestamp) {
                expectTimestampVerifies(info);
            } else {
                EXPECT_EQ(info.size(), 6u);
            }
        }
    }
    // Two cards with one timestamped pass each give 2, which also proves that the passes without a
    // timestamp never contacted the authority.
    EXPECT_EQ(tsa.requestCount(), 2);
}

// A timestamp failure must not cost the user the signature: signing returns normally, the result
// still verifies, and the reason is reported only through the outcome.
TEST_F(CmsSigning, UnusableAuthorityLeavesASignatureWithoutTimestamp) {
    struct Case {
        std::string name;
        std::unique_ptr<TsaServer> server;  // absent: nothing listens
        std::string reason;
    };
    std::vector<Case> cases;
    cases.push_back({"down", nullptr, localizedFormat("core_tsa_reason_no_answer")});
    cases.push_back({"garbage", std::make_unique<TsaServer>(TsaServer::Mode::garbage),
                     localizedFormat("core_tsa_reason_refused")});
    // This authority does answer, but with a certificate not meant for timestamping, so the answer
    // itself has to be checked before it is embedded.
    cases.push_back({"not a timestamping certificate",
                     std::make_unique<TsaServer>(TsaServer::Mode::signerWithoutTimestampUsage),
                     localizedFormat("core_tsa_reason_refused")});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url =
            c.server ? c.server->url()
                     : "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/";
        TimestampClient::setUrls(std::vector<std::string>{url});
        TimestampOutcome outcome;
        const Bytes cms = signWithCard(cards->ec, true, &outcome);
        expectOpensslVerifies(cms);
        EXPECT_EQ(signerInfo(cms).size(), 6u);
        EXPECT_TRUE(outcome.requested);
        EXPECT_FALSE(outcome.added);
        EXPECT_EQ(outcome.error, c.reason);
    }
}

TEST_F(CmsSigning, StructureOfTheSignedData) {
    const auto& pki = TestPki::shared();
    Bytes digest;
    // A fixed time makes the signing time attribute predictable; it must encode as 260101000000Z
    // further down.
    const auto time = std::chrono::system_clock::from_time_t(1767225600);  // 2026-01-01
    TimestampOutcome untouched;
    const Bytes cms = CMSSigner::sign(readFile(content), pki.rsaSigner.der, false, false, time,
                                      &untouched, softwareSigner(pki.rsaSigner.keyPem, &digest));
    expectOpensslVerifies(cms);
    EXPECT_FALSE(untouched.requested);

    const auto contentInfo = children(DER::parse(cms));
    EXPECT_EQ(contentInfo.at(0).oidString(), "1.2.840.113549.1.7.2");
    const auto signedData = children(children(contentInfo.at(1)).at(0));
    ASSERT_EQ(signedData.size(), 5u);  // no CRLs
    // The SHA-256 identifier is expected without parameters, not even a NULL.
    EXPECT_EQ(signedData[1].raw, DER::set({DER::sequence({DER::oid("2.16.840.1.101.3.4.2.1")})}));
    EXPECT_EQ(signedData[2].raw, DER::sequence({DER::oid("1.2.840.113549.1.7.1")}));  // detached
    EXPECT_EQ(signedData[3].content, pki.rsaSigner.der);  // the signer's certificate only

    // RSA carries an explicit NULL parameter here, while the ECDSA identifier at the end of this
    // test must have none.
    const auto info = signerInfo(cms);
    EXPECT_EQ(info.at(4).raw, DER::sequence({DER::oid("1.2.840.113549.1.1.11"), DER::null()}));
    // The digest handed to the card covers the attribute SET with its own tag.
    Bytes set = info.at(3).raw;
    // Inside SignerInfo the attributes carry the implicit tag [0], but CMS hashes them as a plain
    // SET, tag 0x31. Only the first byte differs; the length and contents stay as they are.
    set[0] = 0x31;
    EXPECT_EQ(digest, sha256(set));
    const auto attrs = children(info.at(3));
    EXPECT_EQ(children(children(attrs[1]).at(1)).at(0).raw,
              DER::tlv(0x17, toBytes("260101000000Z")));
    EXPECT_EQ(children(children(attrs[2]).at(1)).at(0).content, sha256(readFile(content)));
    // The innermost sequence holds just the certificate hash. SHA-256 is the default algorithm of
    // this attribute, and DER requires defaults to be left out.
    EXPECT_EQ(children(children(attrs[3]).at(1)).at(0).raw,
              DER::sequence(
                  {DER::sequence({DER::sequence({DER::tlv(0x04, sha256(pki.rsaSigner.der))})})}));

    // Also covers a null outcome pointer, which is allowed when no timestamp is wanted.
    const Bytes ec = CMSSigner::sign(readFile(content), pki.ecSigner.der, true, false, time,
                                     nullptr, softwareSigner(pki.ecSigner.keyPem));
    expectOpensslVerifies(ec);
    EXPECT_EQ(signerInfo(ec).at(4).raw, DER::sequence({DER::oid("1.2.840.10045.4.3.2")}));
}

TEST_F(CmsSigning, FailuresBeforeAndDuringSigning) {
    bool called = false;
    EXPECT_THROW((void)CMSSigner::sign(toBytes("x"), toBytes("not a certificate"), false, false,
                                       std::chrono::system_clock::now(), nullptr,
                                       [&](ByteView) {
                                           called = true;
                                           return Bytes{};
                                       }),
                 DER::DERError);
    // The certificate is parsed before the signing callback runs, so a bad one never costs a card
    // operation.
    EXPECT_FALSE(called);
    const auto& pki = TestPki::shared();
    // The card's failure reaches the caller unchanged.
    EXPECT_THROW(
        (void)CMSSigner::sign(
            toBytes("x"), pki.ecSigner.der, true, false, std::chrono::system_clock::now(), nullptr,
            [](ByteView) -> Bytes { throw CardError("card", std::string("PIN_INCORRECT")); }),
        CardError);
    try {
        (void)CMSSigner::sign(toBytes("x"), pki.ecSigner.der, true, false,
                              std::chrono::system_clock::now(), nullptr,
                              [](ByteView) { return Bytes(63, 1); });
        FAIL();
    } catch (const SigningError& e) {
        // 63 bytes of 0x01 are neither DER nor divisible into two equal halves, so no r and s can
        // be read. The message carries the length received.
        EXPECT_EQ(e.message(), localizedFormat("core_cms_ecdsa_decode_failed", "63"));
    }
}

TEST(EcdsaDER, ConvertsRawAndKeepsDer) {
    // Raw form is r followed by s, 32 bytes each. With the top bit set, 0x80... would read as
    // negative in DER, so each half gains a leading zero and grows to 33 bytes.
    Bytes high(64, 0x80);
    const Bytes d = CMSSigner::ecdsaDER(high);
    const auto parts = DER::parseAll(DER::parse(d).content);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].content.size(), 33u);
    EXPECT_EQ(parts[1].content.size(), 33u);
    EXPECT_EQ(parts[0].content[0], 0x00);

    Bytes zeroR(64, 0);
    std::fill(zeroR.begin() + 32, zeroR.end(), 0x11);
    // An all-zero r shrinks to a single zero byte instead of 32 zeros or an empty INTEGER.
    EXPECT_EQ(DER::parseAll(DER::parse(CMSSigner::ecdsaDER(zeroR)).content)[0].raw,
              (Bytes{0x02, 0x01, 0x00}));

    const Bytes der = {0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x07};
    // These 8 bytes could also be split in halves, so the DER check has to come before the split.
    // Converting an already converted signature again therefore changes nothing.
    EXPECT_EQ(CMSSigner::ecdsaDER(der), der);
    EXPECT_EQ(CMSSigner::ecdsaDER(d), d);
    // An empty first INTEGER is not DER of a signature: the bytes are split in halves.
    const Bytes notDer = {0x30, 0x06, 0x02, 0x00, 0x02, 0x02, 0x01, 0x07};
    EXPECT_EQ(CMSSigner::ecdsaDER(notDer),
              DER::sequence({DER::unsignedInteger(Bytes{0x30, 0x06, 0x02, 0x00}),
                             DER::unsignedInteger(Bytes{0x02, 0x02, 0x01, 0x07})}));
    // Empty input has an even length yet is refused just like the odd 3 bytes.
    for (const Bytes& bad : {Bytes{}, Bytes(3, 1)}) {
        try {
            (void)CMSSigner::ecdsaDER(bad);
            FAIL();
        } catch (const SigningError& e) {
            EXPECT_EQ(e.message(),
                      localizedFormat("core_cms_ecdsa_decode_failed", std::to_string(bad.size())));
        }
    }
}

TEST(PadesNotAfter, ReadsUtcTimeCenturies) {
    // The test signer with its notAfter replaced (the signature no longer matters here).
    const Bytes original = TestPki::shared().ecSigner.der;
    auto withNotAfter = [&](const Bytes& time) {
        auto cert = DER::parseAll(DER::parse(original).content);
        auto tbs = DER::parseAll(cert[0].content);
        // Index 4 is the validity only because the certificate has an explicit version field in
        // front; without it the validity would be at 3.
        auto validity = DER::parseAll(tbs[4].content);
        std::vector<Bytes> fields;
        for (std::size_t i = 0; i < tbs.size(); ++i) {
            // The other fields are copied as raw bytes, so only notAfter changes, and the
            // sequences around it are rebuilt with fitting lengths.
            fields.push_back(i == 4 ? DER::sequence({validity[0].raw, time}) : tbs[i].raw);
        }
        return X509Cert(DER::sequence({DER::sequence(fields), cert[1].raw, cert[2].raw}));
    };
    auto utc = [](int y, int mo, int d, int h, int mi, int s) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        // timegm reads the fields as UTC, where mktime would apply the machine's time zone and
        // shift the expected values.
        tm.tm_sec = s;
        return std::chrono::system_clock::from_time_t(timegm(&tm));
    };
    // UTCTime has a two-digit year: 00 to 49 mean 20xx and 50 to 99 mean 19xx. The years 49 and 50
    // test both sides of that boundary.
    EXPECT_EQ(PadesSigner::notAfter(withNotAfter(DER::tlv(0x17, toBytes("491231235959Z")))),
              utc(2049, 12, 31, 23, 59, 59));
    EXPECT_EQ(PadesSigner::notAfter(withNotAfter(DER::tlv(0x17, toBytes("500101000000Z")))),
              utc(1950, 1, 1, 0, 0, 0));
    // GeneralizedTime, tag 0x18, has a four-digit year and needs no such rule. Its fraction of a
    // second is dropped.
    EXPECT_EQ(PadesSigner::notAfter(withNotAfter(DER::tlv(0x18, toBytes("20510630120000.5Z")))),
              utc(2051, 6, 30, 12, 0, 0));
    // Malformed times must throw rather than yield some date: this one ends after the minutes with
    // no Z, the next begins with a letter.
    EXPECT_THROW((void)PadesSigner::notAfter(withNotAfter(DER::tlv(0x17, toBytes("4912312359")))),
                 DER::DERError);
    EXPECT_THROW((void)PadesSigner::notAfter(withNotAfter(DER::tlv(0x17, toBytes("x9123123595Z")))),
                 DER::DERError);
}

TEST_F(CmsSigning, CardIdentity) {
    // An empty PIN fails before the card is touched.
    ScopedEnv noDriver("EIMZA_PKCS11_LIB", std::nullopt);
    try {
        (void)SignerIdentity::card("");
        FAIL();
    } catch (const SigningError& e) {
        EXPECT_EQ(e.message(), localizedFormat("core_sign_pin_not_entered"));
    }
    // Shows that the PIN check came first. It must be tested before the driver is configured
    // below, as later steps load the module.
    EXPECT_FALSE(Pkcs11::isLoaded());

    ScopedEnv driver("EIMZA_PKCS11_LIB", std::string(SoftHsmToken::module));
    CardSelection::setSelectedSerial(cards->rsa);
    // The PIN reaches the card only when signing.
    const SignerIdentity id = SignerIdentity::card("000000");
    // The certificate can be read with a wrong PIN, so building an identity succeeds and proves
    // nothing about the PIN.
    EXPECT_EQ(id.certificateDER, TestPki::shared().rsaSigner.der);
    EXPECT_FALSE(id.isEC);
    EXPECT_EQ(id.ownerName, "Ay\u015fe Y\u0131lmaz");
    // The wrong PIN first shows here, as a CardError with its own code and not as a SigningError,
    // so callers have to handle both types.
    try {
        (void)id.signHash(sha256(toBytes("x")));
        FAIL();
    } catch (const CardError& e) {
        EXPECT_EQ(e.code(), "PIN_INCORRECT");
    }
}
