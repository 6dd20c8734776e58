#pragma once

// The conversions of the document-tools page that go through LibreOffice, and the naming rule
// of every converted file. Blocking; never call them on the GUI thread.

#include <filesystem>
#include <optional>
#include <string>

namespace tavremul::DocumentConverter {

// Where a converted file goes: `folder` (the source's own folder when absent, created when
// missing; a failure is the file system's error), named after the source without its last
// extension plus `ext`, with (2), (3) ... before the extension when taken. Creates nothing there.
std::filesystem::path target(const std::filesystem::path& source,
                             const std::optional<std::filesystem::path>& folder,
                             const std::string& ext);

// PDF to ODT through LibreOffice's PDF import. Throws ToolError
// ("tools_err_libreoffice_pdf_odt" without LibreOffice, "tools_err_pdf_odt_failed").
std::filesystem::path pdfToODT(const std::filesystem::path& pdf,
                               const std::optional<std::filesystem::path>& folder);

// PDF to UDF: LibreOffice makes an ODT in a private work folder, its text becomes a UDF beside
// the PDF (or in `folder`). Only the text survives. Throws ToolError
// ("tools_err_libreoffice_pdf_udf", "tools_err_pdf_text_failed"), the reader's and writer's
// errors; the work folder is removed in every case.
std::filesystem::path pdfToUDF(const std::filesystem::path& pdf,
                               const std::optional<std::filesystem::path>& folder);

}  // namespace tavremul::DocumentConverter
