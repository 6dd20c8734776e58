/*
 * Converts a PDF to ODT or UDF by handing it to LibreOffice's PDF import and naming the result
 * after the source. Both conversions first check that LibreOffice can be started, so its absence
 * has an error of its own, and then treat an absent result as a failed conversion. The UDF route
 * goes through an intermediate ODT, from which only the text is carried over.
 */
#include "tools/core/DocumentConverter.h"

#include "tools/core/LibreOffice.h"
#include "tools/core/OdfText.h"
#include "tools/core/ToolError.h"
#include "tools/core/ToolFiles.h"
#include "tools/core/UdfDocument.h"

namespace tavremul::DocumentConverter {

namespace fs = std::filesystem;

fs::path target(const fs::path& source, const std::optional<fs::path>& folder,
                const std::string& ext) {
    const fs::path where = folder ? *folder : fs::absolute(source).parent_path();
    fs::create_directories(where);
    return ToolFiles::freeName(where, ToolFiles::baseName(source), ext);
}

fs::path pdfToODT(const fs::path& pdf, const std::optional<fs::path>& folder) {
    if (!LibreOffice::command()) throw ToolError::fromKey("tools_err_libreoffice_pdf_odt");
    const fs::path where = folder ? *folder : fs::absolute(pdf).parent_path();
    const auto produced = LibreOffice::convert(pdf, where, "odt", ".odt", "writer_pdf_import");
    if (!produced) throw ToolError::fromKey("tools_err_pdf_odt_failed");
    return *produced;
}

fs::path pdfToUDF(const fs::path& pdf, const std::optional<fs::path>& folder) {
    if (!LibreOffice::command()) throw ToolError::fromKey("tools_err_libreoffice_pdf_udf");
    const ToolFiles::TemporaryFolder work("tavremul_pdfudf_");
    const auto odt = LibreOffice::convert(pdf, work.path(), "odt", ".odt", "writer_pdf_import");
    if (!odt) throw ToolError::fromKey("tools_err_pdf_text_failed");
    const std::string text = OdfText::readText(*odt);
    // Chosen only once the text has been read: target() creates the folder, so a conversion that
    // fails earlier leaves no new folder behind.
    const fs::path destination = target(pdf, folder, ".udf");
    UdfDocument::writeText(destination, text);
    return destination;
}

}  // namespace tavremul::DocumentConverter
