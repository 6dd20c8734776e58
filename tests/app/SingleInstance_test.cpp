// One running copy per user: a later launch hands its arguments to the first one over a local
// socket in a private folder; the choice of the first launch holds when two start together; a
// socket left behind by a crash is replaced; messages that are not ours are dropped.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "QtTestApp.h"
#include "TestSupport.h"
#include "app/shell/SingleInstance.h"

TAVREMUL_QT_TEST_APPLICATION;

using namespace tavremul;
using namespace tavremul::app;
using namespace tavremul::test;
namespace fs = std::filesystem;
using Launch = SingleInstance::Launch;
using Claim = SingleInstance::Claim;

namespace {

mode_t instanceModeOf(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// A private folder for one test's socket.
struct SocketFolder {
    TempDir dir;
    fs::path path() const { return dir.path(); }
};

// A later launch made on a worker (claim() blocks), while the GUI thread serves the first.
Claim launchFromWorker(const fs::path& folder, const Launch& launch) {
    std::atomic<bool> done{false};
    Claim claim = Claim::failed;
    std::thread worker([&] {
        SingleInstance later(folder);
        claim = later.claim(launch, std::chrono::seconds(10));
        done = true;
    });
    waitUntil([&] { return done.load(); }, 15000);
    worker.join();
    return claim;
}

}  // namespace

TEST(SingleInstance, MessageRoundTrip) {
    Launch launch{{"--arka-plan", "belge ğüşıöç.pdf", ""}, "/home/ayşe/Belgeler"};
    const std::string frame = SingleInstance::encode(launch);
    ASSERT_GT(frame.size(), 4u);
    const std::uint32_t size = (std::uint32_t(std::uint8_t(frame[0])) << 24) |
                               (std::uint32_t(std::uint8_t(frame[1])) << 16) |
                               (std::uint32_t(std::uint8_t(frame[2])) << 8) |
                               std::uint8_t(frame[3]);
    EXPECT_EQ(size, frame.size() - 4);
    EXPECT_EQ(SingleInstance::decode(frame.substr(4)), launch);
    for (const char* bad : {"", "[]", "{\"arguments\":[]}", "{\"arguments\":[1],\"cwd\":\"/\"}",
                            "{\"arguments\":\"a\",\"cwd\":\"/\"}", "{\"arguments\":[],\"cwd\":2}"})
        EXPECT_FALSE(SingleInstance::decode(bad)) << bad;
}

TEST(SingleInstance, ALaterLaunchHandsItselfOver) {
    SocketFolder folder;
    SingleInstance first(folder.path());
    ASSERT_EQ(first.claim({{}, "/"}), Claim::primary);
    ASSERT_TRUE(first.listen());
    EXPECT_EQ(instanceModeOf(first.socketPath()) & 077, 0u);
    std::vector<Launch> received;
    first.setHandler([&](const Launch& launch) { received.push_back(launch); });

    const Launch second{{"a.pdf", "--arka-plan"}, "/tmp"};
    EXPECT_EQ(launchFromWorker(folder.path(), second), Claim::handedOver);
    ASSERT_TRUE(waitUntil([&] { return received.size() == 1; }));
    EXPECT_EQ(received[0], second);

    // And again: the first copy keeps listening.
    EXPECT_EQ(launchFromWorker(folder.path(), {{}, "/"}), Claim::handedOver);
    ASSERT_TRUE(waitUntil([&] { return received.size() == 2; }));
}

TEST(SingleInstance, TwoLaunchesAtOnceMakeOneFirst) {
    SocketFolder folder;
    SingleInstance first(folder.path());
    ASSERT_EQ(first.claim({{}, "/"}), Claim::primary);  // claimed, not yet listening
    int received = 0;
    first.setHandler([&](const Launch&) { ++received; });

    // The other launch waits for the claim instead of becoming a second first copy.
    std::atomic<bool> done{false};
    Claim claim = Claim::failed;
    std::thread worker([&] {
        SingleInstance later(folder.path());
        claim = later.claim({{"x"}, "/"}, std::chrono::seconds(10));
        done = true;
    });
    EXPECT_FALSE(waitUntil([&] { return done.load(); }, 300));
    ASSERT_TRUE(first.listen());
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_EQ(claim, Claim::handedOver);
    ASSERT_TRUE(waitUntil([&] { return received == 1; }));
}

TEST(SingleInstance, ASocketLeftByACrashIsReplaced) {
    SocketFolder folder;
    {
        // A listener that went away without removing its socket file.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, (folder.path() / "instance").c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    SingleInstance first(folder.path());
    EXPECT_EQ(first.claim({{}, "/"}), Claim::primary);
    ASSERT_TRUE(first.listen());
    int received = 0;
    first.setHandler([&](const Launch&) { ++received; });
    EXPECT_EQ(launchFromWorker(folder.path(), {{}, "/"}), Claim::handedOver);
    ASSERT_TRUE(waitUntil([&] { return received == 1; }));
}

TEST(SingleInstance, MessagesThatAreNotOursAreDropped) {
    SocketFolder folder;
    SingleInstance first(folder.path());
    ASSERT_EQ(first.claim({{}, "/"}), Claim::primary);
    ASSERT_TRUE(first.listen());
    int received = 0;
    first.setHandler([&](const Launch&) { ++received; });

    for (std::string message : {std::string("\xFF\xFF\xFF\xFF", 4) + "{}",  // too long
                                std::string("\0\0\0\2[]", 6)}) {            // not a launch
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, first.socketPath().c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::send(fd, message.data(), message.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(message.size()));
        char answer = 0;
        std::atomic<ssize_t> got{-2};
        std::thread reader([&] { got = ::recv(fd, &answer, 1, 0); });
        ASSERT_TRUE(waitUntil([&] { return got != -2; }));
        reader.join();
        EXPECT_LE(got.load(), 0);  // closed without an answer
        ::close(fd);
    }
    EXPECT_EQ(received, 0);
}

TEST(SingleInstance, PrivateFolderOfThisUser) {
    TempDir runtime;
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().string());
    fs::create_directories(runtime / "tavremul");
    ::chmod((runtime / "tavremul").c_str(), 0755);
    auto folder = SingleInstance::defaultFolder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, runtime / "tavremul");
    EXPECT_EQ(instanceModeOf(*folder), 0700u);  // group and other bits taken away

    // A symbolic link is never used.
    fs::remove(runtime / "tavremul");
    TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.path(), runtime / "tavremul");
    std::string error;
    EXPECT_FALSE(SingleInstance::defaultFolder(&error));
    EXPECT_FALSE(error.empty());

    // Without a runtime folder: one of this user's own in the temporary folder.
    ScopedEnv none("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnv tmp("TMPDIR", elsewhere.path().string());
    folder = SingleInstance::defaultFolder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, elsewhere / ("tavremul-" + std::to_string(::geteuid())));
    EXPECT_EQ(instanceModeOf(*folder), 0700u);
}
