#pragma once

// The five signature formats a user can choose for a file, with their raw values (stored by the
// signing history and the folder watch) and their labels.

#include <string>
#include <string_view>
#include <vector>

namespace tavremul {

enum class SignatureFormat : int {
    pdfEmbedded = 0,  // PAdES signature inside a copy of the PDF
    pdfLongTerm = 1,  // the same, then long-term validation data and a document timestamp
    detached = 2,     // a detached CMS signature file (".p7s")
    verazez = 3,      // an enveloping XAdES file (".xsig")
    odfEmbedded = 4,  // an OpenDocument package with a document signature
};

// Every format, in raw-value order.
const std::vector<SignatureFormat>& allSignatureFormats();

// The message key of the format's label ("core_format_pdf_embedded" ...). The signing history
// records this key as the entry's format.
std::string_view labelKey(SignatureFormat format);

// The localized label of the format.
std::string name(SignatureFormat format);

}  // namespace tavremul
