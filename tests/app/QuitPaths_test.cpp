// Quitting the real program while a worker is inside the card driver's slot listing. The card is
// our fake PKCS#11 module, whose slot listing waits at a gate the test holds: the reader watch's
// next poll enters it and says so with a file. Every way of quitting a test can drive (SIGTERM,
// SIGINT, SIGHUP, the tray menu's quit, the window's Ctrl+Q, and later launches handing themselves
// over) must end the program with status 0, no crash record and no core; the display going away
// with the session ends it with Qt's own status 1, likewise without a crash. The driver must never
// be finalized or unloaded under the listing (the module aborts when it is): a listing that ends
// within the stop's limit is waited for and the driver finalized after it; one that never ends is
// left alone and the program leaves without its exit handlers.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "ProgramRun.h"
#include "TestSupport.h"
#include "xvfb/TrayHost.h"
#include "xvfb/XDisplay.h"

using namespace tavremul::test;
namespace fs = std::filesystem;

namespace {

class QuitWhileListing : public ::testing::Test {
protected:
    // `holdMs`: how long a held slot listing waits at most (0: until the test lets it go).
    void configure(unsigned holdMs) {
        fs::create_directories(gate_);
        std::ofstream conf(home_.path("fake-pkcs11.conf"));
        conf << "serials=FAKE0001\nslot_list_gate=" << gate_.string()
             << "\nlog=" << (gate_ / "log").string() << "\n";
        if (holdMs) conf << "slot_list_hold_ms=" << holdMs << "\n";
    }

    std::map<std::string, std::string> environment() const {
        auto env = home_.environment();
        env["QT_QPA_PLATFORM"] = "offscreen";
        // No session bus: no keyring, no notifications.
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + home_.path("run/no-bus").string();
        env["EIMZA_PKCS11_LIB"] = TAVREMUL_FAKEP11_PATH;
        env["TAVREMUL_FAKEP11_CONFIG"] = home_.path("fake-pkcs11.conf").string();
        if (!display_.empty()) {
            env["QT_QPA_PLATFORM"] = "xcb";
            env["DISPLAY"] = display_;
        }
        return env;
    }

    // Runs the program on the private X server `display` instead of the offscreen platform.
    void useDisplay(const std::string& display) { display_ = display; }

    bool exists(const std::string& name) const { return fs::exists(gate_ / name); }
    std::string driverLog() const {
        return exists("log") ? readText(gate_ / "log") : std::string();
    }

    // The background start, up and serving, with the driver started by its first card read;
    // then the gate closes and the reader watch's next poll waits inside the slot listing.
    // `arguments`: the background start by default; none shows the window.
    std::unique_ptr<Program> startAndHold(const std::vector<std::string>& arguments = {
                                              "--arka-plan"}) {
        fs::remove(gate_ / "hold");
        fs::remove(gate_ / "inside");
        fs::remove(gate_ / "log");
        auto app = std::make_unique<Program>(arguments, environment(), home_.path("home"));
        EXPECT_TRUE(eventually([&] { return health(home_.plainPort).has_value(); })) << app->err();
        EXPECT_TRUE(eventually([&] {
            return driverLog().find("C_Initialize") != std::string::npos;
        })) << app->err();
        writeFile(gate_ / "hold", std::string());
        EXPECT_TRUE(eventually([&] { return exists("inside"); })) << app->err();
        return app;
    }

    // Ended by itself with `code`, no crash record, no core, and the driver never torn down
    // under a listing.
    void expectCleanEnd(Program& app, int code = 0) {
        const auto status = app.wait(std::chrono::seconds(30));
        ASSERT_TRUE(status) << "still running\n" << app.err();
        EXPECT_TRUE(WIFEXITED(*status)) << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0) << "\n"
                                        << app.err();
        if (WIFEXITED(*status)) {
            EXPECT_EQ(WEXITSTATUS(*status), code) << app.err();
        }
        EXPECT_FALSE(WCOREDUMP(*status));
        EXPECT_FALSE(exists("violation")) << readText(gate_ / "violation");
        for (const std::string& record : crashRecords())
            ADD_FAILURE() << "crash record " << record << ": "
                          << readText(home_.supportFolder() / "cokme" / record);
        EXPECT_TRUE(coreFiles().empty()) << coreFiles().front();
    }

    std::vector<std::string> crashRecords() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(home_.supportFolder() / "cokme", ec), end; !ec && it != end;
             it.increment(ec))
            names.push_back(it->path().filename().string());
        return names;
    }

    // Core files a crash would leave where the program ran.
    static std::vector<std::string> coreFiles() {
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(fs::current_path(), ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name == "core" || name.starts_with("core.")) names.push_back(name);
        }
        return names;
    }

    PrivateHome home_;
    fs::path gate_ = home_.path("gate");
    std::string display_;
};

// An X server of the test's own (Xvfb on a display number it picks itself), ended with the
// object or earlier by stop(), as a desktop session's display ends.
class PrivateX {
public:
    PrivateX() {
        int ends[2];
        if (::pipe(ends) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ends[0]);
            const int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            const std::string fd = std::to_string(ends[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
                     "1280x1024x24", nullptr);
            ::_exit(127);
        }
        ::close(ends[1]);
        // Xvfb writes its display number once it accepts clients.
        std::string number;
        char c = 0;
        while (::read(ends[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(ends[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~PrivateX() { stop(); }
    PrivateX(const PrivateX&) = delete;
    PrivateX& operator=(const PrivateX&) = delete;

    const std::string& display() const { return display_; }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// The driver's log from the held listing on: it came back before the driver was finalized.
void expectFinalizedAfterTheListing(const std::string& log) {
    const auto held = log.find("C_GetSlotList held");
    ASSERT_NE(held, std::string::npos) << log;
    const auto released = log.find("C_GetSlotList released", held);
    const auto finalized = log.find("C_Finalize", held);
    ASSERT_NE(released, std::string::npos) << log;
    ASSERT_NE(finalized, std::string::npos) << log;
    EXPECT_LT(released, finalized) << log;
}

struct QuitSignal {
    int number;
    const char* name;
};

void PrintTo(const QuitSignal& signal, std::ostream* out) {
    *out << signal.name;
}

class QuitBySignal : public QuitWhileListing, public ::testing::WithParamInterface<QuitSignal> {};

}  // namespace

// A listing that ends within the stop's limit is waited for; the driver is finalized after it.
TEST_P(QuitBySignal, WaitsForTheListingThenFinalizesTheDriver) {
    configure(400);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        auto app = startAndHold();
        app->signal(GetParam().number);
        expectCleanEnd(*app);
        expectFinalizedAfterTheListing(driverLog());
        if (HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitBySignal,
                         ::testing::Values(QuitSignal{SIGTERM, "SIGTERM"},
                                           QuitSignal{SIGINT, "SIGINT"},
                                           QuitSignal{SIGHUP, "SIGHUP"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A listing that never comes back: the program leaves after the stop's limit without
// finalizing or unloading the driver under it.
TEST_F(QuitWhileListing, LeavesAStuckListingAloneAndEndsAfterTheLimit) {
    configure(0);
    for (int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        auto app = startAndHold();
        app->signal(signal);
        expectCleanEnd(*app);
        const std::string log = driverLog();
        EXPECT_EQ(log.find("C_Finalize"), std::string::npos) << log;
        EXPECT_EQ(log.find("C_GetSlotList released"), std::string::npos) << log;
        EXPECT_NE(app->err().find("the card driver did not end in time"), std::string::npos)
            << app->err();
        fs::remove(gate_ / "hold");
        if (HasFailure()) break;
    }
}

// Later launches hand themselves over and end cleanly while the running copy's reader watch is
// inside the driver; the running copy goes on, then quits.
TEST_F(QuitWhileListing, LaterLaunchesHandOverAndEnd) {
    configure(0);
    auto app = startAndHold();
    const auto env = environment();
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        Program later({"--arka-plan"}, env, home_.path("home"));
        const auto status = later.wait(std::chrono::seconds(20));
        ASSERT_TRUE(status) << later.err();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << later.err();
        ASSERT_EQ(::kill(app->pid(), 0), 0) << "the running copy ended";
    }
    EXPECT_TRUE(exists("inside"));
    EXPECT_TRUE(health(home_.plainPort).has_value());
    fs::remove(gate_ / "hold");  // the listing comes back: the stop is an ordinary one
    app->signal(SIGTERM);
    expectCleanEnd(*app);
}

// The tray menu's "Quit Tavremul", on a private X server with a tray host, driven with xdotool.
TEST_F(QuitWhileListing, TheTrayMenusQuitWaitsForTheListing) {
    PrivateX x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    const ScopedEnv display("DISPLAY", x.display());
    TrayHost trayHost;
    XDisplay view;
    ASSERT_TRUE(view.ok());
    ASSERT_TRUE(eventually([&] { return view.trayOwner() != 0; })) << "no tray host";
    useDisplay(x.display());
    configure(400);
    const auto trayItem = [&]() -> std::optional<XDisplay::Window> {
        for (const auto& w : view.windows())
            if (w.instance == "tavremul" && w.viewable && w.parent != view.root() && w.width > 0 &&
                w.width <= 64)
                return w;
        return std::nullopt;
    };
    const auto menuShown = [&] {
        for (const auto& w : view.windows())
            if (w.instance == "tavremul" && w.viewable && w.overrideRedirect) return true;
        return false;
    };
    const auto xdotool = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "xdotool");
        const ProcessResult r = run(arguments, {}, {{"DISPLAY", x.display()}}, 20);
        EXPECT_EQ(r.exitCode, 0) << r.err;
    };
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        auto app = startAndHold();
        ASSERT_TRUE(eventually([&] { return trayItem().has_value(); })) << app->err();
        const XDisplay::Window item = *trayItem();
        // A click on the item, then the menu's last entry, "Quit Tavremul".
        xdotool({"mousemove", std::to_string(item.x + item.width / 2),
                 std::to_string(item.y + item.height / 2), "click", "3"});
        ASSERT_TRUE(eventually(menuShown)) << app->err();
        xdotool({"key", "Up", "Return"});
        expectCleanEnd(*app);
        expectFinalizedAfterTheListing(driverLog());
        if (HasFailure()) break;
    }
}

// The window's own quit (Ctrl+Q, the application menu's last entry) while the reader watch is
// inside the driver, on a private X server driven with xdotool.
TEST_F(QuitWhileListing, TheWindowsQuitWaitsForTheListing) {
    PrivateX x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    const ScopedEnv display("DISPLAY", x.display());
    XDisplay view;
    ASSERT_TRUE(view.ok());
    useDisplay(x.display());
    configure(400);
    const auto mainWindow = [&]() -> std::optional<XDisplay::Window> {
        for (const auto& w : view.windows())
            if (w.instance == "tavremul" && w.viewable && !w.overrideRedirect && w.width > 400)
                return w;
        return std::nullopt;
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto app = startAndHold({});
        ASSERT_TRUE(eventually([&] { return mainWindow().has_value(); })) << app->err();
        const std::string id = std::to_string(mainWindow()->id);
        const ProcessResult r =
            run({"xdotool", "windowfocus", "--sync", id, "key", "--clearmodifiers", "ctrl+q"}, {},
                {{"DISPLAY", x.display()}}, 20);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        expectCleanEnd(*app);
        expectFinalizedAfterTheListing(driverLog());
        if (HasFailure()) break;
    }
}

// The desktop session ends and its display with it: Qt leaves with its own status 1 from inside
// the event loop; the card is still stopped first, and nothing crashes.
TEST_F(QuitWhileListing, TheDisplayGoingAwayStopsTheCardFirst) {
    configure(400);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        PrivateX x;
        ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
        useDisplay(x.display());
        auto app = startAndHold();
        x.stop();
        expectCleanEnd(*app, 1);
        expectFinalizedAfterTheListing(driverLog());
        if (HasFailure()) break;
    }
}
