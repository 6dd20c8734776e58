// The actions of the conversion and archive groups: each asks for its files (and a zip for its
// destination) on the GUI thread, then hands a job to the runner that stops at the first
// failure; outputs written before it stay. Converted files go beside their sources under a free
// name ("report.udf", then "report(2).udf" ...), written whole or not at all; no source is ever
// changed.

#include <chrono>

#include "app/tools/ops/OutputFile.h"
#include "app/tools/ops/TextPDF.h"
#include "app/tools/page/PageTexts.h"
#include "app/tools/page/ToolsModel.h"
#include "tools/core/Archive.h"
#include "tools/core/DocumentConverter.h"
#include "tools/core/OdfText.h"
#include "tools/core/ToolFiles.h"
#include "tools/core/UdfDocument.h"

namespace tavremul::tools {

namespace {

// A converted package written beside its source, named after it with `ext`.
fs::path besideSource(const fs::path& source, const char* ext, const Bytes& bytes) {
    return ToolOutput::writeToFreeName(source.parent_path(), ToolFiles::baseName(source), ext,
                                       bytes);
}

}  // namespace

void ToolsModel::convert(const QString& title, const QStringList& extensions,
                         FileOperation operation) {
    const std::vector<fs::path> files =
        pick(toolText("tools_pick_file_for", title.toStdString()), true, extensions);
    if (files.empty()) return;
    runEach(title, files, std::move(operation));
}

void ToolsModel::pdfToOdt() {
    convert(conversionTitle("PDF", "ODT"), {QStringLiteral("pdf")},
            [](const fs::path& pdf) { return DocumentConverter::pdfToODT(pdf, std::nullopt); });
}

void ToolsModel::pdfToUdf() {
    convert(conversionTitle("PDF", "UDF"), {QStringLiteral("pdf")},
            [](const fs::path& pdf) { return DocumentConverter::pdfToUDF(pdf, std::nullopt); });
}

// In the three conversions below a source that cannot be read stops before any output is named.
void ToolsModel::udfToPdf() {
    convert(conversionTitle("UDF", "PDF"), {QStringLiteral("udf")}, [](const fs::path& udf) {
        const std::string text = UdfDocument::readText(udf);
        return TextPDF::writeToFreeName(text, udf.parent_path(), ToolFiles::baseName(udf), ".pdf");
    });
}

void ToolsModel::udfToOdt() {
    convert(conversionTitle("UDF", "ODT"), {QStringLiteral("udf")}, [](const fs::path& udf) {
        const std::string text = UdfDocument::readText(udf);
        return besideSource(udf, ".odt", OdfText::package(text, std::chrono::system_clock::now()));
    });
}

void ToolsModel::odtToUdf() {
    convert(conversionTitle("ODT", "UDF"), {QStringLiteral("odt")}, [](const fs::path& odt) {
        const std::string text = OdfText::readText(odt);
        return besideSource(odt, ".udf",
                            UdfDocument::package(text, std::chrono::system_clock::now()));
    });
}

void ToolsModel::createZip() {
    // Any kind of file; folders cannot be chosen.
    const std::vector<fs::path> files = pick(toolText("tools_pick_zip"), true, {});
    if (files.empty()) return;
    const std::optional<fs::path> destination =
        save(toolText("tools_save_zip_title"), QStringLiteral("arsiv.zip"), QStringLiteral("zip"),
             files);
    if (!destination) return;
    run(toolText("tools_create_zip"), [files, destination = *destination] {
        Archive::createZip(files, destination);
        return toolText("tools_zip_result", written(destination).toStdString(), files.size());
    });
}

void ToolsModel::extract() {
    const std::vector<fs::path> files =
        pick(toolText("tools_pick_extract"), true, withoutDots(Archive::extractableExtensions()));
    if (files.empty()) return;
    run(toolText("tools_extract"), [files] {
        // Each archive into a new folder beside it; the first failure ends the job and the
        // archives before it stay unpacked.
        for (const fs::path& archive : files) Archive::extract(archive);
        return toolText("tools_extract_result", files.size());
    });
}

}  // namespace tavremul::tools
