// The ties to the desktop session that need no display and no bus: the autostart entry and its
// off marker (checked by desktop-file-validate and started by GLib's own launcher), the marker
// writer, the hot key's stored choice and its refusal without X11, and the e-mail hand-over to
// xdg-email. Notifications and the file manager are tested on a private bus (dbus/), the hot key
// itself on an X server (xvfb/).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <regex>

#include "QtTestApp.h"
#include "StandardError.h"
#include "TestSupport.h"
#include "app/desktop/DesktopSession.h"
#include "foundation/Localization.h"

TAVREMUL_QT_TEST_APPLICATION;

using namespace tavremul;
using namespace tavremul::app;
using namespace tavremul::test;
namespace fs = std::filesystem;

namespace {

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// A private home: the support folder, the autostart folder and the program the entry starts.
struct SessionHome {
    TempDir dir;
    ScopedSupportFolder support;
    ScopedEnv home{"HOME", (dir / "home").string()};
    ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};

    ~SessionHome() { LoginItem::setProgramForTesting({}); }

    // A program that writes the arguments it was started with, one per line, beside itself.
    fs::path recordingProgram(const fs::path& binFolder) {
        fs::create_directories(binFolder);
        const fs::path program = binFolder / "tavremul";
        writeFile(program, std::string("#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > "
                                       "\"$(dirname \"$0\")/argv\"\n"));
        fs::permissions(program, fs::perms::owner_all);
        return program;
    }
};

void expectMarkerTime(const fs::path& marker, std::chrono::system_clock::time_point before) {
    const std::string text = readText(marker);
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << text;
    EXPECT_GE(text, Marker::timestamp(before));
    EXPECT_LE(text, Marker::timestamp(std::chrono::system_clock::now()));
}

}  // namespace

TEST(LoginItem, InstalledCopies) {
    struct Case {
        const char* program;
        bool installed;
    } cases[] = {
        {"/usr/bin/tavremul", true},
        {"/usr/local/bin/tavremul", true},
        {"/opt/tavremul/bin/tavremul", true},
        {"/home/ayse/.local/bin/tavremul", true},
        {"/home/ayse/.local/opt/tavremul/bin/tavremul", true},
        {"/usr/lib/tavremul/tavremul", false},                      // not in a bin folder
        {"/home/ayse/src/tavremul/build/src/app/tavremul", false},  // a build
        {"/home/ayse/bin/tavremul", false},                         // a home bin is no installation
        {"/home/ayse/src/usr/bin/tavremul", false},                 // "usr" only later in the path
        {"/home/ayse/.localx/bin/tavremul", false},
        {"/home/other/.local/bin/tavremul", false},  // another user's home
        {"/usrx/bin/tavremul", false},
        {"usr/bin/tavremul", false},                            // not absolute
        {"/home/ayse/.local/../../../usr/bin/tavremul", true},  // read lexically normal
    };
    for (const Case& c : cases)
        EXPECT_EQ(LoginItem::isInstalledProgram(c.program, "/home/ayse"), c.installed) << c.program;
    EXPECT_FALSE(LoginItem::isInstalledProgram("/.local/bin/tavremul", "/"));
    EXPECT_FALSE(LoginItem::isInstalledProgram("/home/ayse/.local/bin/tavremul", ""));
}

TEST(LoginItem, AReplacedProgramIsNamedByThePathItWasStartedFrom) {
    // After a package upgrade the running file is gone and the link's target says so.
    EXPECT_EQ(LoginItem::programFromExeLink("/usr/bin/tavremul (deleted)"), "/usr/bin/tavremul");
    EXPECT_EQ(LoginItem::programFromExeLink("/opt/Tavremul (deleted)/bin/tavremul"),
              "/opt/Tavremul (deleted)/bin/tavremul");  // only at the end
    EXPECT_EQ(LoginItem::programFromExeLink("/usr/bin/tavremul"), "/usr/bin/tavremul");
    EXPECT_EQ(LoginItem::programFromExeLink(""), "");
    EXPECT_TRUE(LoginItem::isInstalledProgram(
        LoginItem::programFromExeLink("/usr/bin/tavremul (deleted)"), "/home/ayse"));
}

TEST(LoginItem, ExecArgumentsByTheDesktopEntryRules) {
    struct Case {
        const char* argument;
        const char* written;
    } cases[] = {
        {"/usr/bin/tavremul", "/usr/bin/tavremul"},
        {"/opt/Tavremul Uygulaması/bin/tavremul", "\"/opt/Tavremul Uygulaması/bin/tavremul\""},
        {"/a/$HOME", "\"/a/\\\\$HOME\""},
        {"/a/\"q\"", "\"/a/\\\\\"q\\\\\"\""},
        {"/a/`t`", "\"/a/\\\\`t\\\\`\""},
        {"/a/b\\c", "\"/a/b\\\\\\\\c\""},
        {"/a/100%", "/a/100%%"},
        {"/a/100% x", "\"/a/100%% x\""},
        {"/a/it's", "\"/a/it's\""},
        {"", "\"\""},
    };
    for (const Case& c : cases) EXPECT_EQ(LoginItem::execArgument(c.argument), c.written);

    // An entry whose program path holds every special character is still a valid entry.
    TempDir dir;
    writeFile(dir / "tavremul.desktop",
              LoginItem::desktopEntry("/opt/100% \"q\" $x `t` \\ it's ~<>|&;*?#()/bin/tavremul"));
    ProcessResult valid = run({"desktop-file-validate", (dir / "tavremul.desktop").string()});
    EXPECT_EQ(valid.exitCode, 0) << valid.out << valid.err;
    EXPECT_EQ(valid.out + valid.err, "");
    EXPECT_THROW(LoginItem::desktopEntry("/a/b\nc"), LoginItem::Error);
    EXPECT_THROW(LoginItem::desktopEntry(std::string("/a/\xff")), LoginItem::Error);
    EXPECT_THROW(LoginItem::desktopEntry("relative/tavremul"), LoginItem::Error);
}

TEST(LoginItem, SwitchingOffAndOnRemovesAndWritesTheEntryAndTheMarker) {
    SessionHome session;
    // The characters the quoting rules treat specially, in the program's folder. ("%" is left
    // out here: GLib's loader looks for the program before it undoes "%%", so it would not find
    // it; the entry itself is right, see below.)
    const fs::path program = session.recordingProgram(
        session.dir / "home" / "Uygulamalar $HOME \"q\" `t` back\\slash it's" / "bin");
    LoginItem::setProgramForTesting(program);
    const fs::path entry = session.dir / "config" / "autostart" / "tavremul.desktop";
    EXPECT_EQ(LoginItem::autostartEntry(), entry);
    EXPECT_EQ(LoginItem::offMarker(), session.support.folder() / "oturum-baslangici-kapali");
    EXPECT_FALSE(LoginItem::isEnabled());

    LoginItem::enable();
    ASSERT_TRUE(present(entry));
    EXPECT_TRUE(LoginItem::isEnabled());
    EXPECT_EQ(readText(entry), LoginItem::desktopEntry(program));
    EXPECT_NE(readText(entry).find("Exec=\""), std::string::npos);
    ProcessResult valid = run({"desktop-file-validate", entry.string()});
    EXPECT_EQ(valid.exitCode, 0) << valid.out << valid.err;
    EXPECT_EQ(valid.out + valid.err, "");

    // GLib's launcher, as a session starts autostart entries, runs exactly that program with
    // "--arka-plan".
    ProcessResult launched = run({"gio", "launch", entry.string()});
    ASSERT_EQ(launched.exitCode, 0) << launched.err;
    const fs::path argv = program.parent_path() / "argv";
    ASSERT_TRUE(waitUntil([&] { return present(argv) && !readText(argv).empty(); }));
    EXPECT_EQ(readText(argv), program.string() + "\n--arka-plan\n");

    // Off: the entry goes, the marker holds the moment of switching, one line without a line
    // feed.
    const auto before = std::chrono::system_clock::now();
    LoginItem::disable();
    EXPECT_FALSE(present(entry));
    EXPECT_FALSE(LoginItem::isEnabled());
    ASSERT_TRUE(present(LoginItem::offMarker()));
    expectMarkerTime(LoginItem::offMarker(), before);
    EXPECT_EQ(modeOf(LoginItem::offMarker()), 0600u);
    EXPECT_EQ(modeOf(session.support.folder()), 0700u);

    // Off once: a later launch of an installed copy leaves it off.
    const fs::path installed = session.recordingProgram(session.dir / "home" / ".local" / "bin");
    LoginItem::setProgramForTesting(installed);
    ASSERT_TRUE(LoginItem::isInstalledApp());
    LoginItem::enableOnFirstRun();
    EXPECT_FALSE(present(entry));

    // On again from the settings: the entry is back and the marker gone.
    LoginItem::enable();
    EXPECT_TRUE(LoginItem::isEnabled());
    EXPECT_EQ(readText(entry), LoginItem::desktopEntry(installed));
    EXPECT_FALSE(present(LoginItem::offMarker()));

    // On while on: the entry is left as it is, the marker still deleted.
    writeFile(entry, readText(entry) + "Comment=kept\n");
    writeFile(LoginItem::offMarker(), std::string("x"));
    LoginItem::enable();
    EXPECT_NE(readText(entry).find("Comment=kept"), std::string::npos);
    EXPECT_FALSE(present(LoginItem::offMarker()));

    // Off while off (the session's own settings hid the entry): the entry stays, the marker
    // is written.
    writeFile(entry, readText(entry) + "Hidden=true\n");
    EXPECT_FALSE(LoginItem::isEnabled());
    LoginItem::disable();
    EXPECT_TRUE(present(entry));
    EXPECT_TRUE(present(LoginItem::offMarker()));
}

TEST(LoginItem, FirstRunRegistersOnlyAnInstalledCopy) {
    SessionHome session;
    const fs::path entry = session.dir / "config" / "autostart" / "tavremul.desktop";

    LoginItem::setProgramForTesting(session.recordingProgram(session.dir / "build" / "app"));
    LoginItem::enableOnFirstRun();
    EXPECT_FALSE(present(entry));

    const fs::path installed = session.recordingProgram(session.dir / "home" / ".local" / "bin");
    LoginItem::setProgramForTesting(installed);
    LoginItem::enableOnFirstRun();
    EXPECT_TRUE(LoginItem::isEnabled());
    EXPECT_EQ(readText(entry), LoginItem::desktopEntry(installed));

    // The session's "off" switch inside the entry counts as off too.
    const std::string text = LoginItem::desktopEntry(installed);
    writeFile(entry, text + "Hidden = true\n");
    EXPECT_FALSE(LoginItem::isEnabled());
    writeFile(entry, std::regex_replace(text, std::regex("X-GNOME-Autostart-enabled=true"),
                                        "X-GNOME-Autostart-enabled=false"));
    EXPECT_FALSE(LoginItem::isEnabled());
    writeFile(entry, LoginItem::desktopEntry(installed) + "[Desktop Action x]\nHidden=true\n");
    EXPECT_TRUE(LoginItem::isEnabled());
}

TEST(LoginItem, ARefusedEntryIsTheErrorAndTheMarkerStays) {
    SessionHome session;
    LoginItem::setProgramForTesting(
        session.recordingProgram(session.dir / "home" / ".local" / "bin"));
    // The autostart folder cannot be made: a file stands in its place.
    fs::create_directories(session.dir / "config");
    writeFile(session.dir / "config" / "autostart", std::string("not a folder"));
    Marker::write(LoginItem::offMarker());
    try {
        LoginItem::enable();
        ADD_FAILURE() << "no error";
    } catch (const LoginItem::Error& e) {
        EXPECT_NE(e.message().find("tavremul.desktop"), std::string::npos) << e.message();
    }
    EXPECT_TRUE(present(LoginItem::offMarker()));

    // At launch the refusal is one line and the start goes on.
    fs::remove(LoginItem::offMarker());
    StandardError err;
    LoginItem::enableOnFirstRun();
    ASSERT_EQ(err.lines().size(), 1u) << err.text();
    EXPECT_EQ(err.lines()[0].rfind("login item: ", 0), 0u) << err.text();
}

TEST(Marker, WritesTheMomentIntoAFolderMadeForIt) {
    EXPECT_EQ(Marker::timestamp(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} +
                                std::chrono::hours{9} + std::chrono::minutes{5} +
                                std::chrono::seconds{7} + std::chrono::milliseconds{999}),
              "2026-03-01T09:05:07Z");

    TempDir dir;
    const fs::path marker = dir / "yeni" / "klasör" / "tanitim-goruldu";
    const auto before = std::chrono::system_clock::now();
    Marker::write(marker);
    expectMarkerTime(marker, before);

    // A marker that cannot be written is one line naming it; the caller goes on.
    writeFile(dir / "dosya", std::string("x"));
    StandardError err;
    Marker::write(dir / "dosya" / "sag-tik-kapali");
    ASSERT_EQ(err.lines().size(), 1u) << err.text();
    EXPECT_EQ(err.lines()[0].rfind("sag-tik-kapali: ", 0), 0u) << err.text();
}

TEST(GlobalHotKey, StoredChoiceReadsExactly) {
    ScopedSupportFolder support;
    EXPECT_EQ(GlobalHotKey::file(), support.folder() / "global-shortcut.txt");
    EXPECT_FALSE(GlobalHotKey::isOn());  // no file
    fs::create_directories(support.folder());
    struct Case {
        const char* text;
        bool on;
    } cases[] = {{"on", true},   {"on\n", true},   {"  on \r\n", true}, {"\ton\t", true},
                 {"On", false},  {"ON", false},    {"off", false},      {"", false},
                 {"o n", false}, {"on on", false}, {"yes", false}};
    for (const Case& c : cases) {
        writeFile(GlobalHotKey::file(), std::string(c.text));
        EXPECT_EQ(GlobalHotKey::isOn(), c.on) << '"' << c.text << '"';
    }
}

TEST(GlobalHotKey, WithoutX11TheCombinationIsRefusedAndStoredOff) {
    ScopedSupportFolder support;
    EXPECT_EQ(GlobalHotKey::combinationText(), "Ctrl+Alt+Shift+O");
    const std::string taken = localizedFormat("settings_global_shortcut_taken", "Ctrl+Alt+Shift+O");
    EXPECT_EQ(GlobalHotKey::failureText(), taken);
    EXPECT_NE(taken.find("Ctrl+Alt+Shift+O"), std::string::npos);

    // Off: nothing at launch.
    {
        StandardError err;
        EXPECT_EQ(GlobalHotKey::start(), std::nullopt);
        EXPECT_EQ(err.text(), "");
    }
    // Switched on from the settings on the offscreen platform: refused and stored off.
    {
        StandardError err;
        EXPECT_EQ(GlobalHotKey::set(true), taken);
        EXPECT_EQ(err.text(), "global shortcut handler: -1\n");
        EXPECT_EQ(readText(GlobalHotKey::file()), "off");
        EXPECT_EQ(modeOf(GlobalHotKey::file()), 0600u);
        EXPECT_FALSE(GlobalHotKey::isRegistered());
    }
    // Stored on, refused at launch: logged, returned, and the choice stays on.
    writeFile(GlobalHotKey::file(), std::string("on"));
    {
        StandardError err;
        EXPECT_EQ(GlobalHotKey::start(), taken);
        EXPECT_EQ(err.text(), "global shortcut handler: -1\nglobal shortcut: " + taken + "\n");
        EXPECT_EQ(readText(GlobalHotKey::file()), "on");
    }
    // Off when nothing was registered still stores "off".
    EXPECT_EQ(GlobalHotKey::set(false), std::nullopt);
    EXPECT_EQ(readText(GlobalHotKey::file()), "off");

    // A choice that cannot be stored is one line; the answer stays.
    fs::remove(GlobalHotKey::file());
    fs::create_directories(GlobalHotKey::file());  // a folder in the file's place
    StandardError err;
    EXPECT_EQ(GlobalHotKey::set(false), std::nullopt);
    ASSERT_EQ(err.lines().size(), 1u) << err.text();
    EXPECT_EQ(err.lines()[0].rfind("global shortcut store: ", 0), 0u) << err.text();
}

TEST(DesktopShare, EmailHandsTheExistingFilesToXdgEmail) {
    TempDir dir;
    // An xdg-email that writes its arguments, each ended by a NUL, beside itself.
    fs::create_directories(dir / "bin");
    const fs::path recorded = dir / "bin" / "arguments";
    writeFile(
        dir / "bin" / "xdg-email",
        std::string("#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$(dirname \"$0\")/arguments.tmp\"\n"
                    "mv \"$(dirname \"$0\")/arguments.tmp\" \"$(dirname \"$0\")/arguments\"\n"));
    fs::permissions(dir / "bin" / "xdg-email", fs::perms::owner_all);
    ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");

    const fs::path first = dir / "imzalı belge.pdf", gone = dir / "silindi.pdf",
                   third = dir / "-ek & <son>.p7s";
    writeFile(first, std::string("a"));
    writeFile(third, std::string("c"));
    EXPECT_TRUE(
        DesktopShare::email({first, gone, third}, "İmzalı dosyalar", "Ekte.\nSaygılarımla"));
    ASSERT_TRUE(waitUntil([&] { return present(recorded); }));
    std::string expected;
    for (const std::string& argument :
         {std::string("--utf8"), std::string("--subject"), std::string("İmzalı dosyalar"),
          std::string("--body"), std::string("Ekte.\nSaygılarımla\n\n"), std::string("--attach"),
          first.string(), std::string("--attach"), third.string()})
        expected += argument + '\0';
    EXPECT_EQ(readText(recorded), expected);

    // Nothing left to attach, or no xdg-email: false, and nothing started.
    fs::remove(recorded);
    EXPECT_FALSE(DesktopShare::email({gone, dir / "missing"}, "s", "b"));
    EXPECT_FALSE(DesktopShare::email({dir.path()}, "s", "b"));  // a folder is no attachment
    ScopedEnv nowhere("PATH", (dir / "empty").string());
    EXPECT_FALSE(DesktopShare::email({first}, "s", "b"));
    QCoreApplication::processEvents();
    EXPECT_FALSE(present(recorded));
}
