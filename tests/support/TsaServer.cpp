/*
 * Serves timestamp queries over loopback HTTP by running the openssl command line on files in a
 * scratch folder. The request handler saves each body, refuses a wrong method or content type,
 * then lets reply() pick the answer for the mode. The modes that need a real token get it from
 * grantedToken() and, where required, damage or re-sign it afterwards. The configuration must be
 * on disk before the server starts, and the handler captures this object, so server_ is declared
 * last and destroyed before the folder and counter it uses.
 */
#include "TsaServer.h"

#include <gtest/gtest.h>

#include "foundation/DER.h"

namespace tavremul::test {

namespace fs = std::filesystem;

TsaServer::TsaServer(Mode mode, const TestPki& pki) : mode_(mode), pki_(pki) {
    // openssl takes the next token's serial number from this file and writes back the incremented
    // value.
    writeFile(dir_ / "serial", std::string("01\n"));
    writeFile(dir_ / "tsa.cnf",
              "[ tsa ]\ndefault_tsa = tsa_config\n[ tsa_config ]\n"
              "dir = " +
                  dir_.path().string() +
                  "\n"
                  "serial = " +
                  (dir_ / "serial").string() +
                  "\n"
                  "crypto_device = builtin\n"
                  "signer_cert = " +
                  pki_.tsa.certPem.string() +
                  "\n"
                  "signer_key = " +
                  pki_.tsa.keyPem.string() +
                  "\n"
                  "signer_digest = sha256\n"
                  "default_policy = 1.3.6.1.4.1.99999.1\n"
                  "digests = sha256, sha384, sha512\n"
                  "accuracy = secs:1\nordering = no\ntsa_name = yes\n"
                  "ess_cert_id_chain = no\ness_cert_id_alg = sha256\n");
    server_ = std::make_unique<LoopbackHttpServer>([this](const LoopbackHttpServer::Request& r) {
        LoopbackHttpServer::Response response;
        response.contentType = "application/timestamp-reply";
        // Saved before any check, so lastQuery() also shows the body of a request answered with
        // 400 or 500.
        writeFile(dir_ / "last.tsq", ByteView(r.body));
        if (r.method != "POST" || r.headers.count("content-type") == 0 ||
            r.headers.at("content-type") != "application/timestamp-query") {
            response.status = 400;
            return response;
        }
        // Comes after the format check: a malformed request gets 400 even in this mode.
        if (mode_ == Mode::http500) {
            response.status = 500;
            return response;
        }
        response.body = reply(r.body);
        return response;
    });
}

Bytes TsaServer::lastQuery() const {
    return readFile(dir_ / "last.tsq");
}

Bytes TsaServer::grantedToken(const Bytes& query, const fs::path& out) {
    // reply() has already raised counter_, so the first query is q1.tsq and pairs with r1.tsr.
    const fs::path q = dir_ / ("q" + std::to_string(counter_) + ".tsq");
    writeFile(q, ByteView(query));
    run({"openssl", "ts", "-reply", "-config", (dir_ / "tsa.cnf").string(), "-queryfile",
         q.string(), "-signer", pki_.tsa.certPem.string(), "-inkey", pki_.tsa.keyPem.string(),
         "-out", out.string()});
    return readFile(out);
}

Bytes TsaServer::reply(const Bytes& query) {
    ++counter_;
    const fs::path out = dir_ / ("r" + std::to_string(counter_) + ".tsr");
    switch (mode_) {
        case Mode::garbage:
            return toBytes("this is not a timestamp answer");
        case Mode::rejection:
            // A response with a status and no token: 30 05 30 03 02 01 02.
            return DER::sequence({DER::sequence({DER::integer(2)})});
        case Mode::wrongImprint: {
            const fs::path other = dir_ / "other.tsq";
            // 64 hex digits make the 32 bytes of a SHA-256 digest, so the token is well formed and
            // properly signed, but over a hash the client did not send.
            run({"openssl", "ts", "-query", "-digest", std::string(64, 'a'), "-sha256", "-cert",
                 "-out", other.string()});
            return grantedToken(readFile(other), out);
        }
        case Mode::badSignature: {
            // Flipping a bit inside the signature value leaves the DER lengths intact, so the
            // answer still parses.
            Bytes response = grantedToken(query, out);
            // The token ends with the SignerInfo's signature value.
            if (!response.empty()) response[response.size() - 3] ^= 0x01;
            return response;
        }
        case Mode::signerWithoutTimestampUsage: {
            // openssl ts refuses such a signer, so the good token's TSTInfo is signed again with a
            // certificate that lacks the timeStamping usage.
            const Bytes good = grantedToken(query, out);
            // resp[0] is the status, resp[1] the token; a response without a token is returned as
            // it is.
            const auto resp = DER::parseAll(DER::parse(good).content);
            if (resp.size() < 2) return good;
            const fs::path token = dir_ / "good.token";
            const fs::path tst = dir_ / "tstinfo.der";
            const fs::path signedToken = dir_ / "bad.token";
            writeFile(token, ByteView(resp[1].raw));
            // Extracts the signed content; -noverify skips only the check of the signer's
            // certificate chain.
            run({"openssl", "cms", "-verify", "-noverify", "-inform", "DER", "-in", token.string(),
                 "-out", tst.string()});
            // -binary keeps the DER bytes from text conversion, -nodetach embeds them, and the
            // content type marks them as TSTInfo.
            run({"openssl",
                 "cms",
                 "-sign",
                 "-binary",
                 "-nodetach",
                 "-nosmimecap",
                 "-md",
                 "sha256",
                 "-econtent_type",
                 "1.2.840.113549.1.9.16.1.4",
                 "-in",
                 tst.string(),
                 "-signer",
                 pki_.tsaNoUsage.certPem.string(),
                 "-inkey",
                 pki_.tsaNoUsage.keyPem.string(),
                 "-outform",
                 "DER",
                 "-out",
                 signedToken.string()});
            // Reuses the granted status, leaving the signer's certificate as the reason to refuse.
            return DER::sequence({resp[0].raw, readFile(signedToken)});
        }
        default:
            return grantedToken(query, out);
    }
}

}  // namespace tavremul::test
