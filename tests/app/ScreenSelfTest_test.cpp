// "--ekran-sina" as the real program runs it on the offscreen platform, in a private home: every
// page in light, then in dark, written at the asked size in that order, the sidebar notes of the
// desk states, and an unwritable folder.
#include <gtest/gtest.h>

#include <QImage>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "FakeDesk.h"
#include "SelfTestRun.h"

using namespace tavremul;
using namespace tavremul::test;
namespace fs = std::filesystem;

namespace {

// The pages in the main window's order, and whether the sidebar lists each without a desk
// source and with a configured source that is not linked.
struct PageRow {
    const char* name;
    bool listedWithoutDesk;
    bool listedWhenUnlinked;
};
constexpr PageRow pages[] = {
    {"overview", true, true},
    {"signPDF", true, true},
    {"signFile", true, true},
    {"verify", true, true},
    {"history", true, true},
    {"documentTools", true, true},
    {"subscription", true, true},
    {"settings", true, true},
    {"help", true, true},
    {"support", true, true},
    {"about", true, true},
    {"deskAwaiting", false, false},
    {"deskSent", false, false},
    {"deskCompleted", false, false},
    {"connectedAccounts", false, true},
};

enum class Desk { none, unlinked };

Lines expectedReport(Desk desk, const char* ending = nullptr) {
    Lines lines;
    for (const char* look : {"light", "dark"}) {
        for (const PageRow& page : pages) {
            std::string line = std::string(page.name) + "-" + look + ".png";
            const bool listed =
                desk == Desk::none ? page.listedWithoutDesk : page.listedWhenUnlinked;
            if (ending)
                line += ending;
            else if (!listed)
                line += " (not in sidebar)";
            lines.push_back(line);
        }
        // The sign page in the states a user meets, each line saying what it shows.
        static const std::pair<const char*, const char*> signScenes[] = {
            {"sign-unreadable-", " (broken file marked)"},
            {"sign-stamp-question-", " (asked 1 time(s) for 1 of 1 files)"},
            {"sign-long-list-", " (33 of 33 files listed)"},
            {"sign-timestamp-summary-", " (said once under the rows)"},
        };
        for (const auto& [scene, shows] : signScenes)
            lines.push_back(std::string(scene) + look + ".png" + (ending ? ending : shows));
        // The smallest window, the menu bar and the tray menu without a card.
        for (const char* extra : {"smallest-window-", "menu-bar-", "tray-no-card-"})
            lines.push_back(std::string(extra) + look + ".png" + (ending ? ending : ""));
    }
    return lines;
}

class ScreenSelfTest : public ::testing::Test {
protected:
    ProcessResult screens(const fs::path& folder, Desk desk, const std::vector<std::string>& more) {
        SelfTestHome home;
        home.env["QT_QPA_PLATFORM"] = "offscreen";
        // No session bus: the keyring is never reached, so no source is linked.
        home.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + home.home.path("run/no-bus").string();
        home.env["TAVREMUL_DESK_MAROVELT_API"] = "none";
        home.env["TAVREMUL_DESK_TAVREMUL_API"] =
            desk == Desk::none ? "none" : *FakeDesk::shared().config().apiRoot;
        std::vector<std::string> switches{"--ekran-sina", folder.string()};
        switches.insert(switches.end(), more.begin(), more.end());
        return home.run(switches);
    }

    TempDir dir_;
};

TEST_F(ScreenSelfTest, WritesEveryPageLightThenDarkAtTheAskedSize) {
    const fs::path folder = dir_ / "ekran" / "alt";  // made with its parents
    ProcessResult r = screens(folder, Desk::none, {"--boyut", "800x600"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(linesOf(r.out), expectedReport(Desk::none));

    auto previous = fs::file_time_type::min();
    for (const std::string& line : expectedReport(Desk::none)) {
        const std::string file = line.substr(0, line.find(' '));
        const fs::path path = folder / file;
        ASSERT_TRUE(fs::exists(path)) << file;
        // Written in the order of the lines.
        EXPECT_GE(fs::last_write_time(path), previous) << file;
        previous = fs::last_write_time(path);
        const QImage image(QString::fromStdString(path.string()));
        ASSERT_FALSE(image.isNull()) << file;
        const bool light = file.find("-light.") != std::string::npos;
        if (file.starts_with("smallest-window-")) {
            EXPECT_EQ(image.size(), QSize(820, 560)) << file;
        } else if (file.starts_with("menu-bar-")) {
            // The menu bar follows the appearance too.
            EXPECT_EQ(image.pixelColor(image.width() - 4, image.height() / 2).lightness() > 128,
                      light)
                << file;
        } else if (file.starts_with("tray-no-card-")) {
            EXPECT_GT(image.height(), 100) << file;
        } else if (file.starts_with("sign-")) {
            // The sign page's scenes at the page area's width (the question at its own size),
            // in the picture's appearance.
            EXPECT_GT(image.width(), 300) << file;
            EXPECT_EQ(image.pixelColor(4, 4).lightness() > 128, light) << file;
        } else {
            EXPECT_EQ(image.size(), QSize(800, 600)) << file;
            // The page area follows the picture's appearance.
            EXPECT_EQ(image.pixelColor(790, 590).lightness() > 128, light) << file;
        }
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 44);
}

TEST_F(ScreenSelfTest, AnUnlinkedSourceListsOnlyTheConnectedAccountsAtTheDefaultSize) {
    ProcessResult r = screens(dir_.path(), Desk::unlinked, {"--boyut", "wide"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(linesOf(r.out), expectedReport(Desk::unlinked));
    EXPECT_EQ(QImage(QString::fromStdString((dir_ / "deskSent-dark.png").string())).size(),
              QSize(1100, 2000));
}

TEST_F(ScreenSelfTest, AnUnwritableFolderFailsEveryPictureAndEndsWithOne) {
    // A folder below a plain file can be made by no one, root included.
    writeFile(dir_ / "plain", std::string("x"));
    ProcessResult r = screens(dir_ / "plain" / "ekran", Desk::none, {"--boyut", "320x240"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(linesOf(r.out), expectedReport(Desk::none, " FAILED"));
}

}  // namespace
