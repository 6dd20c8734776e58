// The signing self-test's generated inputs, read back by independent readers: OpenSSL for the
// certificate, qpdf and poppler for the PDFs, libpng for the image.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <png.h>

#include <ctime>
#include <memory>
#include <regex>

#include "TestSupport.h"
#include "app/selfcheck/SigningSelfTest.h"
#include "foundation/Digest.h"
#include "pdf/Flate.h"

using namespace tavremul;
using namespace tavremul::test;
namespace SelfTest = tavremul::selfcheck::SigningSelfTest;

namespace {

using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

Certificate parse(const Bytes& der) {
    const unsigned char* p = der.data();
    Certificate cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    if (cert && p != der.data() + der.size()) cert.reset();
    return cert;
}

std::time_t asTime(const ASN1_TIME* time) {
    std::tm t{};
    EXPECT_EQ(ASN1_TIME_to_tm(time, &t), 1);
    return timegm(&t);
}

// Whether a raw r‖s value (two halves) verifies over the digest with the certificate's key.
bool verifiesRaw(X509* cert, const Bytes& digest, const Bytes& raw) {
    const int half = static_cast<int>(raw.size() / 2);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), half, nullptr),
                   BN_bin2bn(raw.data() + half, half, nullptr));
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(X509_get0_pubkey(cert), nullptr);
    const bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
                    EVP_PKEY_verify(ctx, der, static_cast<std::size_t>(length), digest.data(),
                                    digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_free(der);
    return ok;
}

std::string asText(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// Version 3, self-issued, the fixed validity and critical key usage, and a signature that OpenSSL
// verifies with the certificate's own P-384 key; the test identity signs raw r‖s values that the
// same key verifies.
TEST(SigningTestInputs, CertificateAndTestIdentity) {
    const auto key = SelfTest::newKey();
    const std::time_t before = std::time(nullptr);
    const SignerIdentity identity = SelfTest::testIdentity(key);
    const std::time_t after = std::time(nullptr);

    Certificate cert = parse(identity.certificateDER);
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_get_version(cert.get()), 2);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())),
              0);
    char cn[128] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "Tavremul Test İmzacı");
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 1);
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(cert.get())), 384);
    EXPECT_EQ(X509_get_key_usage(cert.get()),
              static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION));
    EXPECT_EQ(X509_EXTENSION_get_critical(
                  X509_get_ext(cert.get(), X509_get_ext_by_NID(cert.get(), NID_key_usage, -1))),
              1);
    const std::time_t notBefore = asTime(X509_get0_notBefore(cert.get()));
    EXPECT_GE(notBefore, before - 3600);
    EXPECT_LE(notBefore, after - 3600);
    EXPECT_EQ(asTime(X509_get0_notAfter(cert.get())) - notBefore, 3600 + 2592000);

    EXPECT_TRUE(identity.isEC);
    EXPECT_EQ(identity.ownerName, "Tavremul Test İmzacı");
    const Bytes digest = Digest::sha256(Bytes{1, 2, 3});
    const Bytes raw = identity.signHash(digest);
    ASSERT_EQ(raw.size(), 96u);
    EXPECT_TRUE(verifiesRaw(cert.get(), digest, raw));
    EXPECT_FALSE(verifiesRaw(cert.get(), Digest::sha256(Bytes{1, 2, 4}), raw));
}

// Serials are 8 random non-zero bytes: with a 0x00 in front exactly when the first byte has its
// top bit set. Enough certificates are made to see both forms.
TEST(SigningTestInputs, SerialsAreEightNonZeroBytes) {
    const auto key = SelfTest::newKey();
    bool padded = false, plain = false;
    for (int i = 0; i < 64 && !(padded && plain); ++i) {
        Certificate cert = parse(SelfTest::selfSignedCertificate(key.get(), "x"));
        ASSERT_TRUE(cert);
        const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
        Bytes magnitude(static_cast<std::size_t>(ASN1_STRING_length(serial)));
        std::copy_n(ASN1_STRING_get0_data(serial), magnitude.size(), magnitude.begin());
        ASSERT_EQ(magnitude.size(), 8u);  // OpenSSL hands out the magnitude without the 0x00
        for (std::uint8_t b : magnitude) EXPECT_NE(b, 0);
        (magnitude[0] & 0x80 ? padded : plain) = true;
    }
    EXPECT_TRUE(padded && plain);
}

// Two pages that qpdf finds sound and poppler reads as the fixed line with its page number, in
// Helvetica with the Turkish letters intact.
TEST(SigningTestInputs, TestPdfReadsBack) {
    TempDir dir;
    writeFile(dir / "test.pdf", SelfTest::testPDF(2));
    EXPECT_EQ(run({"qpdf", "--check", (dir / "test.pdf").string()}).exitCode, 0);
    const std::string info = run({"pdfinfo", (dir / "test.pdf").string()}).out;
    EXPECT_TRUE(std::regex_search(info, std::regex("\nPages: +2\n"))) << info;
    for (int page : {1, 2}) {
        const std::string text = runOk({"pdftotext", "-f", std::to_string(page), "-l",
                                        std::to_string(page), (dir / "test.pdf").string(), "-"})
                                     .out;
        EXPECT_NE(text.find("Tavremul PAdES sınaması — sayfa " + std::to_string(page)),
                  std::string::npos)
            << text;
    }
    EXPECT_NE(runOk({"pdffonts", (dir / "test.pdf").string()}).out.find("Helvetica"),
              std::string::npos);
}

// The fixed layout of the cross-reference-stream file: offsets, rows and predictor; qpdf reads
// it through the object stream.
TEST(SigningTestInputs, XrefStreamPdfLayout) {
    const Bytes pdf = SelfTest::xrefStreamPDF();
    const std::string text = asText(pdf);
    EXPECT_EQ(text.substr(0, 19), "%PDF-1.5\n%âãÏÓ\n");
    EXPECT_EQ(text.substr(19, 8), "4 0 obj\n");
    EXPECT_EQ(text.substr(19 + 8, 15), "<</Length 68>>\n");
    EXPECT_EQ(text.substr(135, 8), "5 0 obj\n");
    EXPECT_EQ(text.substr(135 + 8, 30), "<</Type /ObjStm /N 3 /First 14");
    const std::size_t six = text.find("6 0 obj\n");
    ASSERT_NE(six, std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 6 - std::to_string(six).size() - 11),
              "startxref\n" + std::to_string(six) + "\n%%EOF\n");

    // The cross-reference stream inflates to seven filtered rows of four bytes.
    const std::size_t start = text.find("stream\n", six) + 7;
    const std::size_t end = text.rfind("\nendstream");
    const Bytes rows = Flate::inflate(ByteView(pdf.data() + start, end - start));
    ASSERT_EQ(rows.size(), 35u);
    Bytes above(4, 0);
    std::vector<Bytes> decoded;
    for (std::size_t r = 0; r < 7; ++r) {
        EXPECT_EQ(rows[r * 5], 2);
        Bytes row(4);
        for (std::size_t i = 0; i < 4; ++i)
            row[i] = static_cast<std::uint8_t>(rows[r * 5 + 1 + i] + above[i]);
        decoded.push_back(row);
        above = row;
    }
    EXPECT_EQ(decoded[0], (Bytes{0, 0, 0, 0xFF}));
    EXPECT_EQ(decoded[3], (Bytes{2, 0, 5, 2}));
    EXPECT_EQ(decoded[4], (Bytes{1, 0, 0x13, 0}));
    EXPECT_EQ(decoded[5], (Bytes{1, 0, 0x87, 0}));
    EXPECT_EQ(decoded[6], (Bytes{1, static_cast<std::uint8_t>(six >> 8),
                                 static_cast<std::uint8_t>(six & 0xFF), 0}));

    TempDir dir;
    writeFile(dir / "x.pdf", pdf);
    ProcessResult check = run({"qpdf", "--check", (dir / "x.pdf").string()});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    EXPECT_NE(runOk({"qpdf", "--show-object=3", (dir / "x.pdf").string()}).out.find("/Page"),
              std::string::npos);
}

// 600 x 240, transparent corners, an opaque dark blue stroke through its start point.
TEST(SigningTestInputs, HandSignatureImage) {
    const Bytes png = SelfTest::testHandSignaturePNG();
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
    EXPECT_EQ(image.width, 600u);
    EXPECT_EQ(image.height, 240u);
    image.format = PNG_FORMAT_RGBA;
    Bytes pixels(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
    const auto at = [&](int x, int row) {
        return &pixels[static_cast<std::size_t>((row * 600 + x) * 4)];
    };
    for (auto [x, row] : {std::pair{0, 0}, {599, 0}, {0, 239}, {599, 239}})
        EXPECT_EQ(at(x, row)[3], 0) << x << "," << row;
    // The pen starts at (30, 80) from the bottom left: row 160 from the top.
    const std::uint8_t* start = at(30, 159);
    EXPECT_EQ(start[3], 255);
    EXPECT_LT(start[0], 40);
    EXPECT_LT(start[1], 60);
    EXPECT_GT(start[2], 120);
    // It ends at (570, 150); nothing is drawn far from the stroke.
    EXPECT_EQ(at(570, 89)[3], 255);
    EXPECT_EQ(at(300, 230)[3], 0);
}
