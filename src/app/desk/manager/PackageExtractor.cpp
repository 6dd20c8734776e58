/*
 * Turns an announced digest and an envelope title into forms the rest can use, finds free names on
 * disk and unpacks archives. Saving runs as a chain: a free archive name is chosen and written, a
 * free folder is created, and the same bytes are then unpacked into it; a failure after the
 * archive is written takes back what was made. Saving does not compare the digest, so the caller
 * has to run that check on the bytes first. No state is kept between calls.
 */
#include "app/desk/manager/PackageExtractor.h"

#include <sys/stat.h>

#include <QChar>
#include <QList>
#include <QString>
#include <QTextBoundaryFinder>
#include <fstream>
#include <iterator>

#include "foundation/Bytes.h"
#include "foundation/Digest.h"
#include "foundation/Localization.h"
#include "foundation/SafeExtraction.h"
#include "foundation/Utf8.h"
#include "foundation/ZipPackage.h"

namespace tavremul {

namespace fs = std::filesystem;

PackageError PackageError::fromKey(const char* key) {
    return PackageError(localizedFormat(key), key);
}

namespace PackageExtractor {
namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Narrows the view from both ends and copies only once at the end; text made up entirely of
// dropped characters gives an empty string.
std::string trimmed(std::string_view text, bool (*drop)(char)) {
    while (!text.empty() && drop(text.front())) text.remove_prefix(1);
    while (!text.empty() && drop(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// The grapheme clusters of a text, each as one QString.
std::vector<QString> characters(const QString& text) {
    std::vector<QString> out;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    // The finder starts at position 0, so the first call already gives the end of the first
    // cluster; empty text yields an empty list.
    while (finder.toNextBoundary() != -1) {
        out.push_back(text.mid(start, finder.position() - start));
        start = finder.position();
    }
    return out;
}

// One bad scalar condemns the whole cluster. CR LF, for instance, is a single cluster and so
// becomes one underscore, not two.
bool unsafe(const QString& character) {
    for (char32_t scalar : character.toUcs4()) {
        if (scalar == U'/' || scalar == U'\\' || scalar == U':' || scalar == 0) return true;
        const auto category = QChar::category(scalar);
        if (category == QChar::Other_Control || category == QChar::Other_Format) return true;
    }
    return false;
}

bool isSpaceOrTab(const QString& c) {
    return c == QLatin1String(" ") || c == QLatin1String("\t");
}
bool isDot(const QString& c) {
    return c == QLatin1String(".");
}

// The back goes first by cheap pops, then the front in a single erase. If everything is dropped,
// the list is already empty when the front is looked at.
void trimCharacters(std::vector<QString>& text, bool (*drop)(const QString&)) {
    while (!text.empty() && drop(text.back())) text.pop_back();
    std::size_t front = 0;
    while (front < text.size() && drop(text[front])) ++front;
    text.erase(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(front));
}

// The first of "<base><extension>", "<base> (2)<extension>", ... in `folder` where nothing, not
// even a dangling link, is.
fs::path freePath(const fs::path& folder, const std::string& base, const std::string& extension) {
    std::error_code error;
    auto taken = [&error](const fs::path& p) {
        return fs::symlink_status(p, error).type() != fs::file_type::not_found;
    };
    // The first round tries the plain name, so numbering starts at 2: "a.zip", "a (2).zip", "a
    // (3).zip". The answer holds only at the moment of the check, so whoever creates the path must
    // still fail on an existing one, as mkdir does in save.
    for (int n = 1;; ++n) {
        const fs::path next = folder / (n == 1 ? base + extension
                                               : base + " (" + std::to_string(n) + ")" + extension);
        if (!taken(next)) return next;
    }
}

std::string utf8(const std::vector<QString>& text) {
    QString joined;
    for (const QString& c : text) joined += c;
    return joined.toStdString();
}

}  // namespace

std::optional<std::string> hex(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string value = trimmed(*text, isBlank);
    if (value.empty()) return std::nullopt;
    if (value.size() == 64 && std::all_of(value.begin(), value.end(), [](char c) {
            // The cast is needed because isxdigit is undefined for negative char values, which
            // bytes of non-ASCII text can be.
            return std::isxdigit(static_cast<unsigned char>(c));
        })) {
        return utf8::asciiUpper(value);
    }
    // The two forms cannot be confused: 64 hexadecimal digits read as Base64 would give 48 bytes,
    // while 32 bytes take 44 Base64 characters with padding.
    if (auto bytes = parseBase64(value); bytes && bytes->size() == 32) {
        return upperHexString(*bytes);
    }
    return std::nullopt;
}

bool digestMatches(ByteView bytes, const std::optional<std::string>& expected) {
    const auto wanted = hex(expected);
    // Both sides are upper-case hexadecimal, so a plain string comparison is enough. Without a
    // readable digest the bytes are not hashed at all.
    return wanted && upperHexString(Digest::sha256(bytes)) == *wanted;
}

std::string fileName(const std::optional<std::string>& title) {
    std::vector<QString> text = characters(QString::fromStdString(title.value_or("")));
    for (QString& c : text) {
        if (unsafe(c)) c = QStringLiteral("_");
    }
    trimCharacters(text, isSpaceOrTab);
    trimCharacters(text, isDot);
    // The character limit comes before the byte limit. 80 letters of two bytes make 160 bytes and
    // pass both; 80 of three bytes make 240 and are cut below to 66, which is 198 bytes.
    if (text.size() > static_cast<std::size_t>(maxNameCharacters)) {
        text.resize(maxNameCharacters);
        trimCharacters(text, isSpaceOrTab);
    }
    // A long name of multi-byte characters is cut further, by whole characters, to keep
    // within the file system's limit.
    while (!text.empty() && utf8(text).size() > maxNameBytes) text.pop_back();
    // Removing dots or cutting by bytes can lay bare a new blank at an end: "a ." becomes "a "
    // above and "a" here.
    trimCharacters(text, isSpaceOrTab);
    const std::string name = utf8(text);
    return name.empty() ? "paket" : name;
}

fs::path uniquePath(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return uniqueFolderPath(path);
    // The dot stays with the extension, so "v1.2.zip" splits into "v1.2" and ".zip" and the number
    // lands between them.
    return freePath(path.parent_path(), name.substr(0, dot), name.substr(dot));
}

fs::path uniqueFolderPath(const fs::path& path) {
    // The empty extension puts the number at the very end: "v1.2" becomes "v1.2 (2)", where
    // uniquePath would make "v1 (2).2".
    return freePath(path.parent_path(), path.filename().string(), "");
}

std::vector<fs::path> extract(const fs::path& zip, const fs::path& into) {
    std::ifstream in(zip, std::ios::binary);
    if (!in) {
        throw fs::filesystem_error("cannot read the package", zip,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    }
    return extract(Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
                   into);
}

std::vector<fs::path> extract(Bytes zip, const fs::path& into) {
    // Built outside the try block, so the reader's own errors reach the caller untranslated.
    const ZipPackage package(std::move(zip));
    // An absolute name is refused outright rather than taken as relative to the folder.
    for (const auto& entry : package.entries) {
        // The whole loop ends before extraction starts, so a bad name in the last entry still
        // stops the first one from being written.
        if (!entry.name.empty() && (entry.name.front() == '/' || entry.name.front() == '\\')) {
            throw PackageError::fromKey("desk_package_bad_entry");
        }
    }
    SafeExtraction::Options options;
    options.createFolderEntries = false;
    try {
        return SafeExtraction::extractZip(package, into, options);
    } catch (const SafeExtraction::Error& error) {
        throw PackageError::fromKey("desk_package_bad_entry");
    }
}

PackageDownload save(Bytes bytes, const std::string& baseName, const fs::path& folder) {
    fs::create_directories(folder);
    PackageDownload result;
    result.zip = uniquePath(folder / (baseName + ".zip"));
    // The archive must be written before the bytes are moved into extract below.
    SafeExtraction::Tree(folder).writeFile({result.zip.filename().string()}, bytes);
    std::error_code ignored;
    const fs::path target = uniqueFolderPath(folder / baseName);
    // Made here, never an existing folder or link: only then is it ours to remove again.
    if (::mkdir(target.c_str(), 0755) != 0) {
        // Copied at once, because removing the archive may change errno.
        const int error = errno;
        fs::remove(result.zip, ignored);
        throw fs::filesystem_error("cannot create folder", target,
                                   std::error_code(error, std::generic_category()));
    }
    try {
        result.files = extract(std::move(bytes), target);
    } catch (...) {
        // A failed save leaves nothing behind, so a retry gets the same names.
        fs::remove_all(target, ignored);
        fs::remove(result.zip, ignored);
        throw;
    }
    return result;
}

}  // namespace PackageExtractor
}  // namespace tavremul
