/*
 * Rebuilds the display table on each call from fixed names and extension lists and from texts
 * looked up by key; the rows keep the order written here, with the catch-all row last.
 */
#include "app/pages/SignableFileTypes.h"

#include "app/pages/Texts.h"

namespace tavremul::pages {

QList<SignableType> SignableFileTypes::files() {
    // Looked up once because seven of the ten rows share it; the OpenDocument, PDF and catch-all
    // rows carry a description of their own.
    const QString detached = uiText("types_detached_desc");
    return {
        {QStringLiteral("Microsoft Word"), QStringLiteral(".doc  .docx  .rtf"), detached},
        {QStringLiteral("Microsoft Excel"), QStringLiteral(".xls  .xlsx"), detached},
        {QStringLiteral("Microsoft PowerPoint"), QStringLiteral(".ppt  .pptx"), detached},
        {QStringLiteral("OpenDocument"), QStringLiteral(".odt  .ods  .odp  .odg"),
         uiText("types_odf_sign_desc")},
        {uiText("types_uyap_document"), QStringLiteral(".udf"), detached},
        {uiText("types_images"), QStringLiteral(".jpg  .jpeg  .png  .gif  .bmp  .tif  .tiff"),
         detached},
        {uiText("types_archives"), QStringLiteral(".zip  .7z  .rar  .tar  .gz"), detached},
        {uiText("types_text_data"), QStringLiteral(".txt  .csv  .xml  .json"), detached},
        {uiText("types_pdf_detached"), QStringLiteral(".pdf"), uiText("types_pdf_detached_desc")},
        {uiText("types_all_other_files"), uiText("types_any_extension"),
         uiText("types_all_other_desc")},
    };
}

}  // namespace tavremul::pages
