// Every output of the signing dispatcher, made with the card (SoftHSM2 behind the PKCS#11 driver)
// and read back by the verifiers: each format, RSA and EC keys, with and without a signature
// timestamp from a loopback authority, and the long-term PDF form with validation data from the
// loopback PKI. The whole verification record is checked against what openssl says about the
// signer certificate; one changed byte in the signed content of each format is noticed; and the
// hostile inputs the other verifier tests do not cover end in a record, never a throw or a crash.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "LoopbackPki.h"
#include "PdfIncrementalFixture.h"
#include "SoftHsmToken.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "TsaServer.h"
#include "XmlSignatureFixture.h"
#include "foundation/Localization.h"
#include "foundation/ZipPackage.h"
#include "pdf/PdfReader.h"
#include "pdf/PdfWriter.h"
#include "signature/CMSSigner.h"
#include "signature/SignerIdentity.h"
#include "signature/TimestampClient.h"
#include "signing/DocumentSigning.h"
#include "smartcard/CardSelection.h"
#include "smartcard/Pkcs11.h"
#include "verify/SignatureVerifier.h"
#include "verify/XmlSignatureVerifier.h"

namespace tavremul {
namespace {

namespace fs = std::filesystem;
using F = SignatureFormat;
using SignatureVerifier::Result;
using std::chrono::system_clock;

constexpr const char* pin = test::SignerCards::pin;

// What the verifier must report about one signer certificate, taken from openssl.
struct Signer {
    std::string label;  // the token holding its key
    std::string name;
    std::string issuer;
    std::string serial;    // upper-case hex, no leading zero byte
    std::string notAfter;  // as openssl prints it
};

std::string opensslLine(const fs::path& certPem, const std::string& option) {
    std::string out =
        test::runOk({"openssl", "x509", "-noout", option, "-in", certPem.string()}).out;
    out = out.substr(out.find('=') + 1);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

Signer describe(const std::string& label, const fs::path& certPem, const std::string& name,
                const std::string& issuer) {
    std::string serial = opensslLine(certPem, "-serial");
    while (serial.size() > 2 && serial.rfind("00", 0) == 0) serial.erase(0, 2);
    return {label, name, issuer, serial, opensslLine(certPem, "-enddate")};
}

const std::string& modified() {
    static const std::string text = localizedFormat("core_verify_modified_after_signing");
    return text;
}

// One output of the dispatcher and what its verification must say.
struct Case {
    std::string name;
    F format;
    const Signer* signer;
    bool signatureTimestamp;
    fs::path source = {};  // in the test's folder; empty: the sample file of the format
};

class VerifyOwnOutputs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        support = new test::ScopedSupportFolder();
        tsa = new test::TsaServer();
        const test::TestPki& pki = test::TestPki::shared();
        cards = new test::SignerCards();
        rsa = new Signer(describe(test::SignerCards::rsaLabel, pki.rsaSigner.certPem,
                                  "Ay\u015fe Y\u0131lmaz", "Tavremul Test Root"));
        ec = new Signer(describe(test::SignerCards::ecLabel, pki.ecSigner.certPem, "Mehmet \u00d6z",
                                 "Tavremul Test Root"));
    }
    static void TearDownTestSuite() {
        CardSelection::setSelectedSerial(std::nullopt);
        Pkcs11::unloadForTesting();
        delete ec;
        delete rsa;
        delete cards;
        delete tsa;
        delete support;
    }

    void SetUp() override {
        TimestampClient::setUrls(std::vector<std::string>{tsa->url()});
        CMSSigner::setTimestampSource({});
        test::writeFile(dir / "rapor.pdf",
                        test::makePdf(test::threePageObjects(), test::threePageTrailer()));
        test::writeFile(dir / "not.txt", std::string("S\u00f6zle\u015fme metni\n"));
        test::makeOdt(dir / "dilekce.odt", "Dilekce");
    }
    void TearDown() override {
        TimestampClient::setUrls(std::nullopt);
        CMSSigner::setTimestampSource({});
    }

    // The card holding the signer's key, selected by its token's serial.
    static SignerIdentity card(const Signer& signer) {
        Pkcs11::unloadForTesting();
        CardSelection::setSelectedSerial(cards->hsm->serialOf(signer.label));
        return SignerIdentity::card(pin);
    }

    static fs::path sourceFor(F format) {
        switch (format) {
            case F::pdfEmbedded:
            case F::pdfLongTerm:
                return "rapor.pdf";
            case F::odfEmbedded:
                return "dilekce.odt";
            default:
                return "not.txt";
        }
    }

    // The loopback PKI's leaf (its OCSP responder and CRL answer on 127.0.0.1). That PKI is
    // made anew by every process, so its key joins the token here, once.
    static const Signer& loopbackLeaf() {
        static const Signer leaf = [] {
            test::LoopbackPki& pki = test::LoopbackPki::shared();
            cards->hsm->addCard("Matrix Loopback", pin, pki.good.key, pki.good.der);
            return describe("Matrix Loopback", pki.good.pem, "Good Leaf",
                            "Tavremul Loopback Intermediate");
        }();
        return leaf;
    }

    fs::path sourceOf(const Case& c) const {
        return dir / (c.source.empty() ? sourceFor(c.format) : c.source);
    }

    // Signs through the dispatcher with or without the signature timestamp; returns the output.
    fs::path sign(const Case& c) {
        const SignerIdentity identity = card(*c.signer);
        if (!c.signatureTimestamp) TimestampClient::setUrls(std::vector<std::string>{});
        const fs::path source = sourceOf(c);
        const fs::path target =
            dir /
            (c.name + "-" + DocumentSigning::targetPath(source, c.format).filename().string());
        TimestampOutcome outcome;
        before = std::chrono::floor<std::chrono::seconds>(system_clock::now());
        const auto longTerm = DocumentSigning::sign(c.format, source, target, identity, &outcome,
                                                    [this] { return fixedNow; });
        after = system_clock::now();
        TimestampClient::setUrls(std::vector<std::string>{tsa->url()});
        if (c.format == F::pdfEmbedded || c.format == F::pdfLongTerm || c.format == F::detached) {
            EXPECT_EQ(outcome.added, c.signatureTimestamp) << outcome.error.value_or("");
        }
        EXPECT_EQ(longTerm.has_value(), c.format == F::pdfLongTerm);
        if (longTerm) {
            // The long-term step itself succeeded: a level and material from the loopback PKI.
            EXPECT_EQ(longTerm->level, c.signatureTimestamp ? "B-T" : "B-B");
            EXPECT_GE(longTerm->ocsp, 1);
            for (const std::string& gap : longTerm->missing)
                EXPECT_EQ(gap.find(localizedFormat("core_ltv_add_failed", "").substr(0, 12)),
                          std::string::npos)
                    << gap;
        }
        return target;
    }

    static Result verify(F format, const fs::path& output, const fs::path& original) {
        switch (format) {
            case F::pdfEmbedded:
            case F::pdfLongTerm:
                return SignatureVerifier::verifyPDF(output);
            case F::detached:
                return SignatureVerifier::verifyCAdES(output, original);
            case F::verazez:
                return SignatureVerifier::verifyXML(output);
            case F::odfEmbedded:
                return SignatureVerifier::verifyODF(output);
        }
        return {};
    }

    // The whole record of a valid output.
    void expectValid(const Case& c, const Result& r) {
        EXPECT_TRUE(r.valid) << r.error;
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.signatureCount, 1);
        EXPECT_EQ(r.signerName, c.signer->name);
        EXPECT_EQ(r.issuer, c.signer->issuer);
        EXPECT_EQ(r.serial, c.signer->serial);
        ASSERT_TRUE(r.signingTime.has_value());
        if (c.format == F::verazez) {
            // The ".xsig" signer reads the clock itself.
            EXPECT_GE(*r.signingTime, before);
            EXPECT_LE(*r.signingTime, after);
        } else {
            EXPECT_EQ(*r.signingTime, fixedNow);
        }
        ASSERT_TRUE(r.certificateNotAfter.has_value());
        EXPECT_EQ(test::opensslTime(*r.certificateNotAfter), c.signer->notAfter);
        EXPECT_TRUE(r.certificateInValidity);
        EXPECT_EQ(r.longTermData, c.format == F::pdfLongTerm);
        EXPECT_EQ(r.documentTimestamp, c.format == F::pdfLongTerm);
    }

    // A copy of an output with one byte of its signed content changed.
    struct Tampered {
        std::string name;
        Bytes bytes;
        fs::path original;  // the content a detached signature is checked against
    };

    void expectTamperedInvalid(const Case& c, const Tampered& t) {
        SCOPED_TRACE(t.name);
        const fs::path file = dir / ("tampered-" + c.name);
        test::writeFile(file, ByteView(t.bytes));
        Result r;
        EXPECT_NO_THROW(r = verify(c.format, file, t.original));
        EXPECT_FALSE(r.valid);
        // A file with more than one signature or timestamp names the one that failed first.
        EXPECT_NE(r.error.find(modified()), std::string::npos) << r.error;
        EXPECT_EQ(r.signerName, c.signer->name);
    }

    // Signs every case, checks its record and returns the outputs in case order.
    std::vector<fs::path> signAndVerify(const std::vector<Case>& cases) {
        std::vector<fs::path> outputs;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const fs::path output = sign(c);
            outputs.push_back(output);
            Result r;
            EXPECT_NO_THROW(r = verify(c.format, output, sourceOf(c)));
            expectValid(c, r);
        }
        return outputs;
    }

    static inline test::ScopedSupportFolder* support = nullptr;
    static inline test::TsaServer* tsa = nullptr;
    static inline test::SignerCards* cards = nullptr;
    static inline Signer* rsa = nullptr;
    static inline Signer* ec = nullptr;

    test::TempDir dir;
    const system_clock::time_point fixedNow =
        std::chrono::floor<std::chrono::seconds>(system_clock::now());
    system_clock::time_point before, after;
};

// One byte of `bytes` at the first occurrence of `marker` (plus `offset`) replaced by `to`.
Bytes changedAt(Bytes bytes, const std::string& marker, std::size_t offset, char to) {
    const std::string text = test::pdfText(bytes);
    const std::size_t at = text.find(marker);
    if (at == std::string::npos) throw std::runtime_error("marker not found: " + marker);
    EXPECT_NE(bytes[at + offset], static_cast<std::uint8_t>(to));
    bytes[at + offset] = static_cast<std::uint8_t>(to);
    return bytes;
}

// ---------------------------------------------------------------------------------------------

// The body of an object of the newest revision as the writer writes it (a stream as "null").
std::string verifyOwnOutputsBodyOf(const Bytes& file, std::int64_t num) {
    PdfReader reader(file);
    Bytes out;
    PdfWriter::write(reader.object(num), out);
    return test::pdfText(out);
}

std::string streamObject(const std::string& data, const std::string& keys = {}) {
    return "<<" + keys + "/Length " + std::to_string(data.size()) + ">>stream\n" + data +
           "\nendstream";
}

// Known gap of the modification check, kept here as its reproduction: after signing, later
// updates may rewrite the signed field's own widget and appearance stream (the visible stamp
// with the signer's name and QR code) and any entry of the interactive form (an XFA form that
// replaces the pages in viewers that render it, NeedAppearances), and the signature still
// verifies. No later signing step changes an already signed field or those form entries.
TEST_F(VerifyOwnOutputs, LaterChangesToTheSignedStampOrTheFormAreNoticed) {
    const Bytes pdf = test::readFile(sign({"stamp", F::pdfEmbedded, rsa, false}));
    const PdfReader reader(pdf);
    const std::int64_t n = reader.nextObjectNumber();
    auto refOf = [](const std::string& body, const std::string& key) {
        const std::size_t at = body.find("/" + key + " ");
        if (at == std::string::npos) throw std::runtime_error("no /" + key);
        return std::stoll(body.substr(at + key.size() + 2));
    };
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        const std::size_t at = text.find(from);
        if (at == std::string::npos) throw std::runtime_error("no " + from);
        return text.replace(at, from.size(), to);
    };
    // The last page carries the stamp: its widget, the widget's appearance, and the form.
    const std::int64_t page = 5;
    const std::string pageBody = verifyOwnOutputsBodyOf(pdf, page);
    const std::int64_t widgetNum =
        std::stoll(pageBody.substr(pageBody.find('[', pageBody.find("/Annots")) + 1));
    const std::string widget = verifyOwnOutputsBodyOf(pdf, widgetNum);
    ASSERT_NE(widget.find("/FT /Sig"), std::string::npos) << widget;
    const std::int64_t appearance = refOf(widget, "AP <</N");
    const std::int64_t formNum = refOf(verifyOwnOutputsBodyOf(pdf, 1), "AcroForm");
    const std::string form = verifyOwnOutputsBodyOf(pdf, formNum);
    const std::string other = streamObject("BT /F1 12 Tf 10 10 Td (IPTAL) Tj ET",
                                           "/Type/XObject/Subtype/Form/BBox[0 0 268 74]");

    const std::vector<std::pair<std::string, std::map<std::int64_t, std::string>>> cases = {
        {"appearance stream of the signed field replaced", {{appearance, other}}},
        {"signed widget pointed at another appearance",
         {{widgetNum, replaced(widget, "/AP <</N " + std::to_string(appearance) + " 0 R",
                               "/AP <</N " + std::to_string(n) + " 0 R")},
          {n, other}}},
        {"signed widget hidden", {{widgetNum, replaced(widget, "/F 132", "/F 2")}}},
        {"signed widget grown over the page",
         {{widgetNum, replaced(widget, "/Rect [", "/Rect [0 0 595 842] /Old [")}}},
        {"XFA form added",
         {{formNum, replaced(form, "/Fields", "/XFA " + std::to_string(n) + " 0 R /Fields")},
          {n, streamObject("<xdp:xdp/>")}}},
        {"appearances to be regenerated",
         {{formNum, replaced(form, "/Fields", "/NeedAppearances true /Fields")}}},
    };
    for (const auto& [name, objects] : cases) {
        SCOPED_TRACE(name);
        test::writeFile(dir / "later.pdf", ByteView(test::appendUpdate(pdf, objects)));
        const Result r = SignatureVerifier::verifyPDF(dir / "later.pdf");
        EXPECT_FALSE(r.valid);
        EXPECT_EQ(r.error.rfind(modified(), 0), 0u) << r.error;
    }
}

TEST_F(VerifyOwnOutputs, PdfEmbedded) {
    const std::vector<Case> cases = {
        {"rsa-ts", F::pdfEmbedded, rsa, true},
        {"rsa", F::pdfEmbedded, rsa, false},
        {"ec-ts", F::pdfEmbedded, ec, true},
        {"ec", F::pdfEmbedded, ec, false},
    };
    const std::vector<fs::path> outputs = signAndVerify(cases);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const Bytes file = test::readFile(outputs[i]);
        // One byte inside each of the two signed ranges: the original page text before the
        // signature value, the signing time in the dictionary after it.
        expectTamperedInvalid(cases[i], {"first range", changedAt(file, "(Page one)", 1, 'p'), {}});
        const std::string text = test::pdfText(file);
        ASSERT_GT(text.find("/M (D:"), text.find("/Contents <"));
        expectTamperedInvalid(cases[i], {"second range", changedAt(file, "/M (D:", 7, 'X'), {}});
    }
}

// The long-term form, signed with the loopback PKI's leaf (its OCSP responder and CRL answer on
// 127.0.0.1): validation data and a document timestamp follow the signature and keep it valid.
TEST_F(VerifyOwnOutputs, PdfLongTerm) {
    const Signer& leaf = loopbackLeaf();
    // The document timestamp always comes from the loopback authority, also when the signature
    // goes without one.
    const std::string url = tsa->url();
    CMSSigner::setTimestampSource(
        [url](ByteView hash) { return TimestampClient::request(hash, url); });

    const std::vector<Case> cases = {
        {"ec-ts", F::pdfLongTerm, &leaf, true},
        {"ec", F::pdfLongTerm, &leaf, false},
    };
    const std::vector<fs::path> outputs = signAndVerify(cases);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        expectTamperedInvalid(
            cases[i],
            {"signed page text", changedAt(test::readFile(outputs[i]), "(Page one)", 1, 'p'), {}});
    }

    // A later update that replaces the first page's text (object 7), after the validation data
    // and the document timestamp, is noticed.
    expectTamperedInvalid(
        cases[0], {"page replaced after the long-term data",
                   test::appendUpdate(test::readFile(outputs[0]),
                                      {{7, streamObject("BT /F1 24 Tf 72 700 Td (IPTAL) Tj ET")}}),
                   {}});

    // The same signer adds a long-term signature to the long-term file without a signature
    // timestamp: its own store and document timestamp follow.
    const Case again{"again", F::pdfLongTerm, &leaf, true, outputs[1].filename()};
    const Result twice = SignatureVerifier::verifyPDF(sign(again));
    EXPECT_TRUE(twice.valid) << twice.error;
    EXPECT_EQ(twice.signatureCount, 2);
    EXPECT_EQ(twice.serial, leaf.serial);
    EXPECT_TRUE(twice.longTermData);
    EXPECT_TRUE(twice.documentTimestamp);

    // A second signer signs the long-term file: two signatures, the newest verified, and the
    // store and document timestamp of the first stay visible.
    const Case second{"second", F::pdfEmbedded, rsa, true, outputs[0].filename()};
    const Result r = SignatureVerifier::verifyPDF(sign(second));
    EXPECT_TRUE(r.valid) << r.error;
    EXPECT_EQ(r.signatureCount, 2);
    EXPECT_EQ(r.signerName, rsa->name);
    EXPECT_EQ(r.serial, rsa->serial);
    EXPECT_EQ(r.signingTime, std::optional(fixedNow));
    EXPECT_TRUE(r.longTermData);
    EXPECT_TRUE(r.documentTimestamp);
}

// Sources written by other producers: object streams and a cross-reference stream, a
// linearized file (two cross-reference sections and a hint stream), and cairo's output.
TEST_F(VerifyOwnOutputs, PdfFromOtherProducers) {
    const std::string plain = (dir / "rapor.pdf").string();
    test::runOk({"qpdf", "--object-streams=generate", plain, (dir / "objstm.pdf").string()});
    test::runOk(
        {"qpdf", "--linearize", "--object-streams=generate", plain, (dir / "linear.pdf").string()});
    test::runOk({"pdftocairo", "-pdf", plain, (dir / "cairo.pdf").string()});
    const std::string url = tsa->url();
    CMSSigner::setTimestampSource(
        [url](ByteView hash) { return TimestampClient::request(hash, url); });
    const Signer& leaf = loopbackLeaf();
    const std::vector<Case> cases = {
        {"objstm", F::pdfEmbedded, rsa, true, "objstm.pdf"},
        {"linear", F::pdfEmbedded, ec, false, "linear.pdf"},
        {"cairo", F::pdfEmbedded, ec, true, "cairo.pdf"},
        {"objstm-lt", F::pdfLongTerm, &leaf, true, "objstm.pdf"},
        {"linear-lt", F::pdfLongTerm, &leaf, true, "linear.pdf"},
        {"cairo-lt", F::pdfLongTerm, &leaf, false, "cairo.pdf"},
    };
    signAndVerify(cases);
}

// Sources at the edges: an empty file, and a name with Turkish letters and blanks.
TEST_F(VerifyOwnOutputs, DetachedAndXsigOfUnusualSources) {
    test::writeFile(dir / "bos.txt", std::string());
    test::writeFile(dir / "Dilek\u00e7e \u011f\u00fc\u015f\u0130.txt", std::string("x"));
    const std::vector<Case> cases = {
        {"empty", F::detached, rsa, true, "bos.txt"},
        {"empty", F::verazez, ec, false, "bos.txt"},
        {"turkish", F::detached, ec, false, "Dilek\u00e7e \u011f\u00fc\u015f\u0130.txt"},
        {"turkish", F::verazez, rsa, false, "Dilek\u00e7e \u011f\u00fc\u015f\u0130.txt"},
    };
    signAndVerify(cases);
}

TEST_F(VerifyOwnOutputs, Detached) {
    const std::vector<Case> cases = {
        {"rsa-ts", F::detached, rsa, true},
        {"rsa", F::detached, rsa, false},
        {"ec-ts", F::detached, ec, true, "rapor.pdf"},
        {"ec", F::detached, ec, false},
    };
    const std::vector<fs::path> outputs = signAndVerify(cases);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // The signed file with one byte changed.
        Bytes content = test::readFile(sourceOf(cases[i]));
        content[content.size() / 2] ^= 0x20;
        test::writeFile(dir / "changed", ByteView(content));
        expectTamperedInvalid(
            cases[i], {"one byte of the content", test::readFile(outputs[i]), dir / "changed"});
    }
}

TEST_F(VerifyOwnOutputs, Xsig) {
    const std::vector<Case> cases = {
        {"rsa", F::verazez, rsa, false},
        {"ec", F::verazez, ec, false, "rapor.pdf"},
    };
    const std::vector<fs::path> outputs = signAndVerify(cases);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const Bytes file = test::readFile(outputs[i]);
        // The carried file: one base64 digit, so one decoded byte, differs. The first forty
        // digits stand before any line break the encoder may insert.
        const std::string base64 =
            test::opensslBase64(test::readFile(sourceOf(cases[i]))).substr(0, 40);
        expectTamperedInvalid(
            cases[i], {"content", changedAt(file, base64, 2, base64[2] == 'A' ? 'B' : 'A'), {}});
        // The signed properties: the signing time's year.
        expectTamperedInvalid(
            cases[i], {"signed properties", changedAt(file, "SigningTime>20", 14, '9'), {}});
    }
}

// Copies a zip package and adds a second "content.xml" after or before its entries.
const char* const duplicateEntry = R"(
import sys, zipfile, warnings
warnings.simplefilter('ignore')
source = zipfile.ZipFile(sys.argv[1])
with zipfile.ZipFile(sys.argv[2], 'w') as z:
    if sys.argv[3] == 'before':
        z.writestr('content.xml', b'<x>IPTAL</x>')
    for info in source.infolist():
        z.writestr(info, source.read(info.filename))
    if sys.argv[3] == 'after':
        z.writestr('content.xml', b'<x>IPTAL</x>')
)";

TEST_F(VerifyOwnOutputs, OpenDocument) {
    const std::vector<Case> cases = {
        {"rsa", F::odfEmbedded, rsa, false},
        {"ec", F::odfEmbedded, ec, false},
    };
    const std::vector<fs::path> outputs = signAndVerify(cases);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const ZipPackage zip(test::readFile(outputs[i]));
        auto entry = [&](const std::string& name) {
            for (const auto& e : zip.entries)
                if (e.name == name) return zip.contents(e);
            throw std::runtime_error("no entry " + name);
        };
        Bytes content = entry("content.xml");
        const std::string text = test::pdfText(content);
        content[text.find("Dilekce")] = 'd';
        expectTamperedInvalid(cases[i],
                              {"content stream", zip.replacing("content.xml", content), {}});
        // A second entry of the signed name, after or before the signed one, written by
        // Python's zipfile: office suites show the last copy.
        for (const char* where : {"after", "before"}) {
            test::writeFile(dir / "signed.odt", ByteView(zip.data));
            test::runOk({test::python(), "-c", duplicateEntry, (dir / "signed.odt").string(),
                         (dir / "twice.odt").string(), where});
            expectTamperedInvalid(cases[i], {std::string("second content.xml ") + where,
                                             test::readFile(dir / "twice.odt"),
                                             {}});
        }
        const Bytes signatures = entry("META-INF/documentsignatures.xml");
        expectTamperedInvalid(cases[i],
                              {"signed properties",
                               zip.replacing("META-INF/documentsignatures.xml",
                                             changedAt(signatures, "SigningTime>20", 14, '9')),
                               {}});
    }
}

// Hostile inputs the other verifier tests leave out, built from real outputs: each ends in an
// invalid record with a reason, never an exception or a crash, and nothing huge is allocated.
TEST_F(VerifyOwnOutputs, HostileInputsEndInARecord) {
    const Case pdfCase{"rsa", F::pdfEmbedded, rsa, false};
    const Case p7sCase{"rsa", F::detached, rsa, false};
    const Bytes pdf = test::readFile(sign(pdfCase));
    const Bytes p7s = test::readFile(sign(p7sCase));
    const fs::path content = dir / "not.txt";

    struct Input {
        std::string name;
        F format;
        Bytes bytes;
    };
    std::vector<Input> inputs;
    // Length claims of about 1 GB with a short body: the ContentInfo itself, and the SignedData
    // inside a well-formed head.
    inputs.push_back({"1 GB ContentInfo", F::detached,
                      test::fromHex("30843B9ACA00"
                                    "06092A864886F70D010702A003020101")});
    inputs.push_back({"1 GB SignedData", F::detached,
                      test::fromHex("30808006092A864886F70D010702A0843B9ACA00"
                                    "3003020101")});
    inputs.push_back({"1 GB in the long form of eight bytes", F::detached,
                      test::fromHex("3088000000003B9ACA00"
                                    "0609")});
    {
        // Our own signature with its outer length (two bytes in DER) raised to 1 GB.
        ASSERT_EQ(p7s.at(1), 0x82);
        Bytes claim = test::fromHex("30843B9ACA00");
        claim.insert(claim.end(), p7s.begin() + 4, p7s.end());
        inputs.push_back({"own signature announcing 1 GB", F::detached, claim});
    }
    // Our own signature cut short at several points.
    for (std::size_t cut :
         {std::size_t(1), std::size_t(2), std::size_t(16), p7s.size() / 2, p7s.size() - 1}) {
        inputs.push_back({"truncated at " + std::to_string(cut), F::detached,
                          Bytes(p7s.begin(), p7s.begin() + static_cast<std::ptrdiff_t>(cut))});
    }
    // /Contents of a signed PDF that is not hexadecimal, or holds a CMS cut in half (the rest
    // zeros, as in an unfilled placeholder); the byte ranges stay as signed.
    const std::string pdfText = test::pdfText(pdf);
    const std::size_t open =
        pdfText.find("<", pdfText.find("/Contents", pdfText.find("/ByteRange")));
    ASSERT_NE(open, std::string::npos);
    const std::size_t close = pdfText.find('>', open);
    ASSERT_NE(close, std::string::npos);
    std::size_t end = close;  // the end of the signature value, before the placeholder's zeros
    while (end > open && pdf[end - 1] == '0') --end;
    ASSERT_GT(end - open, 1000u);
    {
        Bytes b = pdf;
        b[open + 1] = 'Z';
        inputs.push_back({"Contents starting with a letter that is no digit", F::pdfEmbedded, b});
        std::fill(b.begin() + static_cast<std::ptrdiff_t>(open + 1),
                  b.begin() + static_cast<std::ptrdiff_t>(close), std::uint8_t('x'));
        inputs.push_back({"Contents without a single digit", F::pdfEmbedded, b});
    }
    {
        Bytes b = pdf;
        for (std::size_t i = open + 1 + (end - open) / 2; i < end; ++i) b[i] = '0';
        inputs.push_back({"Contents holding a truncated CMS", F::pdfEmbedded, b});
    }
    {
        // The signature value's outer length raised to 1 GB, the rest of the value kept.
        Bytes b = pdf;
        ASSERT_EQ(test::pdfText(Bytes(b.begin() + static_cast<std::ptrdiff_t>(open + 1),
                                      b.begin() + static_cast<std::ptrdiff_t>(open + 3))),
                  "30");
        const std::string head = "30843B9ACA00";
        Bytes value(b.begin() + static_cast<std::ptrdiff_t>(open + 9),
                    b.begin() + static_cast<std::ptrdiff_t>(close - 4));
        value.insert(value.begin(), head.begin(), head.end());
        std::copy(value.begin(), value.end(), b.begin() + static_cast<std::ptrdiff_t>(open + 1));
        inputs.push_back({"Contents announcing 1 GB", F::pdfEmbedded, b});
    }
    // Byte ranges with numbers at and beyond the limits of 64-bit integers; the padded array
    // keeps its width, so nothing else in the file moves.
    const std::size_t rangeOpen = pdfText.find('[', pdfText.find("/ByteRange"));
    const std::size_t rangeClose = pdfText.find(']', rangeOpen);
    for (const std::string& range :
         {std::string("[0 9223372036854775807 1 2]"),
          std::string("[0 100 200 9223372036854775807]"),
          std::string("[0 99999999999999999999 1 1]"),
          std::string("[0 100 -9223372036854775808 100]"), std::string("[0 1e30 2 3]")}) {
        ASSERT_LE(range.size(), rangeClose + 1 - rangeOpen);
        Bytes b = pdf;
        std::string padded = range.substr(0, range.size() - 1);
        padded.append(rangeClose - rangeOpen - padded.size(), ' ');
        padded += ']';
        std::copy(padded.begin(), padded.end(), b.begin() + static_cast<std::ptrdiff_t>(rangeOpen));
        inputs.push_back({"ByteRange " + range, F::pdfEmbedded, b});
    }
    for (const Input& input : inputs) {
        SCOPED_TRACE(input.name);
        const fs::path file = dir / (input.format == F::detached ? "hostile.p7s" : "hostile.pdf");
        test::writeFile(file, ByteView(input.bytes));
        Result r;
        EXPECT_NO_THROW(r = verify(input.format, file, content));
        EXPECT_FALSE(r.valid);
        EXPECT_NE(r.error, "");
    }

    // The gap between the signed ranges is the Contents string and nothing else: a character
    // other than a digit among the padding zeros after the signature value is refused.
    Bytes padded = pdf;
    padded[(end + close) / 2] = 'Z';
    test::writeFile(dir / "padded.pdf", ByteView(padded));
    const Result r = SignatureVerifier::verifyPDF(dir / "padded.pdf");
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(r.error, localizedFormat("core_verify_failed", "bad hex string"));
}

}  // namespace
}  // namespace tavremul
