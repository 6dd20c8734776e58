/*
 * Builds the table of file types that can be signed, one row each for a name, its extensions and a
 * description, with translated text looked up by key and product names and extensions kept
 * literal.
 */
#include "pages/SignableFileTypes.h"

#include "foundation/Localization.h"

namespace tavremul::pages {

namespace {

// The localized text is taken as UTF-8, which keeps non-ASCII letters intact in the QString.
QString text(std::string_view key) {
    return QString::fromStdString(localizedFormat(key));
}

}  // namespace

// The list is built anew on each call, so its wording is whatever the localization returns at that
// moment.
QList<SignableType> SignableFileTypes::files() {
    // Looked up once because seven of the ten rows share it.
    const QString detached = text("types_detached_desc");
    return {
        {QStringLiteral("Microsoft Word"), QStringLiteral(".doc  .docx  .rtf"), detached},
        {QStringLiteral("Microsoft Excel"), QStringLiteral(".xls  .xlsx"), detached},
        {QStringLiteral("Microsoft PowerPoint"), QStringLiteral(".ppt  .pptx"), detached},
        {QStringLiteral("OpenDocument"), QStringLiteral(".odt  .ods  .odp  .odg"),
         text("types_odf_sign_desc")},
        {text("types_uyap_document"), QStringLiteral(".udf"), detached},
        {text("types_images"), QStringLiteral(".jpg  .jpeg  .png  .gif  .bmp  .tif  .tiff"),
         detached},
        {text("types_archives"), QStringLiteral(".zip  .7z  .rar  .tar  .gz"), detached},
        {text("types_text_data"), QStringLiteral(".txt  .csv  .xml  .json"), detached},
        {text("types_pdf_detached"), QStringLiteral(".pdf"), text("types_pdf_detached_desc")},
        {text("types_all_other_files"), text("types_any_extension"), text("types_all_other_desc")},
    };
}

}  // namespace tavremul::pages
