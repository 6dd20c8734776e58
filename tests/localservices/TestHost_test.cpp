// The test host program as the later black-box checks use it: started as a child, driven with
// curl, stopped by SIGTERM or by the end of its standard input.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "RawClient.h"
#include "TestPki.h"
#include "TestSupport.h"

namespace tavremul {
namespace {

// Reads one line of the child's output and takes the port from it: "ready 50123" gives 50123,
// since substr(6) skips the six characters of "ready ". Ended output or another line gives 0,
// which callers assert against; text after "ready " that is no number makes std::stoi throw.
std::uint16_t readyPort(test::Child& host) {
    auto line = host.readLine();
    if (!line || line->rfind("ready ", 0) != 0) return 0;
    return static_cast<std::uint16_t>(std::stoi(line->substr(6)));
}

TEST(TestHost, EchoOverHTTPAndStopOnEndOfInput) {
    // Port 0 lets the system pick a free port, so parallel runs don't collide; the ready line
    // tells which one it was.
    test::Child host({TAVREMUL_TEST_HOST, "--port", "0", "--handler", "echo"});
    ASSERT_TRUE(host.started());
    auto port = readyPort(host);
    ASSERT_NE(port, 0);
    // --data-binary makes curl send a POST without naming the method, and --noproxy keeps a proxy
    // set in the environment out of the loopback request.
    auto r = test::runOk({"curl", "-sS", "--noproxy", "*", "--max-time", "20", "-H", "X-Test: a",
                          "-H", "X-Test: b", "--data-binary", "hello",
                          "http://127.0.0.1:" + std::to_string(port) + "/api/echo?x=1"});
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["method"], "POST");
    EXPECT_EQ(j["path"], "/api/echo");
    // The repeated header must come back as one value, joined in sending order under a lower-case
    // name.
    EXPECT_EQ(j["headers"]["x-test"], "a, b");
    EXPECT_EQ(j["bodyLength"], 5);
    // The SHA-256 of the five bytes "hello".
    EXPECT_EQ(j["bodySha256"], "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    EXPECT_EQ(j["remoteIsLoopback"], true);
    // This has to precede wait(): the open input is what keeps the host running.
    host.closeStdin();
    EXPECT_EQ(host.wait(), 0);
}

TEST(TestHost, FixedAnswerOverHTTPSAndStopOnSigterm) {
    const test::TestPki& pki = test::TestPki::shared();
    test::Child host({TAVREMUL_TEST_HOST, "--handler", "fixed", "--status", "418", "--header",
                      "X-Fixed: yes", "--body", "teapot", "--tls-cert", pki.serverChainPem.string(),
                      "--tls-key", pki.server.keyPem.string()});
    auto port = readyPort(host);
    ASSERT_NE(port, 0);
    auto r = test::runOk({"curl", "-sS", "-i", "--noproxy", "*", "--max-time", "20", "--cacert",
                          pki.rootPem.string(),
                          "https://127.0.0.1:" + std::to_string(port) + "/anything"});
    // With -i curl prints the head too, so this pins the exact header order and the length 6 of
    // "teapot".
    EXPECT_EQ(r.out,
              "HTTP/1.1 418 Status\r\nX-Fixed: yes\r\nContent-Length: 6\r\n"
              "Connection: close\r\n\r\nteapot");
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 0);
}

TEST(TestHost, PortInUseIsReported) {
    test::Child first({TAVREMUL_TEST_HOST});
    auto port = readyPort(first);
    ASSERT_NE(port, 0);
    // The first host is still in scope and holds the port, so the second must fail to bind and
    // exit by itself.
    auto second = test::run({TAVREMUL_TEST_HOST, "--port", std::to_string(port)}, "", {}, 20);
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.err.find("(address in use)"), std::string::npos) << second.err;
}

}  // namespace
}  // namespace tavremul
