#pragma once

// Test PDF files for the PDF tools, made by hand with the engine's writer (text pages in the
// standard Helvetica, so poppler extracts their text), turned into other structures by qpdf or
// made by LibreOffice; and the independent checkers: qpdf --check, pdfinfo, pdftotext, pdftoppm.

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "FixtureCache.h"
#include "TestSupport.h"
#include "foundation/Bytes.h"
#include "pdf/Flate.h"
#include "pdf/PdfWriter.h"

namespace tavremul::test {

namespace fs = std::filesystem;

// ---- hand-made files -----------------------------------------------------------------------

// Numbered objects written with a classic cross-reference table; a later revision is appended
// as an incremental update with /Prev.
class PdfBuilder {
public:
    explicit PdfBuilder(std::string version = "1.4") : version_(std::move(version)) {}

    void set(int num, std::string body) { objects_[num] = std::move(body); }
    int add(std::string body) {
        const int n = objects_.empty() ? 1 : objects_.rbegin()->first + 1;
        objects_[n] = std::move(body);
        return n;
    }
    static std::string stream(const std::string& dict, const std::string& data) {
        return "<<" + dict + " /Length " + std::to_string(data.size()) + ">>\nstream\n" + data +
               "\nendstream";
    }
    static std::string flate(const std::string& data) {
        const Bytes z = Flate::deflate(toBytes(data));
        return stream("/Filter /FlateDecode", std::string(z.begin(), z.end()));
    }

    // The file with every object set so far and this trailer (without /Size, /Prev).
    std::string bytes(const std::string& trailer) const {
        std::string s = "%PDF-" + version_ + "\n%\xE2\xE3\xCF\xD3\n";
        std::map<int, std::size_t> offsets;
        for (const auto& [n, body] : objects_) {
            offsets[n] = s.size();
            s += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
        }
        return s + table(offsets, s.size(), trailer, std::nullopt);
    }

    // Appends a revision holding these objects to an existing file.
    static std::string update(std::string file, const std::map<int, std::string>& changed,
                              const std::string& trailer) {
        const std::size_t sx = file.rfind("startxref");
        const std::size_t prev = std::stoul(file.substr(sx + 10));
        std::map<int, std::size_t> offsets;
        for (const auto& [n, body] : changed) {
            offsets[n] = file.size();
            file += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
        }
        const int size = std::max(changed.rbegin()->first + 1, maxSize(file));
        return file + table(offsets, file.size(), trailer + " /Size " + std::to_string(size), prev);
    }

private:
    static int maxSize(const std::string& file) {
        int size = 0;
        std::regex re(R"(/Size (\d+))");
        for (std::sregex_iterator it(file.begin(), file.end(), re), end; it != end; ++it)
            size = std::max(size, std::stoi((*it)[1]));
        return size;
    }

    static std::string table(const std::map<int, std::size_t>& offsets, std::size_t at,
                             std::string trailer, std::optional<std::size_t> prev) {
        std::string s = "xref\n0 1\n0000000000 65535 f\r\n";
        char line[32];
        for (const auto& [n, off] : offsets) {
            std::snprintf(line, sizeof line, "%010zu 00000 n\r\n", off);
            s += std::to_string(n) + " 1\n" + line;
        }
        if (!prev) trailer += " /Size " + std::to_string(offsets.rbegin()->first + 1);
        if (prev) trailer += " /Prev " + std::to_string(*prev);
        return s + "trailer\n<<" + trailer + ">>\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
    }

    std::string version_;
    std::map<int, std::string> objects_;
};

// A page's content: its text at (72, y) in 24-point Helvetica, and a grey frame.
inline std::string textContent(const std::string& text, int y = 700, bool frame = true) {
    return "BT /F1 24 Tf 72 " + std::to_string(y) + " Td (" + text + ") Tj ET\n" +
           (frame ? "0.5 G 20 20 100 50 re S\n" : "");
}

struct TextPdf {
    int pages = 3;
    std::string version = "1.4";
    std::string text = "Page";  // page k shows "<text> k"
    int textY = 700;
    bool frame = true;
    // Put on the page tree node (inherited) or on each page.
    std::string treeMediaBox = "[0 0 595 842]";
    std::string pageMediaBox;  // empty: inherited
    int treeRotate = 0;
    int pageRotate = 0;
    bool sharedResources = false;  // one /Resources object for every page
    enum class Info { none, reference, direct } info = Info::reference;
    std::string infoEntries = "/Title (Quarterly report) /Author (Ayse Yilmaz) /Producer (hand)";
    bool xmp = false;
    std::string extraPageEntries;
};

// Objects: 1 catalog, 2 page tree, 3 font, 4 shared resources, 5 info, 6 XMP, then per page
// its page and content objects.
inline std::string textPdf(const TextPdf& o) {
    PdfBuilder b(o.version);
    std::string catalog = "<</Type /Catalog /Pages 2 0 R";
    if (o.xmp) catalog += " /Metadata 6 0 R";
    b.set(1, catalog + ">>");
    b.set(3, "<</Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding>>");
    b.set(4, "<</Font <</F1 3 0 R>>>>");
    if (o.info == TextPdf::Info::reference) b.set(5, "<<" + o.infoEntries + ">>");
    if (o.xmp) {
        b.set(6, PdfBuilder::stream(
                     "/Type /Metadata /Subtype /XML",
                     "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta "
                     "xmlns:x='adobe:ns:meta/'><rdf:RDF "
                     "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
                     "xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:title>Quarterly "
                     "report</dc:title><dc:creator>Ayse Yilmaz</dc:creator></rdf:Description>"
                     "</rdf:RDF></x:xmpmeta><?xpacket end='w'?>"));
    }
    std::string kids;
    for (int k = 1; k <= o.pages; ++k) {
        const int page = 10 + 2 * k, content = page + 1;
        kids += std::to_string(page) + " 0 R ";
        std::string dict = "<</Type /Page /Parent 2 0 R /Contents " + std::to_string(content) +
                           " 0 R /Resources " +
                           (o.sharedResources ? std::string("4 0 R") : "<</Font <</F1 3 0 R>>>>");
        if (!o.pageMediaBox.empty()) dict += " /MediaBox " + o.pageMediaBox;
        if (o.pageRotate) dict += " /Rotate " + std::to_string(o.pageRotate);
        b.set(page, dict + o.extraPageEntries + ">>");
        b.set(content,
              PdfBuilder::flate(textContent(o.text + " " + std::to_string(k), o.textY, o.frame)));
    }
    std::string tree = "<</Type /Pages /Kids [" + kids + "] /Count " + std::to_string(o.pages) +
                       " /MediaBox " + o.treeMediaBox;
    if (o.treeRotate) tree += " /Rotate " + std::to_string(o.treeRotate);
    b.set(2, tree + ">>");
    std::string trailer = "/Root 1 0 R";
    if (o.info == TextPdf::Info::reference) trailer += " /Info 5 0 R";
    if (o.info == TextPdf::Info::direct) trailer += " /Info <<" + o.infoEntries + ">>";
    return b.bytes(trailer);
}

inline fs::path writeTextPdf(const fs::path& file, const TextPdf& o) {
    writeFile(file, textPdf(o));
    return file;
}

// LibreOffice's export of a three-page text document with Turkish letters, made once per build
// tree (starting LibreOffice takes seconds).
inline fs::path libreOfficePdf() {
    const fs::path folder = cachedFixture("tools-libreoffice-pdf", [](const fs::path& dir) {
        const fs::path src = dir / "belge.txt";
        writeFile(src, std::string("Birinci sayfa çğıöşü\n\fİkinci sayfa\n\fÜçüncü sayfa\n"));
        const fs::path profile = dir / "profile";
        const ProcessResult r =
            run({"soffice", "--headless", "-env:UserInstallation=file://" + profile.string(),
                 "--convert-to", "pdf", "--outdir", dir.string(), src.string()},
                {}, {{"HOME", dir.string()}}, 180);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        fs::remove_all(profile);
    });
    return folder / "belge.pdf";
}

// ---- checkers -------------------------------------------------------------------------------

// A number printed by a checker, read without the locale (the tests also run under tr_TR).
inline double decimal(const std::string& text) {
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// qpdf finds no syntax, stream or structure problem (exit 0, no warnings).
inline void expectQpdfClean(const fs::path& file) {
    const ProcessResult r = run({"qpdf", "--check", file.string()});
    EXPECT_EQ(r.exitCode, 0) << file.filename() << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("No syntax or stream encoding errors found"), std::string::npos) << r.out;
}

inline std::map<std::string, std::string> pdfinfo(const fs::path& file,
                                                  const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv{"pdfinfo"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(file.string());
    const ProcessResult r = run(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::map<std::string, std::string> out;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        out[line.substr(0, colon)] = value;
    }
    return out;
}

inline int pageCount(const fs::path& file) {
    return std::stoi(pdfinfo(file)["Pages"]);
}

inline std::string pdfText(const fs::path& file, const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv{"pdftotext"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(file.string());
    argv.push_back("-");
    const ProcessResult r = run(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

// One page rendered by pdftoppm at 72 dpi (one pixel a point), as RGB rows from the top.
struct Raster {
    int width = 0;
    int height = 0;
    Bytes rgb;
    const std::uint8_t* at(int x, int y) const {
        return rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
    }
};

inline Raster render(const fs::path& file, int page, const fs::path& work, int dpi = 72) {
    const fs::path stem = work / ("render-" + std::to_string(page));
    const ProcessResult r =
        run({"pdftoppm", "-r", std::to_string(dpi), "-f", std::to_string(page), "-l",
             std::to_string(page), "-singlefile", file.string(), stem.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const Bytes ppm = readFile(stem.string() + ".ppm");
    Raster out;
    std::istringstream head(
        std::string(ppm.begin(), ppm.begin() + std::min<std::size_t>(64, ppm.size())));
    std::string magic;
    int maxValue = 0;
    head >> magic >> out.width >> out.height >> maxValue;
    EXPECT_EQ(magic, "P6");
    const std::size_t start = static_cast<std::size_t>(head.tellg()) + 1;
    out.rgb.assign(ppm.begin() + static_cast<std::ptrdiff_t>(start), ppm.end());
    EXPECT_EQ(out.rgb.size(), static_cast<std::size_t>(out.width) * out.height * 3);
    return out;
}

// The bounding box (x0, y0, x1, y1 inclusive, y from the top) of the pixels that match, from
// row `firstRow` down.
struct Box {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    bool empty() const { return x1 < 0; }
    int width() const { return x1 - x0 + 1; }
    int height() const { return y1 - y0 + 1; }
};

template <typename Match>
Box boxOf(const Raster& r, Match&& match, int firstRow = 0) {
    Box b;
    for (int y = firstRow; y < r.height; ++y) {
        for (int x = 0; x < r.width; ++x) {
            const std::uint8_t* p = r.at(x, y);
            if (!match(p[0], p[1], p[2])) continue;
            b.x0 = std::min(b.x0, x);
            b.y0 = std::min(b.y0, y);
            b.x1 = std::max(b.x1, x);
            b.y1 = std::max(b.y1, y);
        }
    }
    return b;
}

// Makes writes past `bytes` in any file fail (EFBIG), as a full disk would, while it lives.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) : previousSignal_(::signal(SIGXFSZ, SIG_IGN)) {
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &previous_), 0);
        rlimit limited = previous_;
        limited.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        ::signal(SIGXFSZ, previousSignal_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_{};
    sighandler_t previousSignal_;
};

// The files in a folder, by name.
inline std::vector<std::string> filesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace tavremul::test
