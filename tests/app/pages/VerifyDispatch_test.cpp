// Which verifier a file goes to: by its extension in any letter case, ".p7s" against the file
// it names (or a clear error when that is missing), ".udf" through its ".xsig" or ".p7s"
// companion before its own package, and everything else to the PDF verifier. The samples are
// signed by our own signer and by pdfsig, openssl cms and xmlsec1.

#include <gtest/gtest.h>

#include "PagesTestEnvironment.h"
#include "SignedSamples.h"
#include "TestSupport.h"
#include "app/pages/VerifyDispatch.h"
#include "foundation/Localization.h"
#include "verify/XmlSignatureVerifier.h"

namespace tavremul {
namespace {

namespace fs = std::filesystem;
namespace samples = test::samples;
using pages::VerifyDispatch::extensionOf;
using pages::VerifyDispatch::verify;
using SignatureVerifier::Result;

class VerifyDispatchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { samples::folder(); }

    test::TempDir dir;
};

// The same verdict and signer: the dispatcher ran that verifier on that file.
void expectSame(const Result& got, const Result& expected) {
    EXPECT_EQ(got.valid, expected.valid);
    EXPECT_EQ(got.error, expected.error);
    EXPECT_EQ(got.signerName, expected.signerName);
    EXPECT_EQ(got.serial, expected.serial);
    EXPECT_EQ(got.signatureCount, expected.signatureCount);
}

TEST(VerifyDispatch, AcceptsTheEightExtensionsInOrder) {
    EXPECT_EQ(pages::VerifyDispatch::verifiableExtensions(),
              (std::vector<std::string>{".pdf", ".p7s", ".xsig", ".odt", ".ods", ".odp", ".odg",
                                        ".udf"}));
}

TEST(VerifyDispatch, ExtensionIsTheLastOneInLowerCase) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Belge.P7S", ".p7s"},       {"REPORT.PDF", ".pdf"}, {"a.pdf.p7s", ".p7s"},
        {"notes.txt", ".txt"},       {"README", ""},         {".hidden.pdf", ".pdf"},
        {"klas\u00f6r.d/dosya", ""}, {"dava.UdF", ".udf"},   {"nokta.", ""},
        {"IMZA.XSIG", ".xsig"},  // 'I' lowers to 'i' under every locale, Turkish too
    };
    for (const auto& [name, ext] : cases) {
        EXPECT_EQ(extensionOf(fs::path("/tmp") / name), ext) << name;
        EXPECT_EQ(pages::VerifyDispatch::isVerifiable(fs::path(name)),
                  ext == ".pdf" || ext == ".p7s" || ext == ".udf" || ext == ".xsig")
            << name;
    }
}

TEST_F(VerifyDispatchTest, EachKindGoesToItsVerifierWhateverTheLetterCase) {
    samples::copy(dir.path(), {{samples::foreignPdf, "REPORT.PDF"},
                               {samples::ourPdf, "imzali.pdf"},
                               {samples::contract, "SOZLESME.TXT"},
                               {samples::contractP7s, "SOZLESME.TXT.P7S"},
                               {samples::foreignXsig, "xmlsec.XSIG"},
                               {samples::ourOdt, "dilekce.ODT"},
                               {samples::notes, "notes.txt"},
                               {samples::plainPdf, "README"}});
    struct Case {
        const char* file;
        bool valid;
        std::string signer;
    };
    const std::vector<Case> cases = {
        {"REPORT.PDF", true, samples::pdfsigName},    {"imzali.pdf", true, samples::rsaName},
        {"SOZLESME.TXT.P7S", true, samples::rsaName}, {"xmlsec.XSIG", true, samples::ecName},
        {"dilekce.ODT", true, samples::ecName},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Result r = verify(dir / c.file);
        EXPECT_EQ(r.valid, c.valid);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.signerName, c.signer);
    }
    expectSame(verify(dir / "SOZLESME.TXT.P7S"),
               SignatureVerifier::verifyCAdES(dir / "SOZLESME.TXT.P7S", dir / "SOZLESME.TXT"));
    expectSame(verify(dir / "xmlsec.XSIG"), SignatureVerifier::verifyXML(dir / "xmlsec.XSIG"));
    expectSame(verify(dir / "dilekce.ODT"), SignatureVerifier::verifyODF(dir / "dilekce.ODT"));

    // Handed in directly, files of other kinds go to the PDF verifier, which refuses them.
    for (const char* other : {"notes.txt", "README"}) {
        SCOPED_TRACE(other);
        const Result r = verify(dir / other);
        EXPECT_FALSE(r.valid);
        EXPECT_NE(r.error, "");
        expectSame(r, SignatureVerifier::verifyPDF(dir / other));
    }
}

TEST_F(VerifyDispatchTest, DetachedSignatureWithoutItsFileSaysWhichFileIsMissing) {
    samples::copy(dir.path(), {{samples::orphanP7s, "x.pdf.p7s"}});
    const Result r = verify(dir / "x.pdf.p7s");
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(r.signatureCount, 0);
    EXPECT_EQ(r.signerName, "");
    EXPECT_EQ(r.issuer, "");
    EXPECT_EQ(r.serial, "");
    EXPECT_FALSE(r.signingTime);
    EXPECT_FALSE(r.certificateNotAfter);
    EXPECT_FALSE(r.certificateInValidity || r.longTermData || r.documentTimestamp);
    EXPECT_EQ(r.error, localizedFormat("core_verify_original_missing", "x.pdf"));
    EXPECT_NE(r.error.find("x.pdf"), std::string::npos);

    // With its file beside it, the same signature verifies against that file.
    samples::copy(dir.path(), {{samples::contract, "x.pdf"}});
    const Result found = verify(dir / "x.pdf.p7s");
    EXPECT_TRUE(found.valid) << found.error;
    EXPECT_EQ(found.signerName, samples::rsaName);
}

TEST_F(VerifyDispatchTest, ADetachedSignatureOverAChangedFileIsNotValid) {
    samples::copy(dir.path(), {{samples::changed, samples::changed},
                               {samples::changedP7s, samples::changedP7s}});
    const Result r = verify(dir / samples::changedP7s);
    EXPECT_FALSE(r.valid);
    expectSame(r,
               SignatureVerifier::verifyCAdES(dir / samples::changedP7s, dir / samples::changed));
}

// dava.udf is signed twice beside it: as "dava.udf.xsig" by the EC signer and as "dava.udf.p7s"
// by the RSA signer; the signer named in the result tells which was verified.
TEST_F(VerifyDispatchTest, UdfPrefersItsXsigThenItsP7sThenItsOwnPackage) {
    const fs::path both = dir / "both", p7sOnly = dir / "p7s", none = dir / "none";
    for (const fs::path& d : {both, p7sOnly, none}) fs::create_directory(d);
    samples::copy(both, {{samples::udf, "f.udf"},
                         {samples::udfXsig, "f.udf.xsig"},
                         {samples::udfP7s, "f.udf.p7s"}});
    samples::copy(p7sOnly, {{samples::udf, "f.udf"}, {samples::udfP7s, "f.udf.p7s"}});
    samples::copy(none, {{samples::udf, "F.UDF"}});

    const Result xml = verify(both / "f.udf");
    EXPECT_TRUE(xml.valid) << xml.error;
    EXPECT_EQ(xml.signerName, samples::ecName);
    expectSame(xml, SignatureVerifier::verifyXML(both / "f.udf.xsig"));

    const Result cades = verify(p7sOnly / "f.udf");
    EXPECT_TRUE(cades.valid) << cades.error;
    EXPECT_EQ(cades.signerName, samples::rsaName);
    expectSame(cades, SignatureVerifier::verifyCAdES(p7sOnly / "f.udf.p7s", p7sOnly / "f.udf"));

    const Result package = verify(none / "F.UDF");
    EXPECT_FALSE(package.valid);
    EXPECT_EQ(package.error, localizedFormat("core_verify_no_odf_signature"));
    expectSame(package, SignatureVerifier::verifyODF(none / "F.UDF"));

    // A folder standing where the companion would be counts as one: the XML verifier then
    // reports that it cannot read it, rather than falling back to another signature.
    fs::create_directory(none / "F.UDF.xsig");
    EXPECT_NE(verify(none / "F.UDF").error, localizedFormat("core_verify_no_odf_signature"));
}

}  // namespace
}  // namespace tavremul
