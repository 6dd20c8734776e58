// PAdES signatures made with the card (SoftHSM2 RSA and P-256 tokens) on files from independent
// producers (qpdf, cairo, pdfsig and hand-made classic, hybrid and stream cross-references),
// checked by poppler's pdfsig against an NSS database that trusts the test root, by
// `qpdf --check` and by `mutool sign -v`.

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <functional>
#include <map>

#include "PdfIncrementalFixture.h"
#include "PdfsigFixture.h"
#include "SoftHsmToken.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "foundation/X509Cert.h"
#include "pdf/Flate.h"
#include "pdf/PdfIncremental.h"
#include "pdf/PdfWriter.h"
#include "pdf/stamp/PdfStamp.h"
#include "pdf/stamp/QRMatrix.h"
#include "signature/CMSSigner.h"
#include "signature/SignerIdentity.h"
#include "signing/DocumentSigning.h"
#include "smartcard/CardSelection.h"
#include "smartcard/Pkcs11.h"

using namespace tavremul;
using namespace tavremul::test;
namespace fs = std::filesystem;

namespace {

constexpr const char* pin = SignerCards::pin;

// Three pages where the font and one page sit in an object stream that only the /XRefStm of the
// classic table's trailer lists.
Bytes hybridSource() {
    std::string s = "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n";
    std::map<int, std::size_t> offsets;
    // Notes the file position before the object is appended, so offsets[n] is where "n 0 obj"
    // begins. The table lines at the end rely on that.
    auto obj = [&](int n, const std::string& body) {
        offsets[n] = s.size();
        s += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
    };
    obj(1, "<</Type /Catalog /Pages 2 0 R>>");
    obj(2,
        "<</Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 /MediaBox [0 0 595 842] "
        "/Resources <</Font <</F1 6 0 R>>>>>>");
    obj(3, "<</Type /Page /Parent 2 0 R /Contents 7 0 R>>");
    obj(5, "<</Type /Page /Parent 2 0 R /Contents 7 0 R /Rotate 90>>");
    obj(7, streamBody("BT /F1 24 Tf 72 700 Td (Hybrid) Tj ET"));
    // The closing newline counts in page4.size(), which the object stream's header uses as the
    // start of the font. Without it the two objects would run together.
    const std::string page4 = "<</Type /Page /Parent 2 0 R /Contents 7 0 R>>\n";
    const std::string font = "<</Type /Font /Subtype /Type1 /BaseFont /Helvetica>>";
    // Number and offset pairs for the packed objects: 4 starts at 0 and 6 right after the page.
    // The page text is 46 bytes, so this is "4 0 6 46 ", and /First is its 9 bytes. Offsets count
    // from /First, not from the start of the stream.
    const std::string packed = "4 0 6 " + std::to_string(page4.size()) + " ";
    const std::string body = packed + page4 + font;
    const Bytes deflated = Flate::deflate(pdfBytes(body));
    obj(8, pdfText(PdfWriter::streamObject(
               PdfDict({{"Type", PdfObject::name("ObjStm")},
                        {"N", PdfObject::integer(2)},
                        {"First", PdfObject::integer(static_cast<std::int64_t>(packed.size()))},
                        {"Filter", PdfObject::name("FlateDecode")}}),
               deflated)));
    // Taken before object 9 is appended, because /XRefStm must point at the "9 0 obj" line itself.
    const std::size_t xrefStm = s.size();
    // Two rows of six bytes, cut by /W [1 4 1]: type 2 (compressed), the number of the object
    // stream in four bytes, then the index inside it. /Index [4 1 6 1] assigns them, so object 4
    // is item 0 of stream 8 and object 6 is item 1.
    const Bytes rows{2, 0, 0, 0, 8, 0, 2, 0, 0, 0, 8, 1};
    obj(9, pdfText(PdfWriter::streamObject(
               PdfDict({{"Type", PdfObject::name("XRef")},
                        {"Size", PdfObject::integer(10)},
                        {"Index", PdfObject::array({PdfObject::integer(4), PdfObject::integer(1),
                                                    PdfObject::integer(6), PdfObject::integer(1)})},
                        {"W", PdfObject::array({PdfObject::integer(1), PdfObject::integer(4),
                                                PdfObject::integer(1)})}}),
               rows)));
    // A classic table entry is exactly 20 bytes, as readers may seek to entry n by multiplication:
    // ten digits, a space, five digits, a space, the letter and a two-byte line end.
    auto line = [](std::size_t offset) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%010zu 00000 n\r\n", offset);
        return std::string(buf);
    };
    const std::size_t xref = s.size();
    // The subsections cover 0 to 3, 5, and 7 to 9. Numbers 4 and 6 are left out on purpose, so a
    // reader that skips /XRefStm finds neither the second page nor the font.
    s += "xref\n0 4\n0000000000 65535 f\r\n";
    for (int n : {1, 2, 3}) s += line(offsets[n]);
    s += "5 1\n" + line(offsets[5]);
    s += "7 3\n";
    for (int n : {7, 8, 9}) s += line(offsets[n]);
    // /Size is the highest object number plus one, here 9 + 1, and has to agree with the /Size of
    // the stream in object 9.
    s += "trailer\n<</Size 10 /Root 1 0 R /XRefStm " + std::to_string(xrefStm) + ">>\n";
    s += "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdfBytes(s);
}

// Four A4 pages shown turned by 0, 90, 180 and 270 degrees; the last one inherits its /Rotate
// from an intermediate page-tree node.
Bytes rotatedPagesFile() {
    // The references count the strings from 1 in this order, so inserting one means renumbering
    // those after it. The third page uses -180 to show that a negative turn is brought into range,
    // and the sixth string is the intermediate node whose /Rotate reaches the page in the seventh.
    return makePdf({
        "<</Type /Catalog /Pages 2 0 R>>",
        "<</Type /Pages /Kids [3 0 R 4 0 R 5 0 R 6 0 R] /Count 4 /MediaBox [0 0 595 842]>>",
        "<</Type /Page /Parent 2 0 R /Contents 8 0 R>>",
        "<</Type /Page /Parent 2 0 R /Contents 8 0 R /Rotate 90>>",
        "<</Type /Page /Parent 2 0 R /Contents 8 0 R /Rotate -180>>",
        "<</Type /Pages /Parent 2 0 R /Kids [7 0 R] /Count 1 /Rotate 270>>",
        "<</Type /Page /Parent 6 0 R /Contents 8 0 R>>",
        streamBody("0.9 g 100 100 200 200 re f"),
    });
}

// An RGB rendering read with libpng.
struct Picture {
    // If reading fails, the sizes stay 0 and rgb is empty, which is what callers test for.
    // Otherwise rgb holds three bytes per pixel, rows from top to bottom without padding.
    int width = 0, height = 0;
    Bytes rgb;

    explicit Picture(const fs::path& png) {
        png_image image{};
        // libpng's simplified interface refuses an image whose version field is not set before the
        // first call.
        image.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_file(&image, png.c_str())) return;
        // Set between the two libpng calls: the first fills in the file's own format, and this
        // asks the second to convert to three bytes per pixel. PNG_IMAGE_SIZE depends on it, so
        // the buffer is sized afterwards.
        image.format = PNG_FORMAT_RGB;
        rgb.resize(PNG_IMAGE_SIZE(image));
        // The row stride of 0 means tightly packed rows, which the index arithmetic in find()
        // depends on.
        if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
            rgb.clear();
            return;
        }
        width = static_cast<int>(image.width);
        height = static_cast<int>(image.height);
    }

    struct Box {
        int left = 0, top = 0, right = -1, bottom = -1;  // inclusive; empty when right < left
        int width() const { return right - left + 1; }
        int height() const { return bottom - top + 1; }
    };

    // The smallest box holding every pixel within `tolerance` of the colour, inside `within`.
    Box find(int r, int g, int b, int tolerance, std::optional<Box> within = std::nullopt) const {
        // The search area may reach outside the picture, since callers derive it from a box that
        // may not have been found. The loops below clamp it.
        const Box area = within.value_or(Box{0, 0, width - 1, height - 1});
        // Starts inside out, so the first matching pixel sets all four edges. With no match it
        // stays that way, and width() is then negative and fails every size check made on it.
        Box found{width, height, -1, -1};
        for (int y = std::max(0, area.top); y <= std::min(height - 1, area.bottom); ++y) {
            for (int x = std::max(0, area.left); x <= std::min(width - 1, area.right); ++x) {
                // The cast comes before the multiplication, so the offset is computed in size_t
                // and not in int.
                const std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
                if (std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance &&
                    std::abs(p[2] - b) <= tolerance) {
                    found.left = std::min(found.left, x);
                    found.top = std::min(found.top, y);
                    found.right = std::max(found.right, x);
                    found.bottom = std::max(found.bottom, y);
                }
            }
        }
        return found;
    }
};

// The corpus and the NSS database, made once per test binary.
class SigningCorpus {
public:
    // Built on first use and shared by the tests of this binary, so each source file is produced
    // once, when a test first asks for it.
    static SigningCorpus& shared() {
        static SigningCorpus corpus;
        return corpus;
    }

    // The folder's existence marks the database as made: the first call fills it, and later ones
    // just return its name. The "sql:" prefix selects NSS's SQLite format.
    std::string nssdb() {
        const fs::path dir = dir_.path() / "nss";
        if (!fs::exists(dir)) {
            const auto& pki = TestPki::shared();
            fs::create_directories(dir);
            const std::string db = "sql:" + dir.string();
            // The empty password lets pk12util and pdfsig open the database without asking at a
            // terminal.
            runOk({"certutil", "-N", "--empty-password", "-d", db});
            // The C flags make the test root a trusted issuer. Without them the signatures would
            // still verify, but pdfsig would not report "Certificate is Trusted."
            runOk({"certutil", "-A", "-d", db, "-n", "root", "-t", "CT,C,C", "-i",
                   pki.rootPem.string()});
            // An earlier signer whose key pdfsig uses to sign one corpus file.
            const auto earlier =
                pki.issue("pdfsig-earlier", "rsa", "/C=TR/O=Tavremul Test/CN=Earlier Signer",
                          "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,"
                          "nonRepudiation\n");
            const fs::path p12 = dir_.path() / "earlier.p12";
            // NSS takes in a private key with its certificate as PKCS#12, hence this detour from
            // the PEM files. The name given here becomes the nickname that presigned() passes to
            // pdfsig.
            runOk({"openssl", "pkcs12", "-export", "-inkey", earlier.keyPem.string(), "-in",
                   earlier.certPem.string(), "-out", p12.string(), "-passout", "pass:", "-name",
                   "earlier"});
            runOk({"pk12util", "-i", p12.string(), "-d", db, "-W", ""});
        }
        return "sql:" + dir.string();
    }

    // The plain starting point: the qpdf and cairo files are derived from it, and it is built on
    // demand when one of them is asked for first.
    fs::path classic() {
        return make("classic.pdf", [](const fs::path& out) {
            writeFile(out, makePdf(threePageObjects(), threePageTrailer()));
        });
    }
    fs::path stream() {
        return make("xref-stream.pdf", [](const fs::path& out) {
            writeFile(out, makePdf(threePageObjects(), "", true, false));
        });
    }
    fs::path hybrid() {
        return make("hybrid.pdf", [](const fs::path& out) { writeFile(out, hybridSource()); });
    }
    fs::path objectStreams() {
        return make("qpdf-object-streams.pdf", [&](const fs::path& out) {
            runOk({"qpdf", "--object-streams=generate", classic().string(), out.string()});
        });
    }
    fs::path rotated() {
        return make("qpdf-rotated.pdf", [&](const fs::path& out) {
            runOk({"qpdf", "--rotate=+90", classic().string(), out.string()});
        });
    }
    fs::path cairo() {
        return make("pdftocairo.pdf", [&](const fs::path& out) {
            runOk({"pdftocairo", "-pdf", classic().string(), out.string()});
        });
    }
    // Derived from the cairo file and signed under the same test root, so both the earlier
    // signature and the one added later can be reported as trusted.
    fs::path presigned() {
        return make("pdfsig-signed.pdf", [&](const fs::path& out) {
            runOk({"pdfsig", "-add-signature", "-nssdir", nssdb(), "-nick", "earlier",
                   cairo().string(), out.string()});
        });
    }

    fs::path folder() const { return dir_.path(); }

private:
    // The file name is the cache key: an existing file is returned without running its recipe, so
    // two recipes must not share a name. A recipe may call another one, as long as they do not
    // form a circle.
    fs::path make(const std::string& name, const std::function<void(const fs::path&)>& build) {
        const fs::path out = dir_.path() / name;
        if (!fs::exists(out)) build(out);
        return out;
    }
    TempDir dir_;
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

// sign() takes a file through the whole signing path and writes the result beside the corpus, then
// expectAccepted() hands it to outside tools. The support folder and the cards are made once for
// the suite and shared by its tests.
class PadesSigning : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        support = new ScopedSupportFolder();
        cards = new SignerCards();
    }
    static void TearDownTestSuite() {
        // Unloading comes before the deletes, so no PKCS#11 state outlives the cards it refers to.
        // The two objects then go in reverse order of creation.
        Pkcs11::unloadForTesting();
        delete cards;
        delete support;
    }
    // Gives each test a fresh PKCS#11 start, whatever card the test before it had used.
    void SetUp() override { Pkcs11::unloadForTesting(); }

    // Signs `input` into the output file with the card of `serial`.
    fs::path sign(const fs::path& input, const std::string& serial, bool stamp, bool qr,
                  bool hand = false) {
        // Has to precede SignerIdentity::card, which is given just the PIN: the selected serial
        // decides which of the two cards it finds.
        CardSelection::setSelectedSerial(serial);
        const SignerIdentity id = SignerIdentity::card(pin);
        // One instant serves the request, the visible stamp and the CMS, so the times in the
        // signed file cannot disagree.
        const auto now = std::chrono::system_clock::now();

        PdfIncremental::Request request;
        request.appearance.visible = stamp;
        request.appearance.qrCode = qr;
        request.signerName = id.ownerName;
        request.signingTime = now;
        if (stamp) {
            // Without a QR code the matrix is nullopt, and the same appearance call is made
            // without one. The Turkish letters put text outside ASCII into the code.
            const auto matrix =
                qr ? QRMatrix::matrix("ELEKTRONİK İMZA\nİmzalayan: " + id.ownerName) : std::nullopt;
            const std::string content = PdfStamp::appearanceContent(id.ownerName, matrix, now);
            request.stampContent = pdfBytes(content);
        }
        if (hand) {
            request.appearance.handSignature = true;
            request.appearance.handPage = SignatureAppearance::HandPageChoice::all;
            PdfStamp::HandImage img;
            img.width = 40;
            img.height = 20;
            img.rgb.assign(40 * 20 * 3, 0x10);
            img.alpha = Bytes(40 * 20, 0);
            // Row 10 of 20 becomes opaque, alpha bytes 400 to 439, and the rest stays transparent.
            // The image is thus a single dark line, which exercises the alpha channel as well as
            // the colours.
            for (int i = 0; i < 40; ++i) (*img.alpha)[static_cast<std::size_t>(10 * 40 + i)] = 255;
            request.handImage = img;
        }

        const Bytes original = readFile(input);
        // The order is fixed: prepare lays out the update, the CMS is made over signedBytes(), and
        // filled() puts it into the file. The last step consumes `prepared`, so the signed bytes
        // must be read before it.
        PdfIncremental::PreparedPdf prepared = PdfIncremental::prepare(original, request);
        const Bytes cms = CMSSigner::sign(prepared.signedBytes(), id.certificateDER, id.isEC, false,
                                          now, nullptr, id.signHash);
        const Bytes signedFile = std::move(prepared).filled(cms);
        // An incremental update may only append, since earlier signatures cover the original
        // bytes. The size comparison runs first and keeps std::equal from reading past a shorter
        // output.
        EXPECT_TRUE(signedFile.size() > original.size() &&
                    std::equal(original.begin(), original.end(), signedFile.begin()))
            << "the input is not a prefix of the output";

        // The name records key and options, for example "classic-rsa-stamp-qr.pdf", so signing one
        // source with both keys gives two files. Signing a result again extends its name further.
        const fs::path out =
            SigningCorpus::shared().folder() /
            (input.stem().string() + "-" + (id.isEC ? "ec" : "rsa") + (stamp ? "-stamp" : "") +
             (qr ? "-qr" : "") + (hand ? "-hand" : "") + ".pdf");
        writeFile(out, signedFile);
        return out;
    }

    // pdfsig, qpdf and mutool all accept the file; `earlier` signatures precede ours.
    void expectAccepted(const fs::path& file, std::size_t earlier) {
        const auto r = run({"pdfsig", "-nssdir", SigningCorpus::shared().nssdb(), file.string()});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        const auto blocks = test::pdfsigBlocks(r.out);
        // Guards blocks.back() below. A failed ASSERT leaves this helper but not the test that
        // called it, so the remaining cases still run.
        ASSERT_EQ(blocks.size(), earlier + 1) << r.out;
        for (const std::string& b : blocks) {
            EXPECT_TRUE(contains(b, "Signature is Valid.")) << file << "\n" << b;
            EXPECT_TRUE(contains(b, "Certificate is Trusted.")) << file << "\n" << b;
        }
        const std::string& ours = blocks.back();
        // Asked of the last signature alone: an earlier one covers the file as it was before our
        // update and cannot span the whole of it.
        EXPECT_TRUE(contains(ours, "Total document signed")) << file << "\n" << ours;
        // The signature's subfilter, which tells a PAdES signature from the older
        // adbe.pkcs7.detached kind.
        EXPECT_TRUE(contains(ours, "ETSI.CAdES.detached")) << ours;

        const auto check = run({"qpdf", "--check", file.string()});
        // Zero is stricter than "readable": qpdf exits with 3 when it gives warnings or had to
        // repair the file.
        EXPECT_EQ(check.exitCode, 0) << file << "\n" << check.out << check.err;
        EXPECT_TRUE(contains(check.out, "No syntax or stream encoding errors found")) << check.out;

        const auto mutool = run({"mutool", "sign", "-v", file.string()});
        EXPECT_EQ(mutool.exitCode, 0) << mutool.out << mutool.err;
        // One verdict per signature: ours covers the whole file, earlier ones stay valid with
        // our update after them.
        std::vector<std::string> verdicts;
        // Cuts the output at each heading. The search for the next one starts a character later so
        // as not to find the same heading again, and the last piece runs to the end of the text.
        for (std::size_t at = mutool.out.find("Verifying signature"); at != std::string::npos;) {
            const std::size_t next = mutool.out.find("Verifying signature", at + 1);
            verdicts.push_back(mutool.out.substr(at, next == std::string::npos ? next : next - at));
            at = next;
        }
        ASSERT_EQ(verdicts.size(), earlier + 1) << mutool.out;
        EXPECT_TRUE(contains(verdicts.back(), "The document is unchanged since signing."))
            << file << "\n"
            << verdicts.back();
        // Stops before our own verdict, the last one. With no earlier signatures the loop body
        // does not run.
        for (std::size_t i = 0; i + 1 < verdicts.size(); ++i)
            EXPECT_TRUE(contains(verdicts[i], "The signature is valid but there have been edits"))
                << file << "\n"
                << verdicts[i];
    }

    // Pointers, so that the suite's set-up and tear-down decide the lifetimes and not the
    // destruction of statics at program exit.
    static ScopedSupportFolder* support;
    static SignerCards* cards;
};

ScopedSupportFolder* PadesSigning::support = nullptr;
SignerCards* PadesSigning::cards = nullptr;

// Every corpus file with one key, both keys on two files.
TEST_F(PadesSigning, CorpusFilesSignedWithTheCardPassIndependentCheckers) {
    // Filling the table below already builds the source files, before the first signature is made.
    // `ec` picks the card and `earlier` is the number of signatures the source already carries.
    SigningCorpus& c = SigningCorpus::shared();
    struct Case {
        fs::path file;
        bool ec;
        std::size_t earlier;
    } cases[] = {
        {c.classic(), false, 0}, {c.classic(), true, 0},        {c.stream(), true, 0},
        {c.hybrid(), false, 0},  {c.objectStreams(), false, 0}, {c.objectStreams(), true, 0},
        {c.rotated(), true, 0},  {c.cairo(), false, 0},         {c.presigned(), true, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.file.filename().string() + (k.ec ? " P-256" : " RSA"));
        const fs::path out = sign(k.file, k.ec ? cards->ec : cards->rsa, true, true);
        expectAccepted(out, k.earlier);
    }
}

// Stamp, QR code and hand image variations on one file; then a second signature on top of ours.
TEST_F(PadesSigning, AppearanceVariationsAndCountersignature) {
    // The source pages are already turned by 90 degrees, so every variation is also placed on a
    // rotated page.
    const fs::path file = SigningCorpus::shared().rotated();
    struct Case {
        bool stamp, qr, hand;
    } cases[] = {{false, false, false}, {true, false, false}, {true, true, true}};
    fs::path last;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string("stamp ") + (k.stamp ? "yes" : "no") + ", qr " +
                     (k.qr ? "yes" : "no") + ", hand " + (k.hand ? "yes" : "no"));
        last = sign(file, cards->rsa, k.stamp, k.qr, k.hand);
        expectAccepted(last, 0);
    }
    // `last` is now the file with stamp, QR code and hand image, signed with RSA. Signing it with
    // the P-256 card shows that a file of our own can take a further update, with the first
    // signature still valid.
    const fs::path twice = sign(last, cards->ec, true, false);
    expectAccepted(twice, 1);
    // The second field gets the next free name.
    const auto r = runOk({"pdfsig", "-nssdir", SigningCorpus::shared().nssdb(), twice.string()});
    EXPECT_TRUE(contains(r.out, "Signature2")) << r.out;
}

// The stamp and the hand-drawn image read upright, where the settings put them on the page as
// shown, on pages turned by every multiple of 90 degrees; the QR code gives back the dispatcher's
// six-line text. Checked on pdftoppm's rendering at 150 dpi: a stamp drawn turned would have a
// frame taller than wide, or its blue title away from the top-left corner of the frame.
TEST_F(PadesSigning, StampAndHandImageUprightOnRotatedPages) {
    const fs::path input = SigningCorpus::shared().folder() / "rotated-pages.pdf";
    writeFile(input, rotatedPagesFile());
    CardSelection::setSelectedSerial(cards->rsa);
    const SignerIdentity id = SignerIdentity::card(pin);
    const auto now = std::chrono::system_clock::now();
    const std::string qr = DocumentSigning::qrText(id.ownerName, X509Cert(id.certificateDER), now);
    // Five line breaks make six lines with none after the last, so the single newline dropped from
    // zbarimg's output later cannot belong to the text.
    ASSERT_EQ(std::count(qr.begin(), qr.end(), '\n'), 5) << qr;

    // The hand image: left half red, right half green, 300 x 100 pixels.
    PdfStamp::HandImage hand;
    hand.width = 300;
    hand.height = 100;
    // Written row by row from the top. Two colours side by side reveal a turn: a half turn would
    // put green on the left, a quarter turn would stack them.
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 300; ++x) {
            const bool red = x < 150;
            hand.rgb.insert(hand.rgb.end(), {std::uint8_t(red ? 255 : 0),
                                             std::uint8_t(red ? 0 : 255), std::uint8_t(0)});
        }

    const double scale = 150.0 / 72.0;
    const int slack = 4;  // pixels, for anti-aliasing and rounding
    // Compares a length in pixels with one in points, 72 to the inch: 268 points are 558.3 pixels,
    // so 555 to 562 pass.
    auto near = [&](int pixels, double points) {
        return std::abs(pixels - points * scale) <= slack;
    };
    // The index is both the page and its turn, following the page order of rotatedPagesFile():
    // index 3 is page 4, shown turned by 270 degrees.
    for (int index = 0; index < 4; ++index) {
        const int rotation = 90 * index;
        SCOPED_TRACE("page turned by " + std::to_string(rotation));
        PdfIncremental::Request request;
        request.appearance.page = SignatureAppearance::PageChoice::number;
        request.appearance.pageNumber = index + 1;
        request.appearance.x = 0.1;
        request.appearance.y = 0.2;
        request.appearance.handSignature = true;
        request.appearance.handPage = SignatureAppearance::HandPageChoice::all;
        request.appearance.handPosition = SignatureAppearance::HandPosition::bottomLeft;
        request.handImage = hand;
        request.signerName = id.ownerName;
        request.signingTime = now;
        request.stampContent =
            pdfBytes(PdfStamp::appearanceContent(id.ownerName, QRMatrix::matrix(qr), now));
        // Each round starts again from the unsigned input, so every output holds one signature and
        // expectAccepted() is told of none before it.
        PdfIncremental::PreparedPdf prepared = PdfIncremental::prepare(readFile(input), request);
        const Bytes cms = CMSSigner::sign(prepared.signedBytes(), id.certificateDER, id.isEC, false,
                                          now, nullptr, id.signHash);
        const fs::path out =
            SigningCorpus::shared().folder() / ("rotated-" + std::to_string(rotation) + ".pdf");
        writeFile(out, std::move(prepared).filled(cms));
        expectAccepted(out, 0);

        const fs::path prefix =
            SigningCorpus::shared().folder() / ("rotated-" + std::to_string(rotation));
        const std::string page = std::to_string(index + 1);
        // With -singlefile pdftoppm adds just ".png" to the prefix and no page number, which is
        // the name read back below.
        runOk({"pdftoppm", "-r", "150", "-png", "-f", page, "-l", page, "-singlefile", out.string(),
               prefix.string()});
        const fs::path png = prefix.string() + ".png";
        const Picture picture(png);
        ASSERT_FALSE(picture.rgb.empty()) << png;
        // A quarter turn either way exchanges the sides: at 90 and 270 degrees the A4 page is
        // shown 842 wide and 595 high.
        const bool turned = rotation % 180 != 0;
        const double shownW = turned ? 842 : 595, shownH = turned ? 595 : 842;
        EXPECT_TRUE(near(picture.width, shownW) && near(picture.height, shownH))
            << picture.width << " x " << picture.height;

        // The frame: 268 x 74 points, 10 % from the left and 20 % from the top as shown.
        const Picture::Box frame = picture.find(0, 86, 179, 40);
        EXPECT_TRUE(near(frame.width(), 268) && near(frame.height(), 74))
            << frame.width() << " x " << frame.height() << " pixels";
        EXPECT_TRUE(near(frame.left, 0.1 * shownW) && near(frame.top, 0.2 * shownH))
            << frame.left << ", " << frame.top;
        // The blue title inside the frame starts near its top-left corner.
        const Picture::Box title = picture.find(
            0, 86, 179, 40,
            Picture::Box{frame.left + 6, frame.top + 6, frame.right - 6, frame.bottom - 6});
        // A search without a match leaves right at -1 and left at the picture's width. Stopping
        // here keeps the comparisons below from working on such a box.
        ASSERT_GE(title.right, title.left) << "no title";
        // The limit is ten points, about 21 pixels, from the frame's edge.
        EXPECT_LT(title.top - frame.top, 10 * scale);
        EXPECT_LT(title.left - frame.left, 10 * scale);
        // A line of text is much wider than high, so a title drawn with a quarter turn fails here.
        EXPECT_GT(title.width(), 3 * title.height());
        // The QR code sits in the right part of the frame and reads back exactly.
        const Picture::Box code =
            picture.find(0, 0, 0, 60,
                         Picture::Box{frame.left + static_cast<int>(190 * scale), frame.top + 6,
                                      frame.right - 3, frame.bottom - 6});
        // The box spans the dark modules and not the white margin around them, so 62 points, about
        // 129 pixels, is the side of the code itself.
        EXPECT_TRUE(near(code.width(), 62) && near(code.height(), 62))
            << code.width() << " x " << code.height();
        // --raw leaves out the symbol type before the data, and -Sbinary keeps zbar from
        // converting characters, so the comparison with the source text is byte for byte.
        const auto zbar = run({"zbarimg", "--quiet", "--raw", "-Sbinary", png.string()});
        EXPECT_EQ(zbar.exitCode, 0) << zbar.err;
        std::string decoded = zbar.out;
        if (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
        EXPECT_EQ(decoded, qr);

        // The hand image: 150 x 50 points, 36 points from the left and bottom edges as shown,
        // red on the left and green on the right.
        const Picture::Box red = picture.find(255, 0, 0, 60);
        const Picture::Box green = picture.find(0, 255, 0, 60);
        // The whole image is 150 points wide and red fills half of it, hence 75.
        EXPECT_TRUE(near(red.width(), 75) && near(red.height(), 50))
            << red.width() << " x " << red.height();
        // Pixel rows count downwards, so 36 points above the lower edge is shownH - 36: on an
        // unturned page 806 points, about row 1679.
        EXPECT_TRUE(near(red.left, 36) && near(red.bottom, shownH - 36))
            << red.left << ", " << red.bottom;
        // Green has to begin where red ends, at 111 points, and at the same height. Together these
        // rule out a mirrored or turned image.
        EXPECT_TRUE(near(green.left, 36 + 75) && std::abs(green.top - red.top) <= slack)
            << green.left << ", " << green.top;
    }
}

// What a preview measures is what the stamp is placed on: the shown sizes exchange width and
// height on the pages turned by 90 and 270 degrees, inherited turns included.
TEST(ShownPageSizes, FollowTheRotationOfEachPage) {
    const Bytes file = rotatedPagesFile();
    const auto sizes = PdfIncremental::shownPageSizes(file);
    // The loop below indexes `expected` by the size of this list, so a different count must stop
    // the test.
    ASSERT_EQ(sizes.size(), 4u);
    const struct {
        double width, height;
        int rotation;
    } expected[] = {{595, 842, 0}, {842, 595, 90}, {595, 842, 180}, {842, 595, 270}};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(i);
        // Exact comparison is fine here: the box sides are whole numbers that are at most
        // exchanged.
        EXPECT_EQ(sizes[i].width, expected[i].width);
        EXPECT_EQ(sizes[i].height, expected[i].height);
        EXPECT_EQ(sizes[i].rotation, expected[i].rotation);
    }
    // Input that is no PDF has to raise the reader's error and not come back as an empty list of
    // pages.
    EXPECT_THROW(PdfIncremental::shownPageSizes(pdfBytes("not a pdf")), PdfSyntaxError);
}
