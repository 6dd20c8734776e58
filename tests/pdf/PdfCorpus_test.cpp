// The reader against files made by independent producers (LibreOffice, Qt's QPdfWriter, qpdf,
// cairo, pdfsig) and by hand (hybrid references, rotated pages, damage): every file must open with
// the page count of `qpdf --show-npages` and the media boxes and rotations of `pdfinfo -box`, and
// every object of it must load. The corpus is made once per test binary in a temporary folder.

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "pdf/Flate.h"
#include "pdf/PdfReader.h"
#include "pdf/PdfWriter.h"

namespace tavremul {
namespace {

namespace fs = std::filesystem;

// ---- the independent checkers ----------------------------------------------------------------

struct PopplerPage {
    std::array<double, 4> mediaBox{};
    int rotation = -1;
};

double number(const std::string& s) {
    double v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

// qpdf exits 3 when it had to repair the file but still answers.
int qpdfPageCount(const fs::path& file) {
    const test::ProcessResult r = test::run({"qpdf", "--show-npages", file.string()});
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 3) << r.err;
    int n = -1;
    std::from_chars(r.out.data(), r.out.data() + r.out.size(), n);
    return n;
}

std::vector<PopplerPage> popplerPages(const fs::path& file, int count) {
    const test::ProcessResult r =
        test::run({"pdfinfo", "-f", "1", "-l", std::to_string(count), "-box", file.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<PopplerPage> pages(static_cast<std::size_t>(count));
    static const std::regex rot(R"(^Page\s+(\d+) rot:\s+(-?\d+)\s*$)");
    static const std::regex box(
        R"(^Page\s+(\d+) MediaBox:\s+(-?[\d.]+)\s+(-?[\d.]+)\s+(-?[\d.]+)\s+(-?[\d.]+)\s*$)");
    std::istringstream lines(r.out);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, rot)) {
            const int page = std::stoi(m[1]);
            if (page >= 1 && page <= count) pages[page - 1].rotation = std::stoi(m[2]);
        } else if (std::regex_match(line, m, box)) {
            const int page = std::stoi(m[1]);
            if (page >= 1 && page <= count)
                for (int k = 0; k < 4; ++k) pages[page - 1].mediaBox[k] = number(m[2 + k]);
        }
    }
    return pages;
}

// /Rotate of the page or of its nearest ancestor, normalised the way viewers show it.
int effectiveRotation(PdfReader& reader, const PdfDict& page) {
    PdfObject node = PdfObject::dict(page);
    for (int depth = 0; depth < 64; ++depth) {
        const PdfDict* d = node.dictOrStreamDict();
        if (!d) break;
        if (const PdfObject* r = d->get("Rotate")) {
            auto v = reader.resolve(*r).intValue();
            int rotation = v ? static_cast<int>(*v % 360) : 0;
            if (rotation < 0) rotation += 360;
            return rotation % 90 == 0 ? rotation : 0;
        }
        const PdfObject* parent = d->get("Parent");
        if (!parent) break;
        node = reader.resolve(*parent);
    }
    return 0;
}

// Opens the file, compares it with both checkers and loads every object and stream.
void expectAgreement(const fs::path& file) {
    SCOPED_TRACE(file.filename().string());
    PdfReader reader(test::readFile(file));
    const auto pages = reader.pages();
    const int expectedCount = qpdfPageCount(file);
    ASSERT_EQ(static_cast<int>(pages.size()), expectedCount);
    const auto poppler = popplerPages(file, expectedCount);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE("page " + std::to_string(i + 1));
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(pages[i].mediaBox[k], poppler[i].mediaBox[k], 0.0051);
        EXPECT_EQ(effectiveRotation(reader, pages[i].dict), poppler[i].rotation);
    }
    for (const auto& [num, entry] : reader.entries()) {
        const PdfObject o = reader.object(num);
        const PdfStream* s = o.asStream();
        if (!s) continue;
        try {
            reader.decode(s->dict, s->data);
        } catch (const PdfSyntaxError& e) {
            // Images may use filters the engine never needs (DCT, for instance).
            EXPECT_EQ(std::string(e.what()).rfind("unsupported filter ", 0), 0u)
                << "object " << num << ": " << e.what();
        }
    }
}

// ---- hand-written members --------------------------------------------------------------------

std::string str(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

std::string offsetLine(std::size_t offset) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n\r\n", offset);
    return line;
}

// A hybrid-reference file: a classic table for the plain objects and an /XRefStm stream for the
// page stored in an object stream. Pages are rotated (inherited 90, own 180, -90) and the boxes
// partly inherited, partly reversed.
Bytes hybridFile() {
    std::string s = "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n";
    std::map<int, std::size_t> offsets;
    auto obj = [&](int n, const std::string& body) {
        offsets[n] = s.size();
        s += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
    };
    obj(1, "<</Type /Catalog /Pages 2 0 R>>");
    obj(2,
        "<</Type /Pages /Kids [3 0 R 4 0 R 7 0 R] /Count 3 /MediaBox [0 0 500 400] "
        "/Rotate 90>>");
    obj(3, "<</Type /Page /Parent 2 0 R /Contents 8 0 R>>");
    const std::string page4 = "<</Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Rotate 180>>";
    const std::string header = "4 0 ";
    const Bytes packed = Flate::deflate(toBytes(header + page4));
    obj(5, str(PdfWriter::streamObject(
               PdfDict({{"Type", PdfObject::name("ObjStm")},
                        {"N", PdfObject::integer(1)},
                        {"First", PdfObject::integer(static_cast<std::int64_t>(header.size()))},
                        {"Filter", PdfObject::name("FlateDecode")}}),
               packed)));
    obj(7, "<</Type /Page /Parent 2 0 R /MediaBox [612 792 0 0] /Rotate -90>>");
    obj(8, str(PdfWriter::flateObject(PdfDict(), toBytes("0 0 1 rg 10 10 100 100 re f\n"))));
    // The cross-reference stream for the hidden object 4 (type 2: in stream 5, index 0).
    const std::size_t xrefStm = s.size();
    const Bytes rows{2, 0, 0, 0, 5, 0};
    obj(6, str(PdfWriter::streamObject(
               PdfDict({{"Type", PdfObject::name("XRef")},
                        {"Size", PdfObject::integer(9)},
                        {"Index", PdfObject::array({PdfObject::integer(4), PdfObject::integer(1)})},
                        {"W", PdfObject::array({PdfObject::integer(1), PdfObject::integer(4),
                                                PdfObject::integer(1)})}}),
               rows)));
    const std::size_t xref = s.size();
    s += "xref\n0 4\n0000000000 65535 f\r\n";
    for (int n : {1, 2, 3}) s += offsetLine(offsets[n]);
    s += "5 4\n";
    for (int n : {5, 6, 7, 8}) s += offsetLine(offsets[n]);
    s += "trailer\n<</Size 9 /Root 1 0 R /XRefStm " + std::to_string(xrefStm) + ">>\n";
    s += "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return toBytes(s);
}

// ---- the corpus, made once per test binary ---------------------------------------------------

class Corpus {
public:
    static Corpus& shared() {
        static Corpus corpus;
        return corpus;
    }

    const fs::path& folder() const { return dir_.path(); }

    // LibreOffice's PDF export of a three-page text document (slow: made once).
    fs::path libreOffice() {
        return make("libreoffice.pdf", [&](const fs::path& out) {
            const fs::path src = dir_ / "document.txt";
            test::writeFile(src, std::string("First page\n\fSecond page\n\fThird page\n"));
            const fs::path profile = dir_ / "lo-profile";
            const test::ProcessResult r = test::run(
                {"soffice", "--headless", "-env:UserInstallation=file://" + profile.string(),
                 "--convert-to", "pdf", "--outdir", dir_.path().string(), src.string()},
                {}, {{"HOME", dir_.path().string()}}, test::kLibreOfficeSeconds);
            ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
            fs::rename(dir_ / "document.pdf", out);
        });
    }

    fs::path qpdf(const std::string& name, const std::vector<std::string>& options) {
        return make(name, [&](const fs::path& out) {
            std::vector<std::string> argv{"qpdf"};
            argv.insert(argv.end(), options.begin(), options.end());
            argv.push_back(libreOffice().string());
            argv.push_back(out.string());
            test::runOk(argv);
        });
    }

    fs::path cairo() {
        return make("pdftocairo.pdf", [&](const fs::path& out) {
            test::runOk({"pdftocairo", "-pdf", libreOffice().string(), out.string()});
        });
    }

    // Two signatures by pdfsig: two incremental updates on top of the LibreOffice file.
    fs::path signedTwice() {
        return make("pdfsig-twice.pdf", [&](const fs::path& out) {
            const fs::path nss = dir_ / "nss";
            fs::create_directories(nss);
            const fs::path key = dir_ / "key.pem", cert = dir_ / "cert.pem", p12 = dir_ / "key.p12";
            test::runOk({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                         key.string(), "-out", cert.string(), "-days", "30", "-subj",
                         "/CN=Corpus Signer"});
            test::runOk({"openssl", "pkcs12", "-export", "-inkey", key.string(), "-in",
                         cert.string(), "-out", p12.string(), "-passout", "pass:", "-name",
                         "corpus"});
            const std::string db = "sql:" + nss.string();
            test::runOk({"certutil", "-N", "--empty-password", "-d", db});
            test::runOk({"pk12util", "-i", p12.string(), "-d", db, "-W", ""});
            const fs::path once = dir_ / "pdfsig-once.pdf";
            test::runOk({"pdfsig", "-add-signature", "-nssdir", db, "-nick", "corpus",
                         libreOffice().string(), once.string()});
            test::runOk({"pdfsig", "-add-signature", "-nssdir", db, "-nick", "corpus",
                         once.string(), out.string()});
        });
    }

    fs::path hybrid() {
        return make("hybrid.pdf", [&](const fs::path& out) { test::writeFile(out, hybridFile()); });
    }

    // The LibreOffice file with 17 bytes inserted after the header and only "startxref" fixed:
    // every offset in the table is wrong, so every object is found by the scan.
    fs::path shiftedOffsets() {
        return make("shifted-offsets.pdf", [&](const fs::path& out) {
            std::string s = str(test::readFile(libreOffice()));
            const std::string inserted = "%%inserted bytes\n";
            s.insert(s.find('\n') + 1, inserted);
            const std::size_t at = s.rfind("startxref") + 9;
            const std::size_t start = s.find_first_of("0123456789", at);
            const std::size_t end = s.find_first_not_of("0123456789", start);
            const long long xref = std::stoll(s.substr(start, end - start));
            s.replace(start, end - start,
                      std::to_string(xref + static_cast<long long>(inserted.size())));
            test::writeFile(out, s);
        });
    }

    fs::path qt() {
#ifdef TAVREMUL_QT_PDF_GENERATOR
        return make("qpdfwriter.pdf", [&](const fs::path& out) {
            test::runOk({TAVREMUL_QT_PDF_GENERATOR, out.string()}, {},
                        {{"QT_QPA_PLATFORM", "offscreen"}});
        });
#else
        return {};
#endif
    }

private:
    fs::path make(const std::string& name, const std::function<void(const fs::path&)>& build) {
        const fs::path out = dir_ / name;
        if (!fs::exists(out)) {
            build(out);
            EXPECT_TRUE(fs::exists(out)) << name << " was not produced";
        }
        return out;
    }

    test::TempDir dir_;
};

TEST(PdfCorpus, IndependentProducersAgreeWithQpdfAndPoppler) {
    Corpus& c = Corpus::shared();
    const std::vector<fs::path> files{
        c.libreOffice(),
        c.qpdf("qpdf-object-streams.pdf", {"--object-streams=generate"}),
        c.qpdf("qpdf-linearized.pdf", {"--linearize"}),
        c.qpdf("qpdf-rotated.pdf", {"--rotate=+90:1,3", "--rotate=-90:2"}),
        c.cairo(),
        c.signedTwice(),
        c.hybrid(),
        c.shiftedOffsets(),
    };
    for (const fs::path& f : files) {
        if (!fs::exists(f)) continue;  // its producer failed, reported above
        expectAgreement(f);
    }

    // The structure the producers chose is the one the reader saw.
    EXPECT_TRUE(PdfReader(test::readFile(files[1])).lastSectionIsStream());
    PdfReader rotated(test::readFile(files[3]));
    const auto rp = rotated.pages();
    ASSERT_EQ(rp.size(), 3u);
    EXPECT_EQ(effectiveRotation(rotated, rp[0].dict), 90);
    EXPECT_EQ(effectiveRotation(rotated, rp[1].dict), 270);
    // In the shifted file no table offset points at its object: every load was a repair.
    PdfReader shifted(test::readFile(files[7]));
    int wrong = 0, inUse = 0;
    for (const auto& [num, entry] : shifted.entries()) {
        if (entry.kind != PdfReader::Entry::Kind::Offset) continue;
        ++inUse;
        try {
            if (shifted.parseIndirect(entry.offset()).first.num != num) ++wrong;
        } catch (const PdfSyntaxError&) {
            ++wrong;
        }
    }
    EXPECT_GT(inUse, 5);
    EXPECT_EQ(wrong, inUse);
    PdfReader hybrid(test::readFile(c.hybrid()));
    EXPECT_FALSE(hybrid.lastSectionIsStream());
    EXPECT_EQ(hybrid.entries().at(4).kind, PdfReader::Entry::Kind::Compressed);
    const auto hp = hybrid.pages();
    ASSERT_EQ(hp.size(), 3u);
    EXPECT_EQ(effectiveRotation(hybrid, hp[0].dict), 90);
    EXPECT_EQ(effectiveRotation(hybrid, hp[1].dict), 180);
    EXPECT_EQ(effectiveRotation(hybrid, hp[2].dict), 270);

    // Two pdfsig updates: three sections chained by /Prev, and two signature values.
    const Bytes signedBytes = test::readFile(c.signedTwice());
    PdfReader signedReader(signedBytes);
    int sections = 0;
    for (std::size_t at = 0; (at = str(signedBytes).find("startxref", at)) != std::string::npos;
         ++at)
        ++sections;
    EXPECT_EQ(sections, 3);
    int signatures = 0;
    for (const auto& [num, entry] : signedReader.entries()) {
        const PdfObject o = signedReader.object(num);
        const PdfDict* d = o.asDict();
        if (d && d->get("Type") && d->get("Type")->isName("Sig")) ++signatures;
    }
    EXPECT_EQ(signatures, 2);
}

TEST(PdfCorpus, QtPdfWriter) {
#ifndef TAVREMUL_QT_PDF_GENERATOR
    GTEST_SKIP() << "the Qt generator is built only with the application";
#else
    const fs::path f = Corpus::shared().qt();
    ASSERT_TRUE(fs::exists(f));
    expectAgreement(f);
    PdfReader reader(test::readFile(f));
    EXPECT_EQ(reader.pages().size(), 3u);
#endif
}

// Damage to the trailer or the final offset has no repair in the reader (it never rebuilds the
// cross-reference data from scratch, as qpdf does): it ends in PdfSyntaxError, not a crash.
TEST(PdfCorpus, DamagedTrailersFailCleanly) {
    Corpus& c = Corpus::shared();
    const std::string good = str(test::readFile(c.hybrid()));
    struct Case {
        std::string name;
        std::string bytes;
        std::string error;
        bool qpdfRecovers = true;
    };
    std::vector<Case> cases;
    cases.push_back({"truncated.pdf", good.substr(0, good.rfind("startxref")), "no startxref"});
    std::string noRoot = good;
    noRoot.replace(noRoot.rfind("/Root"), 5, "/Rooo");
    cases.push_back({"no-root.pdf", noRoot, "no /Root", false});
    std::string badTrailer = good;
    badTrailer.replace(badTrailer.rfind("<</Size"), 2, "[[");
    cases.push_back({"bad-trailer.pdf", badTrailer, "", false});
    std::string badStartxref = good;
    const std::size_t sx = badStartxref.rfind("startxref\n") + 10;
    badStartxref.replace(sx, badStartxref.find('\n', sx) - sx, "20");
    cases.push_back({"bad-startxref.pdf", badStartxref, ""});

    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const fs::path f = c.folder() / k.name;
        test::writeFile(f, k.bytes);
        try {
            PdfReader r(toBytes(k.bytes));
            r.pages();
            ADD_FAILURE() << "damaged file opened";
        } catch (const PdfSyntaxError& e) {
            if (!k.error.empty()) {
                EXPECT_STREQ(e.what(), k.error.c_str());
            }
        }
        // qpdf's own reconstruction still finds the pages where it can.
        if (k.qpdfRecovers) {
            EXPECT_EQ(qpdfPageCount(f), 3);
        }
    }
}

}  // namespace
}  // namespace tavremul
