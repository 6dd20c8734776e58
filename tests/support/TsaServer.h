#pragma once

// A loopback RFC 3161 timestamp authority: answers each query with `openssl ts -reply`, or, in
// the failure modes, with what a broken or hostile authority would send.

#include <filesystem>
#include <memory>
#include <string>

#include "LoopbackHttpServer.h"
#include "TestPki.h"
#include "TestSupport.h"

namespace tavremul::test {

class TsaServer {
public:
    enum class Mode {
        grant,                        // a proper token from the TSA certificate
        garbage,                      // a body that is not DER
        http500,                      // HTTP status 500
        rejection,                    // PKIStatus 2 (rejection), no token
        wrongImprint,                 // a proper token over another hash
        badSignature,                 // a proper token with one bit of its signature flipped
        signerWithoutTimestampUsage,  // signed by a certificate without timeStamping usage
    };

    explicit TsaServer(Mode mode = Mode::grant, const TestPki& pki = TestPki::shared());

    std::string url() const { return server_->url("/tsa"); }
    int requestCount() const { return server_->requestCount(); }
    // The last query received (DER TimeStampReq).
    Bytes lastQuery() const;

private:
    Bytes reply(const Bytes& query);
    Bytes grantedToken(const Bytes& query, const std::filesystem::path& out);

    Mode mode_;
    const TestPki& pki_;
    TempDir dir_;
    int counter_ = 0;
    std::unique_ptr<LoopbackHttpServer> server_;
};

}  // namespace tavremul::test
