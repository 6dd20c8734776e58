/*
 * Tests the TLS side of the local HTTP server with real handshakes over loopback, driven by curl,
 * the openssl command-line client, an in-process OpenSSL client and a raw socket. The fixture
 * turns generated test certificates into an identity, starts a server with it on a free port and
 * hands it back running; the tests then connect to the port it was bound to. One identity is a
 * plain certificate and key, the other a callback that loosens the OpenSSL context on purpose, so
 * that a refusal of old protocols or suites can be put down to the server. Identities that cannot
 * be used must make the start throw and leave the server not ready.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "RawClient.h"
#include "StoppedServers.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "localservices/http/LocalHTTPServer.h"

namespace tavremul {
namespace {

using namespace std::chrono_literals;

// The static helpers read pki_, which SetUpTestSuite fills before the first test of the suite. It
// points at a shared instance that the fixture does not own or free.
class LocalHTTPServerTLS : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = &test::TestPki::shared(); }

    // The options carry the contents of the PEM files, not their paths, so both files are read
    // here.
    static LocalHTTPServer::TLSOptions pemIdentity() {
        LocalHTTPServer::TLSOptions o;
        o.certificateChain = test::readFile(pki_->serverChainPem);
        o.privateKey = test::readFile(pki_->server.keyPem);
        return o;
    }

    // An identity whose context would allow old protocols at the lowest security level: only
    // the server's own minimum can then refuse TLS 1.1.
    static LocalHTTPServer::TLSOptions permissiveIdentity() {
        LocalHTTPServer::TLSOptions o;
        // This asks for a minimum below the one the server is expected to hold, so the option must
        // not be able to lower it.
        o.minimumVersion = TLS1_VERSION;
        const auto chain = pki_->serverChainPem.string();
        const auto key = pki_->server.keyPem.string();
        // The strings are captured by copy because the callback runs when the server starts, after
        // this function has returned.
        o.configure = [chain, key](SSL_CTX* ctx) {
            // At higher security levels OpenSSL may refuse TLS 1.1 by itself, which would hide
            // whether the server's minimum did it.
            SSL_CTX_set_security_level(ctx, 0);
            SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
            SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
            // Both calls return 1 on success. The certificate goes in first, so that OpenSSL can
            // check the key against it when the key is loaded.
            return SSL_CTX_use_certificate_chain_file(ctx, chain.c_str()) == 1 &&
                   SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1;
        };
        return o;
    }

    static std::unique_ptr<LocalHTTPServer> serve(LocalHTTPServer::TLSOptions tls,
                                                  LocalHTTPServer::Limits limits = {}) {
        // Port 0 lets the system choose a free port, which callers learn from boundPort(). Bodies
        // may be up to 1,048,576 bytes.
        auto s = std::make_unique<LocalHTTPServer>(
            0, std::vector<std::string>{"127.0.0.1"}, 1 << 20,
            [](const ServerRequest& r) {
                // The answer joins method, path and body with spaces. The path comes without its
                // query, and an empty body leaves a trailing space: a GET of /d answers "GET /d ".
                return ServerResponse{200,
                                      {{"Content-Type", "text/plain"}},
                                      toBytes(r.method + " " + r.path + " " +
                                              std::string(r.body.begin(), r.body.end()))};
            },
            std::move(tls), "test.https", limits);
        s->start();
        return s;
    }

    // Handshake from an in-process client limited to TLS 1.1 at security level 0.
    static bool tls11Handshake(std::uint16_t port) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_security_level(ctx, 0);
        SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
        SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        bool ok = false;
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            // The version is checked as well as the handshake, since the range set above would
            // also let the client settle on TLS 1.0.
            ok = SSL_connect(ssl) == 1 && SSL_version(ssl) == TLS1_1_VERSION;
            SSL_free(ssl);
        }
        // A refused handshake leaves entries in this thread's OpenSSL error queue, where a later
        // call could take them for its own.
        ERR_clear_error();
        // SSL_set_fd does not pass ownership of the descriptor, so SSL_free leaves it open and it
        // is closed here.
        close(fd);
        SSL_CTX_free(ctx);
        return ok;
    }

    static const test::TestPki* pki_;
};

const test::TestPki* LocalHTTPServerTLS::pki_ = nullptr;

TEST_F(LocalHTTPServerTLS, CurlGetsItsAnswer) {
    auto s = serve(pemIdentity());
    const std::string url = "https://127.0.0.1:" + std::to_string(s->boundPort()) + "/api/x?y";
    // The -d option makes curl send a POST. The proxy is switched off for every host, so a proxy
    // set in the environment cannot come between curl and the server.
    auto r = test::runOk({"curl", "-sS", "--noproxy", "*", "--max-time", "20", "--cacert",
                          pki_->rootPem.string(), "-d", "body", url});
    EXPECT_EQ(r.out, "POST /api/x body");
    // The same with Expect: 100-continue.
    r = test::runOk({"curl", "-sS", "--noproxy", "*", "--max-time", "20", "--cacert",
                     pki_->rootPem.string(), "-H", "Expect: 100-continue", "-d", "more", url});
    // curl does not print interim answers, so the output is again just the final body.
    EXPECT_EQ(r.out, "POST /api/x more");
    // Without the root, curl refuses the certificate.
    r = test::run({"curl", "-sS", "--noproxy", "*", "--max-time", "20", url});
    EXPECT_NE(r.exitCode, 0);
}

TEST_F(LocalHTTPServerTLS, DERIdentity) {
    LocalHTTPServer::TLSOptions o;
    // The same two fields carry DER bytes here, and nothing in this test tells the server which
    // encoding it gets.
    o.certificateChain = test::readFile(pki_->server.certDer);
    o.privateKey = test::readFile(pki_->serverKeyDer);
    auto s = serve(o);
    auto r = test::runOk({"curl", "-sS", "--noproxy", "*", "--max-time", "20", "--cacert",
                          pki_->rootPem.string(),
                          "https://127.0.0.1:" + std::to_string(s->boundPort()) + "/d"});
    EXPECT_EQ(r.out, "GET /d ");
}

TEST_F(LocalHTTPServerTLS, UnusableIdentityFailsTheStart) {
    // The root's certificate is paired with the server's key, so each half reads well but they do
    // not belong together. The second identity has neither certificate, key nor callback.
    LocalHTTPServer::TLSOptions wrongKey;
    wrongKey.certificateChain = test::readFile(pki_->rootPem);
    wrongKey.privateKey = test::readFile(pki_->server.keyPem);
    LocalHTTPServer::TLSOptions empty;
    for (auto& o : {wrongKey, empty}) {
        LocalHTTPServer s(
            0, {"127.0.0.1"}, 1024, [](const ServerRequest&) { return ServerResponse{}; }, o);
        EXPECT_THROW(s.start(), LocalHTTPServerError);
        EXPECT_FALSE(s.ready());
    }
}

// An identity callback that throws stops the start with its own exception, and the context it
// was handed is freed (the leak check of the sanitizer build sees the difference).
TEST_F(LocalHTTPServerTLS, ThrowingIdentityCallbackLeavesNothingBehind) {
    LocalHTTPServer::TLSOptions o;
    // The return type is spelled out because a lambda that only throws would be deduced to return
    // void.
    o.configure = [](SSL_CTX*) -> bool { throw std::runtime_error("identity store gone"); };
    LocalHTTPServer s(
        0, {"127.0.0.1"}, 1024, [](const ServerRequest&) { return ServerResponse{}; }, o);
    EXPECT_THROW(s.start(), std::runtime_error);
    EXPECT_FALSE(s.ready());
}

TEST_F(LocalHTTPServerTLS, ProtocolMinimumIsTLS12) {
    auto s = serve(permissiveIdentity());
    const std::string target = "127.0.0.1:" + std::to_string(s->boundPort());
    // Without -verify_return_error, s_client carries on after a failed verification, and the exit
    // code would say nothing about the certificate.
    auto ok = test::run({"openssl", "s_client", "-connect", target, "-tls1_2", "-brief", "-CAfile",
                         pki_->rootPem.string(), "-verify_return_error"});
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    // With -brief, s_client writes its connection summary to standard error, so the checks read
    // err and not out.
    EXPECT_NE(ok.err.find("Protocol version: TLSv1.2"), std::string::npos) << ok.err;

    // The client drops to security level 0 so that its own policy does not stop the handshake
    // first. An openssl tool built without TLS 1.1 would fail here too, hence the in-process
    // client below.
    auto old = test::run({"openssl", "s_client", "-connect", target, "-tls1_1", "-cipher",
                          "DEFAULT:@SECLEVEL=0", "-brief"});
    EXPECT_NE(old.exitCode, 0);
    EXPECT_EQ(old.err.find("CONNECTION ESTABLISHED"), std::string::npos) << old.err;

    // Our own client at TLS 1.1 is refused by the server's minimum...
    EXPECT_FALSE(tls11Handshake(s->boundPort()));
}

// TLS 1.2 offers AEAD suites only, also when the identity callback asked for every suite.
TEST_F(LocalHTTPServerTLS, Tls12OffersAeadSuitesOnly) {
    auto s = serve(permissiveIdentity());
    const std::string target = "127.0.0.1:" + std::to_string(s->boundPort());
    // These suites all use CBC with a SHA-1 or SHA-256 MAC. ECDSA and RSA variants are both
    // listed, so a mismatch with the type of the server's key cannot explain the refusal.
    auto cbc = test::run({"openssl", "s_client", "-connect", target, "-tls1_2", "-brief", "-cipher",
                          "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:"
                          "ECDHE-RSA-AES256-SHA:AES128-SHA:AES256-SHA:AES128-SHA256:"
                          "ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA256:@SECLEVEL=0"});
    EXPECT_EQ(cbc.err.find("CONNECTION ESTABLISHED"), std::string::npos) << cbc.err;
    // The counterpart offers everything. It must connect, which shows that the refusal above was
    // about the suites, and the one chosen must be an AEAD suite.
    auto any = test::run({"openssl", "s_client", "-connect", target, "-tls1_2", "-brief", "-cipher",
                          "ALL:@SECLEVEL=0"});
    ASSERT_NE(any.err.find("CONNECTION ESTABLISHED"), std::string::npos) << any.err;
    const bool aead = any.err.find("GCM") != std::string::npos ||
                      any.err.find("CHACHA20-POLY1305") != std::string::npos;
    EXPECT_TRUE(aead) << any.err;
}

TEST_F(LocalHTTPServerTLS, Tls11ClientWorksAgainstAServerThatAllowsIt) {
    // The control for the test above: the same client does reach TLS 1.1 when the server side
    // allows it, so the refusal there comes from the server's minimum.
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx, pki_->serverChainPem.c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, pki_->server.keyPem.c_str(), SSL_FILETYPE_PEM), 1);
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The socket listens before the thread starts, so the client's connect is queued even if
    // accept has not been reached yet.
    ASSERT_EQ(listen(lfd, 1), 0);
    socklen_t len = sizeof a;
    // The bind used port 0; this call writes the port the system chose into the address, where the
    // client's call reads it.
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread server([&] {
        // One accept is enough, because tls11Handshake makes a single connection. The client side
        // reports how the handshake went.
        int fd = accept(lfd, nullptr, nullptr);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_accept(ssl);
        SSL_free(ssl);
        close(fd);
    });
    bool reached = tls11Handshake(ntohs(a.sin_port));
    // The thread uses the listening socket and the context, so it must end before either is
    // released.
    server.join();
    close(lfd);
    SSL_CTX_free(ctx);
    if (!reached) GTEST_SKIP() << "this OpenSSL build cannot speak TLS 1.1 at all";
    SUCCEED();
}

// A peer that connects and never speaks is handed over by the system only after a while (the
// listener waits for first bytes), and is then closed by the time limits.
TEST_F(LocalHTTPServerTLS, SilentHandshakeTimesOut) {
    LocalHTTPServer::Limits limits;
    limits.idleTimeout = 150ms;
    limits.headTimeout = 1s;
    auto s = serve(pemIdentity(), limits);
    test::RawClient c(s->boundPort());
    ASSERT_TRUE(c.connected());
    const auto start = std::chrono::steady_clock::now();
    // The read may last 20 s, longer than the 10 s checked below, so a server that never closes
    // the connection fails the test instead of looking like a quick close.
    EXPECT_EQ(c.readAll(20s), "");
    EXPECT_TRUE(c.closed());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace tavremul
