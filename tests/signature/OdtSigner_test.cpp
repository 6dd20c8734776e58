#include "signature/OdtSigner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "XmlSignatureFixture.h"
#include "foundation/Localization.h"
#include "foundation/ZipPackage.h"
#include "signature/SigningError.h"
#include "signature/XAdESSigner.h"

namespace tavremul {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test::TestPki;
using test::XmlDoc;

// An OpenDocument text made by LibreOffice from a plain text, once per process, with the
// LibreOffice profile it used (kept for the later conversion checks).
struct LibreOfficeDocument {
    test::TempDir dir;
    fs::path odt;
    std::string profile;
    LibreOfficeDocument() {
        profile = "-env:UserInstallation=file://" + (dir / "profile").string();
        test::writeFile(dir / "belge.txt",
                        std::string("Merhaba d\xC3\xBCnya\n\xC4\xB0kinci satır\n"));
        test::run({"soffice", "--headless", profile, "--convert-to", "odt", "--outdir",
                   dir.path().string(), (dir / "belge.txt").string()});
        odt = dir / "belge.odt";
    }
    static const LibreOfficeDocument& shared() {
        static const LibreOfficeDocument document;
        return document;
    }
};

// Lines of a command's output.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A zip written by Python's zipfile: "name=content" items in file order, "mimetype" and folders
// stored, the rest deflated; with `reverseDirectory` the central directory lists the entries in
// the opposite order.
void makeZip(const fs::path& out, const std::vector<std::string>& items,
             bool reverseDirectory = false) {
    static const char* script = R"(
import struct, sys, zipfile
out, reverse, items = sys.argv[1], sys.argv[2] == '1', sys.argv[3:]
with zipfile.ZipFile(out, 'w') as z:
    for item in items:
        name, _, content = item.partition('=')
        stored = name == 'mimetype' or name.endswith('/')
        z.writestr(zipfile.ZipInfo(name), content.encode(),
                   compress_type=zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED)
if reverse:
    data = open(out, 'rb').read()
    end = data.rfind(b'PK\x05\x06')
    size, offset = struct.unpack('<II', data[end + 12:end + 20])
    directory, records, p = data[offset:offset + size], [], 0
    while p < len(directory):
        n, e, c = struct.unpack('<HHH', directory[p + 28:p + 34])
        records.append(directory[p:p + 46 + n + e + c])
        p += 46 + n + e + c
    open(out, 'wb').write(data[:offset] + b''.join(reversed(records)) + data[offset + size:])
)";
    std::vector<std::string> argv = {test::python(), "-c", script, out.string(),
                                     reverseDirectory ? "1" : "0"};
    argv.insert(argv.end(), items.begin(), items.end());
    test::runOk(argv);
}

std::string entryText(const fs::path& zip, const std::string& name) {
    return test::runOk({"unzip", "-p", zip.string(), name}).out;
}

// Extracts the package and verifies its signature with xmlsec1 run from the package root, where
// the relative references of the signature resolve.
test::ProcessResult verifyExtracted(const fs::path& package, const fs::path& folder,
                                    const std::function<void()>& tamper = {}) {
    fs::remove_all(folder);
    test::runOk({"unzip", "-q", package.string(), "-d", folder.string()});
    if (tamper) tamper();
    return test::xmlsecVerify(
        folder / "META-INF" / "documentsignatures.xml",
        {"--id-attr:Id", "http://uri.etsi.org/01903/v1.3.2#:SignedProperties"}, {}, folder);
}

struct KeyCase {
    const char* name;
    bool isEC;
};

class OdtSignerKeys : public ::testing::TestWithParam<KeyCase> {};

// A LibreOffice document signed into META-INF/documentsignatures.xml: the package stays sound
// for unzip and LibreOffice, mimetype stays first and stored, the manifest is untouched, every
// content entry is referenced with the digest of its bytes, and xmlsec1 verifies the signature.
TEST_P(OdtSignerKeys, SignsALibreOfficeDocument) {
    const LibreOfficeDocument& doc = LibreOfficeDocument::shared();
    ASSERT_TRUE(fs::exists(doc.odt));
    const TestPki::Identity& id =
        GetParam().isEC ? TestPki::shared().ecSigner : TestPki::shared().rsaSigner;
    const SignerIdentity signer = test::softwareIdentity(id, GetParam().isEC);
    test::TempDir dir;
    const fs::path target = dir / "belge_imzali.odt";
    const auto when = sys_days(2024y / 3 / 5) + 14h + 7min + 9s;
    OdtSigner::sign(doc.odt, target, signer, when);

    test::runOk({"unzip", "-tq", target.string()});
    const Bytes bytes = test::readFile(target);
    ASSERT_GT(bytes.size(), 38u);
    EXPECT_EQ(u32(bytes, 0), 0x04034b50u);
    EXPECT_EQ(u16(bytes, 8), 0u);  // stored
    EXPECT_EQ(toString(ByteView(bytes).subspan(30, 8)), "mimetype");
    EXPECT_EQ(entryText(target, "META-INF/manifest.xml"),
              entryText(doc.odt, "META-INF/manifest.xml"));

    const std::vector<std::string> names =
        lines(test::runOk({"unzip", "-Z1", target.string()}).out);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "META-INF/documentsignatures.xml");
    std::vector<std::string> expectedUris, expectedDigests;
    for (const std::string& name : lines(test::runOk({"unzip", "-Z1", doc.odt.string()}).out)) {
        if (name == "mimetype" || name.back() == '/') continue;
        expectedUris.push_back(name);
        expectedDigests.push_back(test::opensslSha256Base64(toBytes(entryText(doc.odt, name))));
    }
    ASSERT_GE(expectedUris.size(), 4u);

    const std::string xml = entryText(target, "META-INF/documentsignatures.xml");
    EXPECT_EQ(xml.rfind("<document-signatures xmlns=\"urn:oasis:names:tc:opendocument:xmlns:"
                        "digitalsignature:1.0\" version=\"1.2\"><Signature",
                        0),
              0u);
    XmlDoc parsed(xml);
    const std::string sig = "/odf:document-signatures/ds:Signature";
    EXPECT_TRUE(std::regex_match(parsed.text(sig + "/@Id"), std::regex("ID_[0-9a-f]{32}")));
    const std::vector<std::string> uris =
        parsed.texts(sig + "/ds:SignedInfo/ds:Reference[not(@Type)]/@URI");
    EXPECT_EQ(uris, expectedUris);
    EXPECT_EQ(parsed.texts(sig + "/ds:SignedInfo/ds:Reference[not(@Type)]/ds:DigestValue"),
              expectedDigests);
    EXPECT_EQ(parsed.text(sig + "/ds:SignedInfo/ds:Reference[@Type]/@URI"),
              "#" + parsed.text(sig + "/@Id") + "_SignedProperties");
    const std::string props = sig +
                              "/ds:Object/xades:QualifyingProperties/xades:SignedProperties/"
                              "xades:SignedSignatureProperties/";
    EXPECT_EQ(parsed.text(props + "xades:SigningTime"), "2024-03-05T14:07:09Z");
    const std::string cert = props + "xades:SigningCertificate/xades:Cert/";
    EXPECT_EQ(parsed.text(cert + "xades:CertDigest/ds:DigestValue"),
              test::opensslSha256Base64(id.der));
    EXPECT_EQ(parsed.text(cert + "xades:IssuerSerial/ds:X509IssuerName"),
              "CN=Tavremul Test Root, O=Tavremul Test, C=TR");
    EXPECT_EQ(parsed.text(cert + "xades:IssuerSerial/ds:X509SerialNumber"),
              test::opensslDecimalSerial(id.certPem));
    if (GetParam().isEC) {
        EXPECT_EQ(test::opensslBase64Decode(parsed.text(sig + "/ds:SignatureValue")).size(), 64u);
    }

    test::ProcessResult ok = verifyExtracted(target, dir / "x");
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    test::ProcessResult changed = verifyExtracted(target, dir / "x", [&] {
        std::string content = test::readText(dir / "x" / "content.xml");
        content.back() = content.back() == ' ' ? '\n' : ' ';
        test::writeFile(dir / "x" / "content.xml", content);
    });
    EXPECT_NE(changed.exitCode, 0);

    // LibreOffice opens the signed document.
    test::ProcessResult pdf =
        test::run({"soffice", "--headless", doc.profile, "--convert-to", "pdf", "--outdir",
                   (dir / "pdf").string(), target.string()});
    EXPECT_EQ(pdf.exitCode, 0) << pdf.err;
    ASSERT_TRUE(fs::exists(dir / "pdf" / "belge_imzali.pdf")) << pdf.out << pdf.err;
    EXPECT_EQ(test::readText(dir / "pdf" / "belge_imzali.pdf").rfind("%PDF-", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Keys, OdtSignerKeys,
                         ::testing::Values(KeyCase{"rsa", false}, KeyCase{"p256", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Signing a signed package again leaves one signature; the macro signatures entry is neither
// digested nor changed; names are percent-encoded; references follow the directory order.
TEST(OdtSigner, ResigningReplacesTheSignatureAndKeepsMacroSignatures) {
    test::TempDir dir;
    const fs::path source = dir / "rapor.ODT";
    makeZip(source,
            {"mimetype=application/vnd.oasis.opendocument.text", "Pictures/",
             "content.xml=<office:document-content/>", "Pictures/logo 1.png=PNG",
             "\xC5\x9F"
             "ablon.xml=<x/>",
             "META-INF/macrosignatures.xml=<macro/>", "META-INF/documentsignatures.xml=<old/>",
             "META-INF/manifest.xml=<manifest/>"},
            /*reverseDirectory=*/true);
    const SignerIdentity signer = test::softwareIdentity(TestPki::shared().rsaSigner, false);
    OdtSigner::sign(source, dir / "once.odt", signer, system_clock::now());
    OdtSigner::sign(dir / "once.odt", dir / "twice.odt", signer, system_clock::now());

    // The source lists its entries in reverse file order; the references follow that list.
    XmlDoc once(entryText(dir / "once.odt", "META-INF/documentsignatures.xml"));
    const std::vector<std::string> expected = {"META-INF/manifest.xml", "%C5%9Fablon.xml",
                                               "Pictures/logo%201.png", "content.xml"};
    EXPECT_EQ(once.texts("//ds:Reference[not(@Type)]/@URI"), expected);
    EXPECT_EQ(once.text("//ds:Reference[@URI='content.xml']/ds:DigestValue"),
              test::opensslSha256Base64(toBytes("<office:document-content/>")));

    const fs::path twice = dir / "twice.odt";
    std::vector<std::string> names = lines(test::runOk({"unzip", "-Z1", twice.string()}).out);
    EXPECT_EQ(std::count(names.begin(), names.end(), "META-INF/documentsignatures.xml"), 1);
    EXPECT_EQ(entryText(twice, "META-INF/macrosignatures.xml"), "<macro/>");
    XmlDoc xml(entryText(twice, "META-INF/documentsignatures.xml"));
    EXPECT_EQ(xml.texts("//ds:Signature").size(), 1u);
    EXPECT_EQ(xml.texts("//ds:Reference[not(@Type)]/@URI").size(), 4u);

    // The references resolve to the extracted files (xmlsec1 unescapes the URIs).
    test::ProcessResult ok = verifyExtracted(twice, dir / "x");
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
}

TEST(OdtSigner, UriEncode) {
    const std::pair<const char*, const char*> cases[] = {
        {"content.xml", "content.xml"}, {"Pictures/logo 1.png", "Pictures/logo%201.png"},
        {"\xC5\x9F.xml", "%C5%9F.xml"}, {"a//b/", "a//b/"},
        {"A-Z_a~z.0-9", "A-Z_a~z.0-9"}, {"x?y#z%", "x%3Fy%23z%25"},
        {"\"<&>'", "%22%3C%26%3E%27"},
    };
    for (const auto& [name, uri] : cases) EXPECT_EQ(OdtSigner::uriEncode(name), uri) << name;
}

TEST(OdtSigner, IsODF) {
    for (const char* name : {"a.odt", "report.ODT", "b.ods", "c.odp", "d.odg", "e.odf", "f.ott",
                             "g.ots", "h.otp", "i.otg", "dir.x/ODS.Ods"})
        EXPECT_TRUE(OdtSigner::isODF(name)) << name;
    for (const char* name : {"report.docx", "odt", "a.odt.bak", "a.", "a.pdf", "a.odm"})
        EXPECT_FALSE(OdtSigner::isODF(name)) << name;
}

// Refusals and failures: nothing is written to the target.
TEST(OdtSigner, Failures) {
    test::TempDir dir;
    const SignerIdentity signer = test::softwareIdentity(TestPki::shared().ecSigner, true);
    const fs::path target = dir / "out.odt";

    // Refused by its name before it is read (it does not even exist).
    try {
        OdtSigner::sign(dir / "report.docx", target, signer, system_clock::now());
        ADD_FAILURE() << "docx accepted";
    } catch (const SigningError& e) {
        EXPECT_EQ(e.message(), localizedFormat("core_odf_not_opendocument"));
    }

    makeZip(dir / "empty.odt",
            {"mimetype=application/vnd.oasis.opendocument.text", "Configurations2/",
             "Configurations2/menubar/", "META-INF/documentsignatures.xml=<old/>"});
    try {
        OdtSigner::sign(dir / "empty.odt", target, signer, system_clock::now());
        ADD_FAILURE() << "empty package signed";
    } catch (const SigningError& e) {
        EXPECT_EQ(e.message(), localizedFormat("core_odf_no_content"));
    }

    test::writeFile(dir / "broken.odt", std::string("not a zip archive at all"));
    EXPECT_THROW(OdtSigner::sign(dir / "broken.odt", target, signer, system_clock::now()),
                 ZipPackage::ZipError);
    EXPECT_THROW(OdtSigner::sign(dir / "missing.odt", target, signer, system_clock::now()),
                 fs::filesystem_error);

    makeZip(dir / "ok.odt", {"mimetype=application/vnd.oasis.opendocument.text", "content.xml=x"});
    struct CardGone : std::exception {};
    SignerIdentity failing = signer;
    failing.signHash = [](ByteView) -> Bytes { throw CardGone(); };
    EXPECT_THROW(OdtSigner::sign(dir / "ok.odt", target, failing, system_clock::now()), CardGone);
    EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace tavremul
