#include "signature/OdtSigner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "FixtureCache.h"
#include "LibreOfficeMacro.h"
#include "XmlSignatureFixture.h"
#include "foundation/Localization.h"
#include "foundation/ZipPackage.h"
#include "signature/SigningError.h"
#include "signature/XAdESSigner.h"

namespace tavremul {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test::makeZip;
using test::TestPki;
using test::XmlDoc;

// Lines of a command's output.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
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

// One kind of LibreOffice document: the small input it is made from, the export that gives its
// text back, and a line that text must hold.
struct DocumentKind {
    const char* extension;
    const char* input;
    std::string inputText;
    const char* textExport;  // "pdf" is read back with pdftotext
    const char* expectedLine;
};

const std::vector<DocumentKind>& documentKinds() {
    static const std::vector<DocumentKind> kinds = {
        {"odt", "belge.txt", "Merhaba d\xC3\xBCnya\n\xC4\xB0kinci sat\xC4\xB1r\n", "txt",
         "\xC4\xB0kinci sat\xC4\xB1r"},
        {"ods", "tablo.csv",
         "Ad,Say\xC4\xB1\n\xC5\x9Eule,42\n\xC3\x87"
         "a\xC4\x9Fr\xC4\xB1,7\n",
         "csv", "\xC5\x9Eule,42"},
        // Impress has no import for plain text and a text document cannot be exported as a
        // presentation, so the presentation comes from a one-slide flat OpenDocument file. Its
        // embedded chart gives the package entries with a blank in their names ("Object 1/...").
        {"odp", "sunum.fodp",
         R"(<?xml version="1.0" encoding="UTF-8"?>)"
         R"(<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
         R"(xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" )"
         R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" )"
         R"(xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" )"
         R"(xmlns:chart="urn:oasis:names:tc:opendocument:xmlns:chart:1.0" )"
         R"(xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" office:version="1.2" )"
         R"(office:mimetype="application/vnd.oasis.opendocument.presentation">)"
         R"(<office:body><office:presentation><draw:page draw:name="Slayt1">)"
         R"(<draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="4cm">)"
         "<draw:text-box><text:p>Merhaba d\xC3\xBCnya</text:p>"
         "<text:p>\xC4\xB0kinci sat\xC4\xB1r</text:p></draw:text-box></draw:frame>"
         R"(<draw:frame svg:x="2cm" svg:y="7cm" svg:width="10cm" svg:height="6cm"><draw:object>)"
         R"(<office:document office:version="1.2" )"
         R"(office:mimetype="application/vnd.oasis.opendocument.chart"><office:body>)"
         R"(<office:chart><chart:chart chart:class="chart:bar" svg:width="10cm" )"
         R"(svg:height="6cm"><chart:plot-area><chart:series )"
         R"(chart:values-cell-range-address="local-table.B2:B3"/></chart:plot-area>)"
         R"(<table:table table:name="local-table"><table:table-rows><table:table-row>)"
         R"(<table:table-cell/><table:table-cell office:value-type="string"><text:p>S</text:p>)"
         R"(</table:table-cell></table:table-row><table:table-row><table:table-cell )"
         R"(office:value-type="string"><text:p>a</text:p></table:table-cell><table:table-cell )"
         R"(office:value-type="float" office:value="3"/></table:table-row><table:table-row>)"
         R"(<table:table-cell office:value-type="string"><text:p>b</text:p></table:table-cell>)"
         R"(<table:table-cell office:value-type="float" office:value="5"/></table:table-row>)"
         R"(</table:table-rows></table:table></chart:chart></office:chart></office:body>)"
         R"(</office:document></draw:object></draw:frame></draw:page></office:presentation>)"
         R"(</office:body></office:document>)",
         "pdf", "\xC4\xB0kinci sat\xC4\xB1r"},
    };
    return kinds;
}

// The LibreOffice documents, made once for every test run of the build (a LibreOffice start per
// kind), and this process's private profile for the later conversions.
struct LibreOfficeDocuments {
    test::TempDir dir;
    std::string profile;
    fs::path made;
    LibreOfficeDocuments() {
        profile = "-env:UserInstallation=file://" + (dir / "profile").string();
        made = test::cachedFixture("odt-libreoffice-documents-v1", [](const fs::path& folder) {
            test::TempDir work;
            const std::string own = "-env:UserInstallation=file://" + (work / "profile").string();
            for (const DocumentKind& kind : documentKinds()) {
                test::writeFile(folder / kind.input, kind.inputText);
                test::run({"soffice", "--headless", own, "--convert-to", kind.extension, "--outdir",
                           folder.string(), (folder / kind.input).string()},
                          {}, {}, test::kLibreOfficeSeconds);
                // A document LibreOffice did not make is not kept for the next runs.
                if (!fs::exists((folder / kind.input).replace_extension(kind.extension)))
                    throw std::runtime_error(std::string("LibreOffice made no ") + kind.extension);
            }
        });
    }
    fs::path document(const DocumentKind& kind) const {
        return (made / kind.input).replace_extension(kind.extension);
    }
    static const LibreOfficeDocuments& shared() {
        static const LibreOfficeDocuments documents;
        return documents;
    }
};

// The parts a package must be signed over, worked out by Python's zipfile from the package's
// central directory: every entry but the two signature entries and folders ("mimetype" included),
// with its name percent-encoded piece by piece and the base64 SHA-256 of its bytes. One
// "uri digest" line per part.
std::vector<std::string> expectedParts(const fs::path& package) {
    static const char* script = R"(
import base64, hashlib, sys, urllib.parse, zipfile
left_out = {b'META-INF/documentsignatures.xml', b'META-INF/macrosignatures.xml'}
with zipfile.ZipFile(sys.argv[1]) as z:
    for info in z.infolist():
        name = info.filename.encode('utf-8' if info.flag_bits & 0x800 else 'cp437')
        if name in left_out or name.endswith(b'/'):
            continue
        uri = '/'.join(urllib.parse.quote(piece, safe='~') for piece in name.split(b'/'))
        print(uri, base64.b64encode(hashlib.sha256(z.read(info)).digest()).decode())
)";
    return lines(test::runOk({test::python(), "-c", script, package.string()}).out);
}

// The text LibreOffice exports from each document, converted in one run. Empty for a document
// it could not open.
std::vector<std::string> exportedTexts(const DocumentKind& kind, const std::vector<fs::path>& files,
                                       const fs::path& outdir) {
    std::vector<std::string> argv = {
        "soffice",      "--headless",    LibreOfficeDocuments::shared().profile,
        "--convert-to", kind.textExport, "--outdir",
        outdir.string()};
    for (const fs::path& file : files) argv.push_back(file.string());
    test::ProcessResult converted = test::run(argv, {}, {}, test::kLibreOfficeSeconds);
    EXPECT_EQ(converted.exitCode, 0) << converted.err;
    std::vector<std::string> texts;
    for (const fs::path& file : files) {
        const fs::path out = (outdir / file.filename()).replace_extension(kind.textExport);
        if (!fs::exists(out)) {
            ADD_FAILURE() << file << " not converted: " << converted.out << converted.err;
            texts.emplace_back();
        } else if (std::string(kind.textExport) == "pdf") {
            texts.push_back(test::runOk({"pdftotext", out.string(), "-"}).out);
        } else {
            texts.push_back(test::readText(out));
        }
    }
    return texts;
}

// LibreOffice's own check of the document signatures of `files`, all in one run of a Basic
// macro placed in the test profile: per file "<signatures> <valid> <partial>" as numbers ("1 1 0"
// for one sound signature over the whole document), or "error <text>" when it could not check.
std::vector<std::string> libreOfficeVerdicts(const std::vector<fs::path>& files,
                                             const fs::path& folder) {
    const LibreOfficeDocuments& documents = LibreOfficeDocuments::shared();
    const fs::path result = folder / "verdicts.txt";
    std::string list;
    for (const fs::path& file : files)
        list += (list.empty() ? "\"" : ", \"") + file.string() + "\"";
    const std::string code =
        "Sub Check\n"
        "  Dim files, out, i, f, oSig, oStorage, aInfo\n"
        "  Dim aProp As New com.sun.star.beans.PropertyValue\n"
        "  aProp.Name = \"StorageFormat\"\n"
        "  aProp.Value = \"ZipFormat\"\n"
        "  files = Array(" +
        list +
        ")\n"
        "  out = \"\"\n"
        "  oSig = com.sun.star.security.DocumentDigitalSignatures.createWithVersion(\"1.2\")\n"
        "  For i = 0 To UBound(files)\n"
        "    On Error GoTo failed\n"
        "    oStorage = createUnoService(\"com.sun.star.embed.StorageFactory\")"
        ".createInstanceWithArguments(Array(ConvertToURL(files(i)), 1, Array(aProp)))\n"
        "    aInfo = oSig.verifyDocumentContentSignatures(oStorage, Nothing)\n"
        "    out = out & (UBound(aInfo) + 1)\n"
        "    If UBound(aInfo) >= 0 Then out = out & \" \" & IIf(aInfo(0).SignatureIsValid, 1, 0)"
        " & \" \" & IIf(aInfo(0).PartialDocumentSignature, 1, 0)\n"
        "    out = out & Chr(10)\n"
        "    GoTo nextFile\n"
        "failed:\n"
        "    out = out & \"error \" & Error & Chr(10)\n"
        "    Resume nextFile\n"
        "nextFile:\n"
        "  Next i\n"
        "  f = FreeFile\n"
        "  Open \"" +
        result.string() +
        "\" For Output As #f\n"
        "  Print #f, out\n"
        "  Close #f\n"
        "End Sub\n";
    test::ProcessResult ran = test::runLibreOfficeBasic(documents.dir / "profile", code, "Check");
    EXPECT_EQ(ran.exitCode, 0) << ran.err;
    if (!fs::exists(result)) {
        ADD_FAILURE() << "LibreOffice wrote no verdicts: " << ran.out << ran.err;
        return {};
    }
    std::vector<std::string> verdicts = lines(test::readText(result));
    while (!verdicts.empty() && verdicts.back().empty()) verdicts.pop_back();
    return verdicts;
}

// A copy of a package whose content.xml gained one blank at its end.
void tamperContent(const fs::path& package, const fs::path& out) {
    static const char* script = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z, zipfile.ZipFile(sys.argv[2], 'w') as o:
    for info in z.infolist():
        data = z.read(info)
        o.writestr(info, data + b' ' if info.filename == 'content.xml' else data,
                   compress_type=info.compress_type)
)";
    test::runOk({test::python(), "-c", script, package.string(), out.string()});
}

// LibreOffice's text, spreadsheet and presentation signed with an RSA and an EC key: the package
// stays sound for unzip, mimetype stays first, stored and without extra field, every other entry
// is kept in order with the signatures entry added last and the manifest untouched, every entry
// that must be signed is referenced with the digest of its bytes (worked out independently),
// xmlsec1 verifies the signature from the package root and notices a change, LibreOffice exports
// the same text from the signed copy as from the source, and LibreOffice itself finds every
// signature valid and covering the whole document. All kinds in one test, so that the documents
// are made once and LibreOffice runs once per kind and once more for its signature check.
TEST(OdtSigner, SignsLibreOfficeDocuments) {
    const LibreOfficeDocuments& documents = LibreOfficeDocuments::shared();
    const auto when = sys_days(2024y / 3 / 5) + 14h + 7min + 9s;
    struct Key {
        const char* name;
        bool isEC;
        const TestPki::Identity& id;
    };
    const Key keys[] = {{"rsa", false, TestPki::shared().rsaSigner},
                        {"p256", true, TestPki::shared().ecSigner}};
    test::TempDir root;
    std::vector<fs::path> signedFiles;

    for (const DocumentKind& kind : documentKinds()) {
        SCOPED_TRACE(kind.extension);
        const fs::path source = documents.document(kind);
        ASSERT_TRUE(fs::exists(source)) << "LibreOffice made no " << kind.extension;
        const std::vector<std::string> sourceNames =
            lines(test::runOk({"unzip", "-Z1", source.string()}).out);
        const std::vector<std::string> sourceParts = expectedParts(source);
        ASSERT_GE(sourceParts.size(), 4u);
        if (std::string(kind.extension) == "odp") {
            EXPECT_NE(std::find(sourceNames.begin(), sourceNames.end(), "Object 1/content.xml"),
                      sourceNames.end());
        }
        const std::string mimetype = entryText(source, "mimetype");
        EXPECT_EQ(mimetype.rfind("application/vnd.oasis.opendocument.", 0), 0u) << mimetype;

        const fs::path dir = root / kind.extension;
        fs::create_directories(dir);
        std::vector<fs::path> converted = {source};
        for (const Key& key : keys) {
            SCOPED_TRACE(key.name);
            const SignerIdentity signer = test::softwareIdentity(key.id, key.isEC);
            const fs::path target =
                dir / (std::string("imzali_") + key.name + "." + kind.extension);
            OdtSigner::sign(source, target, signer, when);
            converted.push_back(target);
            signedFiles.push_back(target);

            test::runOk({"unzip", "-tq", target.string()});
            const Bytes bytes = test::readFile(target);
            ASSERT_GT(bytes.size(), 38u + mimetype.size());
            EXPECT_EQ(u32(bytes, 0), 0x04034b50u);
            EXPECT_EQ(u16(bytes, 8), 0u);  // stored
            EXPECT_EQ(u16(bytes, 26), 8u);
            EXPECT_EQ(u16(bytes, 28), 0u);  // no extra field: the media type sits at offset 38
            EXPECT_EQ(toString(ByteView(bytes).subspan(30, 8)), "mimetype");
            EXPECT_EQ(toString(ByteView(bytes).subspan(38, mimetype.size())), mimetype);
            EXPECT_EQ(entryText(target, "META-INF/manifest.xml"),
                      entryText(source, "META-INF/manifest.xml"));

            std::vector<std::string> names =
                lines(test::runOk({"unzip", "-Z1", target.string()}).out);
            ASSERT_FALSE(names.empty());
            EXPECT_EQ(names.back(), "META-INF/documentsignatures.xml");
            names.pop_back();
            EXPECT_EQ(names, sourceNames);

            const std::string xml = entryText(target, "META-INF/documentsignatures.xml");
            EXPECT_EQ(xml.rfind("<document-signatures xmlns=\"urn:oasis:names:tc:opendocument:"
                                "xmlns:digitalsignature:1.0\" version=\"1.2\"><Signature",
                                0),
                      0u);
            XmlDoc parsed(xml);
            const std::string sig = "/odf:document-signatures/ds:Signature";
            const std::string refs = sig + "/ds:SignedInfo/ds:Reference[not(@Type)]";
            const std::vector<std::string> uris = parsed.texts(refs + "/@URI");
            const std::vector<std::string> digests = parsed.texts(refs + "/ds:DigestValue");
            ASSERT_EQ(uris.size(), digests.size());
            std::vector<std::string> parts;
            for (std::size_t i = 0; i < uris.size(); ++i)
                parts.push_back(uris[i] + " " + digests[i]);
            EXPECT_EQ(parts, expectedParts(target));
            EXPECT_EQ(parts, sourceParts);

            EXPECT_TRUE(std::regex_match(parsed.text(sig + "/@Id"), std::regex("ID_[0-9a-f]{32}")));
            EXPECT_EQ(parsed.text(sig + "/ds:SignedInfo/ds:Reference[@Type]/@URI"),
                      "#" + parsed.text(sig + "/@Id") + "_SignedProperties");
            const std::string props = sig +
                                      "/ds:Object/xades:QualifyingProperties/"
                                      "xades:SignedProperties/xades:SignedSignatureProperties/";
            EXPECT_EQ(parsed.text(props + "xades:SigningTime"), "2024-03-05T14:07:09Z");
            const std::string cert = props + "xades:SigningCertificate/xades:Cert/";
            EXPECT_EQ(parsed.text(cert + "xades:CertDigest/ds:DigestValue"),
                      test::opensslSha256Base64(key.id.der));
            EXPECT_EQ(parsed.text(cert + "xades:IssuerSerial/ds:X509IssuerName"),
                      "CN=Tavremul Test Root, O=Tavremul Test, C=TR");
            EXPECT_EQ(parsed.text(cert + "xades:IssuerSerial/ds:X509SerialNumber"),
                      test::opensslDecimalSerial(key.id.certPem));
            if (key.isEC) {
                EXPECT_EQ(test::opensslBase64Decode(parsed.text(sig + "/ds:SignatureValue")).size(),
                          64u);
            }

            test::ProcessResult ok = verifyExtracted(target, dir / "x");
            EXPECT_EQ(ok.exitCode, 0) << ok.err;
            test::ProcessResult changed = verifyExtracted(target, dir / "x", [&] {
                std::string content = test::readText(dir / "x" / "content.xml");
                content.back() = content.back() == ' ' ? '\n' : ' ';
                test::writeFile(dir / "x" / "content.xml", content);
            });
            EXPECT_NE(changed.exitCode, 0);
        }

        // LibreOffice opens the signed copies and finds the same text in them as in the source.
        const std::vector<std::string> texts = exportedTexts(kind, converted, dir / "text");
        ASSERT_EQ(texts.size(), converted.size());
        EXPECT_NE(texts[0].find(kind.expectedLine), std::string::npos) << texts[0];
        for (std::size_t i = 1; i < texts.size(); ++i)
            EXPECT_EQ(texts[i], texts[0]) << converted[i];
    }

    // LibreOffice finds each signature valid and covering the whole document, and notices a
    // change of content.
    ASSERT_FALSE(signedFiles.empty());
    const fs::path tampered = root / "tampered.odt";
    tamperContent(signedFiles.front(), tampered);
    std::vector<fs::path> checked = signedFiles;
    checked.push_back(tampered);
    const std::vector<std::string> verdicts = libreOfficeVerdicts(checked, root.path());
    ASSERT_EQ(verdicts.size(), checked.size());
    for (std::size_t i = 0; i < signedFiles.size(); ++i)
        EXPECT_EQ(verdicts[i], "1 1 0") << signedFiles[i];
    EXPECT_EQ(verdicts.back().rfind("1 0", 0), 0u) << verdicts.back();
}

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
                                               "Pictures/logo%201.png", "content.xml", "mimetype"};
    EXPECT_EQ(once.texts("//ds:Reference[not(@Type)]/@URI"), expected);
    EXPECT_EQ(once.text("//ds:Reference[@URI='content.xml']/ds:DigestValue"),
              test::opensslSha256Base64(toBytes("<office:document-content/>")));

    const fs::path twice = dir / "twice.odt";
    std::vector<std::string> names = lines(test::runOk({"unzip", "-Z1", twice.string()}).out);
    EXPECT_EQ(std::count(names.begin(), names.end(), "META-INF/documentsignatures.xml"), 1);
    EXPECT_EQ(entryText(twice, "META-INF/macrosignatures.xml"), "<macro/>");
    XmlDoc xml(entryText(twice, "META-INF/documentsignatures.xml"));
    EXPECT_EQ(xml.texts("//ds:Signature").size(), 1u);
    EXPECT_EQ(xml.texts("//ds:Reference[not(@Type)]/@URI").size(), 5u);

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
