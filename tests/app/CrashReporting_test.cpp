// Crash capture in the real program: the crash-test switch dies by the provoked crash and leaves
// its record, the crash folder keeps the newest twenty, the off marker stops recording, a signal
// that is not a crash leaves nothing, and a normal start uploads the pending records.

#include <sys/resource.h>

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "FakeDesk.h"
#include "ProgramRun.h"
#include "TestSupport.h"

using namespace tavremul;
using namespace tavremul::test;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Runs the built program as a child process and judges it from outside, by its wait status and by
// the files it leaves in the "cokme" subfolder. The fixture gives the tests a private home and a
// helper that provokes one crash and returns the raw status, which the tests decode with the wait
// macros. File names come back sorted, so lists taken before and after a run can be compared
// directly. The last test goes the other way: it plants a record, starts the program normally and
// follows the record to the fake desk.
std::vector<std::string> recordNames(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    // A folder that does not exist sets ec and the loop body never runs, so "no folder" and "no
    // records" both read as an empty list.
    for (fs::directory_iterator it(folder / "cokme", ec), end; !ec && it != end; ++it)
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class CrashProgram : public ::testing::Test {
protected:
    // The limit is set on the test process and inherited by the programs it starts. The hard limit
    // drops to zero too, so an unprivileged child cannot raise it again.
    void SetUp() override {
        // The crashes of these programs must not fill the disk with core files.
        rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
    }

    // Runs the crash test into `folder` and returns how the program ended.
    std::optional<int> crashTest(const fs::path& folder, const std::string& kind) {
        Program program({"--cokme-sina", folder.string(), kind}, home_.environment(),
                        home_.path("home"));
        return program.wait();
    }

    PrivateHome home_;
};

}  // namespace

// The exception ends in an abort, so its record carries the exception's type and text; the trap
// has only its signal to tell, hence "SIGILL" and "signal 4".
TEST_F(CrashProgram, TheCrashTestDiesByItsCrashWithOneRecord) {
    struct Case {
        std::string kind;
        int signal;
        std::string type;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"istisna", SIGABRT, "std::invalid_argument",
         "Tavremul \u00e7\u00f6kme s\u0131namas\u0131"},
        {"tuzak", SIGILL, "SIGILL", "signal 4"},
    };
    // Compared as a whole set below, so a key added to the record fails the test just as a missing
    // one does.
    const std::set<std::string> keys = {"app_bundle", "platform",     "kind",       "app_version",
                                        "os_version", "device_model", "session_id", "error_type",
                                        "message",    "stack",        "app_state",  "occurred_at",
                                        "context"};
    for (const Case& c : cases) {
        // A new folder for each kind, because exactly one record is expected in it.
        TempDir dir;
        const auto status = crashTest(dir.path(), c.kind);
        ASSERT_TRUE(status) << c.kind;
        // WTERMSIG has a meaning only when WIFSIGNALED holds, so a normal exit must stop the test
        // here.
        ASSERT_TRUE(WIFSIGNALED(*status)) << c.kind;
        EXPECT_EQ(WTERMSIG(*status), c.signal) << c.kind;

        const auto names = recordNames(dir.path());
        ASSERT_EQ(names.size(), 1u) << c.kind;
        const Json record = Json::parse(readText(dir.path() / "cokme" / names[0]));
        std::set<std::string> found;
        for (const auto& [key, value] : record.items()) found.insert(key);
        EXPECT_EQ(found, keys) << c.kind;
        EXPECT_EQ(record["error_type"], c.type);
        EXPECT_EQ(record["message"], c.message);
        EXPECT_EQ(record["kind"], "fatal");
        EXPECT_EQ(record["platform"], "linux");
        // At least one frame must lie in the program's own binary, written as its name with a
        // hexadecimal offset.
        EXPECT_NE(record["stack"].get<std::string>().find("tavremul(+0x"), std::string::npos);
        // The switch's folder only; the support folder of the home stays clean.
        EXPECT_TRUE(recordNames(home_.supportFolder()).empty());
    }
}

TEST_F(CrashProgram, TwentyOneRunsLeaveTheTwentyNewest) {
    TempDir dir;
    std::vector<std::string> written;
    for (int run = 0; run < 21; ++run) {
        const auto before = recordNames(dir.path());
        const auto status = crashTest(dir.path(), run % 2 ? "istisna" : "tuzak");
        ASSERT_TRUE(status && WIFSIGNALED(*status)) << run;
        const auto after = recordNames(dir.path());
        std::vector<std::string> added;
        // Needs both lists sorted. It yields only new names, so the last run still adds one:
        // twenty names before, twenty after, the oldest replaced by the new one.
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                            std::back_inserter(added));
        ASSERT_EQ(added.size(), 1u) << run;
        written.push_back(added[0]);
    }
    // Name order stands for age: after sorting, the first of the 21 names is the one that had to
    // go.
    std::sort(written.begin(), written.end());
    EXPECT_EQ(recordNames(dir.path()),
              std::vector<std::string>(written.begin() + 1, written.end()));
}

TEST_F(CrashProgram, TheOffMarkerStopsRecording) {
    TempDir dir;
    // The marker lies beside the "cokme" folder, not in it, so it is not counted as a record.
    writeFile(dir.path() / "cokme-raporu-kapali", "2025-03-01T09:30:05.250Z");
    for (const auto& [kind, signal] : {std::pair{"istisna", SIGABRT}, std::pair{"tuzak", SIGILL}}) {
        const auto status = crashTest(dir.path(), kind);
        ASSERT_TRUE(status && WIFSIGNALED(*status)) << kind;
        EXPECT_EQ(WTERMSIG(*status), signal) << kind;
    }
    EXPECT_TRUE(recordNames(dir.path()).empty());
}

TEST_F(CrashProgram, ANormalStartSendsThePendingRecordsAndUsr1LeavesNone) {
    FakeDesk& desk = FakeDesk::shared();
    desk.reset();
    const fs::path crashes = home_.supportFolder() / "cokme";
    fs::create_directories(crashes);
    writeFile(crashes / "20240101000000000-aaaaaa.json", R"({"left":"by an earlier run"})");

    auto env = home_.environment();
    env["QT_QPA_PLATFORM"] = "offscreen";
    // A path inside the private home, so the program does not use the session bus of the machine
    // running the tests.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + home_.path("run/no-bus").string();
    env["TAVREMUL_DESK_TAVREMUL_API"] = *desk.config().apiRoot;
    Program app({"--arka-plan"}, env, home_.path("home"));

    ASSERT_TRUE(eventually([&] { return desk.records()["client_errors"].size() == 1; }))
        << app.err();
    EXPECT_EQ(desk.records()["client_errors"][0], R"({"left":"by an earlier run"})");
    // Waited for separately, since the desk can hold the record before its file is deleted.
    EXPECT_TRUE(eventually([&] { return recordNames(home_.supportFolder()).empty(); }));
    // The signal is sent only once the program answers on its port, so it meets a running program
    // and not one still starting.
    ASSERT_TRUE(eventually([&] { return health(home_.plainPort).has_value(); })) << app.err();

    // A signal that is no crash ends the program without a record.
    app.signal(SIGUSR1);
    const auto status = app.wait();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGUSR1);
    EXPECT_TRUE(recordNames(home_.supportFolder()).empty());
}
