#include "verify/SignatureVerifier.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "FixtureCache.h"
#include "PdfIncrementalFixture.h"
#include "PdfsigFixture.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "TsaServer.h"
#include "foundation/Localization.h"
#include "pdf/PdfDate.h"
#include "pdf/PdfIncremental.h"
#include "pdf/PdfLtv.h"
#include "pdf/PdfReader.h"
#include "pdf/PdfWriter.h"
#include "signature/CMSSigner.h"
#include "signature/TimestampClient.h"

namespace tavremul {
namespace {

using test::appendUpdate;
using test::TempDir;
using test::TestPki;
namespace fs = std::filesystem;

std::string asText(const Bytes& b) {
    return std::string(b.begin(), b.end());
}
Bytes asBytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// A one-page PDF whose page shows a line of text, with exact cross-reference offsets.
// With `dangling`, the page's contents also name object 90, which the file does not hold.
// With `imageBytes`, the page also holds an image of that many random bytes (a large file).
Bytes minimalPdf(bool dangling = false, std::size_t imageBytes = 0) {
    const std::string content = "BT /F1 24 Tf 20 100 Td (Sozlesme metni) Tj ET";
    std::vector<std::string> objects = {
        "<</Type/Catalog/Pages 2 0 R>>",
        "<</Type/Pages/Kids[3 0 R]/Count 1>>",
        std::string("<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 200]/Contents ") +
            (dangling ? "[4 0 R 90 0 R]" : "4 0 R") + "/Resources<</Font<</F1 5 0 R>>>>>>",
        "<</Length " + std::to_string(content.size()) + ">>stream\n" + content + "\nendstream",
        "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>",
    };
    if (imageBytes > 0) {
        std::mt19937_64 random(7);
        std::string pixels(imageBytes / 3 * 3, '\0');
        for (char& c : pixels) c = static_cast<char>(random());
        objects[2].insert(objects[2].rfind(">>"), "/XObject<</Im1 6 0 R>>");
        objects.push_back("<</Type/XObject/Subtype/Image/Width " +
                          std::to_string(pixels.size() / 3) +
                          "/Height 1/ColorSpace/DeviceRGB/BitsPerComponent 8/Length " +
                          std::to_string(pixels.size()) + ">>stream\n" + pixels + "\nendstream");
    }
    std::string s = "%PDF-1.7\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(s.size());
        s += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = s.size();
    s += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        s += line;
    }
    s += "trailer\n<</Size " + std::to_string(objects.size() + 1) + "/Root 1 0 R>>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
    return asBytes(s);
}

// The signatureVerifierBody of an object of the newest revision, as PdfWriter writes it.
std::string signatureVerifierBody(PdfReader& reader, std::int64_t num) {
    Bytes out;
    PdfWriter::write(reader.object(num), out);
    return asText(out);
}

// The objects to rewrite so that the page's /Annots (direct or indirect) lists one more entry.
std::map<std::int64_t, std::string> withAnnotation(PdfReader& reader, std::int64_t page,
                                                   std::int64_t annotation) {
    const std::string entry = std::to_string(annotation) + " 0 R ";
    const PdfObject pageObject = reader.object(page);
    const PdfObject* annots = pageObject.asDict()->get("Annots");
    if (annots && annots->asRef()) {
        std::string list = signatureVerifierBody(reader, annots->asRef()->num);
        list.insert(list.find('[') + 1, entry);
        return {{annots->asRef()->num, list}};
    }
    std::string dict = signatureVerifierBody(reader, page);
    if (annots) {
        dict.insert(dict.find('[', dict.find("/Annots")) + 1, entry);
    } else {
        dict.insert(dict.rfind(">>"), "/Annots[" + entry + "]");
    }
    return {{page, dict}};
}

// Signs a 32-byte digest with a PEM private key (RSA PKCS #1 v1.5 or ECDSA, DER).
Bytes signDigest(const fs::path& keyPem, ByteView digest) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(keyPem.c_str(), "r"), std::fclose);
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
        PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                               EVP_PKEY_CTX_free);
    EVP_PKEY_sign_init(ctx.get());
    if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA) {
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
    }
    std::size_t length = 0;
    EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size());
    Bytes out(length);
    EVP_PKEY_sign(ctx.get(), out.data(), &length, digest.data(), digest.size());
    out.resize(length);
    return out;
}

std::string serialOf(const fs::path& certPem) {
    std::string out = test::runOk({"openssl", "x509", "-noout", "-serial", "-in", certPem}).out;
    out = out.substr(out.find('=') + 1);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    while (out.size() > 2 && out.rfind("00", 0) == 0) out.erase(0, 2);
    return out;
}

class SignatureVerifierTest : public ::testing::Test {
protected:
    // The NSS database of two signers and a file pdfsig signed once and twice are made once for
    // every test run of the build; each process works on its own copy.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        const fs::path made = test::cachedFixture(
            TestPki::cacheKey("verify-pdfsig-signed-v1"), [](const fs::path& folder) {
                const TestPki& pki = TestPki::shared();
                const TestPki::Identity second =
                    pki.issue("second", "rsa", "/C=TR/O=Tavremul Test/CN=Zeynep Kaya",
                              "keyUsage=critical,nonRepudiation\n");
                test::TempDir work;
                test::makeNssDatabase(folder / "nssdb", work.path(),
                                      {{"first", &pki.rsaSigner}, {"second", &second}});
                test::writeFile(folder / "plain.pdf", minimalPdf());
                test::pdfsigSign(folder / "nssdb", "first", folder / "plain.pdf",
                                 folder / "signed.pdf");
                test::pdfsigSign(folder / "nssdb", "second", folder / "signed.pdf",
                                 folder / "twice.pdf");
            });
        for (const char* name : {"nssdb", "plain.pdf", "signed.pdf", "twice.pdf"})
            fs::copy(made / name, *dir_ / name, fs::copy_options::recursive);
    }
    static void TearDownTestSuite() { delete dir_; }

    static void pdfsig(const std::string& nick, const fs::path& in, const fs::path& out) {
        test::pdfsigSign(*dir_ / "nssdb", nick, in, out);
    }

    // pdfsig signs `signedPdf` again as the second signer: both signatures verify and the
    // newest is shown.
    static void expectSignedAgainByPdfsig(const fs::path& signedPdf, const std::string& name) {
        pdfsig("second", signedPdf, *dir_ / name);
        const SignatureVerifier::Result twice = SignatureVerifier::verifyPDF(*dir_ / name);
        EXPECT_TRUE(twice.valid) << twice.error;
        EXPECT_EQ(twice.signatureCount, 2);
        EXPECT_EQ(twice.signerName, "Zeynep Kaya");
    }

    static fs::path write(const std::string& name, const Bytes& data) {
        const fs::path path = *dir_ / name;
        test::writeFile(path, data);
        return path;
    }

    static inline TempDir* dir_ = nullptr;
};

// ---- PDF signatures made by poppler (NSS writes BER) ----

TEST_F(SignatureVerifierTest, PdfSignedByPdfsigVerifies) {
    const TestPki& pki = TestPki::shared();
    const SignatureVerifier::Result r = SignatureVerifier::verifyPDF(*dir_ / "signed.pdf");
    EXPECT_TRUE(r.valid) << r.error;
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.signatureCount, 1);
    EXPECT_EQ(r.signerName, "Ay\u015fe Y\u0131lmaz");
    EXPECT_EQ(r.issuer, "Tavremul Test Root");
    EXPECT_EQ(r.serial, serialOf(pki.rsaSigner.certPem));
    // NSS writes no signingTime attribute: the time is the signature dictionary's /M.
    const std::string file = asText(test::readFile(*dir_ / "signed.pdf"));
    const std::size_t m = file.find("/M (D:", file.find("/Type /Sig"));
    ASSERT_NE(m, std::string::npos);
    const std::string date = file.substr(m + 4, file.find(')', m) - m - 4);
    ASSERT_TRUE(r.signingTime);
    EXPECT_EQ(r.signingTime, PdfDate::parse(date)) << date;
    EXPECT_TRUE(r.certificateNotAfter);
    EXPECT_TRUE(r.certificateInValidity);
    EXPECT_FALSE(r.longTermData);
    EXPECT_FALSE(r.documentTimestamp);
}

TEST_F(SignatureVerifierTest, PdfSignedTwiceVerifiesBothAndShowsTheNewest) {
    const SignatureVerifier::Result r = SignatureVerifier::verifyPDF(*dir_ / "twice.pdf");
    EXPECT_TRUE(r.valid) << r.error;
    EXPECT_EQ(r.signatureCount, 2);
    EXPECT_EQ(r.signerName, "Zeynep Kaya");
}

TEST_F(SignatureVerifierTest, DamagedSignedPdfsAreNotValid) {
    const Bytes signed_ = test::readFile(*dir_ / "signed.pdf");
    const std::string s = asText(signed_);
    const std::string byteRangeText = localizedFormat(
        "core_verify_failed", localizedFormat("core_pdf_parse_failed", "ByteRange"));
    const std::string modified = localizedFormat("core_verify_modified_after_signing");

    PdfReader reader(signed_);
    const std::int64_t next = reader.nextObjectNumber();

    struct Case {
        std::string name;
        Bytes file;
        std::string error;
        bool signerKnown;
        std::int64_t count = 1;
    };
    std::vector<Case> cases;
    {
        Bytes b = signed_;
        const std::size_t at = s.find("Sozlesme");
        b[at] = 'X';
        cases.push_back({"byte changed in the signed range", b, modified, true});
    }
    {
        std::string t = s;
        const std::size_t at = t.find("/ByteRange [0 ");
        ASSERT_NE(at, std::string::npos);
        t[at + 12] = '1';
        cases.push_back({"byte range not starting at 0", asBytes(t), byteRangeText, false});
    }
    {
        // The end of the file, with its last "startxref", is gone.
        Bytes b(signed_.begin(), signed_.end() - 20);
        cases.push_back(
            // The reader's own words come after a sentence in the interface language.
            {"truncated file", b,
             localizedFormat("core_verify_failed",
                             localizedFormat("core_pdf_parse_failed", "no startxref")),
             false, 0});
    }
    {
        const std::string stream = "BT /F1 24 Tf 20 100 Td (Degistirildi) Tj ET";
        cases.push_back({"page content replaced after signing",
                         appendUpdate(signed_, {{4, "<</Length " + std::to_string(stream.size()) +
                                                        ">>stream\n" + stream + "\nendstream"}}),
                         modified, true});
    }
    {
        std::map<std::int64_t, std::string> update = withAnnotation(reader, 3, next);
        update[next] =
            "<</Type/Annot/Subtype/FreeText/Rect[0 0 300 200]/Contents(IPTAL)"
            "/DA(/Helv 40 Tf 1 0 0 rg)>>";
        cases.push_back({"text annotation added to the page after signing",
                         appendUpdate(signed_, update), modified, true});
    }
    {
        cases.push_back({"removed object after signing",
                         [&] {
                             std::string t = asText(appendUpdate(signed_, {}));
                             const std::size_t xref = t.rfind("\nxref\n");
                             t.insert(xref + 6, "5 1\n0000000000 00001 f \n");
                             // The startxref offset is unchanged: the section starts where it did.
                             return asBytes(t);
                         }(),
                         modified, true});
    }

    {
        // The signed field as pdfsig wrote it: the form's first field, its signature value.
        const PdfObject catalog = reader.object(1);
        const std::int64_t formNum = catalog.asDict()->get("AcroForm")->asRef()->num;
        const PdfObject form = reader.object(formNum);
        const PdfObject fields = reader.resolve(*form.asDict()->get("Fields"));
        ASSERT_TRUE(fields.asArray() && fields.asArray()->size() == 1);
        const std::int64_t fieldNum = (*fields.asArray())[0].asRef()->num;
        const PdfObject field = reader.object(fieldNum);
        const std::int64_t valueNum = field.asDict()->get("V")->asRef()->num;
        std::string value = signatureVerifierBody(reader, valueNum);
        value.insert(value.rfind(">>"), "/Reason(IPTAL)");
        // The rewritten value lies elsewhere than the byte range says.
        cases.push_back({"signature value of the signed field rewritten",
                         appendUpdate(signed_, {{valueNum, value}}), byteRangeText, false});
        std::string formBody = signatureVerifierBody(reader, formNum);
        const std::size_t list = formBody.find('[', formBody.find("/Fields"));
        formBody.erase(list + 1, formBody.find(']', list) - list - 1);
        // What is left shows no signature at all.
        cases.push_back({"signed field dropped from the form",
                         appendUpdate(signed_, {{formNum, formBody}}),
                         localizedFormat("core_verify_pdf_no_signature"), false, 0});
    }
    {
        // The signed page names a content stream that does not exist yet; the update adds it.
        write("dangling.pdf", minimalPdf(true));
        pdfsig("first", *dir_ / "dangling.pdf", *dir_ / "dangling-signed.pdf");
        const Bytes base = test::readFile(*dir_ / "dangling-signed.pdf");
        ASSERT_TRUE(SignatureVerifier::verifyPDF(*dir_ / "dangling-signed.pdf").valid);
        const std::string stream = "BT /F1 40 Tf 20 20 Td (IPTAL) Tj ET";
        cases.push_back({"object added behind a reference of the signed page",
                         appendUpdate(base, {{90, "<</Length " + std::to_string(stream.size()) +
                                                      ">>stream\n" + stream + "\nendstream"}}),
                         modified, true});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SignatureVerifier::Result r = SignatureVerifier::verifyPDF(write("case.pdf", c.file));
        EXPECT_FALSE(r.valid);
        // A change is followed by what changed where.
        EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
        EXPECT_EQ(r.signatureCount, c.count);
        if (c.signerKnown) {
            EXPECT_EQ(r.signerName, "Ay\u015fe Y\u0131lmaz");
        }
    }
}

TEST_F(SignatureVerifierTest, SigningAdditionsAfterTheSignatureKeepItValid) {
    const Bytes signed_ = test::readFile(*dir_ / "signed.pdf");
    PdfReader reader(signed_);
    const std::int64_t n = reader.nextObjectNumber();

    // Validation data: a security store with one certificate, referenced from the catalog.
    std::string catalog = signatureVerifierBody(reader, 1);
    catalog.insert(catalog.rfind(">>"), "/DSS " + std::to_string(n) + " 0 R");
    const Bytes& der = TestPki::shared().rootDer;
    const Bytes withDss =
        appendUpdate(signed_, {{1, catalog},
                               {n, "<</Type/DSS/Certs[" + std::to_string(n + 1) + " 0 R]>>"},
                               {n + 1, "<</Length " + std::to_string(der.size()) + ">>stream\n" +
                                           asText(der) + "\nendstream"}});

    // Then a prepared signature field that shows nothing, whose widget joins the page; the
    // form gains the font of its default appearance as a new object.
    PdfReader dssReader(withDss);
    std::map<std::int64_t, std::string> update = withAnnotation(dssReader, 3, n + 2);
    const PdfObject catalogObject = dssReader.object(1);
    ASSERT_TRUE(catalogObject.asDict());
    const PdfObject* formRef = catalogObject.asDict()->get("AcroForm");
    ASSERT_TRUE(formRef && formRef->asRef());
    std::string form = signatureVerifierBody(dssReader, formRef->asRef()->num);
    form.insert(form.find('[', form.find("/Fields")) + 1, std::to_string(n + 2) + " 0 R ");
    form.insert(form.find("<<", form.find("/Font")) + 2, "/Helv " + std::to_string(n + 4) + " 0 R");
    form.insert(form.rfind(">>"), "/DA(/Helv 0 Tf 0 g)");
    update[formRef->asRef()->num] = form;
    update[n + 4] = "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>";
    update[n + 2] = "<</Type/Annot/Subtype/Widget/FT/Sig/T(Bos)/Rect[0 0 0 0]/P 3 0 R>>";
    const Bytes withField = appendUpdate(withDss, update);

    // Then a document timestamp from a loopback authority.
    test::TsaServer tsa;
    const Bytes withTimestamp = PdfLtv::addDocumentTimestamp(
        withField, [&](ByteView hash) { return TimestampClient::request(hash, tsa.url()); });

    for (const auto& [name, file, timestamp] : std::vector<std::tuple<std::string, Bytes, bool>>{
             {"validation data", withDss, false},
             {"prepared field", withField, false},
             {"document timestamp", withTimestamp, true}}) {
        SCOPED_TRACE(name);
        const SignatureVerifier::Result r = SignatureVerifier::verifyPDF(write("later.pdf", file));
        EXPECT_TRUE(r.valid) << r.error;
        EXPECT_EQ(r.signatureCount, 1);
        EXPECT_TRUE(r.longTermData);
        EXPECT_EQ(r.documentTimestamp, timestamp);
    }
}

TEST_F(SignatureVerifierTest, PdfWithoutSignatureAndBrokenFiles) {
    const SignatureVerifier::Result plain = SignatureVerifier::verifyPDF(*dir_ / "plain.pdf");
    EXPECT_FALSE(plain.valid);
    EXPECT_EQ(plain.signatureCount, 0);
    EXPECT_EQ(plain.error, localizedFormat("core_verify_pdf_no_signature"));

    // A document timestamp dictionary that no signature field holds is neither a signature nor
    // a timestamp.
    const SignatureVerifier::Result stampOnly = SignatureVerifier::verifyPDF(
        write("stamp-only.pdf",
              appendUpdate(minimalPdf(), {{6,
                                           "<</Type/DocTimeStamp/SubFilter/ETSI.RFC3161"
                                           "/ByteRange[0 10 20 30]/Contents<3000>>>"}})));
    EXPECT_EQ(stampOnly.signatureCount, 0);
    EXPECT_FALSE(stampOnly.documentTimestamp);
    EXPECT_EQ(stampOnly.error, localizedFormat("core_verify_pdf_no_signature"));

    const SignatureVerifier::Result missing = SignatureVerifier::verifyPDF(*dir_ / "nothing.pdf");
    EXPECT_FALSE(missing.valid);
    EXPECT_NE(missing.error, "");
    EXPECT_EQ(missing.signatureCount, 0);
    EXPECT_EQ(missing.signerName, "");
    EXPECT_FALSE(missing.signingTime);

    // Every prefix and a few mangled forms of a signed file end in a record, never a crash.
    const Bytes signed_ = test::readFile(*dir_ / "signed.pdf");
    const std::size_t br = asText(signed_).find("/ByteRange");
    for (std::size_t cut : {std::size_t(0), std::size_t(5), br, br + 11, br + 40, br + 100,
                            br + 200, signed_.size() - 10}) {
        ASSERT_LT(cut, signed_.size());
        const Bytes prefix(signed_.begin(), signed_.begin() + static_cast<std::ptrdiff_t>(cut));
        const SignatureVerifier::Result r = SignatureVerifier::verifyPDF(write("cut.pdf", prefix));
        EXPECT_FALSE(r.valid) << cut;
    }
    for (const std::string& garbage :
         {std::string("/ByteRange"), std::string("/ByteRange [0 1 2 3] obj"),
          std::string("/ByteRange [0 2 4 2]<30800000>"), std::string("/ByteRange [-1 5 6 1]"),
          std::string("/ByteRange [0 2 3 1] [[[[[[[[[[[[[[[[[")}) {
        const SignatureVerifier::Result r =
            SignatureVerifier::verifyPDF(write("g.pdf", asBytes(garbage)));
        EXPECT_FALSE(r.valid) << garbage;
        EXPECT_NE(r.error, "") << garbage;
    }
}

TEST_F(SignatureVerifierTest, LargeFileIsHashedWhileRead) {
    // Large enough for the hashing that runs beside the reading.
    write("large.pdf", minimalPdf(false, 21 << 20));
    pdfsig("first", *dir_ / "large.pdf", *dir_ / "large-signed.pdf");
    const Bytes signed_ = test::readFile(*dir_ / "large-signed.pdf");
    const SignatureVerifier::Result r = SignatureVerifier::verifyPDF(*dir_ / "large-signed.pdf");
    EXPECT_TRUE(r.valid) << r.error;
    EXPECT_EQ(r.signerName, "Ay\u015fe Y\u0131lmaz");

    const std::size_t contents = asText(signed_).rfind("/Contents <");
    ASSERT_NE(contents, std::string::npos);
    const std::string modified = localizedFormat("core_verify_modified_after_signing");
    // A byte early in the first range, a digit of the signing time just before the signature
    // value, and one after it.
    ASSERT_EQ(asText(signed_).substr(contents - 3, 3), "Z) ");
    for (std::size_t at : {std::size_t{5} << 20, contents - 4, signed_.size() - 30}) {
        SCOPED_TRACE(at);
        Bytes changed = signed_;
        changed[at] ^= 0x01;
        const SignatureVerifier::Result c =
            SignatureVerifier::verifyPDF(write("large-changed.pdf", changed));
        EXPECT_FALSE(c.valid);
        EXPECT_EQ(c.error, modified);
    }
}

// A file small enough is verified from memory, a larger one in blocks: the verdicts are the same
// either side of the size. A genuine file whose later update adds an object nothing shows, and a
// forged one whose update puts a white square over the page, each made one byte under the size,
// at it and one byte over.
TEST_F(SignatureVerifierTest, VerdictsAreTheSameEitherSideOfTheSizeHeldInMemory) {
    const Bytes signed_ = test::readFile(*dir_ / "signed.pdf");
    PdfReader reader(signed_);
    const std::int64_t n = reader.nextObjectNumber();
    const std::int64_t padding = n + 1;
    // The update's objects and an unreferenced stream of filler, grown until the file has
    // exactly `size` bytes.
    const auto sized = [&](std::map<std::int64_t, std::string> objects, std::int64_t size) {
        std::int64_t length = 0;
        for (int attempt = 0; attempt < 5; ++attempt) {
            objects[padding] = "<</Length " + std::to_string(length) + ">>stream\n" +
                               std::string(static_cast<std::size_t>(length), 'x') + "\nendstream";
            Bytes file = appendUpdate(signed_, objects);
            const auto have = static_cast<std::int64_t>(file.size());
            if (have == size) return file;
            length += size - have;
        }
        ADD_FAILURE() << "no file of " << size << " bytes";
        return Bytes();
    };
    std::map<std::int64_t, std::string> forged = withAnnotation(reader, 3, n);
    forged[n] = "<</Type/Annot/Subtype/Square/Rect[0 0 300 200]/C[1 1 1]/IC[1 1 1]/F 4>>";

    for (const auto& [name, objects, valid] :
         std::vector<std::tuple<std::string, std::map<std::int64_t, std::string>, bool>>{
             {"genuine", {}, true}, {"forged", forged, false}}) {
        SCOPED_TRACE(name);
        std::optional<SignatureVerifier::Result> first;
        for (std::int64_t size :
             {SignatureVerifier::kHeldWholeBytes - 1, SignatureVerifier::kHeldWholeBytes,
              SignatureVerifier::kHeldWholeBytes + 1}) {
            SCOPED_TRACE(size);
            const fs::path path = write("sized.pdf", sized(objects, size));
            ASSERT_EQ(static_cast<std::int64_t>(fs::file_size(path)), size);
            const SignatureVerifier::Result r = SignatureVerifier::verifyPDF(path);
            EXPECT_EQ(r.valid, valid) << r.error;
            EXPECT_EQ(r.signatureCount, 1);
            if (!first) first = r;
            EXPECT_EQ(r.valid, first->valid);
            EXPECT_EQ(r.error, first->error);
            EXPECT_EQ(r.broken, first->broken);
        }
        if (!valid) {
            EXPECT_NE(first->error.find(localizedFormat("core_verify_modified_after_signing")),
                      std::string::npos)
                << first->error;
        }
    }
    fs::remove(*dir_ / "sized.pdf");
}

// Shapes of genuine files that signers meet: linearized by qpdf, declared PDF 2.0, and encrypted
// (AES-256, no user password). Each signed by pdfsig verifies; a later update that puts a white
// square over the page does not.
TEST_F(SignatureVerifierTest, LinearizedPdf20AndEncryptedFilesSignedByPdfsig) {
    const std::string plain = (*dir_ / "plain.pdf").string();
    for (const auto& [name, options] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"linearized", {"--linearize"}},
             {"pdf-2.0", {"--force-version=2.0"}},
             {"encrypted", {"--encrypt", "", "owner", "256", "--"}}}) {
        SCOPED_TRACE(name);
        const fs::path source = *dir_ / (name + ".pdf");
        const fs::path signedPath = *dir_ / (name + "-signed.pdf");
        std::vector<std::string> command = {"qpdf"};
        command.insert(command.end(), options.begin(), options.end());
        command.push_back(plain);
        command.push_back(source.string());
        test::runOk(command);
        pdfsig("first", source, signedPath);
        const SignatureVerifier::Result r = SignatureVerifier::verifyPDF(signedPath);
        EXPECT_TRUE(r.valid) << r.error;
        EXPECT_EQ(r.signatureCount, 1);

        const Bytes signed_ = test::readFile(signedPath);
        PdfReader reader(signed_);
        const std::int64_t n = reader.nextObjectNumber();
        const std::vector<PdfReader::Page> pages = reader.pages();
        ASSERT_EQ(pages.size(), 1u);
        std::map<std::int64_t, std::string> forged = withAnnotation(reader, pages[0].ref.num, n);
        forged[n] = "<</Type/Annot/Subtype/Square/Rect[0 0 300 200]/C[1 1 1]/IC[1 1 1]/F 4>>";
        const PdfObject* root = reader.trailer().get("Root");
        ASSERT_TRUE(root && root->asRef());
        const SignatureVerifier::Result f = SignatureVerifier::verifyPDF(write(
            name + "-forged.pdf",
            appendUpdate(signed_, forged, "/Root " + std::to_string(root->asRef()->num) + " 0 R")));
        EXPECT_FALSE(f.valid);
        EXPECT_NE(f.error.find(localizedFormat("core_verify_modified_after_signing")),
                  std::string::npos)
            << f.error;
    }
}

// ---- our own PAdES output ----

TEST_F(SignatureVerifierTest, OwnPadesSignatureVerifies) {
    const TestPki& pki = TestPki::shared();
    for (const TestPki::Identity* id : {&pki.rsaSigner, &pki.ecSigner}) {
        PdfIncremental::Request request;
        request.signerName = "test";
        request.signingTime = std::chrono::system_clock::now();
        const PdfIncremental::PreparedPdf prepared = PdfIncremental::prepare(minimalPdf(), request);
        const bool ec = id == &pki.ecSigner;
        const Bytes cms = CMSSigner::sign(
            prepared.signedBytes(), id->der, ec, false, request.signingTime, nullptr,
            [&](ByteView digest) { return signDigest(id->keyPem, digest); });
        const fs::path path = write("own.pdf", prepared.filled(cms));
        const SignatureVerifier::Result r = SignatureVerifier::verifyPDF(path);
        EXPECT_TRUE(r.valid) << r.error;
        EXPECT_EQ(r.signatureCount, 1);
        EXPECT_EQ(r.serial, serialOf(id->certPem));

        // The Contents string is read as PDF reads hexadecimal strings: white space among the
        // digits is ignored and a missing last digit is 0. Anything else there is refused.
        std::string t = asText(test::readFile(path));
        const std::size_t close = static_cast<std::size_t>(prepared.byteRange[2]) - 1;
        ASSERT_EQ(t[close], '>');
        ASSERT_EQ(t.substr(close - 8, 8), "00000000");
        for (const char* gap : {"\r\n0 \n\t00", "\n0000000", "0 0\f0 00"}) {
            SCOPED_TRACE(gap);
            std::string padded = t;
            padded.replace(close - 8, 8, gap);
            const SignatureVerifier::Result r2 =
                SignatureVerifier::verifyPDF(write("padded.pdf", asBytes(padded)));
            EXPECT_TRUE(r2.valid) << r2.error;
        }
        std::string foreign = t;
        foreign.replace(close - 8, 8, "0000000g");
        const SignatureVerifier::Result refused =
            SignatureVerifier::verifyPDF(write("foreign.pdf", asBytes(foreign)));
        EXPECT_FALSE(refused.valid);
        EXPECT_EQ(refused.error.rfind(localizedFormat("core_verify_failed", ""), 0), 0u)
            << refused.error;

        // pdfsig on top of our signature: two signatures, both verified, the newest shown.
        expectSignedAgainByPdfsig(path, "own-twice.pdf");
    }
}

// A signer that writes one cross-reference entry of its update a few bytes off its object (the
// update holds that object once, over an older revision of it), then pdfsig adding a second
// signature: every reader takes the update's own object, so both signatures verify.
TEST_F(SignatureVerifierTest, AnEntryOffItsObjectIsFollowedWhereTheUpdateLeavesNoDoubt) {
    const TestPki& pki = TestPki::shared();
    PdfIncremental::Request request;
    request.signerName = "test";
    request.signingTime = std::chrono::system_clock::now();
    const Bytes plain = minimalPdf();
    PdfIncremental::PreparedPdf prepared = PdfIncremental::prepare(plain, request);
    std::string t = asText(prepared.data);
    // The update writes the catalog (object 1) again; its entry is moved two bytes on.
    const std::size_t header = t.find("\n1 0 obj", plain.size());
    ASSERT_NE(header, std::string::npos);
    char right[32], wrong[32];
    std::snprintf(right, sizeof right, "%010zu 00000 n", header + 1);
    std::snprintf(wrong, sizeof wrong, "%010zu 00000 n", header + 3);
    const std::size_t entry = t.find(right, header);
    ASSERT_NE(entry, std::string::npos);
    t.replace(entry, std::strlen(wrong), wrong);
    prepared.data = asBytes(t);
    const Bytes cms = CMSSigner::sign(
        prepared.signedBytes(), pki.rsaSigner.der, false, false, request.signingTime, nullptr,
        [&](ByteView digest) { return signDigest(pki.rsaSigner.keyPem, digest); });
    const fs::path path = write("off-entry.pdf", prepared.filled(cms));
    const SignatureVerifier::Result once = SignatureVerifier::verifyPDF(path);
    EXPECT_TRUE(once.valid) << once.error;
    expectSignedAgainByPdfsig(path, "off-entry-twice.pdf");
}

// ---- detached CAdES ----

TEST_F(SignatureVerifierTest, DetachedSignaturesMadeByOpenssl) {
    const TestPki& pki = TestPki::shared();
    const fs::path content = write("contract.txt", asBytes("Kira s\xC3\xB6zle\xC5\x9Fmesi\n"));
    const fs::path other = write("other.txt", asBytes("Kira sozlesmesi\n"));
    const std::string modified = localizedFormat("core_verify_modified_after_signing");

    struct Case {
        std::string name;
        const TestPki::Identity* id;
        std::vector<std::string> options;
    };
    const std::vector<Case> cases = {
        {"rsa", &pki.rsaSigner, {}},
        {"rsa cades", &pki.rsaSigner, {"-cades"}},
        {"ec", &pki.ecSigner, {}},
        {"ec cades sha384", &pki.ecSigner, {"-cades", "-md", "sha384"}},
        {"ec sha512", &pki.ecSigner, {"-md", "sha512"}},
        {"rsa without signed attributes", &pki.rsaSigner, {"-noattr"}},
        // The signer named by its certificate's subject key identifier.
        {"rsa named by key identifier", &pki.rsaSigner, {"-keyid"}},
        {"ec named by key identifier", &pki.ecSigner, {"-keyid", "-cades"}},
        // RSASSA-PSS with the digests it is accepted with, and salt lengths other than the
        // digest's.
        {"rsa pss sha256", &pki.rsaSigner, {"-keyopt", "rsa_padding_mode:pss"}},
        {"rsa pss sha384 salt 0",
         &pki.rsaSigner,
         {"-md", "sha384", "-keyopt", "rsa_padding_mode:pss", "-keyopt", "rsa_pss_saltlen:0"}},
        {"rsa pss sha512 named by key identifier",
         &pki.rsaSigner,
         {"-keyid", "-md", "sha512", "-keyopt", "rsa_padding_mode:pss", "-keyopt",
          "rsa_pss_saltlen:64"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p7s = *dir_ / "sig.p7s";
        std::vector<std::string> argv = {"openssl", "cms",        "-sign", "-binary", "-outform",
                                         "DER",     "-in",        content, "-signer", c.id->certPem,
                                         "-inkey",  c.id->keyPem, "-out",  p7s};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        test::runOk(argv);

        const SignatureVerifier::Result r = SignatureVerifier::verifyCAdES(p7s, content);
        EXPECT_TRUE(r.valid) << r.error;
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.signatureCount, 1);
        EXPECT_EQ(r.signerName, c.id == &pki.ecSigner ? "Mehmet \u00d6z" : "Ay\u015fe Y\u0131lmaz");
        EXPECT_EQ(r.serial, serialOf(c.id->certPem));
        EXPECT_EQ(r.signingTime.has_value(), c.options != std::vector<std::string>{"-noattr"});

        const SignatureVerifier::Result wrong = SignatureVerifier::verifyCAdES(p7s, other);
        EXPECT_FALSE(wrong.valid);
        if (c.options == std::vector<std::string>{"-noattr"}) {
            EXPECT_EQ(wrong.error, "");  // the signature itself no longer verifies
        } else {
            EXPECT_EQ(wrong.error, modified);
        }
        EXPECT_EQ(wrong.signerName, r.signerName);
    }
}

TEST_F(SignatureVerifierTest, LargeDetachedContent) {
    // Large enough for the hashing that runs beside the reading (SHA-256) and for the plain
    // path (SHA-384).
    const TestPki& pki = TestPki::shared();
    Bytes data(17 << 20);
    std::mt19937_64 random(3);
    for (std::uint8_t& b : data) b = static_cast<std::uint8_t>(random());
    const fs::path content = write("large.bin", data);
    data[data.size() - 100] ^= 0x80;
    const fs::path changed = write("large-changed.bin", data);
    for (const std::string md : {"sha256", "sha384"}) {
        SCOPED_TRACE(md);
        const fs::path p7s = *dir_ / "large.p7s";
        test::runOk({"openssl", "cms", "-sign", "-binary", "-outform", "DER", "-in", content,
                     "-signer", pki.rsaSigner.certPem, "-inkey", pki.rsaSigner.keyPem, "-md", md,
                     "-out", p7s});
        const SignatureVerifier::Result r = SignatureVerifier::verifyCAdES(p7s, content);
        EXPECT_TRUE(r.valid) << r.error;
        const SignatureVerifier::Result c = SignatureVerifier::verifyCAdES(p7s, changed);
        EXPECT_FALSE(c.valid);
        EXPECT_EQ(c.error, localizedFormat("core_verify_modified_after_signing"));
    }
}

TEST_F(SignatureVerifierTest, DetachedSignatureSpecialCases) {
    const TestPki& pki = TestPki::shared();
    const fs::path content = write("data.bin", asBytes("payload"));
    const fs::path p7s = *dir_ / "special.p7s";

    // Two signers: both counted, the first one decides.
    test::runOk({"openssl", "cms", "-sign", "-binary", "-outform", "DER", "-in", content, "-signer",
                 pki.ecSigner.certPem, "-inkey", pki.ecSigner.keyPem, "-signer",
                 pki.rsaSigner.certPem, "-inkey", pki.rsaSigner.keyPem, "-out", p7s});
    SignatureVerifier::Result r = SignatureVerifier::verifyCAdES(p7s, content);
    EXPECT_TRUE(r.valid) << r.error;
    EXPECT_EQ(r.signatureCount, 2);
    EXPECT_EQ(r.signerName, "Mehmet \u00d6z");

    // RSA-PSS over SHA-1 is not accepted: the failure says why in words, naming the method.
    test::runOk({"openssl", "cms", "-sign", "-binary", "-outform", "DER", "-in", content, "-signer",
                 pki.rsaSigner.certPem, "-inkey", pki.rsaSigner.keyPem, "-md", "sha1", "-keyopt",
                 "rsa_padding_mode:pss", "-out", p7s});
    r = SignatureVerifier::verifyCAdES(p7s, content);
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(r.error, localizedFormat("core_verify_failed",
                                       localizedFormat("core_verify_unsupported_algorithm",
                                                       "1.2.840.113549.1.1.10")));

    // An expired certificate still verifies; the record says it is out of its validity.
    test::runOk({"openssl", "cms", "-sign", "-binary", "-outform", "DER", "-in", content, "-signer",
                 pki.expired.certPem, "-inkey", pki.expired.keyPem, "-out", p7s});
    r = SignatureVerifier::verifyCAdES(p7s, content);
    EXPECT_TRUE(r.valid) << r.error;
    EXPECT_FALSE(r.certificateInValidity);
    ASSERT_TRUE(r.certificateNotAfter);
    EXPECT_LT(*r.certificateNotAfter, std::chrono::system_clock::now());

    // PEM is not accepted; garbage and missing files end in a failure text.
    test::runOk({"openssl", "cms", "-sign", "-binary", "-outform", "PEM", "-in", content, "-signer",
                 pki.rsaSigner.certPem, "-inkey", pki.rsaSigner.keyPem, "-out", p7s});
    for (const fs::path& bad : {p7s, write("garbage.p7s", asBytes("\x30\x80\x02\x01")),
                                write("empty.p7s", Bytes{}), content, *dir_ / "missing.p7s"}) {
        r = SignatureVerifier::verifyCAdES(bad, content);
        EXPECT_FALSE(r.valid) << bad;
        EXPECT_NE(r.error, "") << bad;
    }
    r = SignatureVerifier::verifyCAdES(p7s, *dir_ / "missing.txt");
    EXPECT_FALSE(r.valid);
}

TEST_F(SignatureVerifierTest, OwnCmsSignatureVerifies) {
    const TestPki& pki = TestPki::shared();
    const Bytes data = asBytes("imzalanacak belge");
    for (const TestPki::Identity* id : {&pki.rsaSigner, &pki.ecSigner}) {
        const bool ec = id == &pki.ecSigner;
        const auto when = std::chrono::system_clock::now();
        const Bytes cms = CMSSigner::sign(data, id->der, ec, false, when, nullptr,
                                          [&](ByteView d) { return signDigest(id->keyPem, d); });
        const SignatureVerifier::Result r =
            SignatureVerifier::verifyCAdES(write("own.p7s", cms), write("own.txt", data));
        EXPECT_TRUE(r.valid) << r.error;
        ASSERT_TRUE(r.signingTime);
        EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*r.signingTime),
                  std::chrono::floor<std::chrono::seconds>(when));
    }
}

TEST(SignatureVerifierHelpers, Algorithms) {
    EXPECT_EQ(SignatureVerifier::secAlgorithm("1.2.840.113549.1.1.1", "2.16.840.1.101.3.4.2.3"),
              SignatureScheme::rsaPkcs1Sha512);
    EXPECT_EQ(SignatureVerifier::secAlgorithm("1.2.840.10045.4.3.3", "2.16.840.1.101.3.4.2.1"),
              SignatureScheme::ecdsaSha384);
    EXPECT_EQ(SignatureVerifier::secAlgorithm("1.2.840.113549.1.1.10", "2.16.840.1.101.3.4.2.1"),
              std::nullopt);
    // Written out here rather than taken from the named constants, so that a wrong constant
    // shows.
    const struct {
        std::string_view oid;
        DigestAlgorithm expected;
    } digests[] = {
        {"", DigestAlgorithm::sha256},
        {"1.3.14.3.2.26", DigestAlgorithm::sha1},
        {"2.16.840.1.101.3.4.2.1", DigestAlgorithm::sha256},
        {"2.16.840.1.101.3.4.2.2", DigestAlgorithm::sha384},
        {"2.16.840.1.101.3.4.2.3", DigestAlgorithm::sha512},
        {"2.16.840.1.101.3.4.2.4", DigestAlgorithm::sha256},  // SHA-224: not one of ours
        {"1.2.840.113549.2.5", DigestAlgorithm::sha256},      // MD5
    };
    for (const auto& c : digests) {
        EXPECT_EQ(SignatureVerifier::digestAlgorithm(c.oid), c.expected) << c.oid;
    }
}

}  // namespace
}  // namespace tavremul

// ---- every signer, and what changed after each ----

namespace tavremul {
namespace {

// A signature of ours over `pdf` by `id`, with its stamp (when `stampTop` is given) at the left
// of the page and that many points from its top edge.
Bytes signedWithStamp(const Bytes& pdf, const TestPki::Identity& id, std::optional<double> stampTop,
                      bool printedOnly = false) {
    PdfIncremental::Request request;
    request.signerName = "test";
    request.signingTime = std::chrono::system_clock::now();
    request.appearance.visible = stampTop.has_value();
    request.appearance.page = SignatureAppearance::PageChoice::first;
    if (stampTop) {
        request.appearance.x = 16.0 / 300;
        request.appearance.y = *stampTop / 200;
        request.stampContent = asBytes("0 0 1 rg 0 0 268 74 re f\n");
    }
    const bool ec = &id == &TestPki::shared().ecSigner;
    PdfIncremental::PreparedPdf prepared = PdfIncremental::prepare(pdf, request);
    if (printedOnly) {
        // The stamp's widget kept off the screen but printed (NoView and Print, Locked).
        std::string t = asText(prepared.data);
        const std::size_t flags = t.find("/F 132", pdf.size());
        EXPECT_NE(flags, std::string::npos);
        if (flags != std::string::npos) t.replace(flags, 6, "/F 164");
        prepared.data = asBytes(t);
    }
    return prepared.filled(
        CMSSigner::sign(prepared.signedBytes(), id.der, ec, false, request.signingTime, nullptr,
                        [&](ByteView digest) { return signDigest(id.keyPem, digest); }));
}

// minimalPdf() certified (/DocMDP /P 2) by an invisible signature of `id`: the update is written
// by hand, since our own signing makes approval signatures only.
Bytes certifiedBy(const TestPki::Identity& id) {
    const std::string zeros(16384, '0');
    const std::string placeholder = "[0 0000000000 0000000000 0000000000]";
    std::string file = asText(test::appendUpdate(
        minimalPdf(),
        {{1,
          "<</Type/Catalog/Pages 2 0 R/AcroForm <</Fields [7 0 R] /SigFlags 3>> "
          "/Perms <</DocMDP 6 0 R>>>>"},
         {3,
          "<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 200]/Contents 4 0 R"
          "/Resources<</Font<</F1 5 0 R>>>>/Annots [7 0 R]>>"},
         {6, "<</Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached /ByteRange " +
                 placeholder + " /Contents <" + zeros +
                 "> /M (D:20261201120000Z) /Reference [<</Type /SigRef /TransformMethod /DocMDP "
                 "/TransformParams <</Type /TransformParams /P 2 /V /1.2>>>>]>>"},
         {7,
          "<</Type /Annot /Subtype /Widget /FT /Sig /T (Onay) /V 6 0 R /Rect [0 0 0 0] /F 132 "
          "/P 3 0 R>>"}}));
    const std::size_t range = file.find(placeholder);
    const std::size_t start = file.find('<', range);
    const std::size_t end = start + zeros.size() + 2;
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "[0 %010zu %010zu %010zu]", start, end,
                  file.size() - end);
    file.replace(range, placeholder.size(), numbers);
    const std::string signedBytes = file.substr(0, start) + file.substr(end);
    const bool ec = &id == &TestPki::shared().ecSigner;
    const Bytes cms =
        CMSSigner::sign(asBytes(signedBytes), id.der, ec, false, std::chrono::system_clock::now(),
                        nullptr, [&](ByteView digest) { return signDigest(id.keyPem, digest); });
    const std::string hex = hexString(cms);
    file.replace(start + 1, hex.size(), hex);
    return asBytes(file);
}

TEST_F(SignatureVerifierTest, EverySignerIsListedWithWhatChangedAfterIt) {
    const TestPki& pki = TestPki::shared();
    // The page's text runs along y 92..126 from x 20; a stamp 50 points from the top covers
    // y 76..150, one 126 points from the top y 0..74.
    struct Case {
        const char* what;
        bool certified;
        double stampTop;
        bool covers;
        bool printedOnly = false;
    };
    for (const Case& c :
         {Case{"approval, stamp over the text", false, 50, true},
          Case{"approval, stamp on blank paper", false, 126, false},
          Case{"certified, stamp over the text", true, 50, true},
          Case{"certified, stamp on blank paper", true, 126, false},
          // Off the screen but on paper: a printout shows it over the text.
          Case{"approval, printed-only stamp over the text", false, 50, true, true}}) {
        SCOPED_TRACE(c.what);
        const Bytes first = c.certified
                                ? certifiedBy(pki.rsaSigner)
                                : signedWithStamp(minimalPdf(), pki.rsaSigner, std::nullopt);
        const fs::path path = write(
            "two-signers.pdf", signedWithStamp(first, pki.ecSigner, c.stampTop, c.printedOnly));
        const SignatureVerifier::Result r = SignatureVerifier::verifyPDF(path);

        EXPECT_EQ(r.signatureCount, 2);
        EXPECT_EQ(r.signerName, "Mehmet \u00d6z");  // the newest signature's, as before
        ASSERT_EQ(r.signatures.size(), 2u);
        const auto& older = r.signatures[0];
        const auto& newer = r.signatures[1];
        EXPECT_EQ(older.signerName, "Ay\u015fe Y\u0131lmaz");
        EXPECT_EQ(older.serial, serialOf(pki.rsaSigner.certPem));
        EXPECT_EQ(newer.signerName, "Mehmet \u00d6z");
        EXPECT_EQ(newer.serial, serialOf(pki.ecSigner.certPem));
        EXPECT_EQ(older.certifying, c.certified);
        EXPECT_FALSE(newer.certifying);
        // The certified signer's promise no longer holds once a stamp covers what it certified.
        EXPECT_EQ(older.intact, !(c.certified && c.covers));
        EXPECT_TRUE(newer.intact);
        EXPECT_FALSE(older.documentTimestamp);
        EXPECT_TRUE(older.signingTime);
        EXPECT_EQ(newer.changedAfter, "");
        EXPECT_EQ(newer.error, "");

        const std::string note =
            localizedFormat("core_verify_stamp_over_signed_content", "1", "Mehmet \u00d6z");
        EXPECT_EQ(older.changedAfter, c.covers ? note : "");
        if (!c.covers) {
            EXPECT_TRUE(r.valid) << r.error;
            EXPECT_EQ(r.notice, "");
            EXPECT_EQ(older.error, "");
        } else if (!c.certified) {
            // The newest signature holds; the earlier signer signed a page that no longer shows.
            EXPECT_TRUE(r.valid) << r.error;
            EXPECT_EQ(r.error, "");
            EXPECT_EQ(older.error, "");
            EXPECT_EQ(r.notice, localizedFormat("core_verify_shown_changed_after",
                                                "Ay\u015fe Y\u0131lmaz", note));
        } else {
            // The certification promised the content as certified.
            EXPECT_FALSE(r.valid);
            EXPECT_TRUE(r.broken);
            EXPECT_NE(older.error.find(note), std::string::npos) << older.error;
            EXPECT_NE(r.error.find(note), std::string::npos) << r.error;
            EXPECT_EQ(r.notice, "");
        }
    }
}

TEST_F(SignatureVerifierTest, SignaturesOfPdfsigAreListedToo) {
    const SignatureVerifier::Result r = SignatureVerifier::verifyPDF(*dir_ / "twice.pdf");
    ASSERT_EQ(r.signatures.size(), 2u);
    EXPECT_EQ(r.signatures[0].signerName, "Ay\u015fe Y\u0131lmaz");
    EXPECT_EQ(r.signatures[1].signerName, "Zeynep Kaya");
    for (const auto& s : r.signatures) {
        EXPECT_TRUE(s.intact);
        EXPECT_EQ(s.changedAfter, "");
    }
    // Damaged signed content: each entry says so; the fields above stay the newest signature's.
    std::string t = asText(test::readFile(*dir_ / "twice.pdf"));
    ASSERT_NE(t.find("Sozlesme"), std::string::npos);
    t[t.find("Sozlesme")] = 'X';
    const SignatureVerifier::Result damaged =
        SignatureVerifier::verifyPDF(write("dmg.pdf", asBytes(t)));
    EXPECT_FALSE(damaged.valid);
    ASSERT_EQ(damaged.signatures.size(), 2u);
    for (const auto& s : damaged.signatures) {
        EXPECT_FALSE(s.intact);
        EXPECT_NE(s.error, "");
    }
    EXPECT_EQ(damaged.signerName, "Zeynep Kaya");
}

}  // namespace
}  // namespace tavremul
