// The local signing API as a web page or a local tool meets it: the test host serves it on
// ephemeral loopback ports (plain and TLS) with a SoftHSM2 token as the card, curl is the
// client, and openssl, pdfsig, qpdf and xmlsec1 check what it signs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Debris.h"
#include "HostClient.h"
#include "LoopbackHttpServer.h"
#include "LoopbackPki.h"
#include "PdfsigFixture.h"
#include "SoftHsmToken.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "TsaServer.h"
#include "foundation/Localization.h"
#include "foundation/TemporaryNames.h"
#include "pdf/PdfLtv.h"
#include "smartcard/CardSelection.h"

// Each test drives a separately started host process through curl or Chromium and then examines
// the answer, the signed output, or what is left on disk. The two fixtures start one host per
// suite, together with a token, a timestamp authority and a scratch folder, and tests needing
// another authority, temporary folder or allowed origin start their own. Besides HTTP there is a
// line protocol on the host's input and output, used to read its port, its list of refused origins
// and its progress. Tests of one suite share host state, so a test that changes it must put it
// back.
extern char** environ;

namespace tavremul {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Answer;
using test::base64Decode;
using test::curl;
using test::Host;
using test::SoftHsmToken;
using test::TestPki;

// PIN given to the cards of both fixtures when they are added to their tokens, so every request
// meant to succeed sends it.
const std::string signingApiPin = "123456";
// The SigningApi host accepts this origin although its environment names no allowed origins; the
// browser test, by contrast, passes its origin in TAVREMUL_ALLOWED_ORIGINS.
const std::string webOrigin = "https://app.tavremul.com.tr";

// A small PDF of one page with a correct cross-reference table.
std::string minimalPdf() {
    // The second line is a PDF comment with four bytes above 127, the usual hint to tools that the
    // file is binary. These two lines take 9 + 6 = 15 bytes, so object 1 starts at offset 15.
    std::string s = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    // Byte position of each object, collected while the string grows and written out later as the
    // cross-reference table.
    std::vector<std::size_t> offsets;
    // The order matters: an object's number is its index plus one, and the references "2 0 R", "3
    // 0 R" and "4 0 R" inside the strings rely on it. /Length 23 is the exact size of the content
    // line, without the newline before endstream, and has to change with it.
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
        "/Resources << >> >>",
        "<< /Length 23 >>\nstream\n0 0 1 rg 10 10 50 50 re\nendstream",
    };
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // The offset has to be taken before the object is appended, because the table must point
        // at the first digit of "1 0 obj".
        offsets.push_back(s.size());
        s += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = s.size();
    // The section covers one entry more than there are objects, here "0 5", since entry 0 is the
    // obligatory head of the free list with generation 65535.
    s += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        // An entry is exactly 20 bytes: ten digits, a space, five digits, a space, the letter, a
        // space and the newline. Offset 15 becomes "0000000015 00000 n ". The padding assumes an
        // offset of at most ten digits.
        std::string number = std::to_string(offset);
        s += std::string(10 - number.size(), '0') + number + " 00000 n \n";
    }
    // /Size counts entry 0 as well, so it is 5 for four objects. startxref gives the position
    // saved before the table was written.
    s += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return s;
}

// POST "/api/sign-by-index" with curl -F and the given fields.
Answer signAt(std::uint16_t port, const std::vector<std::string>& fields) {
    // Each field becomes its own -F option, which makes curl send a multipart/form-data POST. A
    // value written as "file=@path" uploads that file's content; other values go as plain text.
    std::vector<std::string> options;
    for (const auto& f : fields) {
        options.push_back("-F");
        options.push_back(f);
    }
    return curl("http://127.0.0.1:" + std::to_string(port) + "/api/sign-by-index", options);
}

// Fixture with one RSA card and one host shared by all its tests. Starting these is left to the
// suite set-up, so a test must not leave the host refusing the PIN or files in its temporary
// folder.
class SigningApi : public ::testing::Test {
protected:
    // The host comes last because its arguments and environment are built from the scratch folder
    // and the authority's address, and the card has to be added and selected before it serves
    // requests.
    static void SetUpTestSuite() {
        support = std::make_unique<test::ScopedSupportFolder>();
        // The lambda fills the token with the shared RSA signer's key and certificate; the tests
        // later compare returned certificates with the same TestPki data.
        hsm = SoftHsmToken::fromCache("signing-api-rsa", [](SoftHsmToken& token) {
            token.addCard("Card RSA", signingApiPin, TestPki::shared().rsaSigner.keyPem,
                          TestPki::shared().rsaSigner.der);
        });
        // SoftHSM2 always shows one more, empty token: choose the card as a user would.
        CardSelection::setSelectedSerial(hsm->serialOf("Card RSA"));
        dir = std::make_unique<test::TempDir>();
        // The host gets this subfolder as TMPDIR, apart from the files the tests write into the
        // parent, so whether the host cleaned up can be told by looking for any entry at all.
        fs::create_directories(*dir / "tmp");
        tsa = std::make_unique<test::TsaServer>();
        // The host writes the root certificate for its TLS port to root.pem, which curl later
        // trusts through --cacert.
        host = std::make_unique<Host>(
            std::vector<std::string>{"--tls-root-out", (*dir / "root.pem").string()},
            std::map<std::string, std::string>{{"TAVREMUL_TSA_URLS", tsa->url()},
                                               {"TMPDIR", (*dir / "tmp").string()}});
        // The host announces its ports under the names "ready" for plain HTTP and "tls" for HTTPS.
        // Both are chosen at run time, so no test can assume a number.
        plainPort = host->port("ready");
        tlsPort = host->port("tls");
    }
    static void TearDownTestSuite() {
        // Reverse of the set-up order: the host goes first, while the authority, the temporary
        // folder and the token it was started with still exist.
        host.reset();
        tsa.reset();
        dir.reset();
        hsm.reset();
        support.reset();
    }
    void SetUp() override {
        // A port still at 0 means the host did not come up. A fatal failure here makes GoogleTest
        // skip the test body, so each test reports the real cause and not a string of connection
        // errors.
        ASSERT_NE(plainPort, 0);
        ASSERT_NE(tlsPort, 0);
    }

    // Address on the plain port of the shared host; the path has to start with a slash.
    static std::string url(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(plainPort) + path;
    }

    // Port 0 stands for the shared host. Tests that start a host of their own pass its port and
    // keep using the same helper.
    static Answer sign(const std::vector<std::string>& fields, std::uint16_t port = 0) {
        return signAt(port ? port : plainPort, fields);
    }

    // Writes into the scratch folder itself, not its "tmp" subfolder, so test input never counts
    // as something the host left behind.
    static fs::path file(const std::string& name, const std::string& content) {
        const fs::path path = *dir / name;
        test::writeFile(path, content);
        return path;
    }

    // Holds only between requests: the host's work folders live here while a PDF is being signed.
    static bool tempFolderEmpty() { return fs::is_empty(*dir / "tmp"); }

    // Static because the suite set-up runs without a fixture object, and held by pointer so that
    // the tear-down can fix the order in which they end.
    static inline std::unique_ptr<test::ScopedSupportFolder> support;
    static inline std::unique_ptr<SoftHsmToken> hsm;
    static inline std::unique_ptr<test::TempDir> dir;
    static inline std::unique_ptr<test::TsaServer> tsa;
    static inline std::unique_ptr<Host> host;
    static inline std::uint16_t plainPort = 0;
    static inline std::uint16_t tlsPort = 0;
};

TEST_F(SigningApi, HealthDevicesAndCertificateOverPlainAndTLS) {
    // The expected text is UTF-8 given as hex escapes. A literal is broken wherever a hex digit
    // would follow, because C++ takes as many hex digits as it finds: "\xA7al" would be read as
    // the escape \xA7a, not as \xA7 and the letter a.
    const json health = {{"status", "ok"},
                         {"message",
                          "Tavremul yerel imza servisi \xC3\xA7"
                          "al\xC4\xB1\xC5\x9F\xC4\xB1yor"},
                         {"product", "Tavremul"},
                         {"version", "12.5"}};
    // The trailing slash is deliberate: this address has to be answered like "/api/health", which
    // the TLS request below uses.
    Answer a = curl(url("/api/health/"));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(a.object, health);
    // No Origin header was sent, as with a local tool, so the answer must not carry CORS headers.
    EXPECT_FALSE(a.hasCorsHeader());

    // curl checks the certificate here against the host's own root, so this also proves that the
    // certificate is valid for the address 127.0.0.1.
    a = curl("https://127.0.0.1:" + std::to_string(tlsPort) + "/api/health",
             {"--cacert", (*dir / "root.pem").string(), "--tlsv1.2"});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.object, health);

    a = curl(url("/api/devices"));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.object["success"], true);
    // The token exposes an empty slot besides the card, yet a single device is expected, the
    // selected one. The index messages further down state the same count.
    ASSERT_EQ(a.object["devices"].size(), 1u) << a.body;
    const json device = a.object["devices"][0];

    // An index may carry a plus sign, so "+0" must give the same device as "0". A negative or
    // non-numeric index is answered with BAD_INDEX in the table below.
    for (const std::string index : {"0", "+0"}) {
        a = curl(url("/api/devices/" + index + "/certificate"));
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.object["success"], true);
        EXPECT_EQ(a.object["deviceInfo"], device);
        EXPECT_EQ(a.object["certificate"], device["certificate"]);
    }

    // One request and the answer expected for it. An empty error means that the text is not
    // compared, only the status and the code.
    struct Case {
        std::string method, path;
        int status;
        std::string code, error;
    };
    // The messages quote the request. For "/" the quoted path is empty, which is why that text
    // ends in "GET " with a space, and the path under /corsservice is quoted without its method.
    // Paths are matched with regard to case, so /API/HEALTH is unknown. The sign-hash row is
    // refused for having no Origin header.
    const std::vector<Case> cases = {
        {"GET", "/api/devices/1/certificate", 400, "BAD_INDEX",
         "Ge\xC3\xA7"
         "ersiz cihaz index: 1. Mevcut cihaz say\xC4\xB1s\xC4\xB1: 1."},
        {"GET", "/api/devices/-1/certificate", 400, "BAD_INDEX",
         "Ge\xC3\xA7"
         "ersiz cihaz index: -1. Mevcut cihaz say\xC4\xB1s\xC4\xB1: 1."},
        {"GET", "/api/devices/a/certificate", 400, "BAD_INDEX",
         "Ge\xC3\xA7"
         "ersiz cihaz index: a. Mevcut cihaz say\xC4\xB1s\xC4\xB1: 1."},
        {"GET", "/", 404, "NOT_FOUND", "Bilinmeyen u\xC3\xA7: GET "},
        {"GET", "/API/HEALTH", 404, "NOT_FOUND", "Bilinmeyen u\xC3\xA7: GET /API/HEALTH"},
        {"POST", "/api/health", 404, "NOT_FOUND", "Bilinmeyen u\xC3\xA7: POST /api/health"},
        {"GET", "/corsservice/x", 404, "NOT_FOUND", "Bilinmeyen u\xC3\xA7: /corsservice/x"},
        {"POST", "/api/sign-hash", 403, "ORIGIN_REQUIRED", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        a = curl(url(c.path), {"-X", c.method});
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.object["success"], false);
        EXPECT_EQ(a.object["code"], c.code);
        if (!c.error.empty()) {
            EXPECT_EQ(a.object["error"], c.error);
        }
    }
}

TEST_F(SigningApi, PreflightAndCorsHeadersForAnAllowedOrigin) {
    const std::string sent = "HTTPS://APP.TAVREMUL.COM.TR";  // allowed, echoed as sent
    // A preflight as a browser would send it. The header names asked for must come back unchanged
    // in access-control-allow-headers.
    Answer a = curl(url("/api/sign-by-index"), {"-X", "OPTIONS", "-H", "Origin: " + sent, "-H",
                                                "access-control-request-headers: X-One, X-Two"});
    EXPECT_EQ(a.status, 204);
    EXPECT_TRUE(a.body.empty());
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"access-control-allow-origin", sent},
        {"vary", "Origin"},
        {"access-control-allow-methods", "GET, POST, OPTIONS"},
        {"access-control-allow-headers", "X-One, X-Two"},
        {"access-control-allow-private-network", "true"},
    };
    // The first five headers are compared as an ordered list, so a change in their order or an
    // extra header between them fails too.
    std::vector<std::pair<std::string, std::string>> cors(a.headers.begin(), a.headers.begin() + 5);
    EXPECT_EQ(cors, expected);

    // A JSON answer carries the CORS headers first, then its own.
    a = curl(url("/api/health"), {"-H", "Origin: " + webOrigin});
    EXPECT_EQ(a.status, 200);
    ASSERT_GE(a.headers.size(), 6u);
    // Index 3 is the fourth CORS header. Without access-control-request-headers in the request it
    // falls back to Content-Type, where the preflight above echoed the caller's list.
    EXPECT_EQ(a.headers[3], std::make_pair(std::string("access-control-allow-headers"),
                                           std::string("Content-Type")));
    // The CORS block takes indices 0 to 4, so index 5 is the first header that belongs to the
    // answer itself.
    EXPECT_EQ(a.headers[5].first, "content-type");

    // The hash route needs the consent window of the application, which this host lacks.
    a = curl(url("/api/sign-hash"), {"-H", "Origin: " + webOrigin, "--data", "{}"});
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.object["code"], "UI_NOT_READY");
}

TEST_F(SigningApi, RefusedOriginsAndForeignHostNames) {
    // Twelve different origins are more than the ten the host remembers, so the loop also tests
    // that the oldest fall out. Even numbers send a preflight and odd ones a GET, since both have
    // to be refused and recorded.
    for (int i = 0; i < 12; ++i) {
        const std::string origin = "https://site" + std::to_string(i) + ".example";
        Answer a =
            curl(url("/api/health"), {"-X", i % 2 ? "GET" : "OPTIONS", "-H", "Origin: " + origin});
        EXPECT_EQ(a.status, 403);
        EXPECT_EQ(a.object["code"], "ORIGIN_NOT_ALLOWED");
        EXPECT_EQ(a.object["error"],
                  "Bu site Tavremul'a imza iste\xC4\x9Fi g\xC3\xB6nderemez: " + origin);
        EXPECT_FALSE(a.hasCorsHeader());
    }
    // A repeated origin moves to the front instead of being listed twice.
    curl(url("/api/health"), {"-H", "Origin: https://site5.example"});
    // Asks the host over its input for the refused origins; it answers with one line holding a
    // JSON array, newest first.
    host->writeLine("rejected");
    const auto line = host->readLine();
    ASSERT_TRUE(line);
    // After the loop the list holds site11 down to site2, sites 0 and 1 having dropped out. The
    // repeated site5 then moves to the front: 5, 11, 10, 9, 8, 7, 6, 4, 3, 2. As the twelve fill
    // the list by themselves, refusals from earlier tests on this host cannot show up here.
    json expected = json::array({"https://site5.example"});
    for (int i = 11; i >= 2; --i)
        if (i != 5) expected.push_back("https://site" + std::to_string(i) + ".example");
    EXPECT_EQ(json::parse(*line), expected);

    // Value sent as the Host header, and the status expected for it.
    struct Case {
        std::string host;
        int status;
    };
    const std::string p = std::to_string(plainPort);
    for (const Case& c : std::vector<Case>{{"evil.example", 403},
                                           {"evil.example:" + p, 403},
                                           {"127.0.0.2:" + p, 403},
                                           {"localhost.evil.example", 403},
                                           {"localhost:" + p, 200},
                                           {"[::1]:" + p, 200},
                                           {"127.0.0.1", 200}}) {
        SCOPED_TRACE(c.host);
        Answer a = curl(url("/api/health"), {"-H", "Host: " + c.host});
        EXPECT_EQ(a.status, c.status);
        if (c.status == 403) {
            EXPECT_EQ(a.object["code"], "HOST_NOT_ALLOWED");
        }
    }
}

TEST_F(SigningApi, BasicSignatureOfTheFileDigest) {
    // The length is given because the content has a NUL after the nine letters of "any bytes";
    // without it the string would end there and the test would lose its three binary bytes (9 + 3
    // = 12).
    const fs::path doc = file("basic.bin", std::string("any bytes\0\x01\x02", 12));
    Answer a = sign({"file=@" + doc.string(), "pin=" + signingApiPin});  // no format: BASIC
    ASSERT_EQ(a.status, 200) << a.body;
    const json& data = a.object["signedData"];
    EXPECT_EQ(a.object["format"], "BASIC");
    EXPECT_EQ(data["mimeType"], "application/octet-stream");
    EXPECT_EQ(data["algorithm"], "SHA-256withRSA");
    EXPECT_EQ(data["hashAlgorithm"], "SHA-256");
    // The signature appears twice in the answer, at the top level and as the content of
    // signedData, and both must agree.
    EXPECT_EQ(a.object["signature"], data["content"]);
    EXPECT_EQ(base64Decode(a.object["certificate"]), TestPki::shared().rsaSigner.der);
    // The key is present only when a timestamp was wanted and could not be had; here none was
    // asked for.
    EXPECT_FALSE(a.object.contains("timestampMissing"));

    const Bytes signature = base64Decode(data["content"]);
    // An RSA signature is as long as the modulus: 2048 / 8 = 256 bytes. A CMS wrapper around it
    // would be longer.
    EXPECT_EQ(signature.size(), 256u);  // raw PKCS #1 of RSA-2048
    test::writeFile(*dir / "basic.sig", signature);
    // With -rawin and -digest openssl hashes the file itself, so success proves that the signature
    // covers the SHA-256 of the uploaded bytes and not of some other form of them.
    test::ProcessResult ok =
        test::run({"openssl", "pkeyutl", "-verify", "-certin", "-inkey",
                   TestPki::shared().rsaSigner.certPem.string(), "-rawin", "-digest", "sha256",
                   "-in", doc.string(), "-sigfile", (*dir / "basic.sig").string()});
    EXPECT_EQ(ok.exitCode, 0) << ok.out << ok.err;
}

TEST_F(SigningApi, CadesWithAndWithoutTimestamp) {
    const fs::path doc = file("cades.txt", "sözleşme metni\n");
    // The format reported is the level made: CAdES-T exactly when a timestamp went in, whatever
    // level was asked for ("-LT" switches the timestamp on but adds no validation data).
    struct Case {
        std::string format, stamp, reported;
    };
    // The stamp column tests how includeTimestamp is read: "TRUE" counts in any case, "true1" does
    // not count as true. CAdES-T with "false" stays CADES-BES, while the -LT form sets the
    // timestamp even against "false".
    for (const Case& c : std::vector<Case>{{"CAdES-BES", "true1", "CADES-BES"},
                                           {"cades-t", "TRUE", "CADES-T"},
                                           {"CAdES-T", "false", "CADES-BES"},
                                           {"CAdES-LT", "false", "CADES-T"},
                                           {"CAdES-A", "true", "CADES-T"}}) {
        const std::string& format = c.format;
        SCOPED_TRACE(format);
        // The blank before the format name is intended: the host has to trim it. Together with the
        // mixed case of the names and the "+0" index, this shows how loosely the form values are
        // read.
        Answer a =
            sign({"file=@" + doc.string(), "pin=" + signingApiPin, "signatureFormat= " + format,
                  "includeTimestamp=" + c.stamp, "deviceIndex=+0"});
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.object["format"], c.reported);
        EXPECT_EQ(a.object["signedData"]["format"], c.reported);
        EXPECT_EQ(a.object["signedData"]["mimeType"], "application/pkcs7-signature");
        EXPECT_FALSE(a.object.contains("timestampMissing"));
        test::writeFile(*dir / "cades.p7s", base64Decode(a.object["signature"]));
        // The signature is detached, so openssl needs the original file through -content. -binary
        // stops it from converting line ends, which would change the digest, and -purpose any
        // drops its default demand for an e-mail certificate.
        test::ProcessResult ok =
            test::run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                       (*dir / "cades.p7s").string(), "-content", doc.string(), "-CAfile",
                       TestPki::shared().rootPem.string(), "-purpose", "any", "-out", "/dev/null"});
        EXPECT_EQ(ok.exitCode, 0) << ok.err;
        test::ProcessResult printed = test::run({"openssl", "cms", "-cmsout", "-print", "-inform",
                                                 "DER", "-in", (*dir / "cades.p7s").string()});
        // openssl prints the unsigned attribute under this name, so the search looks into the
        // signature itself and does not rely on what the answer claims.
        const bool stamped = printed.out.find("id-smime-aa-timeStampToken") != std::string::npos;
        EXPECT_EQ(stamped, c.reported == "CADES-T");
        // CAdES keeps its signing-time attribute.
        EXPECT_NE(printed.out.find("object: signingTime"), std::string::npos);
    }
}

TEST_F(SigningApi, PadesSignedPdfChecksWithPdfsigAndQpdf) {
    const fs::path doc = file("belge.pdf", minimalPdf());
    Answer a = sign({"file=@" + doc.string(), "pin=" + signingApiPin, "signatureFormat=PAdES-B-B"});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.object["format"], "PADES-B-B");
    EXPECT_EQ(a.object["signedData"]["mimeType"], "application/pdf");
    // The level belongs to the long-term formats; a plain B-B answer must not have it.
    EXPECT_FALSE(a.object["signedData"].contains("level"));
    const fs::path signedPdf = *dir / "belge_imzali.pdf";
    const Bytes pdf = base64Decode(a.object["signature"]);
    test::writeFile(signedPdf, pdf);
    // The original bytes must open the signed file unchanged, which means that the signature was
    // appended as an incremental update. A rewritten PDF would break signatures already in it.
    EXPECT_EQ(toString(ByteView(pdf).first(minimalPdf().size())), minimalPdf());

    test::ProcessResult check = test::run({"qpdf", "--check", signedPdf.string()});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    test::ProcessResult sig = test::run({"pdfsig", signedPdf.string()});
    EXPECT_NE(sig.out.find("Signature Validation: Signature is Valid."), std::string::npos)
        << sig.out << sig.err;
    // pdfsig prints this when the signed byte range reaches the end of the file, so nothing lies
    // outside the signature.
    EXPECT_NE(sig.out.find("Total document signed"), std::string::npos) << sig.out;
    // Checked as soon as the answer is here, so the host must have removed its work folder by the
    // time the client has the result.
    EXPECT_TRUE(tempFolderEmpty());
    // The time of a PAdES signature is its /M; the CMS carries no signing-time attribute.
    test::writeFile(*dir / "pades.cms", PdfLtv::trimmedDER(PdfLtv::lastSignatureContents(pdf)));
    const test::ProcessResult cms = test::run({"openssl", "cms", "-cmsout", "-print", "-inform",
                                               "DER", "-in", (*dir / "pades.cms").string()});
    // This guards the next line: had openssl failed to read the file, its output would lack
    // signingTime as well and the absence would prove nothing.
    EXPECT_NE(cms.out.find("messageDigest"), std::string::npos) << cms.out << cms.err;
    EXPECT_EQ(cms.out.find("object: signingTime"), std::string::npos) << cms.out;

    // With a signature timestamp from the authority.
    a = sign({"file=@" + doc.string(), "pin=" + signingApiPin, "signatureFormat=PAdES-B-T",
              "includeTimestamp=true"});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.object["format"], "PADES-B-T");
    EXPECT_FALSE(a.object.contains("timestampMissing"));
    test::writeFile(signedPdf, base64Decode(a.object["signature"]));
    sig = test::run({"pdfsig", signedPdf.string()});
    EXPECT_NE(sig.out.find("Signature Validation: Signature is Valid."), std::string::npos)
        << sig.out << sig.err;

    // Not a PDF: the PDF engine's message, and no work folder left behind either.
    const fs::path text = file("not.pdf", "plain text, no PDF");
    // Even a bare "PADES" without a level selects the PDF route. The input is refused by the
    // engine, after the request has passed the form checks.
    a = sign({"file=@" + text.string(), "pin=" + signingApiPin, "signatureFormat=PADES"});
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.object["code"], "ERROR");
    EXPECT_FALSE(a.object["error"].get<std::string>().empty());
    EXPECT_TRUE(tempFolderEmpty());
}

TEST_F(SigningApi, XadesEnvelopingSignatureVerifiesWithXmlsec) {
    // The literals are split before "ete" for the reason given at the health text: the letter e is
    // a hex digit and would be drawn into the escape.
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<re\xC3\xA7"
        "ete no=\"7\">ila\xC3\xA7"
        "</re\xC3\xA7"
        "ete>\n";
    const fs::path doc = file("recete.xml", xml);
    Answer a = sign({"file=@" + doc.string(), "pin=" + signingApiPin, "signatureFormat=XAdES-BES",
                     "includeTimestamp=true"});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.object["format"], "XADES-BES");
    EXPECT_EQ(a.object["signedData"]["mimeType"], "application/xml");
    EXPECT_EQ(a.object["signedData"]["algorithm"], "rsa-sha256");
    // A timestamp was requested and is not in the signature, yet timestampMissing must be absent:
    // that key reports a failed authority, and this format never asks one.
    EXPECT_FALSE(a.object.contains("timestampMissing"));
    test::writeFile(*dir / "signed.xml", base64Decode(a.object["signature"]));
    // xmlsec1 does not know by itself that the Id attribute of SignedProperties is an identifier.
    // Without --id-attr it could not resolve the signature's reference to that element and would
    // fail on a good signature.
    test::ProcessResult ok = test::run(
        {"xmlsec1", "--verify", "--trusted-pem", TestPki::shared().rootPem.string(), "--id-attr:Id",
         "http://uri.etsi.org/01903/v1.3.2#:SignedProperties", (*dir / "signed.xml").string()});
    EXPECT_EQ(ok.exitCode, 0) << ok.out << ok.err;

    // XAdES gets no timestamp here: a "-T" asked for is reported as what was made.
    a = sign({"file=@" + doc.string(), "pin=" + signingApiPin, "signatureFormat=XAdES-T",
              "includeTimestamp=true"});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.object["format"], "XADES-BES");
    EXPECT_EQ(a.object["signedData"]["format"], "XADES-BES");
}

// The document an enveloping XAdES signature carries, as the signature's data object holds it.
Bytes signedXadesDocument(const std::string& signedXml) {
    // Searches for the start of the attribute value only, since the rest of the identifier differs
    // between signatures.
    const std::size_t at = signedXml.find("<Object Id=\"object-data-");
    // If the element is missing, find returns npos when started at npos, and adding 1 wraps to 0.
    // The search for the end tag is then harmless, and the check of "at" below returns an empty
    // result before any text is cut out.
    const std::size_t start = signedXml.find('>', at) + 1;
    const std::size_t end = signedXml.find("</Object>", start);
    if (at == std::string::npos || end == std::string::npos) return {};
    return base64Decode(signedXml.substr(start, end - start));
}

// XAdES signs exactly the caller's bytes: a document in ISO-8859-9 keeps its Turkish letters
// byte for byte, and what is not a well-formed XML document (a binary file, text that is not in
// the encoding it declares) is refused instead of being re-encoded and signed as something else.
TEST_F(SigningApi, XadesSignsTheCallersBytesOrRefusesThem) {
    // "<reçete hasta="Ayşe Yılmaz">İlaç: ğüşıöçĞÜŞİÖÇ</reçete>" in ISO-8859-9.
    const std::string latin5 =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-9\"?>\n<re\xE7"
        "ete hasta=\"Ay\xFE"
        "e "
        "Y\xFDlmaz\">\xDDla\xE7: \xF0\xFC\xFE\xFD\xF6\xE7\xD0\xDC\xDE\xDD\xD6\xC7</re\xE7"
        "ete>\n";
    const fs::path doc = file("latin5.xml", latin5);
    Answer a = sign({"file=@" + doc.string(), "pin=" + signingApiPin, "signatureFormat=XAdES-BES"});
    ASSERT_EQ(a.status, 200) << a.body;
    const std::string signedXml = toString(base64Decode(a.object["signature"]));
    // Compares bytes, not text: a document converted to UTF-8 on the way would show the same
    // letters and still fail here.
    EXPECT_EQ(signedXadesDocument(signedXml), toBytes(latin5));
    test::writeFile(*dir / "latin5-signed.xml", signedXml);
    test::ProcessResult ok =
        test::run({"xmlsec1", "--verify", "--trusted-pem", TestPki::shared().rootPem.string(),
                   "--id-attr:Id", "http://uri.etsi.org/01903/v1.3.2#:SignedProperties",
                   (*dir / "latin5-signed.xml").string()});
    EXPECT_EQ(ok.exitCode, 0) << ok.out << ok.err;
    // The letters, read in the document's own encoding.
    test::writeFile(*dir / "latin5-out.xml", signedXadesDocument(signedXml));
    // Converting the extracted document from ISO-8859-9 must give the expected UTF-8 words, for
    // instance byte DD as C4 B0. This would not hold if the carried document had been converted
    // already.
    EXPECT_NE(test::runOk(
                  {"iconv", "-f", "ISO-8859-9", "-t", "UTF-8", (*dir / "latin5-out.xml").string()})
                  .out.find("\xC4\xB0la\xC3\xA7: \xC4\x9F\xC3\xBC\xC5\x9F\xC4\xB1\xC3\xB6\xC3\xA7"),
              std::string::npos);

    // An upload that must not be signed, with the label shown when its case fails.
    struct Refused {
        const char* name;
        std::string bytes;
    };
    // The explicit 18 keeps the NUL bytes of the binary sample. The second sample drops the first
    // line, and with it the encoding declaration, so the parser has to take UTF-8, in which the
    // remaining Turkish letters are not valid. The third closes its elements in the wrong order.
    for (const Refused& r :
         {Refused{"binary", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe", 18)},
          Refused{"latin5 without its declaration", latin5.substr(latin5.find('\n') + 1)},
          Refused{"not closed", "<a><b></a>"}, Refused{"plain text", "merhaba"}}) {
        SCOPED_TRACE(r.name);
        const fs::path bad = file("bad.xml", r.bytes);
        a = sign({"file=@" + bad.string(), "pin=" + signingApiPin, "signatureFormat=XAdES"});
        EXPECT_EQ(a.status, 400) << a.body;
        EXPECT_EQ(a.object["success"], false);
        EXPECT_EQ(a.object["code"], "XML_NOT_WELL_FORMED");
        // rfind with position 0 tests for a prefix. What follows it is the reason found for this
        // particular document and is left open.
        EXPECT_EQ(a.object["error"].get<std::string>().rfind("\xC4\xB0mzalanacak dosya ge\xC3\xA7"
                                                             "erli bir XML belgesi de\xC4\x9Fil: ",
                                                             0),
                  0u)
            << a.object["error"];
    }
}

TEST_F(SigningApi, FormAndCardErrors) {
    const fs::path doc = file("doc.bin", "content");
    const fs::path empty = file("empty.bin", "");
    // Form fields and the expected refusal; an empty error means that the message is not compared.
    struct Case {
        std::string name;
        std::vector<std::string> fields;
        int status;
        std::string code, error;
    };
    // The wrong PIN comes first, and the later rows must still get their own errors while the card
    // is held back, so the index, PIN, file and format checks come before that hold. With neither
    // PIN nor file, the missing PIN is the one reported.
    const std::vector<Case> cases = {
        {"wrong PIN", {"file=@" + doc.string(), "pin=000000"}, 401, "PIN_INCORRECT", ""},
        {"device 1",
         {"file=@" + doc.string(), "pin=" + signingApiPin, "deviceIndex=1"},
         400,
         "BAD_INDEX",
         "Ge\xC3\xA7"
         "ersiz cihaz index: 1. Mevcut cihaz say\xC4\xB1s\xC4\xB1: 1."},
        {"no PIN, no file", {"deviceIndex=0"}, 400, "PIN_REQUIRED", "PIN gerekli."},
        {"empty file",
         {"file=@" + empty.string(), "pin=" + signingApiPin},
         400,
         "FILE_REQUIRED",
         "\xC4\xB0mzalanacak dosya ('file') bo\xC5\x9F."},
        {"unknown format",
         {"file=@" + doc.string(), "pin=" + signingApiPin, "signatureFormat=pkcs7"},
         400,
         "FORMAT_NOT_SUPPORTED",
         "\xC4\xB0mza format\xC4\xB1 desteklenmiyor: PKCS7. Desteklenen: BASIC, CAdES-*, "
         "PAdES-*, XAdES-*."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Answer a = sign(c.fields);
        EXPECT_EQ(a.status, c.status) << a.body;
        EXPECT_EQ(a.object["success"], false);
        EXPECT_EQ(a.object["code"], c.code);
        if (!c.error.empty()) {
            EXPECT_EQ(a.object["error"], c.error);
        }
    }
    // The wrong PIN holds web pages back from this card until the PIN is entered in the
    // application, for every later test this host serves.
    host->writeLine("pin-entered");
    EXPECT_EQ(host->readLine(), "ok");

    // Not a multipart form.
    Answer a = curl(url("/api/sign-by-index"), {"--data", "pin=123456"});
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.object["code"], "ERROR");
    EXPECT_EQ(a.object["error"], "\xC4\xB0stek multipart/form-data olmal\xC4\xB1.");

    // A form that cannot be followed gives the fields read before it: none here.
    a = curl(url("/api/sign-by-index"),
             {"-H", "Content-Type: multipart/form-data; boundary=zz", "--data-binary",
              "--zz\r\nContent-Disposition: form-data; name=\"pin\"\r\n123456"});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.object["code"], "PIN_REQUIRED");

    // A form over 64 MiB, within the server's body limit.
    const fs::path big = *dir / "big.bin";
    {
        // ftruncate gives the file its size without writing any data, so a file of 64 MiB plus one
        // byte (67108864 + 1) costs next to nothing to create.
        std::FILE* f = std::fopen(big.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(::ftruncate(::fileno(f), 67108864 + 1), 0);
        std::fclose(f);
    }
    a = sign({"file=@" + big.string(), "pin=" + signingApiPin});
    // Removed before the checks, as no later step needs it.
    fs::remove(big);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.object["code"], "ERROR");
    EXPECT_EQ(a.object["error"],
              "Dosya 64 MB s\xC4\xB1n\xC4\xB1r\xC4\xB1n\xC4\xB1 a\xC5\x9F\xC4\xB1yor.");

    // A body over the server's own limit never reaches the handler.
    a = curl(url("/api/sign-by-index"), {"-H", "Content-Type: multipart/form-data; boundary=x",
                                         "-H", "Content-Length: 68157441", "--data", "x"});
    EXPECT_EQ(a.status, 413);
}

// A timestamp authority that fails never fails the request: the signature goes without it and
// the answer says so with the downgraded format names.
TEST_F(SigningApi, MissingTimestampDowngradesTheFormat) {
    // An authority that answers with HTTP 500: it can be reached, unlike the one in the next test,
    // which refuses the connection.
    test::TsaServer failing(test::TsaServer::Mode::http500);
    // A host of its own, because the authority's address is fixed in the environment at start. It
    // shares the suite's TMPDIR, so the check for an empty folder covers it too.
    Host other({}, {{"TAVREMUL_TSA_URLS", failing.url()}, {"TMPDIR", (*dir / "tmp").string()}});
    const std::uint16_t port = other.port("ready");
    ASSERT_NE(port, 0);

    const fs::path doc = file("tsa.txt", "zaman damgası");
    Answer a = sign({"file=@" + doc.string(), "pin=" + signingApiPin, "signatureFormat=CAdES-T",
                     "includeTimestamp=true"},
                    port);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.object["format"], "CADES-BES");
    EXPECT_EQ(a.object["signedData"]["format"], "CADES-BES");
    EXPECT_EQ(a.object["timestampMissing"], true);
    // Only checked for being there: the wording depends on how the authority failed.
    EXPECT_FALSE(a.object["timestampError"].get<std::string>().empty());

    // Long-term data with a document timestamp, asked in lower case with blanks around it:
    // the timestamp is on although the form says false.
    const fs::path pdf = file("lta.pdf", minimalPdf());
    // "pades-b-lta" has to be trimmed and matched in any case, and it switches the timestamp on
    // against the explicit false, as timestampMissing shows below.
    a = sign({"file=@" + pdf.string(), "pin=" + signingApiPin, "signatureFormat=  pades-b-lta ",
              "includeTimestamp=false"},
             port);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.object["format"], "PADES-B-B");
    EXPECT_EQ(a.object["timestampMissing"], true);
    const json& data = a.object["signedData"];
    ASSERT_TRUE(data.contains("level")) << a.body;
    // The level is compared only up to its prefix; the exact value after a failed authority is
    // checked in the next test.
    EXPECT_EQ(data["level"].get<std::string>().rfind("PAdES-B-", 0), 0u) << data["level"];
    EXPECT_TRUE(data["longTermMissing"].is_array());
    EXPECT_FALSE(data["longTermMissing"].empty());
    test::writeFile(*dir / "lta_imzali.pdf", base64Decode(a.object["signature"]));
    // Even with the timestamp and long-term data missing, the returned file must be a sound PDF.
    EXPECT_EQ(test::run({"qpdf", "--check", (*dir / "lta_imzali.pdf").string()}).exitCode, 0);
    EXPECT_TRUE(tempFolderEmpty());
}

// An authority nobody answers for: the document timestamp of the long-term data fails below
// HTTP, and the answer names that failure in the interface's words, not libcurl's.
TEST_F(SigningApi, LongTermFailureIsReportedInTheInterfaceLanguage) {
    // Nothing is expected to listen on port 1, so the connection is refused at once and no HTTP
    // status exists.
    Host other({},
               {{"TAVREMUL_TSA_URLS", "http://127.0.0.1:1/"}, {"TMPDIR", (*dir / "tmp").string()}});
    const std::uint16_t port = other.port("ready");
    ASSERT_NE(port, 0);
    const fs::path pdf = file("refused.pdf", minimalPdf());
    const Answer a = sign(
        {"file=@" + pdf.string(), "pin=" + signingApiPin, "signatureFormat=PAdES-B-LTA"}, port);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.object["format"], "PADES-B-B");
    const json& data = a.object["signedData"];
    EXPECT_EQ(data["level"], "PAdES-B-B");
    // The list must hold exactly one entry, built from two localized texts, the outer naming the
    // step and the inner its cause. The texts come from the test's own process, so both have to
    // use the same interface language.
    EXPECT_EQ(data["longTermMissing"],
              json::array({localizedFormat("core_ltv_add_failed",
                                           localizedFormat("core_ltv_network_unreachable"))}))
        << data["longTermMissing"];
}

// The process dies while a PAdES request works in its folder (the folder holds the copy of the
// upload): the next start (the application's, before the API's) removes that folder and keeps
// what a running process made.
TEST_F(SigningApi, AKilledRequestsWorkFolderIsSweptAtTheNextStart) {
    // A temporary folder for this test alone, since the kill leaves a folder behind that would
    // make the suite's checks for an empty folder fail.
    test::TempDir temporary;
    fs::path live;
    // Stands for a file of a process that still runs, here the test itself. It is made through
    // TemporaryNames, so the sweep has to tell it from the dead host's folder by its maker and not
    // by its looks.
    const int fd = TemporaryNames::createFile(temporary.path(), 0600, live);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const fs::path pdf = file("held.pdf", minimalPdf());
    // Declared outside the block because the path is needed after the killed host object is gone.
    fs::path work;
    {
        // The option makes the host stop inside the request once its work folder exists and report
        // "work " and the path on its output.
        Host held({"--hold-in-work-folder"}, {{"TMPDIR", temporary.path().string()}});
        const std::uint16_t port = held.port("ready");
        ASSERT_NE(port, 0);
        // The answer never comes: the server dies with the request.
        std::thread client([&] {
            test::run({"curl", "-s", "--noproxy", "*", "--max-time", "60", "-F",
                       "file=@" + pdf.string(), "-F", "pin=" + signingApiPin, "-F",
                       "signatureFormat=PAdES-B-B",
                       "http://127.0.0.1:" + std::to_string(port) + "/api/sign-by-index"});
        });
        // Returns once the request is inside its folder, so the kill cannot come too early, before
        // there is anything to leave behind.
        const auto line = held.readLine();
        ::kill(held.pid(), SIGKILL);
        // The join comes before the assertion: a failing ASSERT returns from the test, and
        // destroying a thread that is still joinable would end the whole process.
        client.join();
        ASSERT_TRUE(line && line->starts_with("work ")) << line.value_or("(none)");
        // Drops the five characters of "work " and keeps the path.
        work = line->substr(5);
    }
    // SIGKILL gives the host no chance to clean up, so the folder has to be there still. Without
    // this check the test would pass even if the next start swept nothing.
    ASSERT_TRUE(fs::is_directory(work));
    Host again({}, {{"TMPDIR", temporary.path().string()}});
    // Waiting for the port is what orders the checks below: the sweep comes before the API starts,
    // so it is over once the host is ready.
    ASSERT_NE(again.port("ready"), 0);
    EXPECT_FALSE(fs::exists(work));
    EXPECT_TRUE(fs::exists(live));
    ::unlink(live.c_str());
}

// A full temporary folder: the caller gets the routes' error object with the reason, for the
// PAdES work copy and for an upload too large to be held in memory, and nothing stays behind.
TEST_F(SigningApi, AFullWorkFolderIsNamedInTheErrorObject) {
    test::TempDir base;
    // A small file system that can be filled without touching the real disk. Mounting it needs
    // rights that not every machine grants, hence the skip.
    test::SmallDisk disk(base / "disk");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is refused here";
    // Started while there is still room, so that it is the request and not the start of the host
    // that meets the full disk.
    Host full({}, {{"TMPDIR", disk.path().string()}});
    const std::uint16_t port = full.port("ready");
    ASSERT_NE(port, 0);
    disk.fill();
    // The system's reason in the interface's words, compared with both answers below.
    const std::string noSpace = localizedFormat("error_sys_no_space");

    const fs::path pdf = file("full.pdf", minimalPdf());
    const Answer pades =
        sign({"file=@" + pdf.string(), "pin=" + signingApiPin, "signatureFormat=PAdES-B-B"}, port);
    EXPECT_EQ(pades.status, 500) << pades.body;
    EXPECT_EQ(pades.object["success"], false);
    EXPECT_EQ(pades.object["code"], "ERROR");
    // The reason may be wrapped in further text here, so only its presence is checked; the upload
    // error below is compared in full.
    EXPECT_NE(pades.object.value("error", "").find(noSpace), std::string::npos) << pades.body;

    const fs::path large = *dir / "large.bin";
    // 6 << 20 is 6291456 bytes, or 6 MiB: far below the form's 64 MiB, so the refusal can only
    // come from storing the body.
    test::writeFile(large, std::string(std::size_t{6} << 20, 'a'));
    const Answer cades = sign(
        {"file=@" + large.string(), "pin=" + signingApiPin, "signatureFormat=CAdES-BES"}, port);
    EXPECT_EQ(cades.status, 500) << cades.body;
    EXPECT_EQ(cades.object["success"], false);
    EXPECT_EQ(cades.object["code"], "ERROR");
    EXPECT_EQ(cades.object["error"], localizedFormat("service_err_body_not_stored", noSpace));

    // Gives back the space taken by fill. Whatever is found on the disk after this was left by the
    // host, and each entry is reported by its path.
    disk.makeRoom();
    for (const auto& entry : fs::directory_iterator(disk.path()))
        ADD_FAILURE() << "left behind: " << entry.path();
    // With room again the same request is signed.
    const Answer again =
        sign({"file=@" + pdf.string(), "pin=" + signingApiPin, "signatureFormat=PAdES-B-B"}, port);
    EXPECT_EQ(again.status, 200) << again.body;
}

// The document security store of a signed PDF as qpdf reads it: the decoded streams under
// /Certs, /OCSPs and /CRLs.
struct SecurityStore {
    // Tells a PDF without a store from one whose store is there with empty lists.
    bool present = false;
    std::vector<Bytes> certificates, ocsp, crls;
};

SecurityStore securityStore(const fs::path& pdf) {
    SecurityStore store;
    // The inline option puts each stream's data into the JSON as base64, so a single qpdf run
    // gives both the structure and the contents.
    const test::ProcessResult r =
        test::run({"qpdf", "--json", "--json-key=qpdf", "--json-stream-data=inline", pdf.string()});
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one to
    // return. Output that cannot be parsed is handled just below.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Parsing without exceptions turns bad input into a discarded value, which is not an object,
    // so the function returns a store marked absent.
    const json parsed = json::parse(r.out, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("qpdf")) return store;
    // In qpdf's JSON the first array element describes the file and the second maps the names of
    // objects to their content.
    const json& objects = parsed["qpdf"][1];
    // Follows a reference: "4 0 R" is looked up as "obj:4 0 R". For a stream object the dictionary
    // is returned, for any other its value. An unknown reference throws, and GoogleTest reports
    // that as a failure.
    auto value = [&](const std::string& ref) -> const json& {
        const json& o = objects.at("obj:" + ref);
        return o.contains("stream") ? o.at("stream").at("dict") : o.at("value");
    };
    // The trailer stands in the same map under its own name, without the "obj:" prefix; its /Root
    // leads to the catalog.
    const json& catalog = value(objects.at("trailer").at("value").at("/Root"));
    if (!catalog.contains("/DSS")) return store;
    store.present = true;
    // Follows /DSS as a reference, so the store has to be an indirect object of the file.
    const json& dss = value(catalog.at("/DSS"));
    auto streams = [&](const char* key, std::vector<Bytes>& out) {
        // A missing list is not an error here: it stays empty, and the tests judge the counts.
        if (!dss.contains(key)) return;
        for (const json& ref : dss.at(key))
            out.push_back(base64Decode(objects.at("obj:" + ref.get<std::string>())
                                           .at("stream")
                                           .at("data")
                                           .get<std::string>()));
    };
    streams("/Certs", store.certificates);
    streams("/OCSPs", store.ocsp);
    streams("/CRLs", store.crls);
    return store;
}

// Long-term data gathered from a loopback PKI: the card holds its leaf "good" (EC), whose
// intermediate and root answer OCSP and CRL requests on a loopback server. The timestamp
// authority's certificate comes from the same intermediate and names a CRL only, so a complete
// document security store holds certificates, OCSP answers and a CRL.
class SigningApiLongTerm : public ::testing::Test {
protected:
    // The order follows what each step needs: the authority's certificate is issued from the
    // loopback PKI, its server uses that certificate, and the host gets the server's address. The
    // host comes last, after the card has been selected.
    static void SetUpTestSuite() {
        support = std::make_unique<test::ScopedSupportFolder>();
        dir = std::make_unique<test::TempDir>();
        fs::create_directories(*dir / "tmp");
        const test::LoopbackPki& pki = test::LoopbackPki::shared();
        // Root and intermediate in one file, because openssl's -CAfile takes a single bundle and
        // checkEntries has to verify answers issued below either of them.
        test::writeFile(*dir / "ca.pem",
                        test::readText(pki.root.pem) + test::readText(pki.inter.pem));

        const fs::path tsaKey = *dir / "tsa.key";
        const fs::path tsaPem = *dir / "tsa.pem";
        test::runOk({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                     "ec_paramgen_curve:P-256", "-out", tsaKey.string()});
        // The critical timeStamping usage is what makes this a timestamp authority's certificate.
        // The issuer address lets the host fetch the intermediate. No OCSP address is given, which
        // forces the host to use the CRL.
        test::writeFile(*dir / "tsa-cert.cnf",
                        "[req]\ndistinguished_name = dn\n[dn]\n[v3]\n"
                        "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                        "extendedKeyUsage=critical,timeStamping\n"
                        "authorityInfoAccess=caIssuers;URI:" +
                            pki.url("/ca/inter.cer") +
                            "\ncrlDistributionPoints=URI:" + pki.url("/crl/inter.crl") + "\n");
        // With -CA and -CAkey the result is signed by the intermediate and is not self-signed,
        // although -x509 is given.
        test::runOk({"openssl",
                     "req",
                     "-new",
                     "-x509",
                     "-key",
                     tsaKey.string(),
                     "-subj",
                     "/C=TR/O=Tavremul Test/CN=Loopback Timestamp Authority",
                     "-CA",
                     pki.inter.pem.string(),
                     "-CAkey",
                     pki.inter.key.string(),
                     "-set_serial",
                     "0x100D",
                     "-days",
                     "3650",
                     "-sha256",
                     "-config",
                     (*dir / "tsa-cert.cnf").string(),
                     "-extensions",
                     "v3",
                     "-out",
                     tsaPem.string()});
        // Kept as DER because the store is searched by exact bytes.
        test::runOk({"openssl", "x509", "-in", tsaPem.string(), "-outform", "DER", "-out",
                     (*dir / "tsa.der").string()});
        tsaDer = test::readFile(*dir / "tsa.der");
        // openssl ts reads the next serial number from this file and advances it with each reply,
        // so it must exist before the first request.
        test::writeFile(*dir / "tsa-serial", std::string("01\n"));
        test::writeFile(
            *dir / "tsa.cnf",
            "[ tsa ]\ndefault_tsa = c\n[ c ]\nserial = " + (*dir / "tsa-serial").string() +
                "\ncrypto_device = builtin\nsigner_digest = sha256\n"
                "default_policy = 1.3.6.1.4.1.99999.1\ndigests = sha256\n"
                "ordering = no\ness_cert_id_alg = sha256\n");
        // The folder and the key and certificate paths are copied into the handler, which runs
        // long after this function and its local variables are gone.
        const fs::path work = dir->path();
        tsa = std::make_unique<test::LoopbackHttpServer>(
            [work, tsaPem, tsaKey](const test::LoopbackHttpServer::Request& r) {
                // One request at a time: the server has a single thread.
                static int counter = 0;
                // The counter gives each request its own pair of files, q1.tsq and r1.tsr for the
                // first, so a reply from an earlier request can never be sent again by mistake.
                const std::string n = std::to_string(++counter);
                const fs::path query = work / ("q" + n + ".tsq");
                const fs::path reply = work / ("r" + n + ".tsr");
                test::writeFile(query, ByteView(r.body));
                test::run({"openssl", "ts", "-reply", "-config", (work / "tsa.cnf").string(),
                           "-queryfile", query.string(), "-signer", tsaPem.string(), "-inkey",
                           tsaKey.string(), "-out", reply.string()});
                return test::LoopbackHttpServer::answer(200, test::readFile(reply),
                                                        "application/timestamp-reply");
            });

        // This card holds an EC key, so the suite also covers ECDSA, next to the RSA card of the
        // other fixture.
        hsm = std::make_unique<SoftHsmToken>();
        hsm->addCard("Card EC", signingApiPin, pki.good.key, pki.good.der);
        CardSelection::setSelectedSerial(hsm->serialOf("Card EC"));
        host = std::make_unique<Host>(
            std::vector<std::string>{},
            std::map<std::string, std::string>{{"TAVREMUL_TSA_URLS", tsa->url("/tsa")},
                                               {"TMPDIR", (*dir / "tmp").string()}});
        port = host->port("ready");
    }
    static void TearDownTestSuite() {
        // The host ends before the token and the authority it works with, and the scratch folder
        // outlives the server that writes its queries there.
        host.reset();
        hsm.reset();
        tsa.reset();
        dir.reset();
        support.reset();
    }
    // Stops each test at once if the host did not announce a port.
    void SetUp() override { ASSERT_NE(port, 0); }

    // Signs the one-page PDF in `format` on the host at `at` and keeps the result in `out`.
    static Answer signPdf(std::uint16_t at, const std::string& format, const fs::path& out) {
        // The input is written anew on each call, so no test depends on another having run before
        // it.
        const fs::path doc = *dir / "belge.pdf";
        test::writeFile(doc, minimalPdf());
        Answer a = signAt(
            at, {"file=@" + doc.string(), "pin=" + signingApiPin, "signatureFormat=" + format});
        // Written only on success. After a refusal "out" may still hold an earlier result, so
        // callers have to assert the status before they open the file.
        if (a.status == 200) test::writeFile(out, base64Decode(a.object["signature"]));
        return a;
    }

    // Every entry of the store is what its list says, checked with openssl against the loopback
    // CA certificates.
    static void checkEntries(const SecurityStore& store) {
        // One file is reused for all entries, since each is checked before the next is written.
        const fs::path entry = *dir / "entry.der";
        for (const Bytes& der : store.certificates) {
            test::writeFile(entry, ByteView(der));
            // For certificates it is enough that openssl can parse them; the tests compare the
            // ones they expect byte by byte.
            test::runOk({"openssl", "x509", "-inform", "DER", "-in", entry.string(), "-noout"});
        }
        for (const Bytes& der : store.ocsp) {
            test::writeFile(entry, ByteView(der));
            // openssl prints the decoded response to its output and the result of the signature
            // check to its error stream, so the three checks read different streams.
            const test::ProcessResult r =
                test::run({"openssl", "ocsp", "-respin", entry.string(), "-CAfile",
                           (*dir / "ca.pem").string(), "-resp_text"});
            EXPECT_NE(r.out.find("OCSP Response Status: successful"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("Cert Status: good"), std::string::npos) << r.out;
            EXPECT_NE(r.err.find("Response verify OK"), std::string::npos) << r.err;
        }
        for (const Bytes& der : store.crls) {
            test::writeFile(entry, ByteView(der));
            // With -CAfile openssl looks up the issuer and checks the CRL's signature. The text is
            // checked besides the exit code, so the verdict itself is confirmed.
            const test::ProcessResult r =
                test::run({"openssl", "crl", "-inform", "DER", "-in", entry.string(), "-CAfile",
                           (*dir / "ca.pem").string(), "-noout"});
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_NE(r.err.find("verify OK"), std::string::npos) << r.err;
        }
    }

    // Compares whole DER encodings, so a different certificate with the same name does not count.
    static bool holds(const std::vector<Bytes>& list, const Bytes& der) {
        return std::find(list.begin(), list.end(), der) != list.end();
    }

    static inline std::unique_ptr<test::ScopedSupportFolder> support;
    static inline std::unique_ptr<test::TempDir> dir;
    static inline std::unique_ptr<test::LoopbackHttpServer> tsa;
    static inline std::unique_ptr<SoftHsmToken> hsm;
    static inline std::unique_ptr<Host> host;
    static inline std::uint16_t port = 0;
    static inline Bytes tsaDer;
};

TEST_F(SigningApiLongTerm, PadesLtAndLtaWithCompleteValidationData) {
    const test::LoopbackPki& pki = test::LoopbackPki::shared();
    // The requested format, the format and level reported back, and the number of signatures
    // pdfsig has to find.
    struct Case {
        std::string format, reported, level;
        std::size_t signatures;  // the document timestamp is the second
    };
    for (const Case& c : std::vector<Case>{{"PAdES-B-LT", "PADES-B-LT", "PAdES-B-LT", 1},
                                           {"PAdES-B-LTA", "PADES-B-LTA", "PAdES-B-LTA", 2}}) {
        SCOPED_TRACE(c.format);
        const fs::path out = *dir / "imzali.pdf";
        const Answer a = signPdf(port, c.format, out);
        ASSERT_EQ(a.status, 200) << a.body;
        const json& data = a.object["signedData"];
        EXPECT_EQ(a.object["format"], c.reported);
        EXPECT_EQ(data["format"], c.reported);
        EXPECT_EQ(data["level"], c.level);
        // Must be an empty array, not an absent key: the answer states that nothing is missing.
        EXPECT_EQ(data["longTermMissing"], json::array()) << data["longTermMissing"];
        EXPECT_EQ(data["algorithm"], "SHA-256withECDSA");
        EXPECT_FALSE(a.object.contains("timestampMissing"));
        EXPECT_EQ(base64Decode(a.object["certificate"]), pki.good.der);

        const test::ProcessResult check = test::run({"qpdf", "--check", out.string()});
        EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
        const std::vector<std::string> blocks = test::pdfsigBlocksOf(out);
        // An ASSERT, because the blocks are indexed below. They follow the order of the
        // signatures, so the signer's comes first and the document timestamp second.
        ASSERT_EQ(blocks.size(), c.signatures);
        EXPECT_NE(blocks[0].find("Signature Validation: Signature is Valid."), std::string::npos)
            << blocks[0];
        EXPECT_NE(blocks[0].find("Signature Type: ETSI.CAdES.detached"), std::string::npos)
            << blocks[0];
        if (c.signatures == 2) {
            // pdfsig 22.12 names no type for a document timestamp, but checks its digest.
            EXPECT_NE(blocks[1].find("Signature Type: unknown"), std::string::npos) << blocks[1];
            EXPECT_NE(blocks[1].find("Common Name: Loopback Timestamp Authority"),
                      std::string::npos)
                << blocks[1];
            EXPECT_NE(blocks[1].find("Total document signed"), std::string::npos) << blocks[1];
        }

        const SecurityStore store = securityStore(out);
        ASSERT_TRUE(store.present);
        // The signer's and the authority's chains; OCSP for the signer and the intermediate,
        // the intermediate's CRL for the authority, which names no OCSP responder.
        EXPECT_TRUE(holds(store.certificates, pki.good.der));
        EXPECT_TRUE(holds(store.certificates, pki.inter.der));
        EXPECT_TRUE(holds(store.certificates, pki.root.der));
        EXPECT_TRUE(holds(store.certificates, tsaDer));
        // At least two, for the signer and the intermediate; further responses do no harm, as
        // checkEntries verifies each one.
        EXPECT_GE(store.ocsp.size(), 2u);
        // Exactly one: the authority is the only certificate that needs the list, and it must not
        // be stored twice.
        EXPECT_EQ(store.crls.size(), 1u);
        checkEntries(store);
    }
    // Both levels are fetched and added in several steps after signing, and none of them may leave
    // a file in the host's temporary folder.
    EXPECT_TRUE(fs::is_empty(*dir / "tmp"));
}

// An authority whose certificate names no issuer address nor revocation service leaves the
// long-term data incomplete: the signature keeps its timestamp and its reported format, the
// level stops at B-T, and the answer lists the gaps, the document timestamp's last.
TEST_F(SigningApiLongTerm, AuthorityWithoutRevocationDataStopsAtBT) {
    // Unlike the fixture's authority, this one works but its certificate gives the host nowhere to
    // look for revocation data.
    test::TsaServer plainTsa;
    Host other({}, {{"TAVREMUL_TSA_URLS", plainTsa.url()}, {"TMPDIR", (*dir / "tmp").string()}});
    const std::uint16_t otherPort = other.port("ready");
    ASSERT_NE(otherPort, 0);

    const fs::path out = *dir / "eksik.pdf";
    // The format is given in lower case, and the answer must still use the canonical names.
    const Answer a = signPdf(otherPort, "pades-b-lta", out);
    ASSERT_EQ(a.status, 200) << a.body;
    const json& data = a.object["signedData"];
    EXPECT_EQ(a.object["format"], "PADES-B-T");
    EXPECT_EQ(data["format"], "PADES-B-T");
    EXPECT_FALSE(a.object.contains("timestampMissing"));
    EXPECT_EQ(data["level"], "PAdES-B-T");
    ASSERT_TRUE(data["longTermMissing"].is_array());
    // Two gaps at least: one or more for the authority's own data, then the entry about the
    // document timestamp, which is compared in full as the last one.
    ASSERT_GE(data["longTermMissing"].size(), 2u) << data["longTermMissing"];
    EXPECT_EQ(data["longTermMissing"].back(),
              localizedFormat("core_ltv_doc_timestamp_incomplete", "B-T"));

    const std::vector<std::string> blocks = test::pdfsigBlocksOf(out);
    // The document timestamp is in the file although the level stops at B-T; the level is held
    // down by the missing data, not by a missing signature.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_NE(blocks[0].find("Signature Validation: Signature is Valid."), std::string::npos)
        << blocks[0];
    const SecurityStore store = securityStore(out);
    ASSERT_TRUE(store.present);
    EXPECT_TRUE(holds(store.certificates, test::LoopbackPki::shared().good.der));
    // The signer's own chain can be checked as before, so its OCSP responses have to be stored
    // despite the gaps on the authority's side.
    EXPECT_GE(store.ocsp.size(), 2u);
    checkEntries(store);
}

// A web page in headless Chromium: served by a loopback server, its script fetches
// "/api/health" from the host and writes the answer (or the error) into the page, whose DOM
// the browser prints. The host allows the origin of one page server and not of the other, so
// the same page reads the answer from the first and is refused by the browser from the second.
class BrowserPage {
public:
    // Takes a reference to the port because the pages have to be served first: their origin goes
    // into the host's environment, and the host's port is known only afterwards. The value is read
    // on each request, and it is atomic because the server reads it in its own thread. It must
    // outlive this object.
    explicit BrowserPage(const std::atomic<std::uint16_t>& apiPort)
        : server_([&apiPort](const test::LoopbackHttpServer::Request& r) {
              // The browser may ask for more than the page, such as an icon; those requests get a
              // 404 and still count in requests().
              if (r.target != "/page.html")
                  return test::LoopbackHttpServer::answer(404, {}, "text/plain");
              // The script replaces "pending" with either the status and body or the name of the
              // error, so the printed page tells which way the fetch went.
              const std::string api =
                  "http://127.0.0.1:" + std::to_string(apiPort.load()) + "/api/health";
              return test::LoopbackHttpServer::answer(
                  200,
                  toBytes("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>api</title>"
                          "</head><body><pre id=\"out\">pending</pre><script>\n"
                          "const out = document.getElementById('out');\n"
                          "fetch('" +
                          api +
                          "')\n"
                          "  .then(r => r.text().then(t => { out.textContent = 'status ' + "
                          "r.status + ' ' + t; }))\n"
                          "  .catch(e => { out.textContent = 'error ' + e.name; });\n"
                          "</script></body></html>"),
                  "text/html; charset=utf-8");
          }) {}

    std::uint16_t port() const { return server_.port(); }
    int requests() const { return server_.requestCount(); }

    // What the page wrote after loading from `origin` (e.g. "http://localhost:<port>"); empty
    // when the browser printed no page.
    static std::string result(const std::string& origin, const fs::path& profile) {
        // The virtual time budget gives the fetch up to ten seconds of the page's clock before the
        // DOM is printed. Each call gets its own profile, also used as HOME, so nothing cached in
        // one run can answer the next. The last argument limits the run to 60 seconds.
        const test::ProcessResult r =
            test::run({"chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
                       "--disable-background-networking", "--disable-component-update",
                       "--no-first-run", "--user-data-dir=" + profile.string(),
                       "--virtual-time-budget=10000", "--dump-dom", origin + "/page.html"},
                      {}, {{"HOME", profile.string()}}, 60);
        const std::string open = "<pre id=\"out\">";
        const std::size_t start = r.out.find(open);
        // If the opening tag was not found, start is npos and this search gives npos too, so the
        // check below covers both.
        const std::size_t end = r.out.find("</pre>", start);
        if (start == std::string::npos || end == std::string::npos) {
            ADD_FAILURE() << "no page from chromium (exit " << r.exitCode << "): " << r.out
                          << r.err;
            return {};
        }
        // Cuts out the text between the tags. The health answer has none of the characters that
        // HTML escapes in text, so it can be parsed as JSON as it stands.
        return r.out.substr(start + open.size(), end - start - open.size());
    }

private:
    test::LoopbackHttpServer server_;
};

TEST(SigningApiBrowser, AllowedOriginReadsHealthRefusedOriginCannot) {
    test::ScopedSupportFolder support;
    test::TempDir dir;
    // Declared before the two pages so that it is destroyed after them, as their handlers refer to
    // it. It stays 0 until the host has started.
    std::atomic<std::uint16_t> apiPort{0};
    BrowserPage allowed(apiPort);
    BrowserPage refused(apiPort);
    const std::string webOrigin = "http://127.0.0.1:" + std::to_string(allowed.port());
    const std::string refusedOrigin = "http://localhost:" + std::to_string(refused.port());

    // Only the first page's origin is allowed. The list is read from the environment, so the page
    // servers have to be running before the host starts.
    Host host({}, {{"TAVREMUL_ALLOWED_ORIGINS", webOrigin}});
    // Stored before any browser run, since a page loaded earlier would carry port 0 in its script.
    apiPort = host.port("ready");
    ASSERT_NE(apiPort.load(), 0);

    std::string text = BrowserPage::result(webOrigin, dir / "profile-allowed");
    const std::string prefix = "status 200 ";
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    const json health = {{"status", "ok"},
                         {"message",
                          "Tavremul yerel imza servisi \xC3\xA7"
                          "al\xC4\xB1\xC5\x9F\xC4\xB1yor"},
                         {"product", "Tavremul"},
                         {"version", "12.5"}};
    // Parsed without exceptions, so a broken answer shows up as a failed comparison with its text
    // and does not end the test early.
    EXPECT_EQ(json::parse(text.substr(prefix.size()), nullptr, false), health) << text;
    host.writeLine("rejected");
    // An allowed origin must leave no trace in the list of refused ones.
    EXPECT_EQ(host.readLine(), "[]");

    // The page loads and its script runs, but the answer carries no CORS headers, so the
    // browser keeps it from the page.
    text = BrowserPage::result(refusedOrigin, dir / "profile-refused");
    // Proves that the page was really loaded, so the error below comes from its fetch and not from
    // a page that never arrived.
    EXPECT_GE(refused.requests(), 1);
    // A fetch blocked by the CORS check rejects with a TypeError and reveals nothing of the
    // answer, neither status nor body.
    EXPECT_EQ(text, "error TypeError");
    host.writeLine("rejected");
    // The request did reach the host, which recorded the origin exactly as the browser sent it;
    // the browser only withheld the answer.
    EXPECT_EQ(host.readLine(), json::array({refusedOrigin}).dump());
}

}  // namespace
}  // namespace tavremul
