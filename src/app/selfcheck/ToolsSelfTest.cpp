/*
 * Runs the document tools one after another on files in a single folder and turns their results
 * into report lines. Signature checks and their reports come first, then a sample text is
 * converted between formats, and the PDF made from it feeds the PDF tools and the final archive.
 * The steps share state through one Run object: verification rows for the batch report, the paths
 * of the converted files and the lines themselves. Conversion therefore has to come before the PDF
 * and archive steps. Apart from one guarded image call, an exception ends the run and its lines
 * are lost.
 */
#include "app/selfcheck/ToolsSelfTest.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>

#include "app/pages/VerificationReport.h"
#include "app/pages/VerifyDispatch.h"
#include "app/selfcheck/ReportText.h"
#include "app/tools/ops/ImageTools.h"
#include "app/tools/ops/TextPDF.h"
#include "foundation/Localization.h"
#include "tools/core/Archive.h"
#include "tools/core/DocumentConverter.h"
#include "tools/core/OdfText.h"
#include "tools/core/PdfRewrite.h"
#include "tools/core/PdfTools.h"
#include "tools/core/UdfDocument.h"

namespace tavremul::selfcheck::ToolsSelfTest {

namespace fs = std::filesystem;
using pages::VerificationReport::Row;
namespace VerificationReport = pages::VerificationReport;
namespace VerifyDispatch = pages::VerifyDispatch;

namespace {

std::string flag(bool value) {
    return value ? "true" : "false";
}

// Report lines carry the bare name, so they do not depend on where the run's folder lies.
std::string nameOf(const fs::path& file) {
    return file.filename().string();
}

// The file names in `folder`, ascending by byte; empty when it cannot be listed.
std::vector<std::string> sortedNames(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // With the error-code form a folder that cannot be opened gives an end iterator instead of an
    // exception.
    fs::directory_iterator it(folder, error), end;
    for (; !error && it != end; it.increment(error)) names.push_back(nameOf(it->path()));
    // An error halfway drops the names already read, so a partial list cannot pass for a full one.
    if (error) return {};
    // Directory order is unspecified; sorting keeps the report the same from run to run.
    std::sort(names.begin(), names.end());
    return names;
}

// Opened as the tools open a PDF (a failure names the file).
std::int64_t pageCount(const fs::path& pdf) {
    // Counts the pages by opening the file again, so the figure comes from what was written to
    // disk.
    return std::int64_t(PdfRewrite(pdf, PdfRewrite::FailureText::fileName).pages.size());
}

// The watermark of the run: red 200/255, green and blue 60/255, opacity 41/255.
constexpr PdfTools::Rgb watermarkColor{200.0 / 255, 60.0 / 255, 60.0 / 255};
constexpr double watermarkOpacity = 41.0 / 255;
// Page numbers "n/N" from 1 with position code 1.
constexpr int numbersPosition = 1;

// Keeps one set of numbering options for the sample, the rotated copy and the operator's files, so
// their results can be compared.
fs::path numbered(const fs::path& pdf) {
    return PdfTools::pageNumbers(pdf, numbersPosition, 1, "n/N");
}

// Holds what the steps pass to each other. One object serves one call of all(), which moves the
// collected lines out.
class Run {
public:
    explicit Run(fs::path folder) : f_(std::move(folder)) {}

    std::vector<std::string> all() {
        verificationAndReports();
        // Must precede pdfTools and archive: it returns the PDF both use and sets the two paths
        // that archive packs.
        const fs::path samplePDF = conversions();
        pdfTools(samplePDF);
        images();
        realSignedPDFs();
        archive(samplePDF);
        // lines_ is a member, so a plain return would copy it.
        return std::move(lines_);
    }

private:
    void line(std::string text) { lines_.push_back(std::move(text)); }

    void verificationAndReports() {
        for (const char* name : {"belge.txt.p7s", "belge.txt.xsig"}) {
            const fs::path file = f_ / name;
            // A file the dispatcher does not accept is passed over and leaves no line.
            if (!VerifyDispatch::isVerifiable(file)) continue;
            const SignatureVerifier::Result result = VerifyDispatch::verify(file);
            rows_.push_back({nameOf(file), result});
            line("verify " + nameOf(file) + ": valid=" + flag(result.valid) +
                 " signer=" + result.signerName + " error=" + result.error);
        }
        // A detached signature whose document is absent too: the verifier names "yok.pdf".
        const SignatureVerifier::Result missing = VerifyDispatch::verify(f_ / "yok.pdf.p7s");
        // This row is added unconditionally, so rows_.front() below has an element even when
        // neither sample was accepted. In that case the single report shows this missing document.
        rows_.push_back({"yok.pdf.p7s", missing});
        line("verify missing original: " + missing.error);

        const auto now = std::chrono::system_clock::now();
        VerificationReport::create(f_ / "rapor_tekli.pdf", rows_.front().result, rows_.front().file,
                                   now);
        line("report single: rapor_tekli.pdf");
        // Lays out a report for a failed verification. It writes the file but adds no line.
        VerificationReport::create(f_ / "rapor_hata.pdf", missing, "yok.pdf.p7s", now);
        VerificationReport::createBatch(f_ / "rapor_toplu.pdf", rows_, now);
        line("report batch: rapor_toplu.pdf");
    }

    // UDF to ODT and back, compared with the sample itself, and UDF to PDF; returns the PDF.
    fs::path conversions() {
        sampleUDF_ = f_ / "ornek.udf";
        // The text is written first and read back from the file for each conversion, so the UDF
        // writer and reader are part of the test too.
        UdfDocument::writeText(sampleUDF_, sampleText());

        odtCopy_ = DocumentConverter::target(sampleUDF_, std::nullopt, ".odt");
        OdfText::writeText(odtCopy_, UdfDocument::readText(sampleUDF_));
        const fs::path backToUDF = DocumentConverter::target(odtCopy_, std::nullopt, ".udf");
        UdfDocument::writeText(backToUDF, OdfText::readText(odtCopy_));
        // The comparison is exact and made against the source text, not the first file. A lost
        // tab, blank or empty paragraph in any of the steps gives false.
        line("udf→odt→udf identical: " + flag(UdfDocument::readText(backToUDF) == sampleText()));

        const fs::path pdf = DocumentConverter::target(sampleUDF_, std::nullopt, ".pdf");
        TextPDF::write(UdfDocument::readText(sampleUDF_), pdf);
        line("udf→pdf: " + nameOf(pdf));
        return pdf;
    }

    void pdfTools(const fs::path& sample) {
        line("rotate: " + nameOf(PdfTools::rotate(sample, 90)));
        // Kept because the rotated copy and the merge below start from it.
        const fs::path numberedPDF = numbered(sample);
        line("page numbers: " + nameOf(numberedPDF));
        line("watermark: " +
             nameOf(PdfTools::watermark(sample, localizedFormat("tools_watermark_default"),
                                        watermarkColor, watermarkOpacity, ToolPages::all)));
        line("signature field: " +
             nameOf(PdfTools::signatureField(sample, localizedFormat("tools_signature_field_label"),
                                             ToolPages::last, 0)));
        // Gives a page that has both a rotation and existing numbers; the second numbering and the
        // A4 scaling work on it.
        const fs::path rotatedNumbered = PdfTools::rotate(numberedPDF, 90);
        line("numbers on rotated: " + nameOf(numbered(rotatedNumbered)));
        line("clean metadata: " + nameOf(PdfTools::cleanMetadata(sample)));
        line("scale A4: " + nameOf(PdfTools::scaleToA4(rotatedNumbered)));

        const fs::path merged = PdfTools::merge({sample, numberedPDF}, f_ / "birlesik.pdf");
        line("merge: " + nameOf(merged) + " pages=" + std::to_string(pageCount(merged)));
        std::vector<std::string> parts;
        for (const fs::path& part : PdfTools::split(merged, 1)) parts.push_back(nameOf(part));
        line("split: " + joined(parts, ", "));
        // This entry contains line feeds, so one element of the result can span several lines of
        // text.
        line("size report:\n" + PdfTools::sizeReport(merged));
        line("metadata: " + PdfTools::readMetadata(sample));
    }

    void images() {
        const fs::path sampleImage = f_ / "ornek.png";
        std::vector<std::string> skipped;
        std::string made;
        // The second image is named to be absent and the first may be missing too. An exception
        // therefore becomes the word "error" in the line instead of ending the run.
        try {
            made = nameOf(PdfTools::imagesToPDF({sampleImage, f_ / "yok.png"}, f_ / "gorseller.pdf",
                                                skipped, &ImageTools::pageImage));
        } catch (const std::exception&) {
            made = "error";
        }
        line("images→pdf: " + made + " skipped=" + arrayNotation(skipped));
        // The steps below all read this image, so without it the image part ends here and the run
        // goes on with the next step.
        if (!fs::exists(sampleImage)) return;

        const fs::path jpegCopy = ImageTools::convert(sampleImage, "jpg");
        line("convert: " + nameOf(jpegCopy));
        const ImageTools::Result small = ImageTools::compress(jpegCopy, 75, 200);
        // An empty target means no smaller file was kept, and the localized sentence takes the
        // place of the name.
        line("compress: " + std::to_string(small.before) + " → " + std::to_string(small.after) +
             " " + (small.target ? nameOf(*small.target) : localizedFormat("tools_already_small")));
        // The explicit std::int64_t selects the form of compress that works towards a size. The
        // size reached is printed beside hit=, so it can be held against 20000.
        const ImageTools::Result budget = ImageTools::compress(sampleImage, std::int64_t(20000));
        line("target size: " + std::to_string(budget.after) + " hit=" + flag(budget.hitTarget));
        line("scan: " + nameOf(ImageTools::cleanUpScan(
                            sampleImage, ImageTools::ScanMode::blackAndWhite, 150, 60)));
        line("images→pdf jpg: " +
             nameOf(PdfTools::imagesToPDF({jpegCopy, sampleImage}, f_ / "gorseller2.pdf", skipped,
                                          &ImageTools::pageImage)));
    }

    // Files the operator put in: "gercek*.pdf" without "_" (every output of the tools has one,
    // so earlier runs are never picked up), case-sensitive.
    void realSignedPDFs() {
        // The names are read once before the loop, so files written inside it are not visited.
        // "gercek1.pdf" is picked, while "gercek1_rapor.pdf" and "Gercek1.pdf" are not.
        for (const std::string& name : sortedNames(f_)) {
            const bool picked = name.starts_with("gercek") && name.ends_with(".pdf") &&
                                name.find('_') == std::string::npos;
            if (!picked) continue;
            const fs::path pdf = f_ / name;
            const SignatureVerifier::Result result = VerifyDispatch::verify(pdf);
            line(name + ": verify valid=" + flag(result.valid) +
                 " count=" + std::to_string(result.signatureCount) +
                 " signer=" + result.signerName + " error=" + result.error);
            // The report's name contains "_", which is what keeps the next run from taking it for
            // an input.
            VerificationReport::create(f_ / reportName(name), result, name,
                                       std::chrono::system_clock::now());
            line("  numbers: " + nameOf(numbered(pdf)));
            line("  watermark: " + nameOf(PdfTools::watermark(pdf, "GİZLİ", watermarkColor,
                                                              watermarkOpacity, ToolPages::all)));
            line("  clean: " + nameOf(PdfTools::cleanMetadata(pdf)));
            line("  A4: " + nameOf(PdfTools::scaleToA4(pdf)));
            // The size report is cut to five pieces on one line, to keep the entry for each file
            // short.
            line("  " + firstLines(PdfTools::sizeReport(pdf), 5));
        }
    }

    void archive(const fs::path& samplePDF) {
        // Packs the files that conversions() left behind; before that step both member paths are
        // empty.
        Archive::createZip({sampleUDF_, odtCopy_, samplePDF}, f_ / "arsiv.zip");
        const fs::path unpacked = Archive::extract(f_ / "arsiv.zip");
        // Lists what is in the unpacked folder, sorted, so a missing or renamed entry shows in the
        // line.
        line("zip → " + nameOf(unpacked) + ": " + arrayNotation(sortedNames(unpacked)));
    }

    // The name with every ".pdf" replaced by "_rapor.pdf".
    static std::string reportName(std::string name) {
        // The search resumes 10 characters on, the length of "_rapor.pdf". Otherwise it would find
        // the ".pdf" just inserted and loop forever. "gercek.pdf.pdf" becomes
        // "gercek_rapor.pdf_rapor.pdf".
        for (std::size_t at = name.find(".pdf"); at != std::string::npos;
             at = name.find(".pdf", at + 10))
            name.replace(at, 4, "_rapor.pdf");
        return name;
    }

    // The first `count` pieces of the text split at line feeds, joined by " | ".
    static std::string firstLines(const std::string& text, std::size_t count) {
        std::vector<std::string> pieces;
        std::size_t start = 0;
        while (pieces.size() < count) {
            const std::size_t end = text.find('\n', start);
            // Without a further line feed, end is npos and the length is cut to the rest of the
            // text. An empty text gives one empty piece, and "a\nb\n" gives "a", "b" and an empty
            // one.
            pieces.push_back(text.substr(start, end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        return joined(pieces, " | ");
    }

    fs::path f_;
    std::vector<std::string> lines_;
    // Filled by verificationAndReports() in the order of checking, and passed whole to the batch
    // report.
    std::vector<Row> rows_;
    fs::path sampleUDF_;
    fs::path odtCopy_;
};

}  // namespace

// Called for writing and again for comparing, so it must return the same text each time. It holds
// what conversions tend to lose: Turkish letters, an empty paragraph, leading and repeated blanks,
// a tab, and a long last line that ends in a blank.
std::string sampleText() {
    std::string text =
        "Birinci paragraf — Türkçe İıŞşĞğ.\n\n  İki   boşluk\tsekme\nÜçüncü satır uzun ";
    for (int i = 0; i < 40; ++i) text += "kelime ";
    return text;
}

// Quotes and escapes each element, so a name containing a comma or line feed cannot be mistaken
// for two. Other bytes pass unchanged, which keeps UTF-8 letters readable. No elements give [],
// and the names a"b and c give ["a\"b", "c"].
std::string arrayNotation(const std::vector<std::string>& elements) {
    std::string out = "[";
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        for (char c : elements[i]) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    out += c;
            }
        }
        out += '"';
    }
    return out + "]";
}

std::vector<std::string> run(const fs::path& folder) {
    // A new Run for each call, so no lines or rows carry over from an earlier one.
    return Run(folder).all();
}

}  // namespace tavremul::selfcheck::ToolsSelfTest
