// The global hot key Ctrl+Alt+Shift+O on a real X server, pressed with xdotool: in this process
// (on the xcb platform) with a stand-in main window, and in the real program started in the
// background with the choice stored on. Another X client holding the combination makes the
// registration fail.
//
// Run inside xvfb-run (see CMakeLists.txt); skips without a display.
#include <gtest/gtest.h>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <QWidget>
#include <csignal>

#include "../ProgramRun.h"
#include "../QtTestApp.h"
#include "../StandardError.h"
#include "TestSupport.h"
#include "XDisplay.h"
#include "app/desktop/GlobalHotKey.h"
#include "app/model/AppModel.h"
#include "app/window/MainWindow.h"

TAVREMUL_QT_TEST_APPLICATION;

using namespace tavremul;
using namespace tavremul::app;
using namespace tavremul::test;

namespace {

constexpr xcb_keysym_t keysymO = 0x006f;
constexpr std::uint16_t controlAltShift =
    XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_SHIFT;

// Another X client, grabbing Ctrl+Alt+Shift+O on the root window as an application holding
// that global shortcut does.
class OtherClient {
public:
    OtherClient() : connection_(xcb_connect(nullptr, nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(connection_);
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keysymO);
        key_ = codes ? codes[0] : 0;
        std::free(codes);
        xcb_key_symbols_free(symbols);
    }
    ~OtherClient() { xcb_disconnect(connection_); }

    // Whether the server let this client have the key.
    bool grab() {
        xcb_generic_error_t* error = xcb_request_check(
            connection_, xcb_grab_key_checked(connection_, 0, root_, controlAltShift, key_,
                                              XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        std::free(error);
        return error == nullptr;
    }
    // Returns once the server has done it: a flush alone lets another client's grab
    // reach the server first.
    void release() {
        std::free(xcb_request_check(
            connection_, xcb_ungrab_key_checked(connection_, key_, root_, controlAltShift)));
    }

private:
    xcb_connection_t* connection_;
    xcb_window_t root_ = 0;
    xcb_keycode_t key_ = 0;
};

void pressHotKey() {
    ProcessResult r = run({"xdotool", "key", "ctrl+alt+shift+o"}, {}, {}, 20);
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

class HotKeyOnX : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server";
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        ASSERT_TRUE(x_.ok());
        ASSERT_EQ(GlobalHotKey::set(false), std::nullopt);
    }
    XDisplay x_;
};

}  // namespace

TEST_F(HotKeyOnX, ThePressBringsTheMainWindowForwardOnTheOverview) {
    // A stand-in for the main window, opened through the stored action as the real one is.
    QWidget window;
    window.setWindowTitle("Tavremul");
    window.setGeometry(100, 100, 500, 400);
    MainWindow::setWindow(&window);
    int opened = 0;
    MainWindow::storeOpenAction([&](const QString&) {
        ++opened;
        window.show();
        window.raise();
        window.activateWindow();
    });
    AppModel& model = AppModel::shared();
    model.setPage(Page::settings);

    StandardError err;
    ASSERT_EQ(GlobalHotKey::set(true), std::nullopt);
    EXPECT_TRUE(GlobalHotKey::isRegistered());
    EXPECT_EQ(readText(GlobalHotKey::file()), "on");
    // Switched on twice: registered once, stored "on" again.
    ASSERT_EQ(GlobalHotKey::set(true), std::nullopt);
    EXPECT_EQ(readText(GlobalHotKey::file()), "on");

    // Closed: it opens on the overview.
    pressHotKey();
    ASSERT_TRUE(waitUntil([&] { return window.isVisible(); })) << err.text();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(model.page(), Page::overview);

    // Open on another page and covered by another window: it comes on top, on its own page,
    // also while it has the keyboard focus itself.
    model.setPage(Page::history);
    ASSERT_TRUE(waitUntil([&] { return window.isActiveWindow(); }));
    ASSERT_TRUE(waitUntil([&] { return x_.stackIndex(window.winId()) >= 0; }));
    const xcb_window_t cover = x_.cover(50, 50, 700, 600);
    ASSERT_TRUE(waitUntil([&] { return x_.stackIndex(cover) > x_.stackIndex(window.winId()); }));
    pressHotKey();
    ASSERT_TRUE(waitUntil([&] { return x_.stackIndex(window.winId()) > x_.stackIndex(cover); }));
    EXPECT_EQ(model.page(), Page::history);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(err.text(), "");

    // Off: the key is free again for other clients.
    ASSERT_EQ(GlobalHotKey::set(false), std::nullopt);
    EXPECT_FALSE(GlobalHotKey::isRegistered());
    EXPECT_EQ(readText(GlobalHotKey::file()), "off");
    OtherClient other;
    EXPECT_TRUE(other.grab());
    other.release();
    window.hide();
}

TEST_F(HotKeyOnX, AKeyHeldByAnotherClientIsTakenAndStoredOff) {
    OtherClient other;
    ASSERT_TRUE(other.grab());
    const std::string taken = GlobalHotKey::failureText();
    {
        StandardError err;
        EXPECT_EQ(GlobalHotKey::set(true), taken);
        EXPECT_EQ(err.text(), "global shortcut register: 10\n");  // BadAccess
        EXPECT_FALSE(GlobalHotKey::isRegistered());
        EXPECT_EQ(readText(GlobalHotKey::file()), "off");
    }
    // At launch the stored "on" stays; the refusal is only logged.
    writeFile(GlobalHotKey::file(), std::string("on\n"));
    {
        StandardError err;
        EXPECT_EQ(GlobalHotKey::start(), taken);
        EXPECT_EQ(err.text(), "global shortcut register: 10\nglobal shortcut: " + taken + "\n");
        EXPECT_EQ(readText(GlobalHotKey::file()), "on\n");
    }
    // Released by the other client, it can be had; none of the failed attempt's grabs stayed.
    other.release();
    EXPECT_EQ(GlobalHotKey::set(true), std::nullopt);
    EXPECT_FALSE(other.grab());
    EXPECT_EQ(GlobalHotKey::set(false), std::nullopt);
    EXPECT_TRUE(other.grab());
    other.release();
}

TEST_F(HotKeyOnX, TheProgramRegistersTheStoredChoiceAtLaunch) {
    PrivateHome home;
    std::filesystem::create_directories(home.supportFolder());
    writeFile(home.supportFolder() / "global-shortcut.txt", std::string("on"));
    auto env = home.environment();
    env["QT_QPA_PLATFORM"] = "xcb";
    env["LANGUAGE"] = "en";
    env["LANG"] = "C.UTF-8";
    Program app({"--arka-plan"}, env, home.path("home"));

    ASSERT_TRUE(eventually([&] { return health(home.plainPort).has_value(); })) << app.err();
    auto mainWindow = [&] {
        for (const XDisplay::Window& w : x_.windows())
            if (w.instance == "tavremul" && w.parent == x_.root() && w.viewable &&
                w.name == "Tavremul" && w.width >= 820)
                return true;
        return false;
    };
    EXPECT_FALSE(mainWindow());

    // The key is registered a moment after the services answer. Probing it with a grab of
    // our own could take it just as the program asks and make its registration fail, so the
    // press is repeated until the window comes; only then is the key shown to be held.
    EXPECT_TRUE(eventually([&] {
        pressHotKey();
        return eventually(mainWindow, std::chrono::milliseconds(1500));
    })) << app.err();
    OtherClient other;
    EXPECT_FALSE(other.grab());

    app.signal(SIGTERM);
    EXPECT_TRUE(app.exitedWith(0)) << app.err();
    EXPECT_EQ(app.err().find("global shortcut"), std::string::npos) << app.err();
}
