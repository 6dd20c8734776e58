/*
 * Fetches a JSON feed, decides whether the release it names is newer than the running one, and
 * downloads and verifies that release's package. check() builds a new State from each answer and
 * publishes it under lock_ only once the answer proved to be a JSON object. downloadAndVerify()
 * works from a copy of that State, so without an earlier successful check() it finds no package
 * address and refuses. The lock covers state_ and failure_ but is not held during network or disk
 * work; context_ is completed in the constructor and only read afterwards.
 */
#include "support/UpdateCheck.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>
#include <vector>

#include "desk/model/DeskText.h"
#include "foundation/DurableRename.h"
#include "foundation/ErrorText.h"
#include "foundation/Localization.h"
#include "foundation/SupportFolder.h"
#include "net/OwnedCurl.h"
#include "support/UpdateVerification.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

#ifndef TAVREMUL_UPDATE_FEED_URL
#define TAVREMUL_UPDATE_FEED_URL "https://www.tavremul.org/download/version.json"
#endif
#ifndef TAVREMUL_DOWNLOAD_PAGE
#define TAVREMUL_DOWNLOAD_PAGE "https://www.tavremul.org/"
#endif

namespace tavremul {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* feedVariable = "TAVREMUL_UPDATE_FEED";
constexpr const char* feedFileName = "update-feed.txt";
constexpr const char* downloadFolderName = "tavremul-guncelleme";
// The shifts give 1 MiB for the feed, 1 GiB for the package and 64 KiB for the signature; each is
// passed on as the request's maxBodyBytes.
constexpr std::size_t maxFeedBytes = std::size_t(1) << 20;
constexpr std::size_t maxPackageBytes = std::size_t(1) << 30;
constexpr std::size_t maxSignatureBytes = std::size_t(64) << 10;

bool isHttps(std::string_view address) {
    // substr stops at the end of a shorter address, which then simply compares unequal.
    return DeskText::asciiLower(address.substr(0, 8)) == "https://";
}

// The trimmed address when it is an https one.
std::optional<std::string> httpsAddress(std::string_view text) {
    const std::string_view trimmed = DeskText::trim(text);
    if (trimmed.empty() || !isHttps(trimmed)) return std::nullopt;
    return std::string(trimmed);
}

using Url = Owned<CURLU>;

Url parseUrl(const std::string& address) {
    Url url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK)
        return nullptr;
    return url;
}

std::string urlText(CURLU* url) {
    return curlUrlPart(url, CURLUPART_URL).value_or("");
}

// The address of a package's detached signature: ".sig" after the path, before any query.
std::string signatureAddress(const std::string& package) {
    Url url = parseUrl(package);
    const auto path = url ? curlUrlPart(url.get(), CURLUPART_PATH) : std::nullopt;
    if (!path) return {};
    const std::string signaturePath = *path + ".sig";
    if (curl_url_set(url.get(), CURLUPART_PATH, signaturePath.c_str(), 0) != CURLUE_OK) return {};
    return urlText(url.get());
}

std::map<std::string, std::string> processEnvironment() {
    std::map<std::string, std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        // Splits at the first '=', since a value may contain more of them. If a name occurs twice,
        // emplace keeps the first.
        const auto eq = text.find('=');
        if (eq != std::string_view::npos)
            out.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    return out;
}

// A part of a version: a decimal integer of 64 bits with an optional sign; absent otherwise.
std::optional<long long> versionPart(std::string_view text) {
    // from_chars accepts a minus but not a plus, so the plus is removed by hand. A digit has to
    // follow it, or "+-5" would be read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    }
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole part must be consumed, so "12rc" is rejected although 12 was read; a value beyond
    // 64 bits is reported through ec.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> splitAtDots(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto dot = text.find('.');
        // Empty parts are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty
        // part.
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        text.remove_prefix(dot + 1);
    }
}

std::string failure(std::string_view reason) {
    return localizedFormat("app_update_download_failed", std::string(reason));
}

// The download folder, private to this user: created 0700, refused when it is a link, not a
// folder or another user's, and narrowed to 0700 when it was wider.
std::optional<std::string> preparePrivateFolder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    // An existing entry is accepted here and examined below. A parent folder that could not be
    // created also surfaces here, as mkdir then fails.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return failure(std::error_code(errno, std::generic_category()).message());
    struct stat info {};
    // lstat describes a link itself rather than its target, so a link to a folder fails the
    // S_ISDIR test.
    if (::lstat(folder.c_str(), &info) != 0)
        return failure(std::error_code(errno, std::generic_category()).message());
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return failure(std::make_error_code(std::errc::permission_denied).message());
    // The mask selects the group and other bits: 0755 gives 055 and is narrowed, 0700 gives 0 and
    // is left alone. Ownership is tested first because only the owner, or a privileged process,
    // may change the mode.
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return failure(std::error_code(errno, std::generic_category()).message());
    return std::nullopt;
}

// The state before any feed: only the product web site's root as the download page.
UpdateCheck::State initialState() {
    UpdateCheck::State state;
    state.downloadPage = TAVREMUL_DOWNLOAD_PAGE;
    return state;
}

// Runs while another failure is being reported, so an error here must not take that one's place. A
// file that is already gone counts as success.
void removeQuietly(const fs::path& file) {
    std::error_code ignored;
    fs::remove(file, ignored);
}

}  // namespace

bool UpdateCheck::State::canInstallPackage() const {
    std::string_view digest = packageSHA256;
    while (!digest.empty() && (digest.front() == ' ' || digest.front() == '\t'))
        digest.remove_prefix(1);
    while (!digest.empty() && (digest.back() == ' ' || digest.back() == '\t'))
        digest.remove_suffix(1);
    // The stripped digest serves this test only: its form is not checked here, and
    // downloadAndVerify() passes packageSHA256 on as the feed gave it.
    return httpsAddress(packageURL).has_value() && !digest.empty();
}

UpdateCheck& UpdateCheck::shared() {
    // Built on first use; the language makes that initialization happen once even when several
    // threads arrive together.
    static UpdateCheck instance;
    return instance;
}

UpdateCheck::UpdateCheck(Context context) : context_(std::move(context)) {
    if (context_.runningVersion.empty()) context_.runningVersion = AppInfo::version();
#ifdef TAVREMUL_TEST_SETTINGS
    // Tests of the real program serve the feed on loopback under a root of their own.
    if (const char* roots = std::getenv("TAVREMUL_TEST_UPDATE_ROOTS");
        !context_.transport && roots && *roots)
        context_.transport = std::make_shared<CurlTransport>(roots);
#endif
    // Reached only when neither the caller nor a test build's variable supplied a transport.
    // perform() is later called without a null check, so context_.transport must be set here.
    if (!context_.transport) context_.transport = std::make_shared<CurlTransport>();
    if (context_.downloadFolder.empty()) {
        std::error_code ec;
        const fs::path temp = fs::temp_directory_path(ec);
        context_.downloadFolder = (ec ? fs::path("/tmp") : temp) / downloadFolderName;
    }
    state_ = initialState();
}

UpdateCheck::State UpdateCheck::state() const {
    std::scoped_lock guard(lock_);
    return state_;
}

fs::path UpdateCheck::feedFile() {
    return supportFolder() / feedFileName;
}

std::string UpdateCheck::feedAddress(const std::map<std::string, std::string>& environment,
                                     const fs::path& file) {
    // A value that is not https does not end the search; the file and then the built-in address
    // are still tried.
    if (const auto it = environment.find(feedVariable); it != environment.end()) {
        if (auto address = httpsAddress(it->second)) return *address;
    }
    std::ifstream in(file, std::ios::binary);
    if (in) {
        std::ostringstream text;
        text << in.rdbuf();
        if (auto address = httpsAddress(text.str())) return *address;
    }
    return TAVREMUL_UPDATE_FEED_URL;
}

std::string UpdateCheck::requestAddress(const std::string& feed, const std::string& version) {
    Url url = parseUrl(feed);
    if (!url) return {};
    const std::string item = "v=" + version;
    if (curl_url_set(url.get(), CURLUPART_QUERY, item.c_str(),
                     CURLU_APPENDQUERY | CURLU_URLENCODE) != CURLUE_OK)
        return {};
    return urlText(url.get());
}

bool UpdateCheck::check() {
    const std::string running = context_.runningVersion;
    const std::string feed =
        feedAddress(context_.environment ? *context_.environment : processEnvironment(),
                    context_.feedFile.empty() ? feedFile() : context_.feedFile);
    HttpRequest request;
    request.url = requestAddress(feed, running);
    if (request.url.empty()) {
        std::scoped_lock guard(lock_);
        failure_ = localizedFormat("app_update_unreachable", feed);
        return false;
    }
    request.headers = {{"User-Agent", "Tavremul-Linux/" + running}, {"Cache-Control", "no-cache"}};
    request.timeout = 8s;
    request.maxBodyBytes = maxFeedBytes;
    request.redirects = HttpRedirects::httpsOnly;
    // Returns false so that each error exit can record its reason and leave in one statement. It
    // takes lock_ itself and must not be called while the lock is held.
    const auto failed = [this](std::string reason) {
        std::scoped_lock guard(lock_);
        failure_ = std::move(reason);
        return false;
    };
    HttpResponse response;
    try {
        response = context_.transport->perform(request);
    } catch (const HttpTransportError& e) {
        return failed(localizedFormat("app_update_unreachable", e.detail()));
    } catch (const std::exception& e) {
        return failed(localizedFormat("app_update_unreachable", e.what()));
    }
    if (response.status < 200 || response.status > 299)
        return failed(localizedFormat("app_update_bad_server_response",
                                      static_cast<long long>(response.status)));
    // With exceptions switched off, malformed JSON yields a discarded value. That is not an
    // object, so it takes the same exit as well-formed JSON of another kind, such as an array.
    const nlohmann::json object =
        nlohmann::json::parse(response.body.begin(), response.body.end(), nullptr, false);
    if (!object.is_object()) return failed(localizedFormat("app_update_bad_feed"));

    // Each feed is read on its own: a feed that names no package must not leave the package and
    // digest of an earlier release standing under its newer version.
    State fresh = initialState();
    apply(object, fresh);
    fresh.isNewer = isNewer(fresh.latestVersion, running);
    // Locked only now, so readers are not held up by the fetch. State and failure change under one
    // guard, and the returned flag is read under it too.
    std::scoped_lock guard(lock_);
    state_ = std::move(fresh);
    failure_.reset();
    return state_.isNewer;
}

std::optional<std::string> UpdateCheck::lastFailure() const {
    std::scoped_lock guard(lock_);
    return failure_;
}

void UpdateCheck::apply(const nlohmann::json& feed, State& state) {
    auto string = [](const nlohmann::json& object, const char* key) -> const std::string* {
        const auto it = object.find(key);
        // The pointer refers into the feed object, so it is valid only while that object lives and
        // stays unmodified. The type test comes first because get_ptr gives null for another type.
        return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    auto nonEmpty = [&](const nlohmann::json& object, const char* key) -> const std::string* {
        const std::string* value = string(object, key);
        return value && !value->empty() ? value : nullptr;
    };
    // General fields are read first so that the "linux" entry can override them: "guncelSurum" 2.3
    // followed by "surum" 2.3.1 leaves 2.3.1. An empty "surum" or page address is skipped and
    // keeps the earlier value.
    if (const auto* value = string(feed, "guncelSurum")) state.latestVersion = *value;
    if (const auto* value = nonEmpty(feed, "indirmeUrl")) state.downloadPage = *value;
    const auto products = feed.find("urunler");
    if (products == feed.end() || !products->is_object()) return;
    const auto platform = products->find("linux");
    if (platform == products->end() || !platform->is_object()) return;
    if (const auto* value = nonEmpty(*platform, "surum")) state.latestVersion = *value;
    if (const auto* value = nonEmpty(*platform, "indirmeUrl")) state.downloadPage = *value;
    // Unlike the page address, an empty string is stored here; canInstallPackage() then answers
    // false.
    if (const auto* value = string(*platform, "paketUrl")) state.packageURL = *value;
    if (const auto* value = string(*platform, "paketSha256")) state.packageSHA256 = *value;
}

bool UpdateCheck::isNewer(std::string_view feed, std::string_view running) {
    if (feed.empty()) return false;
    const auto runningParts = splitAtDots(running);
    if (runningParts.size() < 2 || runningParts.size() > 4) return false;
    long long have[3] = {0, 0, 0};
    for (std::size_t i = 0; i < runningParts.size(); ++i) {
        const auto value = versionPart(runningParts[i]);
        if (!value || *value < 0) return false;
        if (i < 3) have[i] = *value;
    }
    const auto feedParts = splitAtDots(feed);
    for (std::size_t i = 0; i < 3; ++i) {
        // Parts that are absent or unreadable count as 0: "2.5-beta" is read as 2.0.0, and "2.4"
        // equals a running 2.4.0.
        const long long offered = i < feedParts.size() ? versionPart(feedParts[i]).value_or(0) : 0;
        // The first differing part decides, compared as a number: 2.10 is newer than 2.9.3 because
        // 10 exceeds 9.
        if (offered != have[i]) return have[i] < offered;
    }
    return false;
}

std::string UpdateCheck::fileVersion(std::string_view version) {
    std::string out;
    // The version comes from the feed and becomes part of a path. Dropping '/' keeps it a single
    // name: "3.0/../x" turns into "3.0..x".
    for (const char c : version) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
            c == '.' || c == '_' || c == '-')
            out += c;
    }
    return out;
}

bool UpdateCheck::isOpenableDownloadPage(std::string_view address) {
    const auto https = httpsAddress(address);
    // The prefix alone is not enough; libcurl must also be able to parse the address.
    return https && parseUrl(*https) != nullptr;
}

std::variant<fs::path, std::string> UpdateCheck::downloadAndVerify() {
    // One copy serves the whole run, so a check() finishing meanwhile cannot pair one feed's
    // package with another feed's digest.
    const State snapshot = state();
    const auto packageAddress = httpsAddress(snapshot.packageURL);
    const std::string signature = packageAddress ? signatureAddress(*packageAddress) : "";
    // Everything that can be refused from the State alone is refused here, before the disk or the
    // network is touched.
    if (!snapshot.canInstallPackage() || !packageAddress || signature.empty())
        return localizedFormat("core_update_feed_unverifiable");

    const fs::path folder = context_.downloadFolder;
    // Must come before the first fetch, whose partial file is placed in this folder.
    if (auto refused = preparePrivateFolder(folder)) return *refused;
    const fs::path package = folder / ("Tavremul-" + fileVersion(snapshot.latestVersion) + ".deb");
    // verify() receives just the package path and the digest, so the signature is stored under the
    // name UpdateVerification derives from the package.
    const fs::path signatureFile = UpdateVerification::signatureFile(package);

    // Each file arrives under a temporary name and replaces an older one only when complete.
    auto fetch = [&](const std::string& address, const fs::path& target,
                     std::size_t limit) -> std::optional<std::string> {
        fs::path partial = target;
        // Appends to the file name without a separator, giving "x.deb.part" beside the target, so
        // the rename stays within one folder.
        partial += ".part";
        HttpRequest request;
        request.url = address;
        request.timeout = 600s;
        request.maxBodyBytes = limit;
        request.redirects = HttpRedirects::httpsOnly;
        request.bodyFile = partial;
        try {
            const HttpResponse response = context_.transport->perform(request);
            // Checked before the rename; otherwise the body of an error answer would take the
            // package's name.
            if (response.status < 200 || response.status > 299) {
                removeQuietly(partial);
                return failure(localizedFormat("app_update_bad_server_response",
                                               static_cast<long long>(response.status)));
            }
        } catch (const std::exception& e) {
            removeQuietly(partial);
            return failure(e.what());
        }
        try {
            // A FolderFlushError is logged and the fetch still counts as successful. Its handler
            // must precede the general one, which would report a failure although the file has its
            // final name.
            renameDurably(partial, target);
        } catch (const FolderFlushError& e) {
            std::cerr << "güncelleme: " << e.what() << '\n';  // in place all the same
        } catch (const std::exception&) {
            removeQuietly(partial);
            return failure(errorText(std::current_exception()));
        }
        return std::nullopt;
    };
    if (auto failed = fetch(*packageAddress, package, maxPackageBytes)) return *failed;
    if (auto failed = fetch(signature, signatureFile, maxSignatureBytes)) {
        // The package already has its final name at this point, so it is removed rather than left
        // there without a signature.
        removeQuietly(package);
        return *failed;
    }
    if (auto refused = UpdateVerification::verify(package, snapshot.packageSHA256)) {
        removeQuietly(package);
        removeQuietly(signatureFile);
        return *refused;
    }
    // A path in the variant means success and a string means failure, so callers tell them apart
    // by the type it holds.
    return package;
}

}  // namespace tavremul
