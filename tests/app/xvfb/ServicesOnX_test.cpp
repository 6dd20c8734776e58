// The real program's local services on its own X server with a private Secret Service: a port
// held by another program draws one alert per start attempt whose Retry (Return, the default
// button) binds once the port is free; a stand-in older local service, named by the test's
// settings, keeps 5050 and 3063 and leaves only 5051 to the program; its daemon file alone is
// enough for a held port to be left to it without a word.
//
// Run by with-gnome-keyring.sh inside xvfb-run (see CMakeLists.txt); skips without a display.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "../ProgramRun.h"
#include "TestSupport.h"
#include "XDisplay.h"

using namespace tavremul::test;
using Window = XDisplay::Window;

namespace {

// A listening socket on 127.0.0.1:port, as another program holds it.
class HeldPort {
public:
    explicit HeldPort(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    }
    ~HeldPort() { release(); }
    bool ok() const { return ok_; }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

class ServicesOnX : public ::testing::Test {
protected:
    // One connection for the whole suite: an X server with no client left resets, and a test
    // that connects during the reset finds no server.
    static void SetUpTestSuite() {
        if (std::getenv("DISPLAY")) display_ = new XDisplay();
    }
    static void TearDownTestSuite() {
        delete display_;
        display_ = nullptr;
    }

    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server";
        ASSERT_TRUE(display_ && display_->ok());
        env_ = home_.environment();
        env_["QT_QPA_PLATFORM"] = "xcb";
        env_["LANGUAGE"] = "en";
        env_["LANG"] = "C.UTF-8";
        // The older service lives where the test says.
        legacy_ = home_.path("legacy") / "Signer.Backend";
        daemonFile_ = home_.path("legacy") / "com.drovanet.service";
        std::filesystem::create_directories(legacy_.parent_path());
        std::filesystem::copy_file("/bin/sleep", legacy_);
        std::filesystem::create_directories(home_.supportFolder());
        writeFile(home_.supportFolder() / "settings.ini",
                  "[General]\nlegacy-service-executable=" + legacy_.string() +
                      "\nlegacy-service-daemon-file=" + daemonFile_.string() + "\n");
    }
    void TearDown() override {
        if (legacyPid_ > 0) {
            ::kill(legacyPid_, SIGKILL);
            ::waitpid(legacyPid_, nullptr, 0);
        }
    }

    std::unique_ptr<Program> start() {
        return std::make_unique<Program>(std::vector<std::string>{"--arka-plan"}, env_,
                                         home_.path("home"));
    }
    void startLegacy() {
        std::string path = legacy_.string(), seconds = "120";
        char* argv[] = {path.data(), seconds.data(), nullptr};
        ASSERT_EQ(posix_spawn(&legacyPid_, argv[0], nullptr, nullptr, argv, environ), 0);
    }

    // Our viewable top-level windows titled "Tavremul" (the program runs in the background, so
    // these are its alerts).
    std::vector<Window> alerts() {
        std::vector<Window> out;
        for (const Window& w : display_->windows())
            if (w.instance == "tavremul" && w.parent == display_->root() && w.viewable &&
                !w.overrideRedirect && w.name == "Tavremul")
                out.push_back(w);
        return out;
    }

    static void xdotool(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{"xdotool"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ProcessResult r = run(argv, {}, {}, 20);
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }

    // Presses Return on the alert `id` until it answers (the window goes). Under full load a
    // single press was seen to be lost between the focus change and the dialog; pressing again is
    // safe, because an alert that answered is gone and is not pressed again.
    void confirm(xcb_window_t id) {
        const auto present = [&] {
            for (const auto& alert : alerts())
                if (alert.id == id) return true;
            return false;
        };
        for (int attempt = 0; attempt < 5 && present(); ++attempt) {
            xdotool({"windowfocus", "--sync", std::to_string(id)});
            xdotool({"key", "Return"});
            if (eventually([&] { return !present(); }, std::chrono::seconds(3))) return;
        }
        EXPECT_FALSE(present()) << "the alert did not answer Return";
    }

    static inline XDisplay* display_ = nullptr;
    PrivateHome home_;
    std::map<std::string, std::string> env_;
    std::filesystem::path legacy_, daemonFile_;
    pid_t legacyPid_ = -1;
};

}  // namespace

TEST_F(ServicesOnX, AHeldPortDrawsOneAlertPerAttemptAndRetryBindsOnceItIsFree) {
    // Both 5050 and 3063 are held: two failures of one attempt, one alert.
    HeldPort signing(home_.plainPort), medula(home_.medulaPort);
    ASSERT_TRUE(signing.ok() && medula.ok());
    auto app = start();
    ASSERT_TRUE(eventually([&] { return alerts().size() == 1; })) << app->err();
    EXPECT_TRUE(eventually([&] { return listening(home_.tlsPort); })) << app->err();
    // Both failures have been handled (each is logged), still one alert.
    const std::string medulaFailure = "127.0.0.1:" + std::to_string(home_.medulaPort);
    const std::string signingFailure = "127.0.0.1:" + std::to_string(home_.plainPort);
    EXPECT_TRUE(eventually([&] {
        const std::string err = app->err();
        return err.find(medulaFailure) != std::string::npos &&
               err.find(signingFailure) != std::string::npos;
    })) << app->err();
    EXPECT_EQ(alerts().size(), 1u);

    // Retry while 3063 is still held: a new attempt, and again one alert.
    signing.release();
    const xcb_window_t first = alerts().front().id;
    confirm(first);
    ASSERT_TRUE(eventually([&] { return health(home_.plainPort).has_value(); })) << app->err();
    ASSERT_TRUE(eventually([&] {
        auto now = alerts();
        return now.size() == 1 && now.front().id != first;
    })) << app->err();

    // Retry with the port free: everything is served, no alert is left.
    medula.release();
    confirm(alerts().front().id);
    EXPECT_TRUE(eventually([&] { return listening(home_.medulaPort); })) << app->err();
    EXPECT_TRUE(eventually([&] { return health(home_.plainPort).has_value(); })) << app->err();
    EXPECT_TRUE(eventually([&] { return listening(home_.tlsPort); })) << app->err();
    EXPECT_TRUE(alerts().empty());

    app->signal(SIGTERM);
    EXPECT_TRUE(app->exitedWith(0)) << app->err();
}

TEST_F(ServicesOnX, TheOlderServiceKeeps5050And3063) {
    startLegacy();
    auto app = start();
    ASSERT_TRUE(eventually([&] { return listening(home_.tlsPort); })) << app->err();
    EXPECT_TRUE(eventually([&] { return app->err().find("com.drovanet") != std::string::npos; }))
        << app->err();
    EXPECT_FALSE(listening(home_.plainPort));
    EXPECT_FALSE(listening(home_.medulaPort));
    EXPECT_TRUE(alerts().empty());
    app->signal(SIGTERM);
    EXPECT_TRUE(app->exitedWith(0)) << app->err();
}

TEST_F(ServicesOnX, AHeldPortIsLeftToAnInstalledOlderServiceWithoutAnAlert) {
    writeFile(daemonFile_, "[Unit]\n");
    HeldPort medula(home_.medulaPort);
    ASSERT_TRUE(medula.ok());
    auto app = start();
    ASSERT_TRUE(eventually([&] { return health(home_.plainPort).has_value(); })) << app->err();
    EXPECT_TRUE(eventually([&] {
        return app->err().find("eski e-imza servisinde") != std::string::npos;
    })) << app->err();
    EXPECT_TRUE(alerts().empty());
    app->signal(SIGTERM);
    EXPECT_TRUE(app->exitedWith(0)) << app->err();
}
