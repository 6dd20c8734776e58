// The update check against a loopback HTTPS feed whose certificate comes from a test root: the
// feed address, the request, the feed's members, the version comparison, and the download of a
// package with its release signature into the private folder.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "LoopbackHttpsRoutes.h"
#include "ReleaseKeys.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "foundation/Localization.h"
#include "support/UpdateCheck.h"
#include "support/UpdateVerification.h"

namespace tavremul {
namespace {

namespace fs = std::filesystem;
using Server = test::LoopbackHttpServer;

using FeedServer = test::LoopbackHttpsRoutes;

// Each test gets its own temporary folder and feed server, while the signing keys are shared. A
// test first sets the routes, then calls check(), which reads the feed into the object's state,
// and then downloadAndVerify(), which works from that state.
class UpdateCheckTest : public ::testing::Test {
protected:
    // Every call gives an independent object with no earlier feed in its state. The version,
    // folder, environment and feed file are all passed in through the context, so nothing has to
    // be changed for the whole process.
    UpdateCheck make(const std::string& running = "13.0") {
        UpdateCheck::Context context;
        context.runningVersion = running;
        // The loopback server's certificate comes from the test root, so the transport is given
        // that root to verify against.
        context.transport = std::make_shared<CurlTransport>(test::TestPki::shared().rootPem);
        context.downloadFolder = downloads;
        context.environment = std::map<std::string, std::string>{
            {"TAVREMUL_UPDATE_FEED", feed.url("/download/version.json")}};
        context.feedFile = temp / "update-feed.txt";
        return UpdateCheck(context);
    }
    // A feed offering `bytes` as version `version`, with the package's real digest unless given.
    void offer(const std::string& version, const std::string& bytes,
               std::optional<std::string> digest = std::nullopt) {
        // The order matters: the file is written, then signed, and only then is the .sig beside it
        // read and served. The feed names no signature address, so the check has to derive it by
        // adding ".sig" to the package's. Calling this again replaces the routes at once, but a
        // new version or digest reaches an UpdateCheck only through its next check().
        test::writeFile(temp / "package.deb", bytes);
        keys.sign(temp / "package.deb", keys.good);
        feed.set("/pkg/package.deb", Server::answer(200, toBytes(bytes)));
        feed.set("/pkg/package.deb.sig",
                 Server::answer(200, test::readFile(temp / "package.deb.sig")));
        // The doubled braces are needed: nlohmann makes an object from a list only if each element
        // is itself a pair that starts with a string.
        feed.json("/download/version.json",
                  nlohmann::json{{"guncelSurum", version},
                                 {"urunler",
                                  {{"linux",
                                    {{"paketUrl", feed.url("/pkg/package.deb")},
                                     {"paketSha256", digest.value_or(UpdateVerification::sha256Hex(
                                                         temp / "package.deb"))}}}}}}
                      .dump());
    }
    // The folder may not exist yet, and directory_iterator would throw on it. Partial files and
    // subfolders are listed too, so an empty result means that nothing at all was left.
    std::vector<fs::path> downloaded() const {
        std::vector<fs::path> files;
        if (fs::exists(downloads))
            for (const auto& entry : fs::directory_iterator(downloads)) files.push_back(entry);
        return files;
    }

    // Made once for the test program: key generation starts an agent.
    static test::ReleaseKeys& releaseKeys() {
        static test::ReleaseKeys made;
        return made;
    }

    test::TempDir temp;
    // Neither level exists at the start, so a successful download has to create the folder itself.
    fs::path downloads = temp / "private" / "tavremul-guncelleme";
    FeedServer feed;
    // Has to stay above the two overrides below, which read the keyring path and the signer from
    // it while the fixture is being built.
    test::ReleaseKeys& keys = releaseKeys();
    test::ScopedEnv keyring{"TAVREMUL_TEST_UPDATE_KEYRING", keys.keyring.string()};
    test::ScopedEnv signer{"TAVREMUL_TEST_UPDATE_SIGNER", keys.good};
};

TEST_F(UpdateCheckTest, ComparesTheFeedVersionWithTheRunningOne) {
    // The two sides are read differently. An offered version may have one part, and a part that is
    // no number counts 0: "13.x.1" becomes 13.0.1 and is newer than 13.0, while "13.x" is equal to
    // it. The running version is stricter: one part, five parts, an empty or a negative part, or a
    // dash all give "not newer", so "14.0" is not offered to "13".
    struct Case {
        const char* offered;
        const char* running;
        bool newer;
    } cases[] = {
        {"13.0.1", "13.0", true},
        {"14", "13.0", true},
        {"13.1", "13.0.9.9", true},
        {"13.0", "13.0", false},
        {"12.9", "13.0", false},
        {"14.0", "13", false},
        {"13.0.9.1", "13.0.9", false},  // a fourth part is never compared
        {"13.x", "13.0", false},
        {"13.x.1", "13.0", true},
        {"14", "\xE2\x80\x94", false},
        {"", "13.0", false},
        {"14", "13.-1", false},
        {"14", "13..0", false},
        {"14", "1.2.3.4.5", false},
        {"+14", "+13.0", true},
        {"-1.5", "0.0", false},
        {"99999999999999999999", "13.0", false},  // an overflow counts 0
    };
    // Each row runs twice, through the comparison alone and through a served feed with a fresh
    // object, so that both the return value of check() and the stored flag must agree with it.
    for (const Case& c : cases) {
        EXPECT_EQ(UpdateCheck::isNewer(c.offered, c.running), c.newer)
            << c.offered << " against " << c.running;
        feed.json("/download/version.json", nlohmann::json{{"guncelSurum", c.offered}}.dump());
        UpdateCheck check = make(c.running);
        EXPECT_EQ(check.check(), c.newer) << c.offered << " against " << c.running;
        EXPECT_EQ(check.state().isNewer, c.newer);
    }
}

TEST_F(UpdateCheckTest, FeedAddressIsHttpsOnlyFromTheEnvironmentThenTheFileThenBuiltIn) {
    const fs::path file = temp / "update-feed.txt";
    // With no variable and no file only the built-in address is left. It is taken from the code
    // and reused as the expected value in the rows below.
    const std::string builtIn = UpdateCheck::feedAddress({}, temp / "none");
    EXPECT_TRUE(builtIn.starts_with("https://"));
    EXPECT_TRUE(builtIn.ends_with("/download/version.json"));
    // White space around an address is cut off, and the scheme is matched without regard to case
    // while the spelling is kept. An address that is not https is passed over, not reported: in
    // the second row the http variable gives way to the file, and in the third both give way to
    // the built-in address.
    struct Case {
        std::optional<std::string> variable;
        std::optional<std::string> fileText;
        std::string address;
    } cases[] = {
        {" \tHTTPS://Feed.Test/v.json\n", "https://file.test/f.json", "HTTPS://Feed.Test/v.json"},
        {"http://feed.test/v.json", " https://file.test/f.json\r\n", "https://file.test/f.json"},
        {"ftp://feed.test/v.json", "http://file.test/f.json", builtIn},
        {"", " \n\t", builtIn},
        {std::nullopt, std::nullopt, builtIn},
    };
    for (const Case& c : cases) {
        // Removes the file of the row before, which would otherwise answer for a row that has
        // none.
        fs::remove(file);
        if (c.fileText) test::writeFile(file, *c.fileText);
        std::map<std::string, std::string> environment;
        // A variable set to "" and one that is absent are separate rows; both must fall through.
        if (c.variable) environment["TAVREMUL_UPDATE_FEED"] = *c.variable;
        EXPECT_EQ(UpdateCheck::feedAddress(environment, file), c.address)
            << c.variable.value_or("(none)");
    }
}

TEST_F(UpdateCheckTest, TheRunningVersionIsTheLastQueryItem) {
    feed.json("/download/version.json", R"({"guncelSurum":"13.1"})");
    // Built by hand because the address here carries a query of its own, which make() does not
    // offer.
    UpdateCheck::Context context;
    context.runningVersion = "13.0.2";
    context.transport = std::make_shared<CurlTransport>(test::TestPki::shared().rootPem);
    context.environment = std::map<std::string, std::string>{
        {"TAVREMUL_UPDATE_FEED", feed.url("/download/version.json?kanal=beta&v=1")}};
    UpdateCheck check(context);
    EXPECT_TRUE(check.check());
    const auto requests = feed.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The address already has a query, so the version is joined with "&". The feed's own "v=1" is
    // kept, and the running version follows as a second "v".
    EXPECT_EQ(requests[0].target, "/download/version.json?kanal=beta&v=1&v=13.0.2");
    EXPECT_EQ(requests[0].headers.at("user-agent"), "Tavremul-Linux/13.0.2");
    // Without a query the separator is "?". The space becomes "+" and "&" becomes %26, as a bare
    // "&" would start another query item.
    EXPECT_EQ(UpdateCheck::requestAddress("https://a.test/f.json", "1.0 b&c"),
              "https://a.test/f.json?v=1.0+b%26c");
    EXPECT_EQ(UpdateCheck::requestAddress("https://", "1.0"), "");
}

TEST_F(UpdateCheckTest, AppliesTheFeedMembersItKnowsAndKeepsTheRestOnFailure) {
    // One object is used to the end, because the test is about what a later feed or a failure does
    // to the state already held.
    UpdateCheck check = make("13.0");
    // Read before any check, so it is the initial page that a feed without a usable address must
    // bring back.
    const std::string sitePage = check.state().downloadPage;
    EXPECT_FALSE(sitePage.empty());
    feed.json("/download/version.json", R"({"guncelSurum":"13.1","indirmeUrl":"https://site.test/",
        "urunler":{"linux":{"surum":"13.2","indirmeUrl":"https://site.test/linux",
        "paketUrl":"https://site.test/p.deb","paketSha256":"\n"}}})");
    EXPECT_TRUE(check.check());
    // A copy, so it has to be read again after each check to see the new values.
    auto state = check.state();
    EXPECT_EQ(state.latestVersion, "13.2");
    EXPECT_EQ(state.downloadPage, "https://site.test/linux");
    EXPECT_TRUE(state.canInstallPackage());  // a digest of line ends still counts here

    // An empty "surum" keeps the top level's version; numbers and null are ignored. Each feed
    // is read on its own: what it leaves out has its initial value, not the earlier feed's.
    feed.json("/download/version.json",
              R"({"guncelSurum":"13.1","urunler":{"linux":{"surum":"","paketUrl":null}}})");
    EXPECT_TRUE(check.check());
    state = check.state();
    EXPECT_EQ(state.latestVersion, "13.1");
    EXPECT_EQ(state.packageURL, "");
    EXPECT_EQ(state.packageSHA256, "");
    EXPECT_EQ(state.downloadPage, sitePage);
    // The version is a number and "urunler" is a list, so neither is used and the version ends up
    // empty. The feed itself is still readable JSON, so this false means "nothing newer" and not a
    // failure.
    feed.json("/download/version.json", R"({"guncelSurum":14,"urunler":[1]})");
    EXPECT_FALSE(check.check());
    EXPECT_EQ(check.state().latestVersion, "");
    feed.json("/download/version.json", R"({"guncelSurum":"13.1","indirmeUrl":7})");
    EXPECT_TRUE(check.check());

    // Still empty although one check above returned false: the return value alone does not tell
    // "nothing newer" from "failed", and this does.
    EXPECT_EQ(check.lastFailure(), std::nullopt);

    // Failed checks change nothing but say why they failed.
    for (const std::string body : {"[1,2]", "not json", ""}) {
        feed.json("/download/version.json", body);
        EXPECT_FALSE(check.check()) << body;
        EXPECT_EQ(check.lastFailure(), localizedFormat("app_update_bad_feed")) << body;
    }
    // The body is a valid feed offering 99, so only the status can be the reason for refusing it.
    feed.set("/download/version.json", Server::answer(500, toBytes(R"({"guncelSurum":"99"})")));
    EXPECT_FALSE(check.check());
    EXPECT_EQ(check.lastFailure(), localizedFormat("app_update_bad_server_response", 500));
    state = check.state();
    EXPECT_EQ(state.latestVersion, "13.1");
    // The failed check returned false, yet the state still says newer, because it keeps the 13.1
    // of the last feed that was read.
    EXPECT_TRUE(state.isNewer);

    // The empty string empties the version: nothing is newer then.
    feed.json("/download/version.json", R"({"guncelSurum":""})");
    EXPECT_FALSE(check.check());
    EXPECT_EQ(check.state().latestVersion, "");
    EXPECT_FALSE(check.state().isNewer);
}

TEST_F(UpdateCheckTest, RedirectsToHttpAreRefusedForFeedAndPackage) {
    // Declared before the server whose handler refers to it, so the counter outlives the server.
    int plainRequests = 0;
    Server plain([&](const Server::Request&) {
        ++plainRequests;
        return Server::answer(200, toBytes(R"({"guncelSurum":"99"})"));
    });
    // The plain server would answer with a feed offering 99, so following the redirect would make
    // the check below succeed.
    feed.set("/download/version.json", FeedServer::redirect(plain.url("/download/version.json")));
    UpdateCheck check = make("13.0");
    EXPECT_FALSE(check.check());

    offer("13.1", "package bytes");
    ASSERT_TRUE(check.check());
    // Redirected only after the check has read the feed, so the download is the step that meets
    // it.
    feed.set("/pkg/package.deb", FeedServer::redirect(plain.url("/pkg/package.deb")));
    const auto result = check.downloadAndVerify();
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_TRUE(downloaded().empty());
    // Zero requests show that the redirects were refused before the plain server was contacted,
    // not after its answer arrived.
    EXPECT_EQ(plainRequests, 0);

    // An https redirect is followed.
    feed.set("/pkg/package.deb", FeedServer::redirect(feed.url("/pkg/moved.deb")));
    // The same bytes as offered, so the digest still fits. No signature is served beside
    // moved.deb, so it has to come from the address derived from the feed's package address and
    // not from the redirect's target.
    feed.set("/pkg/moved.deb", Server::answer(200, toBytes("package bytes")));
    EXPECT_TRUE(std::holds_alternative<fs::path>(check.downloadAndVerify()));
}

TEST_F(UpdateCheckTest, AVerifiedPackageLandsInThePrivateFolderUnderASafeName) {
    offer("13.2.0/../../x", "a signed package");
    UpdateCheck check = make("13.0");
    ASSERT_TRUE(check.check());
    const auto result = check.downloadAndVerify();
    // The message after << is evaluated only when the assertion fails, and then the variant holds
    // the string.
    ASSERT_TRUE(std::holds_alternative<fs::path>(result)) << std::get<std::string>(result);
    const fs::path package = std::get<fs::path>(result);
    // The slashes are dropped and the dots stay: "13.2.0/../../x" becomes "13.2.0....x", a single
    // name that cannot lead out of the folder.
    EXPECT_EQ(package, downloads / "Tavremul-13.2.0....x.deb");
    EXPECT_EQ(test::readText(package), "a signed package");
    struct stat info {};
    ASSERT_EQ(::stat(downloads.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Letters, digits, dots, hyphens and underscores are kept; the slash, the backslash, the space
    // and the two bytes of "ç" are dropped.
    EXPECT_EQ(UpdateCheck::fileVersion("1.2-rc_3/../\\ x\xC3\xA7"), "1.2-rc_3..x");
}

TEST_F(UpdateCheckTest, FailedDownloadsLeaveNothingBehind) {
    UpdateCheck check = make("13.0");
    const std::string failedStatus = localizedFormat(
        "app_update_download_failed",
        localizedFormat("app_update_bad_server_response", static_cast<long long>(404)));

    // 404 on the package; 404 on its signature.
    offer("13.1", "package");
    ASSERT_TRUE(check.check());
    // Only the route changes. The address and digest stay in the object from the check above, so
    // no new check is needed.
    feed.set("/pkg/package.deb", Server::answer(404, toBytes("a partial body")));
    // std::get throws if a path came back instead, so an unexpected success fails the test too.
    EXPECT_EQ(std::get<std::string>(check.downloadAndVerify()), failedStatus);
    EXPECT_TRUE(downloaded().empty());
    offer("13.1", "package");
    feed.set("/pkg/package.deb.sig", Server::answer(404, {}));
    EXPECT_EQ(std::get<std::string>(check.downloadAndVerify()), failedStatus);
    EXPECT_TRUE(downloaded().empty());

    // Another digest: deleted, never handed back.
    offer("13.1", "package", std::string(64, 'a'));
    ASSERT_TRUE(check.check());
    // The digest in the message is the one computed from the received bytes, not the one the feed
    // named.
    EXPECT_EQ(std::get<std::string>(check.downloadAndVerify()),
              localizedFormat("core_update_sha256_mismatch",
                              UpdateVerification::sha256Hex(temp / "package.deb")));
    EXPECT_TRUE(downloaded().empty());

    // Signed by another key with the same user id.
    offer("13.1", "package");
    ASSERT_TRUE(check.check());
    // Signs the same file again with the other key, so the digest still matches and only the
    // signature can be refused. The message names the expected signer.
    keys.sign(temp / "package.deb", keys.other);
    feed.set("/pkg/package.deb.sig", Server::answer(200, test::readFile(temp / "package.deb.sig")));
    EXPECT_EQ(std::get<std::string>(check.downloadAndVerify()),
              localizedFormat("core_update_pkg_signature_invalid", "Tavremul (" + keys.good + ")"));
    EXPECT_TRUE(downloaded().empty());

    // The package's name is taken by a folder: the failure is told in the interface's words.
    offer("13.1", "package");
    ASSERT_TRUE(check.check());
    // The inner folder keeps the blocking one from being empty, so it cannot simply be replaced or
    // removed as an empty folder.
    fs::create_directories(downloads / "Tavremul-13.1.deb" / "icinde");
    const std::string failed = std::get<std::string>(check.downloadAndVerify());
    EXPECT_NE(failed.find(systemErrorText(std::make_error_code(std::errc::is_a_directory))),
              std::string::npos)
        << failed;
    // The C library's own wording must not appear, which shows that the error text went through
    // systemErrorText.
    EXPECT_EQ(failed.find(std::strerror(EISDIR)), std::string::npos) << failed;
    // Checked by name, because downloaded() would also list the blocking folder.
    EXPECT_FALSE(fs::exists(downloads / "Tavremul-13.1.deb.part"));
}

// A newer feed that names no package (its release has none yet) sends people to the download
// page; the package and digest of the release an earlier feed offered are not installed under
// the newer version's name.
TEST_F(UpdateCheckTest, ALaterFeedWithoutAPackageForgetsTheEarlierPackage) {
    UpdateCheck check = make("13.0");
    offer("13.1", "the 13.1 package");
    ASSERT_TRUE(check.check());
    // Makes sure there was an installable package to forget. Its routes stay in place, so a stale
    // address would still lead to a working download.
    ASSERT_TRUE(check.state().canInstallPackage());

    feed.json(
        "/download/version.json",
        R"({"guncelSurum":"13.2","urunler":{"linux":{"indirmeUrl":"https://site.test/13.2"}}})");
    ASSERT_TRUE(check.check());
    const auto state = check.state();
    EXPECT_EQ(state.latestVersion, "13.2");
    EXPECT_EQ(state.downloadPage, "https://site.test/13.2");
    EXPECT_EQ(state.packageURL, "");
    EXPECT_EQ(state.packageSHA256, "");
    EXPECT_FALSE(state.canInstallPackage());
    const auto before = feed.requests().size();
    EXPECT_EQ(std::get<std::string>(check.downloadAndVerify()),
              localizedFormat("core_update_feed_unverifiable"));
    // The refusal comes from the state alone, without a single request to the server.
    EXPECT_EQ(feed.requests().size(), before);
    EXPECT_TRUE(downloaded().empty());
}

TEST_F(UpdateCheckTest, NothingIsFetchedWithoutAnInstallablePackageOrAPrivateFolder) {
    UpdateCheck check = make("13.0");
    const std::string unverifiable = localizedFormat("core_update_feed_unverifiable");
    // Version 14 is newer in each row, so only the package members stand in the way: an http
    // address, a digest of blanks and an address of blanks. A digest of a space and a tab does not
    // count, unlike the line end accepted earlier.
    for (const char* entry : {R"({"paketUrl":"http://site.test/p.deb","paketSha256":"ab"})",
                              R"({"paketUrl":"https://site.test/p.deb","paketSha256":" \t"})",
                              R"({"paketUrl":"  ","paketSha256":"ab"})"}) {
        feed.json("/download/version.json",
                  std::string(R"({"guncelSurum":"14","urunler":{"linux":)") + entry + "}}");
        ASSERT_TRUE(check.check());
        EXPECT_FALSE(check.state().canInstallPackage()) << entry;
        EXPECT_EQ(std::get<std::string>(check.downloadAndVerify()), unverifiable);
    }
    // A folder someone else put in the way (here a link) is not used.
    offer("13.1", "package");
    ASSERT_TRUE(check.check());
    fs::create_directories(temp / "elsewhere");
    // The parent has to exist before a link can be placed under the download folder's name.
    fs::create_directories(downloads.parent_path());
    fs::create_directory_symlink(temp / "elsewhere", downloads);
    const auto before = feed.requests().size();
    EXPECT_TRUE(std::holds_alternative<std::string>(check.downloadAndVerify()));
    EXPECT_TRUE(fs::is_empty(temp / "elsewhere"));
    // The folder is examined before anything is fetched, so no request is made and nothing is
    // written through the link.
    EXPECT_EQ(feed.requests().size(), before);
}

TEST(UpdateCheckPages, OnlyHttpsDownloadPagesOpen) {
    // The scheme is matched without regard to case.
    for (const char* page : {"https://www.tavremul.org/", "HTTPS://site.test/indir"})
        EXPECT_TRUE(UpdateCheck::isOpenableDownloadPage(page)) << page;
    for (const char* page : {"http://www.tavremul.org/", "file:///etc/passwd", "javascript:x", "",
                             "https://", " ftp://x"})
        EXPECT_FALSE(UpdateCheck::isOpenableDownloadPage(page)) << page;
}

}  // namespace
}  // namespace tavremul
