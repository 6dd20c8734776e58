/*
 * Routes a file to a verifier by its lower-cased extension and, for detached signatures, first
 * looks on disk for the partner file. Accepting and routing are separate: isVerifiable() consults
 * the list taken from the signing side, while verify() compares against its own literals and never
 * checks that list. A new extension there is therefore accepted at once, but runs as a PDF until
 * verify() gets a branch for it.
 */
#include "app/pages/VerifyDispatch.h"

#include <algorithm>
#include <regex>
#include <system_error>

#include "foundation/Localization.h"
#include "foundation/Utf8.h"
#include "signing/DocumentSigning.h"
#include "verify/XmlSignatureVerifier.h"

namespace tavremul::pages::VerifyDispatch {

namespace fs = std::filesystem;
using SignatureVerifier::Result;

namespace {

// The error_code overload makes a failed lookup count as absent instead of throwing.
bool existsAt(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

bool isOpenDocument(const std::string& ext) {
    return ext == ".odt" || ext == ".ods" || ext == ".odp" || ext == ".odg";
}

// Appends to the whole name: "a.udf" gives "a.udf.xsig", where replacing the extension would give
// "a.xsig".
fs::path withSuffix(const fs::path& file, const char* suffix) {
    fs::path companion = file;
    companion += suffix;
    return companion;
}

}  // namespace

const std::vector<std::string>& verifiableExtensions() {
    // The same extensions, in the same order, as the signing side names verifiable.
    static const std::vector<std::string> list = [] {
        std::vector<std::string> dotted;
        for (const std::string& ext : DocumentSigning::verifiableExtensions)
            dotted.push_back("." + ext);
        return dotted;
    }();
    return list;
}

std::string extensionOf(const fs::path& file) {
    std::string ext = file.filename().extension().string();
    // A name ending in a bare dot has the extension ".", which counts as none.
    if (ext.size() <= 1) return {};
    return utf8::asciiLower(std::move(ext));
}

bool isVerifiable(const fs::path& file) {
    const auto& list = verifiableExtensions();
    return std::find(list.begin(), list.end(), extensionOf(file)) != list.end();
}

Result verify(const fs::path& file) {
    const std::string ext = extensionOf(file);
    if (ext == ".p7s") {
        // "a.pdf.p7s" signs "a.pdf" in the same folder, and so does "a.pdf (2).p7s", the name a
        // second signing takes beside the first.
        const fs::path original = file.parent_path() / file.stem();
        // The exact name goes first, so a document really called "a.pdf (2)" wins over "a.pdf".
        if (existsAt(original)) return SignatureVerifier::verifyCAdES(file, original);
        static const std::regex numbered(R"((.+) \([0-9]+\))");
        std::smatch parts;
        // The match results point into this string, so it must outlive them.
        const std::string stem = file.stem().string();
        if (std::regex_match(stem, parts, numbered)) {
            const fs::path unnumbered = file.parent_path() / parts[1].str();
            if (existsAt(unnumbered)) return SignatureVerifier::verifyCAdES(file, unnumbered);
        }
        Result missing;
        missing.error =
            localizedFormat("core_verify_original_missing", original.filename().string());
        return missing;
    }
    if (ext == ".xsig") return SignatureVerifier::verifyXML(file);
    if (isOpenDocument(ext)) return SignatureVerifier::verifyODF(file);
    if (ext == ".udf") {
        // Companions take precedence over a signature inside the package, and ".xsig" over ".p7s".
        const fs::path xsig = withSuffix(file, ".xsig");
        if (existsAt(xsig)) return SignatureVerifier::verifyXML(xsig);
        const fs::path p7s = withSuffix(file, ".p7s");
        if (existsAt(p7s)) return SignatureVerifier::verifyCAdES(p7s, file);
        return SignatureVerifier::verifyODF(file);
    }
    return SignatureVerifier::verifyPDF(file);
}

}  // namespace tavremul::pages::VerifyDispatch
