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

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "SoftHsmToken.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "TsaServer.h"
#include "smartcard/CardSelection.h"

extern char** environ;

namespace tavremul {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::SoftHsmToken;
using test::TestPki;

const std::string pin = "123456";
const std::string allowedOrigin = "https://app.tavremul.com.tr";

// The test host as a child with pipes on both ends, so that it can be asked for its notes.
class Host {
public:
    Host(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> argv = {TAVREMUL_TEST_HOST, "--service", "signing"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargs;
        for (auto& a : argv) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        std::vector<std::string> envText;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            if (!env.count(entry.substr(0, entry.find('=')))) envText.push_back(entry);
        }
        for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
        std::vector<char*> cenv;
        for (auto& e : envText) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        if (posix_spawn(&pid_, cargs[0], &actions, nullptr, cargs.data(), cenv.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Host() {
        if (stdin_ >= 0) ::close(stdin_);  // the end of its input stops the host
        if (pid_ > 0) {
            int status = 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                ::poll(nullptr, 0, 5);
            }
        }
        if (stdout_ >= 0) ::close(stdout_);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    std::optional<std::string> readLine() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            if (auto nl = pending_.find('\n'); nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || stdout_ < 0) return std::nullopt;
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(stdout_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }
    void writeLine(const std::string& line) {
        const std::string text = line + "\n";
        [[maybe_unused]] auto n = ::write(stdin_, text.data(), text.size());
    }
    // The port after "<word> ", 0 when the next line is anything else.
    std::uint16_t port(const std::string& word) {
        auto line = readLine();
        if (!line || line->rfind(word + " ", 0) != 0) return 0;
        return static_cast<std::uint16_t>(std::stoi(line->substr(word.size() + 1)));
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string pending_;
};

struct Answer {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    json object;
    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return std::nullopt;
    }
    bool hasCorsHeader() const {
        for (const auto& [n, v] : headers)
            if (n.rfind("access-control-", 0) == 0) return true;
        return false;
    }
};

// Splits curl's "-i" output; interim 1xx heads are skipped.
Answer parse(const std::string& out) {
    Answer answer;
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = out.find("\r\n\r\n", at);
        if (end == std::string::npos) return answer;
        const std::string head = out.substr(at, end - at);
        at = end + 4;
        answer.status = std::stoi(head.substr(9, 3));
        if (answer.status >= 200) {
            std::size_t line = head.find("\r\n");
            while (line != std::string::npos) {
                const std::size_t next = head.find("\r\n", line + 2);
                const std::string text = head.substr(
                    line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
                const std::size_t colon = text.find(':');
                std::string name = text.substr(0, colon);
                for (char& c : name)
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                answer.headers.emplace_back(name, text.substr(colon + 2));
                line = next;
            }
            answer.body = out.substr(at);
            answer.object = json::parse(answer.body, nullptr, false);
            return answer;
        }
    }
}

Answer curl(const std::string& url, const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {"curl", "-sS", "-i", "--noproxy", "*", "--max-time", "120"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(url);
    test::ProcessResult r = test::run(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return parse(r.out);
}

Bytes base64Decode(const std::string& text) {
    Bytes out(text.size() / 4 * 3 + 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return {};
    std::size_t size = static_cast<std::size_t>(n);
    if (text.size() >= 1 && text[text.size() - 1] == '=') --size;
    if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
    out.resize(size);
    return out;
}

// A small PDF of one page with a correct cross-reference table.
std::string minimalPdf() {
    std::string s = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
        "/Resources << >> >>",
        "<< /Length 23 >>\nstream\n0 0 1 rg 10 10 50 50 re\nendstream",
    };
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(s.size());
        s += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = s.size();
    s += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        std::string number = std::to_string(offset);
        s += std::string(10 - number.size(), '0') + number + " 00000 n \n";
    }
    s += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return s;
}

class SigningApi : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        support = std::make_unique<test::ScopedSupportFolder>();
        hsm = SoftHsmToken::fromCache("signing-api-rsa", [](SoftHsmToken& token) {
            token.addToken("Card RSA", pin);
            token.importKey("Card RSA", pin, TestPki::shared().rsaSigner.keyPem, "01");
            token.importCertificate("Card RSA", pin, TestPki::shared().rsaSigner.certDer, "01");
        });
        // SoftHSM2 always shows one more, empty token: choose the card as a user would.
        CardSelection::setSelectedSerial(hsm->serialOf("Card RSA"));
        dir = std::make_unique<test::TempDir>();
        fs::create_directories(*dir / "tmp");
        tsa = std::make_unique<test::TsaServer>();
        host = std::make_unique<Host>(
            std::vector<std::string>{"--tls-root-out", (*dir / "root.pem").string()},
            std::map<std::string, std::string>{{"TAVREMUL_TSA_URLS", tsa->url()},
                                               {"TMPDIR", (*dir / "tmp").string()}});
        plainPort = host->port("ready");
        tlsPort = host->port("tls");
    }
    static void TearDownTestSuite() {
        host.reset();
        tsa.reset();
        dir.reset();
        hsm.reset();
        support.reset();
    }
    void SetUp() override {
        ASSERT_NE(plainPort, 0);
        ASSERT_NE(tlsPort, 0);
    }

    static std::string url(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(plainPort) + path;
    }

    // POST "/api/sign-by-index" with curl -F and the given fields.
    static Answer sign(const std::vector<std::string>& fields, std::uint16_t port = 0) {
        std::vector<std::string> options;
        for (const auto& f : fields) {
            options.push_back("-F");
            options.push_back(f);
        }
        return curl(
            "http://127.0.0.1:" + std::to_string(port ? port : plainPort) + "/api/sign-by-index",
            options);
    }

    static fs::path file(const std::string& name, const std::string& content) {
        const fs::path path = *dir / name;
        test::writeFile(path, content);
        return path;
    }

    static bool tempFolderEmpty() { return fs::is_empty(*dir / "tmp"); }

    static inline std::unique_ptr<test::ScopedSupportFolder> support;
    static inline std::unique_ptr<SoftHsmToken> hsm;
    static inline std::unique_ptr<test::TempDir> dir;
    static inline std::unique_ptr<test::TsaServer> tsa;
    static inline std::unique_ptr<Host> host;
    static inline std::uint16_t plainPort = 0;
    static inline std::uint16_t tlsPort = 0;
};

TEST_F(SigningApi, HealthDevicesAndCertificateOverPlainAndTLS) {
    const json health = {{"status", "ok"},
                         {"message",
                          "Tavremul yerel imza servisi \xC3\xA7"
                          "al\xC4\xB1\xC5\x9F\xC4\xB1yor"},
                         {"product", "Tavremul"},
                         {"version", "12.5"}};
    Answer a = curl(url("/api/health/"));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(a.object, health);
    EXPECT_FALSE(a.hasCorsHeader());

    a = curl("https://127.0.0.1:" + std::to_string(tlsPort) + "/api/health",
             {"--cacert", (*dir / "root.pem").string(), "--tlsv1.2"});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.object, health);

    a = curl(url("/api/devices"));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.object["success"], true);
    ASSERT_EQ(a.object["devices"].size(), 1u) << a.body;
    const json device = a.object["devices"][0];

    for (const std::string index : {"0", "+0"}) {
        a = curl(url("/api/devices/" + index + "/certificate"));
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.object["success"], true);
        EXPECT_EQ(a.object["deviceInfo"], device);
        EXPECT_EQ(a.object["certificate"], device["certificate"]);
    }

    struct Case {
        std::string method, path;
        int status;
        std::string code, error;
    };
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
    std::vector<std::pair<std::string, std::string>> cors(a.headers.begin(), a.headers.begin() + 5);
    EXPECT_EQ(cors, expected);

    // A JSON answer carries the CORS headers first, then its own.
    a = curl(url("/api/health"), {"-H", "Origin: " + allowedOrigin});
    EXPECT_EQ(a.status, 200);
    ASSERT_GE(a.headers.size(), 6u);
    EXPECT_EQ(a.headers[3], std::make_pair(std::string("access-control-allow-headers"),
                                           std::string("Content-Type")));
    EXPECT_EQ(a.headers[5].first, "content-type");

    // The hash route needs the consent window of the application, which this host lacks.
    a = curl(url("/api/sign-hash"), {"-H", "Origin: " + allowedOrigin, "--data", "{}"});
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.object["code"], "UI_NOT_READY");
}

TEST_F(SigningApi, RefusedOriginsAndForeignHostNames) {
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
    host->writeLine("rejected");
    const auto line = host->readLine();
    ASSERT_TRUE(line);
    json expected = json::array({"https://site5.example"});
    for (int i = 11; i >= 2; --i)
        if (i != 5) expected.push_back("https://site" + std::to_string(i) + ".example");
    EXPECT_EQ(json::parse(*line), expected);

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
    const fs::path doc = file("basic.bin", std::string("any bytes\0\x01\x02", 12));
    Answer a = sign({"file=@" + doc.string(), "pin=" + pin});  // no format: BASIC
    ASSERT_EQ(a.status, 200) << a.body;
    const json& data = a.object["signedData"];
    EXPECT_EQ(a.object["format"], "BASIC");
    EXPECT_EQ(data["mimeType"], "application/octet-stream");
    EXPECT_EQ(data["algorithm"], "SHA-256withRSA");
    EXPECT_EQ(data["hashAlgorithm"], "SHA-256");
    EXPECT_EQ(a.object["signature"], data["content"]);
    EXPECT_EQ(base64Decode(a.object["certificate"]), TestPki::shared().rsaSigner.der);
    EXPECT_FALSE(a.object.contains("timestampMissing"));

    const Bytes signature = base64Decode(data["content"]);
    EXPECT_EQ(signature.size(), 256u);  // raw PKCS #1 of RSA-2048
    test::writeFile(*dir / "basic.sig", signature);
    test::ProcessResult ok =
        test::run({"openssl", "pkeyutl", "-verify", "-certin", "-inkey",
                   TestPki::shared().rsaSigner.certPem.string(), "-rawin", "-digest", "sha256",
                   "-in", doc.string(), "-sigfile", (*dir / "basic.sig").string()});
    EXPECT_EQ(ok.exitCode, 0) << ok.out << ok.err;
}

TEST_F(SigningApi, CadesWithAndWithoutTimestamp) {
    const fs::path doc = file("cades.txt", "sözleşme metni\n");
    for (const auto& [format, stamp] : std::vector<std::pair<std::string, std::string>>{
             {"CAdES-BES", "true1"}, {"cades-t", "TRUE"}, {"CAdES-LT", "false"}}) {
        SCOPED_TRACE(format);
        Answer a = sign({"file=@" + doc.string(), "pin=" + pin, "signatureFormat= " + format,
                         "includeTimestamp=" + stamp, "deviceIndex=+0"});
        ASSERT_EQ(a.status, 200) << a.body;
        std::string upper = format;
        for (char& c : upper)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        EXPECT_EQ(a.object["format"], upper);
        EXPECT_EQ(a.object["signedData"]["mimeType"], "application/pkcs7-signature");
        EXPECT_FALSE(a.object.contains("timestampMissing"));
        test::writeFile(*dir / "cades.p7s", base64Decode(a.object["signature"]));
        test::ProcessResult ok =
            test::run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                       (*dir / "cades.p7s").string(), "-content", doc.string(), "-CAfile",
                       TestPki::shared().rootPem.string(), "-purpose", "any", "-out", "/dev/null"});
        EXPECT_EQ(ok.exitCode, 0) << ok.err;
        test::ProcessResult printed = test::run({"openssl", "cms", "-cmsout", "-print", "-inform",
                                                 "DER", "-in", (*dir / "cades.p7s").string()});
        const bool stamped = printed.out.find("id-smime-aa-timeStampToken") != std::string::npos;
        EXPECT_EQ(stamped, format != "CAdES-BES");
    }
}

TEST_F(SigningApi, PadesSignedPdfChecksWithPdfsigAndQpdf) {
    const fs::path doc = file("belge.pdf", minimalPdf());
    Answer a = sign({"file=@" + doc.string(), "pin=" + pin, "signatureFormat=PAdES-B-B"});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.object["format"], "PADES-B-B");
    EXPECT_EQ(a.object["signedData"]["mimeType"], "application/pdf");
    EXPECT_FALSE(a.object["signedData"].contains("level"));
    const fs::path signedPdf = *dir / "belge_imzali.pdf";
    const Bytes pdf = base64Decode(a.object["signature"]);
    test::writeFile(signedPdf, pdf);
    EXPECT_EQ(toString(ByteView(pdf).first(minimalPdf().size())), minimalPdf());

    test::ProcessResult check = test::run({"qpdf", "--check", signedPdf.string()});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    test::ProcessResult sig = test::run({"pdfsig", signedPdf.string()});
    EXPECT_NE(sig.out.find("Signature Validation: Signature is Valid."), std::string::npos)
        << sig.out << sig.err;
    EXPECT_NE(sig.out.find("Total document signed"), std::string::npos) << sig.out;
    EXPECT_TRUE(tempFolderEmpty());

    // With a signature timestamp from the authority.
    a = sign({"file=@" + doc.string(), "pin=" + pin, "signatureFormat=PAdES-B-T",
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
    a = sign({"file=@" + text.string(), "pin=" + pin, "signatureFormat=PADES"});
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.object["code"], "ERROR");
    EXPECT_FALSE(a.object["error"].get<std::string>().empty());
    EXPECT_TRUE(tempFolderEmpty());
}

TEST_F(SigningApi, XadesEnvelopingSignatureVerifiesWithXmlsec) {
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<re\xC3\xA7"
        "ete no=\"7\">ila\xC3\xA7"
        "</re\xC3\xA7"
        "ete>\n";
    const fs::path doc = file("recete.xml", xml);
    Answer a = sign({"file=@" + doc.string(), "pin=" + pin, "signatureFormat=XAdES-BES",
                     "includeTimestamp=true"});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.object["format"], "XADES-BES");
    EXPECT_EQ(a.object["signedData"]["mimeType"], "application/xml");
    EXPECT_EQ(a.object["signedData"]["algorithm"], "rsa-sha256");
    EXPECT_FALSE(a.object.contains("timestampMissing"));
    test::writeFile(*dir / "signed.xml", base64Decode(a.object["signature"]));
    test::ProcessResult ok = test::run(
        {"xmlsec1", "--verify", "--trusted-pem", TestPki::shared().rootPem.string(), "--id-attr:Id",
         "http://uri.etsi.org/01903/v1.3.2#:SignedProperties", (*dir / "signed.xml").string()});
    EXPECT_EQ(ok.exitCode, 0) << ok.out << ok.err;
}

TEST_F(SigningApi, FormAndCardErrors) {
    const fs::path doc = file("doc.bin", "content");
    const fs::path empty = file("empty.bin", "");
    struct Case {
        std::string name;
        std::vector<std::string> fields;
        int status;
        std::string code, error;
    };
    const std::vector<Case> cases = {
        {"wrong PIN", {"file=@" + doc.string(), "pin=000000"}, 401, "PIN_INCORRECT", ""},
        {"device 1",
         {"file=@" + doc.string(), "pin=" + pin, "deviceIndex=1"},
         400,
         "BAD_INDEX",
         "Ge\xC3\xA7"
         "ersiz cihaz index: 1. Mevcut cihaz say\xC4\xB1s\xC4\xB1: 1."},
        {"no PIN, no file", {"deviceIndex=0"}, 400, "PIN_REQUIRED", "PIN gerekli."},
        {"empty file",
         {"file=@" + empty.string(), "pin=" + pin},
         400,
         "FILE_REQUIRED",
         "\xC4\xB0mzalanacak dosya ('file') bo\xC5\x9F."},
        {"unknown format",
         {"file=@" + doc.string(), "pin=" + pin, "signatureFormat=pkcs7"},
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
        std::FILE* f = std::fopen(big.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(::ftruncate(::fileno(f), 67108864 + 1), 0);
        std::fclose(f);
    }
    a = sign({"file=@" + big.string(), "pin=" + pin});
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
    test::TsaServer failing(test::TsaServer::Mode::http500);
    Host other({}, {{"TAVREMUL_TSA_URLS", failing.url()}, {"TMPDIR", (*dir / "tmp").string()}});
    const std::uint16_t port = other.port("ready");
    ASSERT_NE(port, 0);

    const fs::path doc = file("tsa.txt", "zaman damgası");
    Answer a = sign(
        {"file=@" + doc.string(), "pin=" + pin, "signatureFormat=CAdES-T", "includeTimestamp=true"},
        port);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.object["format"], "CADES-BES");
    EXPECT_EQ(a.object["signedData"]["format"], "CADES-BES");
    EXPECT_EQ(a.object["timestampMissing"], true);
    EXPECT_FALSE(a.object["timestampError"].get<std::string>().empty());

    // Long-term data with a document timestamp, asked in lower case with blanks around it:
    // the timestamp is on although the form says false.
    const fs::path pdf = file("lta.pdf", minimalPdf());
    a = sign({"file=@" + pdf.string(), "pin=" + pin, "signatureFormat=  pades-b-lta ",
              "includeTimestamp=false"},
             port);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.object["format"], "PADES-B-B");
    EXPECT_EQ(a.object["timestampMissing"], true);
    const json& data = a.object["signedData"];
    ASSERT_TRUE(data.contains("level")) << a.body;
    EXPECT_EQ(data["level"].get<std::string>().rfind("PAdES-B-", 0), 0u) << data["level"];
    EXPECT_TRUE(data["longTermMissing"].is_array());
    EXPECT_FALSE(data["longTermMissing"].empty());
    test::writeFile(*dir / "lta_imzali.pdf", base64Decode(a.object["signature"]));
    EXPECT_EQ(test::run({"qpdf", "--check", (*dir / "lta_imzali.pdf").string()}).exitCode, 0);
    EXPECT_TRUE(tempFolderEmpty());
}

}  // namespace
}  // namespace tavremul
