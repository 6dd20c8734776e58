// The real program on its own X server with a tray host (trayer) and a private Secret Service,
// driven with xdotool: the foreground start with its splash and window, the background start
// that lives in the tray with both local ports open, quitting from the tray menu, SIGTERM and
// SIGINT, and a second launch that brings the first one's window forward and ends.
//
// Run by with-gnome-keyring.sh inside xvfb-run (see CMakeLists.txt); skips without a display.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "../ProgramRun.h"
#include "TestSupport.h"
#include "TrayHost.h"
#include "XDisplay.h"

using namespace tavremul::test;
using Window = XDisplay::Window;

namespace {

// Every test shares one tray host.
class ShellOnX : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (std::getenv("DISPLAY")) trayHost_ = new TrayHost;
    }
    static void TearDownTestSuite() {
        delete trayHost_;
        trayHost_ = nullptr;
    }

    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server";
        ASSERT_TRUE(x_.ok());
        ASSERT_TRUE(eventually([&] { return x_.trayOwner() != 0; })) << "no tray host";
        env_ = home_.environment();
        env_["QT_QPA_PLATFORM"] = "xcb";
        env_["LANGUAGE"] = "en";
        env_["LANG"] = "C.UTF-8";
    }

    bool ours(const Window& w) const { return w.instance == "tavremul"; }

    // The main window: our top-level window titled "Tavremul".
    std::optional<Window> mainWindow(bool viewableOnly = true) {
        for (const Window& w : x_.windows()) {
            if (ours(w) && w.parent == x_.root() && w.name == "Tavremul" && w.width >= 820 &&
                (w.viewable || !viewableOnly) && !w.hasType(splashType()))
                return w;
        }
        return std::nullopt;
    }
    int mainWindowCount() {
        int n = 0;
        for (const Window& w : x_.windows())
            if (ours(w) && w.parent == x_.root() && w.viewable && w.name == "Tavremul" &&
                w.width >= 820)
                ++n;
        return n;
    }
    std::optional<Window> splash() {
        for (const Window& w : x_.windows())
            if (ours(w) && w.viewable && w.hasType(splashType())) return w;
        return std::nullopt;
    }
    // Our window embedded in another client's window: the tray item.
    std::optional<Window> trayItem() {
        for (const Window& w : x_.windows()) {
            if (ours(w) && w.viewable && w.parent != x_.root() && w.width > 0 && w.width <= 64)
                return w;
        }
        return std::nullopt;
    }
    // Our popup on screen: the tray menu.
    std::optional<Window> popupMenu() {
        for (const Window& w : x_.windows()) {
            if (ours(w) && w.viewable && w.parent == x_.root() && w.overrideRedirect &&
                !w.hasType(splashType()))
                return w;
        }
        return std::nullopt;
    }
    std::optional<Window> windowNamed(const std::string& name) {
        for (const Window& w : x_.windows())
            if (ours(w) && w.viewable && w.name == name) return w;
        return std::nullopt;
    }
    xcb_atom_t splashType() { return x_.atom("_NET_WM_WINDOW_TYPE_SPLASH"); }

    // Every window of ours, for failure messages.
    std::string describe() {
        std::string out;
        for (const Window& w : x_.windows()) {
            if (!ours(w) && w.parent != x_.root()) continue;
            out += std::to_string(w.id) + " parent " + std::to_string(w.parent) + " '" + w.name +
                   "' " + w.instance + (w.viewable ? " viewable " : " hidden ") +
                   (w.overrideRedirect ? "popup " : "") + std::to_string(w.x) + "," +
                   std::to_string(w.y) + " " + std::to_string(w.width) + "x" +
                   std::to_string(w.height) + " types " + std::to_string(w.types.size()) + "\n";
        }
        return out;
    }

    static void xdotool(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{"xdotool"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ProcessResult r = run(argv, {}, {}, 20);
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }

    // The background start, up with both ports.
    std::unique_ptr<Program> startInBackground() {
        auto app = std::make_unique<Program>(std::vector<std::string>{"--arka-plan"}, env_,
                                             home_.path("home"));
        EXPECT_TRUE(eventually([&] { return health(home_.plainPort).has_value(); })) << app->err();
        EXPECT_TRUE(eventually([&] { return listening(home_.tlsPort); })) << app->err();
        return app;
    }

    void expectPortsClosed() {
        EXPECT_FALSE(listening(home_.plainPort));
        EXPECT_FALSE(listening(home_.tlsPort));
    }

    XDisplay x_;
    PrivateHome home_;
    std::map<std::string, std::string> env_;
    static inline TrayHost* trayHost_ = nullptr;
};

}  // namespace

TEST_F(ShellOnX, ForegroundStartShowsTheWindowOnceWithTheSplash) {
    Program app({}, env_, home_.path("home"));
    ASSERT_TRUE(eventually([&] { return mainWindow().has_value(); })) << app.err();
    const Window window = *mainWindow();
    EXPECT_EQ(window.width, 1100);
    EXPECT_EQ(window.height, 880);
    // The splash lies exactly over the window, then goes by itself.
    ASSERT_TRUE(eventually([&] { return splash().has_value(); }, std::chrono::seconds(3)));
    const Window cover = *splash();
    EXPECT_EQ(std::tie(cover.x, cover.y, cover.width, cover.height),
              std::tie(window.x, window.y, window.width, window.height));
    ASSERT_TRUE(eventually([&] { return !splash().has_value(); }, std::chrono::seconds(6)));
    EXPECT_EQ(mainWindowCount(), 1);
    EXPECT_TRUE(trayItem().has_value());

    // The one-time sizing is recorded for the next start.
    const std::string settings = readText(home_.supportFolder() / "settings.ini");
    EXPECT_NE(settings.find("pencere-boyu-2026-11-17=true"), std::string::npos) << settings;

    app.signal(SIGTERM);
    EXPECT_TRUE(app.exitedWith(0)) << app.err();
    expectPortsClosed();
}

TEST_F(ShellOnX, BackgroundStartLivesInTheTrayAndQuitsFromItsMenu) {
    auto app = startInBackground();
    ASSERT_TRUE(eventually([&] { return trayItem().has_value(); })) << app->err();
    EXPECT_FALSE(mainWindow().has_value());
    EXPECT_FALSE(splash().has_value());
    const std::string listeners = run({"ss", "-ltn"}).out;
    for (auto port : {home_.plainPort, home_.tlsPort})
        EXPECT_NE(listeners.find("127.0.0.1:" + std::to_string(port) + " "), std::string::npos)
            << listeners;

    // The TLS start asks, in the application's own dialog, whether the local root may be
    // trusted; "Not now" (Escape) is recorded by the engine.
    ASSERT_TRUE(eventually([&] { return windowNamed("Secure local connection").has_value(); }));
    const Window question = *windowNamed("Secure local connection");
    xdotool({"windowfocus", "--sync", std::to_string(question.id)});
    xdotool({"key", "Escape"});
    const auto settingsFile = home_.supportFolder() / "local-tls.json";
    ASSERT_TRUE(eventually([&] {
        std::ifstream in(settingsFile);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("localTLSTrustDeclinedAt") != std::string::npos;
    }));

    // The tray menu: a click on the item, then its last entry, "Quit Tavremul".
    const Window item = *trayItem();
    xdotool({"mousemove", std::to_string(item.x + item.width / 2),
             std::to_string(item.y + item.height / 2), "click", "3"});
    ASSERT_TRUE(eventually([&] { return popupMenu().has_value(); })) << describe();
    xdotool({"key", "Up", "Return"});
    EXPECT_TRUE(app->exitedWith(0, std::chrono::seconds(15))) << app->err();
    expectPortsClosed();
}

TEST_F(ShellOnX, SigtermAndSigintStopCleanly) {
    for (int signal : {SIGTERM, SIGINT}) {
        auto app = startInBackground();
        app->signal(signal);
        EXPECT_TRUE(app->exitedWith(0, std::chrono::seconds(15))) << signal << app->err();
        expectPortsClosed();
    }
}

TEST_F(ShellOnX, ASecondLaunchBringsTheWindowForwardAndEnds) {
    auto first = startInBackground();
    EXPECT_FALSE(mainWindow().has_value());

    std::vector<std::string> second{TAVREMUL_PROGRAM};
    ProcessResult launch = run(second, {}, env_, 20);
    EXPECT_EQ(launch.exitCode, 0) << launch.err;
    EXPECT_TRUE(launch.out.empty());
    ASSERT_TRUE(eventually([&] { return mainWindow().has_value(); })) << first->err();
    EXPECT_EQ(mainWindowCount(), 1);

    // Covered by another window, it comes back on top at the next launch.
    const Window window = *mainWindow();
    const xcb_window_t cover = x_.cover(window.x, window.y, window.width, window.height);
    // Under load the first launch was seen still raising its window after the cover came: cover
    // it again until the cover is on top.
    ASSERT_TRUE(eventually([&] {
        if (x_.stackIndex(cover) > x_.stackIndex(window.id)) return true;
        x_.raise(cover);
        return false;
    }));
    launch = run(second, {}, env_, 20);
    EXPECT_EQ(launch.exitCode, 0) << launch.err;
    EXPECT_TRUE(eventually([&] { return x_.stackIndex(window.id) > x_.stackIndex(cover); }));
    EXPECT_EQ(mainWindowCount(), 1);

    first->signal(SIGTERM);
    EXPECT_TRUE(first->exitedWith(0)) << first->err();
    expectPortsClosed();
}
