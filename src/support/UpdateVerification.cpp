/*
 * Decides whether a downloaded package passes, by running checks that each end in a user text on
 * failure. The announced digest must be present, then the file is hashed and compared with it, and
 * only after a match is gpgv started on the detached signature. The signer passed along supplies
 * both the keyring given to gpgv and the fingerprint looked for in its status output. Nothing is
 * kept between calls, so every call hashes the file anew.
 */
#include "support/UpdateVerification.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <openssl/evp.h>

#include "desk/model/DeskText.h"
#include "foundation/Bytes.h"
#include "foundation/Localization.h"
#include "foundation/Owned.h"
#include "foundation/Utf8.h"
#include "tools/core/ProcessRunner.h"

#ifndef TAVREMUL_UPDATE_SIGNER
#define TAVREMUL_UPDATE_SIGNER ""
#endif
#ifndef TAVREMUL_UPDATE_KEYRING
#define TAVREMUL_UPDATE_KEYRING ""
#endif

namespace tavremul::UpdateVerification {

namespace fs = std::filesystem;

namespace {

// An absolute path, so the PATH of the user's session has no say in which program runs.
constexpr const char* gpgvProgram = "/usr/bin/gpgv";
constexpr const char* publisher = "Tavremul";
constexpr double gpgvTimeoutSeconds = 120;
constexpr std::size_t chunkBytes = std::size_t(1) << 20;

// The keyring shipped with the application: an absolute setting as it stands, a relative one
// in the resources folder.
fs::path pinnedKeyring() {
    const fs::path setting = TAVREMUL_UPDATE_KEYRING;
    // An empty setting must stay empty: joined to the folder it would become the folder's own
    // path, and the empty-keyring test in verify would no longer catch it.
    if (setting.empty() || setting.is_absolute()) return setting;
    return AppPaths::stringsBundle() / setting;
}

fs::filesystem_error fileError(const char* what, const fs::path& file, int error) {
    return fs::filesystem_error(what, file, std::error_code(error, std::generic_category()));
}

}  // namespace

Signer signer() {
#ifdef TAVREMUL_TEST_SETTINGS
    const char* keyring = std::getenv("TAVREMUL_TEST_UPDATE_KEYRING");
    const char* fingerprint = std::getenv("TAVREMUL_TEST_UPDATE_SIGNER");
    // Both variables or neither: with only one set, the pinned pair is used, so a keyring and a
    // fingerprint from different sources never mix.
    if (keyring && *keyring && fingerprint && *fingerprint)
        return {fs::path(keyring), utf8::asciiUpper(DeskText::trim(fingerprint))};
#endif
    return {pinnedKeyring(), utf8::asciiUpper(TAVREMUL_UPDATE_SIGNER)};
}

fs::path signatureFile(const fs::path& package) {
    fs::path out = package;
    // Appends to the file name itself, where "/" would add a path component: "a.deb" becomes
    // "a.deb.sig".
    out += ".sig";
    return out;
}

bool gpgvOutputValid(std::string_view statusLines, std::string_view fingerprint) {
    const std::string wanted = utf8::asciiUpper(DeskText::trim(fingerprint));
    // Without this, an empty fingerprint would equal the empty word that two blanks in a row
    // produce below.
    if (wanted.empty()) return false;
    constexpr std::string_view prefix = "[GNUPG:] VALIDSIG ";
    std::size_t start = 0;
    while (start < statusLines.size()) {
        std::size_t end = statusLines.find('\n', start);
        if (end == std::string_view::npos) end = statusLines.size();
        std::string_view line = statusLines.substr(start, end - start);
        // Moved on before the prefix test, so that skipping a line still makes progress.
        start = end + 1;
        if (!line.starts_with(prefix)) continue;
        line.remove_prefix(prefix.size());
        // VALIDSIG <fingerprint> <date> <time> <expires> <version> <reserved> <algorithm>
        //          <hash> <class> <primary key fingerprint>
        std::size_t field = 0;
        while (!line.empty()) {
            const std::size_t blank = line.find(' ');
            const std::string_view word = line.substr(0, blank);
            // Fields count from 0 after the prefix: 0 is the signing key and 9 its primary key,
            // which differ when a subkey signed. Whole words are compared, so a shortened
            // fingerprint does not match.
            if ((field == 0 || field == 9) && utf8::asciiUpper(DeskText::trim(word)) == wanted)
                return true;
            if (blank == std::string_view::npos) break;
            line.remove_prefix(blank + 1);
            ++field;
        }
    }
    return false;
}

bool hashMatches(std::string_view computed, const std::optional<std::string>& expected) {
    if (!expected) return false;
    const std::string_view want = DeskText::trim(*expected);
    const std::string_view have = DeskText::trim(computed);
    if (want.empty() || have.empty()) return false;
    return DeskText::asciiLower(want) == DeskText::asciiLower(have);
}

std::string sha256Hex(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw fileError("open", file, errno);
    const Owned<EVP_MD_CTX> context(EVP_MD_CTX_new());
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[chunkBytes]);
    int readError = 0;
    // A failed set-up is recorded instead of thrown, so that control still reaches the close; the
    // loop is then skipped.
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        readError = ENOMEM;
    while (readError == 0) {
        const ssize_t n = ::read(fd, buffer.get(), chunkBytes);
        // A read interrupted by a signal has delivered nothing and is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) readError = errno;
        if (n <= 0) break;
        EVP_DigestUpdate(context.get(), buffer.get(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (readError != 0) throw fileError("read", file, readError);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return hexString(ByteView(digest, length));
}

std::optional<std::string> verify(const fs::path& package,
                                  const std::optional<std::string>& expectedSHA256) {
    return verify(package, expectedSHA256, signer());
}

std::optional<std::string> verify(const fs::path& package,
                                  const std::optional<std::string>& expectedSHA256,
                                  const Signer& expected) {
    // Tested before hashing, so a missing digest gets its own text instead of being reported as a
    // mismatch.
    if (!expectedSHA256 || DeskText::trim(*expectedSHA256).empty())
        return localizedFormat("core_update_no_sha256");
    std::string computed;
    try {
        computed = sha256Hex(package);
    } catch (const fs::filesystem_error& e) {
        return localizedFormat("app_update_download_failed", e.code().message());
    }
    if (!hashMatches(computed, expectedSHA256))
        return localizedFormat("core_update_sha256_mismatch", computed);

    // The signature: only the exit status and the status lines decide; gpgv's own messages go
    // to standard error, which the runner sends to /dev/null.
    bool valid = false;
    if (!expected.keyring.empty() && !expected.fingerprint.empty()) {
        // Status lines go to descriptor 1 to land in the captured output. The paths are absolute
        // because gpgv looks for a keyring name without a slash in its home directory; "--" ends
        // the options, and the signature comes before the signed file.
        const auto outcome = ProcessRunner::run(
            gpgvProgram,
            {"--status-fd", "1", "--keyring", fs::absolute(expected.keyring).string(), "--",
             fs::absolute(signatureFile(package)).string(), fs::absolute(package).string()},
            gpgvTimeoutSeconds);
        // Exit status 0 alone would accept any key in the keyring; the fingerprint narrows it to
        // one. A run without an outcome or past the time limit counts as invalid.
        valid = outcome && outcome->status == 0 && !outcome->timedOut &&
                gpgvOutputValid(outcome->output, expected.fingerprint);
    }
    if (valid) return std::nullopt;
    return localizedFormat("core_update_pkg_signature_invalid",
                           std::string(publisher) + " (" + expected.fingerprint + ")");
}

}  // namespace tavremul::UpdateVerification
