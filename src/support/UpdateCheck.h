#pragma once

// Whether a newer release exists, and the download of its installer package. The update feed is
// a small JSON document on https (its address can be moved for tests by "TAVREMUL_UPDATE_FEED" or
// the support-folder file "update-feed.txt", both only when https); its Linux entry names the
// package, its SHA-256 and the page people are sent to when the package cannot be installed.
// Builds made with TAVREMUL_TEST_SETTINGS also honour "TAVREMUL_TEST_UPDATE_ROOTS", a PEM file
// whose roots alone the shared instance then trusts, so that tests can serve the feed on loopback.
// The package and its detached signature are downloaded into a private folder (0700, ours),
// checked by UpdateVerification, and only a package that passes is handed back to be opened.
//
// Everything here blocks on the network or the disk: the application calls it from a worker and
// brings the results back to the GUI thread. The published state is guarded by a lock, so a
// reader always sees the fields of one finished check.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "net/BlockingHttp.h"

namespace tavremul {

class UpdateCheck {
public:
    // What the last successful check learned.
    struct State {
        std::string latestVersion;
        std::string downloadPage;  // the product web site's root until a feed names another
        std::string packageURL;
        std::string packageSHA256;
        bool isNewer = false;

        // An https package address and a digest that is not only blanks.
        bool canInstallPackage() const;
    };

    // What a check runs with; every member left empty takes the product's own.
    struct Context {
        std::string runningVersion;                // AppInfo::version()
        std::shared_ptr<HttpTransport> transport;  // libcurl with the system's roots
        std::filesystem::path downloadFolder;      // "tavremul-guncelleme" in the temp folder
        std::optional<std::map<std::string, std::string>> environment;  // the process's
        std::filesystem::path feedFile;                                 // feedFile()
    };

    // The one instance of the application.
    static UpdateCheck& shared();

    explicit UpdateCheck(Context context = {});

    State state() const;
    // The version the checks compare with.
    const std::string& runningVersion() const { return context_.runningVersion; }

    // "update-feed.txt" in the support folder.
    static std::filesystem::path feedFile();
    // The environment's "TAVREMUL_UPDATE_FEED", else the feed file, else the built-in address,
    // each only when trimmed it is not empty and begins with "https://" (any letter case).
    static std::string feedAddress(const std::map<std::string, std::string>& environment,
                                   const std::filesystem::path& feedFile);
    // The feed address with the query item "v" set to `runningVersion` appended after those it
    // has; empty when the address does not parse.
    static std::string requestAddress(const std::string& feed, const std::string& runningVersion);

    // Fetches the feed (8 s, no cache, https redirects only) and returns whether the feed's
    // version is newer than the running one. The state becomes what this feed says applied to
    // the initial state, so nothing of an earlier feed stays. A failure returns false, changes
    // nothing else and leaves its reason in lastFailure().
    bool check();

    // Why the last check failed, as a user text (no connection, the server's status, an answer
    // that is no feed); nothing when it succeeded or none ran.
    std::optional<std::string> lastFailure() const;

    // Writes the fields the feed object names (values of another type are ignored).
    static void apply(const nlohmann::json& feed, State& state);

    // Whether the feed's version is newer than the running one: the running version must have
    // 2 to 4 non-negative decimal parts; the feed's is read leniently; three parts compared.
    static bool isNewer(std::string_view feed, std::string_view running);

    // The version as it may appear in a file name: only [0-9A-Za-z._-] kept.
    static std::string fileVersion(std::string_view version);

    // Downloads the package and its signature ("<package address>.sig") into the private
    // folder and verifies them. The verified package's path, or the user text of what failed
    // (the downloaded files are deleted then).
    std::variant<std::filesystem::path, std::string> downloadAndVerify();

    // Whether a download page may be opened: an https address.
    static bool isOpenableDownloadPage(std::string_view address);

private:
    Context context_;
    mutable std::mutex lock_;
    State state_;
    std::optional<std::string> failure_;
};

}  // namespace tavremul
