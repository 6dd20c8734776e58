/*
 * Turns a signature format into its message key and its localized label. name() looks its text up
 * through labelKey(), so the recorded key and the shown label come from the same switch.
 */
#include "signing/SignatureFormat.h"

#include "foundation/Localization.h"

namespace tavremul {

const std::vector<SignatureFormat>& allSignatureFormats() {
    static const std::vector<SignatureFormat> all = {
        SignatureFormat::pdfEmbedded, SignatureFormat::pdfLongTerm, SignatureFormat::detached,
        SignatureFormat::verazez, SignatureFormat::odfEmbedded};
    return all;
}

std::string_view labelKey(SignatureFormat format) {
    switch (format) {
        case SignatureFormat::pdfEmbedded:
            return "core_format_pdf_embedded";
        case SignatureFormat::pdfLongTerm:
            return "core_format_pdf_long_term";
        case SignatureFormat::detached:
            return "core_format_detached";
        case SignatureFormat::verazez:
            return "core_format_verazez";
        case SignatureFormat::odfEmbedded:
            return "core_format_odf_embedded";
    }
    // Reached only by a number outside the enumerators, such as 7 cast to SignatureFormat; it is
    // labelled as detached.
    return "core_format_detached";
}

std::string name(SignatureFormat format) {
    return localizedFormat(labelKey(format));
}

}  // namespace tavremul
