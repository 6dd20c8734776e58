#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "LoopbackPki.h"
#include "SoftHsmToken.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "app/HeadlessSwitches.h"

using namespace tavremul;
using namespace tavremul::test;
namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

ProcessResult runProgram(const Args& switches, const std::map<std::string, std::string>& env = {}) {
    Args argv{TAVREMUL_PROGRAM};
    argv.insert(argv.end(), switches.begin(), switches.end());
    return run(argv, {}, env);
}

// A PDF signed by poppler's pdfsig (NSS writes the CMS in BER) with the test PKI's RSA signer.
fs::path signWithPdfsig(const TempDir& dir) {
    const TestPki& pki = TestPki::shared();
    fs::path nss = dir / "nss";
    fs::create_directories(nss);
    runOk({"certutil", "-N", "--empty-password", "-d", "sql:" + nss.string()});
    runOk({"openssl", "pkcs12", "-export", "-inkey", pki.rsaSigner.keyPem.string(), "-in",
           pki.rsaSigner.certPem.string(), "-name", "signer", "-passout", "pass:", "-out",
           (dir / "signer.p12").string()});
    runOk({"pk12util", "-i", (dir / "signer.p12").string(), "-d", "sql:" + nss.string(), "-W",
           ""});
    // A one-page file: hand-written without a valid cross-reference table, mended by qpdf.
    writeFile(dir / "draft.pdf",
              std::string("%PDF-1.7\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
                          "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
                          "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]>>endobj\n"
                          "trailer<</Root 1 0 R>>\n%%EOF\n"));
    run({"qpdf", (dir / "draft.pdf").string(), (dir / "plain.pdf").string()});
    runOk({"pdfsig", "-add-signature", "-nssdir", "sql:" + nss.string(), "-nick", "signer",
           (dir / "plain.pdf").string(), (dir / "signed.pdf").string()});
    return dir / "signed.pdf";
}

}  // namespace

TEST(HeadlessSwitches, ArgumentsFollowTheFirstOccurrence) {
    struct Case {
        Args args;
        std::string name;
        std::size_t count;
        std::optional<Args> expected;
    } cases[] = {
        {{"prog", "--pdf-dogrula", "a.pdf"}, "--pdf-dogrula", 1, Args{"a.pdf"}},
        {{"prog", "--pdf-dogrula"}, "--pdf-dogrula", 1, std::nullopt},  // missing argument
        {{"prog", "--pdf-dogrula", "a.pdf", "--pdf-dogrula", "b.pdf"}, "--pdf-dogrula", 1,
         Args{"a.pdf"}},
        {{"prog", "--tani"}, "--tani", 0, Args{}},
        {{"prog", "--TANI"}, "--tani", 0, std::nullopt},  // exact, case-sensitive
        {{"--tani"}, "--tani", 0, std::nullopt},          // element 0 is the program path
        {{}, "--tani", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app::switchArguments(c.args, c.name, c.count), c.expected);
    }
}

TEST(HeadlessSwitches, NoSwitchMeansANormalStart) {
    std::ostringstream out, err;
    EXPECT_FALSE(app::runHeadlessSwitch({"prog"}, out, err));
    EXPECT_FALSE(app::runHeadlessSwitch({"prog", "--arka-plan"}, out, err));
    // A switch without its argument counts as absent.
    EXPECT_FALSE(app::runHeadlessSwitch({"prog", "--pdf-dogrula"}, out, err));
    EXPECT_TRUE(out.str().empty());
}

TEST(HeadlessSwitches, PdfVerificationPrintsOneLineAndItsExitCode) {
    TempDir dir;
    fs::path signedPdf = signWithPdfsig(dir);

    ProcessResult good = runProgram({"--pdf-dogrula", signedPdf.string()});
    EXPECT_EQ(good.exitCode, 0) << good.out << good.err;
    EXPECT_EQ(good.out,
              "valid=true signatures=1 signer=Ay\u015fe Y\u0131lmaz issuer=Tavremul Test Root "
              "documentTimestamp=false longTerm=false error=-\n")
        << good.out;

    // One changed byte inside the signed range: not valid, exit 2.
    Bytes bytes = readFile(signedPdf);
    std::string text(bytes.begin(), bytes.end());
    auto pos = text.find("/Root");
    ASSERT_NE(pos, std::string::npos);
    bytes[pos + 1] = 'X';
    writeFile(dir / "changed.pdf", bytes);
    ProcessResult changed = runProgram({"--pdf-dogrula", (dir / "changed.pdf").string()});
    EXPECT_EQ(changed.exitCode, 2);
    EXPECT_EQ(changed.out.rfind("valid=false ", 0), 0u) << changed.out;

    ProcessResult plain = runProgram({"--pdf-dogrula", (dir / "plain.pdf").string()});
    EXPECT_EQ(plain.exitCode, 2);
    EXPECT_EQ(plain.out.rfind("valid=false signatures=0 signer= issuer= ", 0), 0u) << plain.out;
    EXPECT_EQ(plain.out.find("error=-"), std::string::npos) << plain.out;

    ProcessResult missing = runProgram({"--pdf-dogrula", (dir / "nothing.pdf").string()});
    EXPECT_EQ(missing.exitCode, 2);
}

TEST(HeadlessSwitches, DiagnosisThroughASoftwareToken) {
    const TestPki& pki = TestPki::shared();
    SoftHsmToken token;
    token.addToken("Tavremul Tani", "123456");
    token.importKey("Tavremul Tani", "123456", pki.ecSigner.keyPem, "01");
    token.importCertificate("Tavremul Tani", "123456", pki.ecSigner.certDer, "01");
    // SoftHSM2 also lists an empty token: the test token is chosen in the support folder.
    TempDir data;
    fs::create_directories(data / "Tavremul");
    writeFile(data / "Tavremul/secili-kart.txt", token.serialOf("Tavremul Tani"));
    std::map<std::string, std::string> env{{"EIMZA_PKCS11_LIB", SoftHsmToken::module},
                                           {"XDG_DATA_HOME", data.path().string()}};

    ProcessResult tani = runProgram({"--tani"}, env);
    ASSERT_EQ(tani.exitCode, 0) << tani.err;
    auto report = nlohmann::json::parse(tani.out);
    ASSERT_TRUE(report["cards"].is_array());
    bool found = false;
    for (const auto& card : report["cards"]) {
        if (card["label"] == "Tavremul Tani") {
            found = true;
            EXPECT_EQ(card["serial"], token.serialOf("Tavremul Tani"));
            EXPECT_TRUE(card["in_use"].is_boolean());
        }
    }
    EXPECT_TRUE(found) << tani.out;
    ASSERT_TRUE(report.contains("certificate")) << tani.out;
    EXPECT_EQ(report["certificate"]["ec"], true);
    EXPECT_EQ(report["certificate"]["key_bits"], 256);
    EXPECT_EQ(report["certificate"]["non_repudiation"], true);
    EXPECT_TRUE(report["readers"].is_array());
    // Sorted keys, as the diagnosis promises.
    std::vector<std::string> keys;
    for (auto& [k, v] : report.items()) keys.push_back(k);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_LT(tani.out.find("\"cards\""), tani.out.find("\"readers\""));

}

TEST(HeadlessSwitches, ValidationDataFromTheLoopbackPki) {
    LoopbackPki& pki = LoopbackPki::shared();
    struct Case {
        const LoopbackPki::Cert* cert;
        int exitCode;
    } cases[] = {
        {&pki.good, 0},     // chain, OCSP answer and CRL all reachable
        {&pki.allDown, 2},  // every address on a closed port: the gaps are listed
    };
    for (const auto& c : cases) {
        SoftHsmToken token;
        token.addToken("Tavremul LTV", "123456");
        token.importKey("Tavremul LTV", "123456", c.cert->key, "01");
        TempDir data;
        writeFile(data / "cert.der", c.cert->der);
        token.importCertificate("Tavremul LTV", "123456", data / "cert.der", "01");
        fs::create_directories(data / "Tavremul");
        writeFile(data / "Tavremul/secili-kart.txt", token.serialOf("Tavremul LTV"));
        ProcessResult ltv = runProgram({"--ltv-sina"}, {{"EIMZA_PKCS11_LIB", SoftHsmToken::module},
                                                        {"XDG_DATA_HOME", data.path().string()}});
        ASSERT_EQ(ltv.exitCode, c.exitCode) << ltv.out << ltv.err;
        auto collected = nlohmann::json::parse(ltv.out);
        if (c.exitCode == 0) {
            EXPECT_TRUE(collected["missing"].empty()) << ltv.out;
            EXPECT_GE(collected["ocsp"].get<int>() + collected["crl"].get<int>(), 1) << ltv.out;
            EXPECT_GE(collected["certificates"].size(), 2u) << ltv.out;  // leaf and its issuers
        } else {
            EXPECT_FALSE(collected["missing"].empty()) << ltv.out;
            EXPECT_EQ(collected["ocsp"], 0);
            EXPECT_EQ(collected["crl"], 0);
        }
    }
}
