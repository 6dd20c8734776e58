// The long-term-validation update over real peers: files signed by pdfsig and by our own PAdES
// signer with signer certificates of the loopback PKI (OCSP responders, CRLs and issuer downloads
// on 127.0.0.1), a loopback timestamp authority whose certificate has revocation data of its own,
// and the results checked by qpdf (the /DSS and /VRI structure), pdfsig (every signature, the
// document timestamp's type) and openssl (the document timestamp over its byte range).

#include "pdf/PdfLtv.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "LoopbackHttpServer.h"
#include "LoopbackPki.h"
#include "PdfIncrementalFixture.h"
#include "PdfsigFixture.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "TsaServer.h"
#include "foundation/DER.h"
#include "foundation/Localization.h"
#include "pdf/PdfIncremental.h"
#include "pdf/PdfReader.h"
#include "signature/CMSSigner.h"
#include "signature/SigningError.h"
#include "signature/TimestampClient.h"

namespace tavremul {
namespace {

namespace fs = std::filesystem;
using test::LoopbackPki;
using test::pdfBytes;
using test::pdfText;
using test::runOk;

// Certificates of the loopback intermediate made for this test: an RSA signer (pdfsig cannot sign
// with EC keys) and a timestamp authority, both with the intermediate's OCSP, issuer and CRL
// addresses. They reuse serials the intermediate's responder and CRL list as valid, so the
// revocation services answer "good" for them.
struct Fixture {
    // The members initialise in declaration order, so `pki` and `dir` are ready before the
    // constructor body builds addresses and files from them.
    LoopbackPki& pki = LoopbackPki::shared();
    test::TempDir dir;
    fs::path signerKey, signerPem, tsaKey, tsaPem, nssdb, caFile;
    Bytes signerDer;
    // Set last in the constructor, because its handler reads the certificate, key and
    // configuration files written before it.
    std::unique_ptr<test::LoopbackHttpServer> tsa;
    // Numbers the request and reply files of the timestamp handler, so each query gets a pair of
    // its own: q1.tsq and r1.tsr, then q2.tsq and r2.tsr.
    int tsaCounter = 0;

    // One instance serves all the tests of the process, since making keys, certificates and the
    // NSS database needs many openssl and NSS tool runs. It is not deleted, so the server and the
    // files under `dir` stay available to each later test.
    static Fixture& shared() {
        static Fixture* f = new Fixture();
        return *f;
    }

    Fixture() {
        // Two lines of an OpenSSL extension section, ending in a newline. They are appended to the
        // usage lines of both certificates, so both point at the same responder, issuer download
        // and CRL.
        const std::string addresses = "authorityInfoAccess=OCSP;URI:" + pki.url("/ocsp/inter") +
                                      ",caIssuers;URI:" + pki.url("/ca/inter.cer") +
                                      "\ncrlDistributionPoints=URI:" + pki.url("/crl/inter.crl") +
                                      "\n";
        signerKey = dir.path() / "signer.key";
        runOk({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
               "-out", signerKey.string()});
        signerPem = issue("signer", signerKey, "/C=TR/O=Tavremul Test/CN=LTV Signer", "9A01",
                          "basicConstraints=critical,CA:FALSE\n"
                          "keyUsage=critical,nonRepudiation,digitalSignature\n" +
                              addresses);
        tsaKey = dir.path() / "tsa.key";
        runOk({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
               "-out", tsaKey.string()});
        // A timestamp signer needs the critical timeStamping purpose as its extended key usage;
        // without it openssl will neither issue tokens with this certificate nor accept them in
        // checkExtended.
        tsaPem = issue("tsa", tsaKey, "/C=TR/O=Tavremul Test/CN=LTV Timestamp Authority", "100A",
                       "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                       "extendedKeyUsage=critical,timeStamping\n" +
                           addresses);
        const fs::path der = dir.path() / "signer.der";
        runOk({"openssl", "x509", "-in", signerPem.string(), "-outform", "DER", "-out",
               der.string()});
        signerDer = test::readFile(der);
        caFile = dir.path() / "ca.pem";
        // Root and intermediate in one PEM file: the trust input of `openssl ts -verify`, which
        // must build the chain from the timestamp authority's certificate up to the root.
        test::writeFile(caFile, test::readText(pki.root.pem) + test::readText(pki.inter.pem));

        // The NSS database pdfsig signs with.
        nssdb = dir.path() / "nss";
        fs::create_directories(nssdb);
        const std::string db = "sql:" + nssdb.string();
        const fs::path p12 = dir.path() / "signer.p12";
        // The name "ltv" becomes the nickname under which pdfsigSigned() selects the key. The
        // intermediate travels along so that the database holds the issuer as well. The empty
        // export password has to match the `-W ""` of the import below.
        runOk({"openssl", "pkcs12", "-export", "-inkey", signerKey.string(), "-in",
               signerPem.string(), "-certfile", pki.inter.pem.string(), "-name", "ltv", "-out",
               p12.string(), "-passout", "pass:"});
        // An empty database password lets pk12util and pdfsig open the key store without a prompt,
        // which would block an unattended run.
        runOk({"certutil", "-N", "--empty-password", "-d", db});
        runOk({"pk12util", "-i", p12.string(), "-d", db, "-W", ""});

        // openssl reads the next token serial from this file and writes the incremented value
        // back, so it must exist before the first request.
        test::writeFile(dir.path() / "tsa-serial", std::string("01\n"));
        // The settings openssl needs to answer a query. Only SHA-256 imprints are accepted, so a
        // client that sent another digest would get a rejection instead of a token.
        test::writeFile(
            dir.path() / "tsa.cnf",
            "[ tsa ]\ndefault_tsa = c\n[ c ]\nserial = " + (dir.path() / "tsa-serial").string() +
                "\ncrypto_device = builtin\nsigner_digest = sha256\n"
                "default_policy = 1.3.6.1.4.1.99999.1\ndigests = sha256\n"
                "ordering = no\ness_cert_id_alg = sha256\n");
        // The handler captures `this` and uses the fixture's paths and counter, which works
        // because the fixture stays at one address for the whole process.
        tsa = std::make_unique<test::LoopbackHttpServer>(
            [this](const test::LoopbackHttpServer::Request& r) {
                const std::string n = std::to_string(++tsaCounter);
                const fs::path q = dir.path() / ("q" + n + ".tsq");
                const fs::path out = dir.path() / ("r" + n + ".tsr");
                test::writeFile(q, ByteView(r.body));
                test::run({"openssl", "ts", "-reply", "-config", (dir.path() / "tsa.cnf").string(),
                           "-queryfile", q.string(), "-signer", tsaPem.string(), "-inkey",
                           tsaKey.string(), "-out", out.string()});
                return test::LoopbackHttpServer::answer(200, test::readFile(out),
                                                        "application/timestamp-reply");
            });
    }

    // Issues a certificate in one step: `req -x509` together with `-CA` and `-CAkey` signs
    // directly with the intermediate, without a separate request file. The serial is given as bare
    // hexadecimal digits, so "9A01" is passed on as 0x9A01. `extensions` must hold complete lines,
    // because it becomes the body of the [v3] section.
    fs::path issue(const std::string& name, const fs::path& key, const std::string& subject,
                   const std::string& serial, const std::string& extensions) {
        const fs::path config = dir.path() / (name + ".cnf");
        const fs::path pem = dir.path() / (name + ".pem");
        // The [dn] section stays empty because the subject comes from `-subj`; openssl still wants
        // the section to be named.
        test::writeFile(config, "[req]\ndistinguished_name = dn\n[dn]\n[v3]\n" + extensions);
        runOk({"openssl",
               "req",
               "-new",
               "-x509",
               "-key",
               key.string(),
               "-subj",
               subject,
               "-CA",
               pki.inter.pem.string(),
               "-CAkey",
               pki.inter.key.string(),
               "-set_serial",
               "0x" + serial,
               "-days",
               "3650",
               "-sha256",
               "-config",
               config.string(),
               "-extensions",
               "v3",
               "-out",
               pem.string()});
        return pem;
    }

    std::string tsaUrl() const { return tsa->url("/tsa"); }

    // The signing callback handed to CMSSigner. It takes a finished SHA-256 digest, not the
    // message: EVP_PKEY_sign does not hash, it only wraps the 32 bytes in the PKCS #1 v1.5
    // structure named by the signature digest and applies the key.
    Bytes rsaSign(ByteView digest) const {
        FILE* f = std::fopen(signerKey.c_str(), "r");
        EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        EVP_PKEY_sign_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
        std::size_t length = 0;
        // With a null output this call only reports the largest signature size, 256 bytes for the
        // 2048-bit key; the second call signs and sets the actual length.
        EVP_PKEY_sign(ctx, nullptr, &length, digest.data(), digest.size());
        Bytes out(length);
        EVP_PKEY_sign(ctx, out.data(), &length, digest.data(), digest.size());
        out.resize(length);
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(key);
        return out;
    }

    // The base document signed by pdfsig (no signature timestamp).
    Bytes pdfsigSigned() {
        const fs::path in = dir.path() / "base.pdf";
        const fs::path out = dir.path() / "pdfsig.pdf";
        // The output file doubles as the cache: pdfsig runs on the first call only, and later
        // calls read the same signed bytes.
        if (!fs::exists(out)) {
            test::writeFile(in, ByteView(base()));
            runOk({"pdfsig", "-add-signature", "-nssdir", "sql:" + nssdb.string(), "-nick", "ltv",
                   in.string(), out.string()});
        }
        return test::readFile(out);
    }

    // The base document signed by our PAdES signer, with a signature timestamp from `tsaUrl`
    // when it is not empty.
    Bytes padesSigned(const std::string& timestampUrl, const Bytes& input = base()) {
        // The address list is global to TimestampClient, so it is switched for this signature
        // only. With an empty argument the list stays as it was, and the flag passed to the signer
        // keeps a timestamp from being requested.
        if (!timestampUrl.empty()) TimestampClient::setUrls(std::vector{timestampUrl});
        PdfIncremental::Request request;
        request.signerName = "LTV Signer";
        request.signingTime = std::chrono::system_clock::now();
        // Signing takes three steps in a fixed order: prepare the file with a placeholder for the
        // signature, sign the bytes outside that placeholder, then fill it in. The same
        // `signingTime` goes to both the PDF request and the CMS, so the two cannot disagree.
        PdfIncremental::PreparedPdf prepared = PdfIncremental::prepare(input, request);
        TimestampOutcome outcome;
        const Bytes cms = CMSSigner::sign(prepared.signedBytes(), signerDer, false,
                                          !timestampUrl.empty(), request.signingTime, &outcome,
                                          [this](ByteView d) { return rsaSign(d); });
        // Checks that a timestamp was added exactly when one was asked for. Otherwise a failed
        // request would show up later only as an unexpected level.
        EXPECT_EQ(outcome.added, !timestampUrl.empty()) << outcome.error.value_or("");
        // Back to the fixture's authority, so that a document timestamp requested afterwards comes
        // from the one with revocation data, even when the signature timestamp came from another
        // server.
        TimestampClient::setUrls(std::vector{tsaUrl()});
        return std::move(prepared).filled(cms);
    }

    static Bytes base() {
        return test::makePdf(test::threePageObjects(), test::threePageTrailer());
    }

    // The live network with every address of the loopback PKI moved to a closed port.
    ValidationData::Network down() const {
        const std::string from = pki.url("");
        const std::string to = "http://127.0.0.1:" + std::to_string(pki.closedPort);
        auto moved = [from, to](std::string address) {
            // `rfind` with position 0 matches only at the start, so it is a prefix test. Only the
            // server part is swapped and the path is kept; addresses of other servers pass through
            // unchanged.
            if (address.rfind(from, 0) == 0) address = to + address.substr(from.size());
            return address;
        };
        ValidationData::Network network = ValidationData::Network::internet();
        // The lambdas hold copies of `network` and `moved`, so the returned object stays usable
        // after this method has ended.
        return {[network, moved](const std::string& a) { return network.download(moved(a)); },
                [network, moved](const std::string& a, const Bytes& request) {
                    return network.ocsp(moved(a), request);
                }};
    }
};

class PdfLtvTest : public ::testing::Test {
protected:
    // Each test starts with the fixture's timestamp authority and TearDown clears the override,
    // because the list is process-wide and would otherwise leak into other tests.
    void SetUp() override { TimestampClient::setUrls(std::vector{f.tsaUrl()}); }
    void TearDown() override { TimestampClient::setUrls(std::nullopt); }
    Fixture& f = Fixture::shared();
    test::TempDir tmp;

    // Writes into the directory of the current test. A second call with the same name overwrites
    // the file, which the loop over cases relies on for "in.pdf" and "out.pdf".
    fs::path save(const Bytes& pdf, const std::string& name = "out.pdf") {
        const fs::path path = tmp.path() / name;
        test::writeFile(path, ByteView(pdf));
        return path;
    }
};

// The objects of qpdf's JSON view, keyed "obj:N G R", and the trailer.
nlohmann::json qpdfJson(const fs::path& pdf) {
    const test::ProcessResult r = test::run({"qpdf", "--json", "--json-key=qpdf", pdf.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The "qpdf" value is an array of two: a header describing the file at index 0 and the map of
    // objects at index 1.
    return nlohmann::json::parse(r.out)["qpdf"][1];
}

// The value of an object or a stream's dictionary in that view.
const nlohmann::json& jsonValue(const nlohmann::json& objects, const std::string& ref) {
    // `ref` is a reference as qpdf prints it, such as "12 0 R", which gives the key "obj:12 0 R".
    // A missing object makes `at` throw, so a dangling reference fails the test.
    const nlohmann::json& o = objects.at("obj:" + ref);
    return o.contains("stream") ? o.at("stream").at("dict") : o.at("value");
}

std::string upperSha1(const fs::path& file) {
    const std::string out = runOk({"openssl", "dgst", "-sha1", "-r", file.string()}).out;
    // With `-r` the digest comes first on the line, so the first 40 characters are the 20 bytes of
    // the SHA-1 in lower-case hexadecimal. VRI keys are written in upper case, hence the
    // conversion.
    std::string hex = out.substr(0, 40);
    for (char& c : hex) {
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    return hex;
}

// Checks the /DSS and VRI of `out` against the result, the pdfsig listing and, for a document
// timestamp, its token over its byte range with openssl.
void checkExtended(const fs::path& in, const fs::path& out, const PdfLtv::Result& result,
                   bool docTimestamp, const fs::path& caFile) {
    // qpdf returns 0 only when it found neither errors nor warnings, so this also rejects a file
    // whose cross-reference data had to be repaired.
    const test::ProcessResult check = test::run({"qpdf", "--check", out.string()});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;

    const nlohmann::json objects = qpdfJson(out);
    const nlohmann::json trailer = objects.at("trailer").at("value");
    const nlohmann::json& catalog = jsonValue(objects, trailer.at("/Root").get<std::string>());
    ASSERT_TRUE(catalog.contains("/DSS"));
    // Reading /DSS as a string works only for an indirect reference, so a store written directly
    // into the catalog would fail here.
    const nlohmann::json& dss = jsonValue(objects, catalog.at("/DSS").get<std::string>());
    EXPECT_EQ(dss.at("/Type"), "/DSS");
    // An absent array counts as 0, so the writer may leave out a kind of data it did not collect.
    // Comparing these totals with the result fits inputs without a store of their own; with an
    // earlier store the arrays would also hold the older entries.
    auto count = [&](const char* key) { return dss.contains(key) ? dss.at(key).size() : 0u; };
    EXPECT_EQ(count("/Certs"), static_cast<std::size_t>(result.certificates));
    EXPECT_EQ(count("/OCSPs"), static_cast<std::size_t>(result.ocsp));
    EXPECT_EQ(count("/CRLs"), static_cast<std::size_t>(result.crl));
    if (dss.contains("/Certs")) {
        // Each certificate stream holds one DER certificate openssl can read.
        const std::string first = dss.at("/Certs")[0].get<std::string>();
        // "12 0 R" becomes "12", the form `--show-object` takes. The stream is asked for with its
        // filters undone, so that openssl sees plain DER.
        const std::string id = first.substr(0, first.find(' '));
        const fs::path raw = out.parent_path() / "cert.der";
        const test::ProcessResult data =
            test::run({"qpdf", "--show-object=" + id, "--filtered-stream-data", out.string()});
        test::writeFile(raw, data.out);
        runOk({"openssl", "x509", "-inform", "DER", "-in", raw.string(), "-noout"});
    }

    // The VRI key: upper-case SHA-1 of the last signature's whole /Contents, placeholder zeros
    // included, computed here from the signed input's bytes with openssl.
    const Bytes input = test::readFile(in);
    const std::string text = pdfText(input);
    // The last /ByteRange in the text belongs to the newest signature of the input. The parser
    // starts 10 bytes further on, the length of "/ByteRange", and so reads the array itself.
    const std::size_t range = text.rfind("/ByteRange");
    PdfParser parser(input, static_cast<std::int64_t>(range + 10));
    const PdfObject br = parser.object(0);
    // `p1` is the offset of the opening angle bracket and `p2` the one just after the closing
    // bracket. The hexadecimal digits therefore start at p1 + 1 and number p2 - p1 - 2.
    const std::int64_t p1 = *(*br.asArray())[1].intValue();
    const std::int64_t p2 = *(*br.asArray())[2].intValue();
    const fs::path contents = out.parent_path() / "contents.bin";
    test::writeFile(contents,
                    ByteView(test::fromHex(text.substr(static_cast<std::size_t>(p1 + 1),
                                                       static_cast<std::size_t>(p2 - p1 - 2)))));
    const std::string key = "/" + upperSha1(contents);
    ASSERT_TRUE(dss.contains("/VRI"));
    ASSERT_TRUE(dss.at("/VRI").contains(key)) << dss.dump();
    const nlohmann::json& vri = dss.at("/VRI").at(key);
    // The entry of the signature uses singular names, /Cert and /OCSP, where the store has /Certs
    // and /OCSPs. With one signature in the input, the entry must list as many items as the whole
    // store.
    EXPECT_EQ(vri.contains("/Cert") ? vri.at("/Cert").size() : 0u,
              static_cast<std::size_t>(result.certificates));
    EXPECT_EQ(vri.contains("/OCSP") ? vri.at("/OCSP").size() : 0u,
              static_cast<std::size_t>(result.ocsp));

    const std::vector<std::string> blocks = test::pdfsigBlocksOf(out);
    // A document timestamp is a signature field of its own, so pdfsig lists a second block. The
    // first block must still be valid, which shows that the update left the signed bytes alone.
    ASSERT_EQ(blocks.size(), docTimestamp ? 2u : 1u) << test::run({"pdfsig", out.string()}).out;
    EXPECT_NE(blocks[0].find("Signature Validation: Signature is Valid."), std::string::npos)
        << blocks[0];
    if (!docTimestamp) return;
    // pdfsig 22.12 names only the three CMS sub-filters and lists this one as "unknown"; its
    // type is read from the file instead.
    EXPECT_NE(blocks[1].find("Signer Certificate Common Name: LTV Timestamp Authority"),
              std::string::npos)
        << blocks[1];
    EXPECT_NE(blocks[1].find("Total document signed"), std::string::npos) << blocks[1];
    bool docTimeStampFound = false;
    for (const auto& [name, object] : objects.items()) {
        // Streams have no "value" and many objects are plain arrays or numbers; looking up a key
        // with a default throws on those, so only dictionaries get through.
        if (!object.contains("value") || !object["value"].is_object()) continue;
        const nlohmann::json& v = object["value"];
        if (v.value("/Type", "") == "/DocTimeStamp") {
            docTimeStampFound = true;
            EXPECT_EQ(v.value("/SubFilter", ""), "/ETSI.RFC3161");
            EXPECT_EQ(v.value("/Filter", ""), "/Adobe.PPKLite");
        }
    }
    EXPECT_TRUE(docTimeStampFound);

    // The document timestamp covers the whole file but its own token.
    const Bytes all = test::readFile(out);
    const std::string outText = pdfText(all);
    PdfParser p(all, static_cast<std::int64_t>(outText.rfind("/ByteRange") + 10));
    const PdfObject r = p.object(0);
    std::vector<std::int64_t> v;
    for (const PdfObject& o : *r.asArray()) v.push_back(*o.intValue());
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[2] + v[3], static_cast<std::int64_t>(all.size()));
    // The gap is the whole /Contents string: 16384 placeholder bytes as 32768 hexadecimal digits,
    // plus the two angle brackets.
    EXPECT_EQ(v[2] - v[1], 32770);
    // The bytes before and after the gap, joined, are exactly what the authority's digest was made
    // over.
    Bytes covered(all.begin(), all.begin() + v[1]);
    covered.insert(covered.end(), all.begin() + v[2], all.end());
    const fs::path data = out.parent_path() / "covered.bin";
    const fs::path token = out.parent_path() / "token.der";
    test::writeFile(data, ByteView(covered));
    // The stored value is padded with zeros to the placeholder's size; trimmedDER cuts it to the
    // length its DER header states. `-token_in` below tells openssl that this is a bare token and
    // not a full timestamp response.
    test::writeFile(token, ByteView(PdfLtv::trimmedDER(PdfLtv::lastSignatureContents(all))));
    const test::ProcessResult verify =
        test::run({"openssl", "ts", "-verify", "-data", data.string(), "-in", token.string(),
                   "-token_in", "-CAfile", caFile.string()});
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
    EXPECT_NE(verify.out.find("Verification: OK"), std::string::npos) << verify.out;
}

TEST_F(PdfLtvTest, PdfsigSignatureGetsValidationDataAndADocumentTimestamp) {
    const Bytes signedPdf = f.pdfsigSigned();
    const fs::path in = save(signedPdf, "in.pdf");
    const auto [out, result] = PdfLtv::add(signedPdf, true, ValidationData::Network::internet());

    // pdfsig adds no signature timestamp: the level cannot rise above the basic one.
    EXPECT_EQ(result.level, "B-B");
    // Stops the test when the count differs, because the next two lines index into the list.
    ASSERT_EQ(result.missing.size(), 2u);
    EXPECT_EQ(result.missing[0], localizedFormat("core_ltv_no_signature_timestamp"));
    EXPECT_EQ(result.missing[1], localizedFormat("core_ltv_doc_timestamp_incomplete", "B-B"));
    // Signer, intermediate, root and the OCSP responder; one answer per certificate below the
    // root.
    EXPECT_GE(result.certificates, 3);
    // The signer and the intermediate are each answered once. The root needs no answer, and no CRL
    // is fetched when OCSP has answered.
    EXPECT_EQ(result.ocsp, 2);
    EXPECT_EQ(result.crl, 0);
    // The signed input must be an unchanged prefix of the output, since changing any byte of it
    // would break the existing signature.
    ASSERT_TRUE(std::equal(signedPdf.begin(), signedPdf.end(), out.begin()));

    checkExtended(in, save(out), result, true, f.caFile);
}

TEST_F(PdfLtvTest, LevelsFollowTheSignatureTimestampAndTheGaps) {
    test::TsaServer otherTsa;  // its certificate names no revocation services
    struct Case {
        const char* name;
        std::string timestampUrl;
        bool archive;
        const char* level;
        bool gaps;
    };
    // The ladder of levels: B-B without a signature timestamp, B-T with one but with gaps in the
    // validation data, B-LT when the data is complete, and B-LTA when a document timestamp is
    // added on top. The last case shows that a document timestamp over incomplete data does not
    // raise the level.
    const Case cases[] = {
        {"no timestamp", "", false, "B-B", true},
        {"complete", f.tsaUrl(), false, "B-LT", false},
        {"complete, archived", f.tsaUrl(), true, "B-LTA", false},
        {"authority without revocation data", otherTsa.url(), false, "B-T", true},
        {"authority without revocation data, archived", otherTsa.url(), true, "B-T", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes signedPdf = f.padesSigned(c.timestampUrl);
        const fs::path in = save(signedPdf, "in.pdf");
        const auto [out, result] =
            PdfLtv::add(signedPdf, c.archive, ValidationData::Network::internet());
        EXPECT_EQ(result.level, c.level);
        // The message after the comparison is built only on failure. For a case without expected
        // gaps that means the list is not empty, so reading its first element is valid.
        EXPECT_EQ(!result.missing.empty(), c.gaps) << (c.gaps ? "" : result.missing[0]);
        // When a document timestamp was requested despite gaps, the note about it comes last,
        // after the gaps themselves, and names the level that was reached.
        if (c.archive && c.gaps) {
            EXPECT_EQ(result.missing.back(),
                      localizedFormat("core_ltv_doc_timestamp_incomplete", c.level));
        }
        if (std::string(c.level) == "B-LT") {
            // Signer and timestamp authority: both chains answered by OCSP. The intermediate is
            // asked about once per chain; its two answers are stored once when they are
            // byte-identical, twice when the responder made them in different seconds.
            EXPECT_GE(result.ocsp, 3);
            EXPECT_LE(result.ocsp, 4);
        }
        // The document timestamp is checked for each archived case, including the one that stays
        // at B-T: it is added even though the level does not change.
        checkExtended(in, save(out), result, c.archive, f.caFile);
    }
}

TEST_F(PdfLtvTest, RespondersDownAreGapsAndAFailingTimestampReturnsNothing) {
    const Bytes signedPdf = f.padesSigned(f.tsaUrl());
    const fs::path in = save(signedPdf, "in.pdf");
    // With no responder, CRL or issuer download reachable, the call still returns an updated file.
    // Its level is B-T, because the signature timestamp already in the input does not depend on
    // the network.
    const auto [out, result] = PdfLtv::add(signedPdf, false, f.down());
    EXPECT_EQ(result.level, "B-T");
    EXPECT_FALSE(result.missing.empty());
    EXPECT_EQ(result.ocsp + result.crl, 0);
    checkExtended(in, save(out), result, false, f.caFile);

    // The document timestamp fails: the whole call fails and the file on disk is as it was.
    auto failing = [](ByteView) -> Bytes {
        throw SigningError::fromKey("core_tsa_reason_no_answer");
    };
    EXPECT_THROW(PdfLtv::add(signedPdf, true, ValidationData::Network::internet(), failing),
                 SigningError);
    EXPECT_EQ(test::readFile(in), signedPdf);

    // A token too large for the placeholder.
    auto huge = [](ByteView) { return Bytes(16385, 0x30); };
    try {
        PdfLtv::addDocumentTimestamp(signedPdf, huge);
        ADD_FAILURE() << "a token of 16385 bytes was accepted";
    } catch (const SigningError& e) {
        EXPECT_EQ(e.message(), localizedFormat("core_pdf_signature_too_large", "16385", "16384"));
    }
    // Exactly the placeholder's size fills every digit.
    const Bytes full =
        PdfLtv::addDocumentTimestamp(signedPdf, [](ByteView) { return Bytes(16384, 0xAB); });
    EXPECT_EQ(PdfLtv::lastSignatureContents(full), Bytes(16384, 0xAB));
}

TEST_F(PdfLtvTest, ASecondUpdateExtendsTheStoreAndReplacesTheVriEntry) {
    const Bytes signedPdf = f.padesSigned(f.tsaUrl());
    // Neither update adds a document timestamp, so the last signature, and with it the VRI key, is
    // the same in both runs.
    const auto [once, first] = PdfLtv::add(signedPdf, false, ValidationData::Network::internet());
    const auto [twice, second] = PdfLtv::add(once, false, ValidationData::Network::internet());
    EXPECT_EQ(second.level, "B-LT");

    PdfReader a(once), b(twice);
    const PdfRef dssA = *a.resolve(*a.trailer().get("Root")).asDict()->get("DSS")->asRef();
    const PdfObject catalogB = b.resolve(*b.trailer().get("Root"));
    // The catalog already points at the store, so the second update rewrites the store under its
    // old number instead of creating another one.
    EXPECT_EQ(*catalogB.asDict()->get("DSS")->asRef(), dssA);
    // The catalog was not rewritten: the second update holds no object of its number.
    const std::string tail =
        pdfText(Bytes(twice.begin() + static_cast<std::ptrdiff_t>(once.size()), twice.end()));
    const PdfRef root = *b.trailer().get("Root")->asRef();
    // The leading newline anchors the number: without it, a search for "1 0 obj" would also match
    // "11 0 obj".
    EXPECT_EQ(tail.find("\n" + std::to_string(root.num) + " 0 obj"), std::string::npos);
    EXPECT_NE(tail.find("\n" + std::to_string(dssA.num) + " 0 obj"), std::string::npos);

    const PdfObject dss = b.object(dssA.num);
    // Each result counts what its own update added, so the sums must equal the array sizes. An
    // item that was stored again but not counted, or counted but not stored, breaks the equality.
    EXPECT_EQ(dss.asDict()->get("Certs")->asArray()->size(),
              static_cast<std::size_t>(first.certificates + second.certificates));
    EXPECT_EQ(dss.asDict()->get("OCSPs")->asArray()->size(),
              static_cast<std::size_t>(first.ocsp + second.ocsp));
    EXPECT_EQ(dss.asDict()->get("VRI")->asDict()->size(), 1u);

    test::ProcessResult check = test::run({"qpdf", "--check", save(twice).string()});
    EXPECT_EQ(check.exitCode, 0) << check.out;
}

// The document store and form shapes met in files, on hand-made signed files whose validation
// data comes from a network that answers nothing.
TEST(PdfLtvShapes, StoreAndFormVariants) {
    // A catalog with a direct /DSS and a form holding DocTimeStamp1 and DocTimeStamp2.
    const std::vector<std::string> objects = {
        "<</Type /Catalog /Pages 2 0 R /DSS <</Certs [] /Extra 7>> /AcroForm 4 0 R>>",
        "<</Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 200 200]>>",
        "<</Type /Page /Parent 2 0 R /Annots [5 0 R 6 0 R]>>",
        "<</Fields [5 0 R 6 0 R 99 0 R]>>",
        "<</FT /Sig /T (DocTimeStamp1)>>",
        "<</FT /Sig /T (DocTimeStamp2)>>",
    };
    for (const bool xrefStream : {false, true}) {
        SCOPED_TRACE(xrefStream ? "cross-reference stream" : "cross-reference table");
        const Bytes pdf = test::makePdf(objects, {}, xrefStream, false);
        ValidationData nothing(ValidationData::Network{}, {});
        const Bytes withDss = PdfLtv::addDSS(pdf, nothing, "ABCD");
        PdfReader r(withDss);
        const PdfObject catalog = r.resolve(*r.trailer().get("Root"));
        const PdfObject* link = catalog.asDict()->get("DSS");
        // The catalog started with a direct /DSS dictionary; after the update it must hold a
        // reference, with the old content moved into the new object. The unknown key /Extra shows
        // that entries the code does not know are carried over.
        ASSERT_TRUE(link && link->asRef());
        const PdfObject store = r.object(link->asRef()->num);
        EXPECT_EQ(*store.asDict()->get("Extra")->asInt(), 7);
        EXPECT_FALSE(store.asDict()->has("Type"));  // copied, not created
        // Nothing collected: the VRI entry is an empty dictionary.
        const PdfObject* entry = store.asDict()->get("VRI")->asDict()->get("ABCD");
        ASSERT_TRUE(entry && entry->asDict());
        EXPECT_TRUE(entry->asDict()->empty());

        Bytes seen;
        // The callback stands in for the authority: it records the digest and returns it as the
        // token. These 32 bytes are no real token, which is enough here since only the file
        // structure is checked.
        const Bytes stamped = PdfLtv::addDocumentTimestamp(withDss, [&](ByteView digest) {
            seen.assign(digest.begin(), digest.end());
            return seen;
        });
        // The digest handed to the authority is the SHA-256 of the bytes the byte range names.
        test::TempDir dir;
        {
            const std::string text = pdfText(stamped);
            PdfParser p(stamped, static_cast<std::int64_t>(text.rfind("/ByteRange") + 10));
            const PdfObject range = p.object(0);
            const auto at = [&](std::size_t i) { return *(*range.asArray())[i].intValue(); };
            EXPECT_EQ(at(2) + at(3), static_cast<std::int64_t>(stamped.size()));
            // The text has one character per byte, so the offsets of the byte range can be used as
            // string positions. The first part ends where the gap starts and the second runs from
            // its end to the end of the file.
            const std::string covered = text.substr(0, static_cast<std::size_t>(at(1))) +
                                        text.substr(static_cast<std::size_t>(at(2)));
            test::writeFile(dir.path() / "covered.bin", covered);
            const std::string out =
                runOk({"openssl", "dgst", "-sha256", "-r", (dir.path() / "covered.bin").string()})
                    .out;
            EXPECT_EQ(hexString(seen), out.substr(0, 64));
            // The token had 32 bytes, yet 16384 come back: lastSignatureContents returns the
            // padding too, and removing it is left to trimmedDER.
            EXPECT_EQ(PdfLtv::lastSignatureContents(stamped).size(), 16384u);
        }
        PdfReader s(stamped);
        // The update has to end in the same kind of cross-reference section as the input, a stream
        // after a stream and a table after a table.
        EXPECT_EQ(s.lastSectionIsStream(), xrefStream);
        const PdfObject form = s.object(4);
        const PdfArray& fields = *form.asDict()->get("Fields")->asArray();
        // The two old fields, the dangling reference 99 0 R, which is kept as it is, and the new
        // field.
        ASSERT_EQ(fields.size(), 4u);
        const PdfObject widget = s.resolve(fields.back());
        // DocTimeStamp1 and DocTimeStamp2 are taken by the existing fields, so the new one gets
        // the next free number.
        EXPECT_EQ(widget.asDict()->get("T")->textValue().value_or(""), "DocTimeStamp3");
        // The value 3 is bit 1, signatures exist, plus bit 2, the file may only be changed by
        // appending.
        EXPECT_EQ(*form.asDict()->get("SigFlags")->asInt(), 3);
        EXPECT_EQ(s.object(3).asDict()->get("Annots")->asArray()->size(), 3u);
        test::writeFile(dir.path() / "s.pdf", ByteView(stamped));
        const test::ProcessResult check =
            test::run({"qpdf", "--check", (dir.path() / "s.pdf").string()});
        EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    }
}

TEST(PdfLtvShapes, FormReferenceToSomethingElseGetsANewFormUnderIt) {
    const Bytes pdf = test::makePdf({
        "<</Type /Catalog /Pages 2 0 R /AcroForm 4 0 R>>",
        "<</Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 200 200]>>",
        "<</Type /Page /Parent 2 0 R>>",
        "42",
    });
    const Bytes stamped = PdfLtv::addDocumentTimestamp(
        pdf, [](ByteView digest) { return Bytes(digest.begin(), digest.end()); });
    PdfReader r(stamped);
    // Object 4 was the number 42. The catalog's /AcroForm reference stays valid because the new
    // form dictionary is written under that same number.
    const PdfObject form = r.object(4);
    ASSERT_TRUE(form.asDict());
    EXPECT_EQ(form.asDict()->get("Fields")->asArray()->size(), 1u);
    EXPECT_EQ(*form.asDict()->get("SigFlags")->asInt(), 3);
    const PdfObject widget = r.resolve(form.asDict()->get("Fields")->asArray()->front());
    EXPECT_EQ(widget.asDict()->get("T")->textValue().value_or(""), "DocTimeStamp1");
    // The new widget names the page it sits on, object 3, and that page gains an /Annots array it
    // did not have before.
    EXPECT_EQ(*widget.asDict()->get("P")->asRef(), (PdfRef{3, 0}));
    EXPECT_EQ(r.object(3).asDict()->get("Annots")->asArray()->size(), 1u);
    // The signature dictionary is the first object after the input.
    const std::string tail =
        pdfText(Bytes(stamped.begin() + static_cast<std::ptrdiff_t>(pdf.size()), stamped.end()));
    // The input holds objects 1 to 4, so the appended part begins directly with "5 0 obj". The
    // match starts after that single digit, at position 1; a line break or another object in front
    // would move it.
    EXPECT_EQ(tail.find(" 0 obj\n<</Type /DocTimeStamp /Filter /Adobe.PPKLite"),
              std::string("5").size());
}

TEST(PdfLtvParts, ContentsAndDerEdges) {
    auto file = [](const std::string& tail) { return pdfBytes("%PDF-1.7\n" + tail); };
    // "/ByteRange [0 a b c]" with the /Contents text between offsets a and b.
    const std::string prefix = "%PDF-1.7\n";
    const std::string body = "<3003020101zz00>";
    // The header line is 9 bytes long and the body 16, so the offsets are 9 and 25, and the 14
    // characters between the brackets are read. Five pairs decode, "zz" ends the decoding, and the
    // "00" behind it is ignored.
    const std::size_t a = prefix.size();
    const std::size_t b = a + body.size();
    const Bytes ok =
        file(body + " /ByteRange [0 " + std::to_string(a) + " " + std::to_string(b) + " 0]");
    // Decoding stops at the first pair that is not hexadecimal.
    EXPECT_EQ(PdfLtv::lastSignatureContents(ok), (Bytes{0x30, 0x03, 0x02, 0x01, 0x01}));
    EXPECT_EQ(PdfLtv::trimmedDER(PdfLtv::lastSignatureContents(ok)),
              (Bytes{0x30, 0x03, 0x02, 0x01, 0x01}));
    // An empty string is valid: offsets 9 and 11 leave just the two brackets, and the result has
    // no bytes.
    EXPECT_EQ(PdfLtv::lastSignatureContents(file("<> /ByteRange [0 9 11 0]")), Bytes{});

    // In order: no range, a value that is not an array, too few numbers, an end before the start,
    // a gap of one byte that cannot hold both brackets, a negative offset, and an end beyond the
    // file. They share one message.
    const std::string bad[] = {
        "no range at all",        "/ByteRange (text)",     "/ByteRange [0 9 12]",
        "/ByteRange [0 12 9 0]",  "/ByteRange [0 9 10 0]", "/ByteRange [0 -2 10 0]",
        "/ByteRange [0 9 999 0]",
    };
    for (const std::string& tail : bad) {
        SCOPED_TRACE(tail);
        try {
            PdfLtv::lastSignatureContents(file(tail));
            ADD_FAILURE() << "accepted";
        } catch (const SigningError& e) {
            EXPECT_EQ(e.message(), localizedFormat("core_pdf_parse_failed", "ByteRange"));
        }
    }
    // An array that breaks off inside a dictionary fails in the parser itself, and that exception
    // reaches the caller in its own type.
    EXPECT_THROW(PdfLtv::lastSignatureContents(file("/ByteRange [0 <<")), PdfSyntaxError);

    // Length in long form: 0x81 announces one length byte, which says 1. Header and content make 3
    // + 1 = 4 bytes, and the two zeros after them are dropped.
    EXPECT_EQ(PdfLtv::trimmedDER(Bytes{0x30, 0x81, 0x01, 0x05, 0x00, 0x00}),
              (Bytes{0x30, 0x81, 0x01, 0x05}));
    // In order: an empty sequence, a tag other than 0x30, a length beyond the input, the
    // indefinite form, five length bytes, and a header that ends before its second length byte.
    // Each must throw instead of returning a guessed length.
    for (const Bytes& malformed :
         {Bytes{0x30, 0x00}, Bytes{0x31, 0x01, 0x00}, Bytes{0x30, 0x05, 0x00},
          Bytes{0x30, 0x80, 0x00}, Bytes{0x30, 0x85, 0, 0, 0, 0, 1}, Bytes{0x30, 0x82, 0x01}}) {
        EXPECT_THROW(PdfLtv::trimmedDER(malformed), DER::DERError);
    }
    // The SHA-1 of the three bytes "abc" as 40 upper-case digits, without the leading slash that
    // the JSON view puts before names.
    EXPECT_EQ(PdfLtv::vriKey(pdfBytes("abc")), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

}  // namespace
}  // namespace tavremul
