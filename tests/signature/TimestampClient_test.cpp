// The timestamp client against a loopback RFC 3161 authority (`openssl ts -reply`) and its
// broken variants; tokens are checked with `openssl ts -verify`.

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "LoopbackHttpServer.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "TsaServer.h"
#include "foundation/DER.h"
#include "foundation/Localization.h"
#include "net/BlockingHttp.h"
#include "signature/SigningError.h"
#include "signature/TimestampClient.h"

using namespace tavremul;
using namespace tavremul::test;
using Mode = TsaServer::Mode;

namespace {

// A loopback address whose port was unused when asked for, so a request to it fails at connecting
// rather than with a bad answer.
std::string deadUrl() {
    return "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/";
}

// The failure of request(hash, server), as the exception it is.
std::exception_ptr failureOf(const Bytes& hash, const std::string& server) {
    // Catching everything keeps the dynamic type inside the exception_ptr, so a caller can both
    // rethrow it to check its type and hand it to reason(). A null result means the request
    // succeeded.
    try {
        (void)TimestampClient::request(hash, server);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// The failure must not be null, since rethrowing a null exception_ptr is undefined behaviour. An
// exception not derived from std::exception passes through to the caller.
std::string messageOf(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    }
}

class Timestamps : public ::testing::Test {
protected:
    // The URL list is static state of the client and outlives a test. Clearing it here keeps one
    // test's dead or loopback addresses out of the next.
    void TearDown() override { TimestampClient::setUrls(std::nullopt); }
    TempDir dir;
};

}  // namespace

TEST_F(Timestamps, GrantedTokenVerifiesWithOpenssl) {
    TsaServer tsa;
    const Bytes hash = sha256Of("signature value");
    const Bytes token = TimestampClient::request(hash, tsa.url());

    // The query is exactly version 1, SHA-256 imprint with NULL parameters, certReq TRUE.
    const Bytes expectedQuery = DER::sequence(
        {DER::integer(1),
         DER::sequence({DER::sequence({DER::oid("2.16.840.1.101.3.4.2.1"), DER::null()}),
                        DER::tlv(0x04, hash)}),
         Bytes{0x01, 0x01, 0xFF}});
    // Comparing whole encodings also proves absence: an added policy or nonce field would change
    // the bytes and fail here.
    EXPECT_EQ(tsa.lastQuery(), expectedQuery);

    writeFile(dir / "token.der", ByteView(token));
    const auto& pki = TestPki::shared();
    // -token_in is needed because request() returns the bare token, not the full response around
    // it. The root is the trust anchor, while the authority's own certificate is only offered for
    // building the chain.
    runOk({"openssl", "ts", "-verify", "-digest", hexString(hash), "-in",
           (dir / "token.der").string(), "-token_in", "-CAfile", pki.rootPem.string(), "-untrusted",
           pki.tsa.certPem.string()});
}

TEST_F(Timestamps, FirstWorkingAuthorityWins) {
    TsaServer broken(Mode::garbage);
    TsaServer good;
    // The order matters: the request must get past a refused connection and then an unparsable
    // answer before it reaches the good server. The counts below show that each running server was
    // asked once.
    TimestampClient::setUrls(std::vector<std::string>{deadUrl(), broken.url(), good.url()});
    const Bytes token = TimestampClient::request(sha256Of("x"));
    EXPECT_FALSE(token.empty());
    EXPECT_EQ(broken.requestCount(), 1);
    EXPECT_EQ(good.requestCount(), 1);
}

TEST_F(Timestamps, EachBrokenAnswerIsRefusedWithItsReason) {
    struct Case {
        Mode mode;
        std::string message;  // empty: not a SigningError (DER failure)
    };
    // The "2" is the RFC 3161 status for a rejection. The last two modes fail for different causes
    // but share one message.
    const std::vector<Case> cases = {
        {Mode::garbage, ""},
        {Mode::http500, localizedFormat("core_cms_http_failed", "500")},
        {Mode::rejection, localizedFormat("core_cms_tsa_refused", "2")},
        {Mode::wrongImprint, localizedFormat("core_cms_tsa_refused", "imprint")},
        {Mode::badSignature, localizedFormat("core_cms_tsa_refused", "signature")},
        {Mode::signerWithoutTimestampUsage, localizedFormat("core_cms_tsa_refused", "signature")},
    };
    for (const auto& c : cases) {
        TsaServer tsa(c.mode);
        const auto failure = failureOf(sha256Of("x"), tsa.url());
        // Stops the test on an unexpected success, because both branches below rethrow the failure
        // and need it non-null.
        ASSERT_TRUE(failure) << static_cast<int>(c.mode);
        if (c.message.empty()) {
            EXPECT_THROW(std::rethrow_exception(failure), DER::DERError);
        } else {
            EXPECT_EQ(messageOf(failure), c.message);
        }
        EXPECT_EQ(TimestampClient::reason(failure), localizedFormat("core_tsa_reason_refused"));
    }
}

TEST_F(Timestamps, OversizedAnswerIsRefused) {
    LoopbackHttpServer huge([](const LoopbackHttpServer::Request&) {
        // One byte over the limit is the smallest answer that must be refused. The size message
        // expected below, instead of a DERError, shows that the limit takes effect before parsing.
        return LoopbackHttpServer::answer(200, Bytes(TimestampClient::maxAnswerBytes + 1, 0x30));
    });
    const auto failure = failureOf(sha256Of("x"), huge.url());
    EXPECT_EQ(messageOf(failure), localizedFormat("core_ltv_response_too_large", "1"));
    EXPECT_EQ(TimestampClient::reason(failure), localizedFormat("core_tsa_reason_refused"));
}

TEST_F(Timestamps, ListFailuresAndReasons) {
    // An empty vector is not the same as nullopt: it sets a list with no authorities, while
    // nullopt drops the list that was set.
    TimestampClient::setUrls(std::vector<std::string>{});
    try {
        (void)TimestampClient::request(sha256Of("x"));
        FAIL();
    } catch (const SigningError& e) {
        EXPECT_EQ(e.message(), localizedFormat("core_tsa_reason_no_answer"));
        // The error's text and its reason differ here: the message says no answer, yet reason()
        // reports a SigningError as refused.
        EXPECT_EQ(TimestampClient::reason(e), localizedFormat("core_tsa_reason_refused"));
    }
    TimestampClient::setUrls(std::vector<std::string>{deadUrl(), deadUrl()});
    try {
        (void)TimestampClient::request(sha256Of("x"));
        FAIL();
    } catch (const HttpTransportError& e) {
        // When all authorities fail to connect, the transport error itself reaches the caller, not
        // wrapped in a SigningError.
        EXPECT_EQ(e.code(), HttpTransportError::Code::cannotConnectToHost);
        EXPECT_EQ(TimestampClient::reason(e), localizedFormat("core_tsa_reason_no_answer"));
    }
    using C = HttpTransportError::Code;
    for (C offline : {C::notConnectedToInternet, C::networkConnectionLost, C::cannotFindHost,
                      C::dnsLookupFailed}) {
        EXPECT_EQ(TimestampClient::reason(HttpTransportError(offline, "")),
                  localizedFormat("core_tsa_reason_offline"));
    }
    EXPECT_EQ(TimestampClient::reason(HttpTransportError(C::timedOut, "")),
              localizedFormat("core_tsa_reason_no_answer"));
    // An exception of an unrelated type falls back to the no-answer reason.
    EXPECT_EQ(TimestampClient::reason(std::runtime_error("x")),
              localizedFormat("core_tsa_reason_no_answer"));
}

TEST_F(Timestamps, DeliveredListHasTwoPlainHttpAuthoritiesAndCanBeReplaced) {
    ASSERT_EQ(TimestampClient::defaultUrls().size(), 2u);
    for (const auto& url : TimestampClient::defaultUrls()) EXPECT_EQ(url.rfind("http://", 0), 0u);
    // With no list set, the next urls() call takes its value from the environment, so this must
    // come before that call.
    TimestampClient::setUrls(std::nullopt);
    {
        // The blank after the comma is deliberate input: the expected second URL has none, so the
        // split must trim it.
        ScopedEnv env("TAVREMUL_TSA_URLS", "http://127.0.0.1:1/a, http://127.0.0.1:2/b");
        EXPECT_EQ(TimestampClient::urls(),
                  (std::vector<std::string>{"http://127.0.0.1:1/a", "http://127.0.0.1:2/b"}));
    }
    // Read once: the environment is not looked at again.
    EXPECT_EQ(TimestampClient::urls().size(), 2u);
    // The delivered list also has two entries, so the size alone could not tell the lists apart;
    // the first URL does.
    EXPECT_EQ(TimestampClient::urls().front(), "http://127.0.0.1:1/a");
}
