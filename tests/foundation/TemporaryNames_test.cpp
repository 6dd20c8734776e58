#include "foundation/TemporaryNames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Debris.h"
#include "TestSupport.h"
#include "foundation/AtomicFile.h"
#include "foundation/DurableRename.h"

using namespace tavremul;
using tavremul::test::TempDir;

namespace {

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void touch(const std::filesystem::path& file) {
    test::writeFile(file, std::string("x"));
}

// Records every folder flushed while it lives.
struct FolderSyncs {
    std::vector<std::filesystem::path> folders;
    FolderSyncs() {
        setFolderSyncObserverForTesting(
            [this](const std::filesystem::path& folder) { folders.push_back(folder); });
    }
    ~FolderSyncs() { setFolderSyncObserverForTesting({}); }
    bool flushed(const std::filesystem::path& folder) const {
        return std::any_of(folders.begin(), folders.end(), [&](const auto& f) {
            std::error_code ec;
            return std::filesystem::equivalent(f, folder, ec);
        });
    }
};

}  // namespace

TEST(TemporaryNames, NamesTellTheirOwnerAndNothingElseIsOurs) {
    const std::string made = TemporaryNames::make(".pdf");
    ASSERT_TRUE(TemporaryNames::ownerOf(made));
    EXPECT_EQ(*TemporaryNames::ownerOf(made), TemporaryNames::self());
    EXPECT_EQ(TemporaryNames::self().pid, static_cast<long>(::getpid()));
    EXPECT_GT(TemporaryNames::self().start, 0u);
    EXPECT_TRUE(made.ends_with(".pdf.tmp"));
    EXPECT_NE(made, TemporaryNames::make(".pdf"));

    EXPECT_TRUE(made.starts_with(".tavremul-" + TemporaryNames::machineTag() + "-"));
    EXPECT_EQ(TemporaryNames::machineTag().size(), 8u);

    for (const char* name : {".tavremul-0123abcd-12-34-abc.tmp", ".tavremul-0123abcd-12-34-.tmp"})
        EXPECT_TRUE(TemporaryNames::ownerOf(name)) << name;
    EXPECT_EQ(TemporaryNames::ownerOf(".tavremul-0123abcd-12-34-abc.tmp")->machine, "0123abcd");
    for (const char* name : {"tavremul-0123abcd-12-34-abc.tmp", ".tavremul-0123abcd-12-34-abc",
                             ".tavremul-0123abcd-x-34-abc.tmp", ".tavremul-0123abcd--34-abc.tmp",
                             ".tavremul-0123abcd-0-34-abc.tmp", ".tavremul-0123abcd-12-abc.tmp",
                             ".tavremul-0123abcd-12.tmp", ".tavremul-0123ABCD-12-34-abc.tmp",
                             ".tavremul-0123abc-12-34-abc.tmp", ".tavremul-12-34-abc.tmp",
                             ".belge.pdf.tmp-abc123", ".tavremul-1234abcd.pdf.tmp", "a.tmp"})
        EXPECT_FALSE(TemporaryNames::ownerOf(name)) << name;
}

TEST(TemporaryNames, ARunningProcessIsToldFromAReusedId) {
    const TemporaryNames::Owner me = TemporaryNames::self();
    EXPECT_TRUE(TemporaryNames::isRunning(me));
    // The same id with another start time is another process.
    EXPECT_FALSE(TemporaryNames::isRunning({me.pid, me.start + 1}));
    // Of another machine nothing can be told: it counts as running.
    EXPECT_TRUE(TemporaryNames::isRunning({me.pid, me.start + 1, "0123abcd"}) ||
                me.machine == "0123abcd");
    // A child that has ended (and was reaped) runs no more.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    const TemporaryNames::Owner gone{static_cast<long>(child), 0};
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_FALSE(TemporaryNames::isRunning(gone));
}

// A writer killed while its temporary exists leaves it; the sweep removes it and the folder a
// killed request worked in, and leaves every other name: a live process's temporary, files of
// the same look that are not ours, the user's files.
TEST(TemporaryNames, SweepRemovesWhatKilledWritersLeftAndNothingElse) {
    TempDir dir;
    const auto folder = dir.path();
    const Bytes big(std::size_t{1} << 20, 0x42);

    const auto output = test::killWhenTemporaryExists(
        [&] { writeFileAtomically(folder / "imzali.p7s", ByteView(big)); });
    ASSERT_FALSE(output.empty());
    const auto work = test::killWhenTemporaryExists([&] {
        const auto made = TemporaryNames::createFolder(folder);
        touch(made / "girdi.pdf");
    });
    ASSERT_FALSE(work.empty());

    ASSERT_TRUE(std::filesystem::exists(output));
    ASSERT_TRUE(std::filesystem::is_directory(work));
    EXPECT_FALSE(std::filesystem::exists(folder / "imzali.p7s"));

    std::filesystem::path live;
    const int fd = TemporaryNames::createFile(folder, 0600, live);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const TemporaryNames::Owner me = TemporaryNames::self();
    const auto deadName = [&](const std::string& machine) {
        return ".tavremul-" + machine + "-" + std::to_string(me.pid) + "-" +
               std::to_string(me.start + 7) + "-abc.tmp";
    };
    touch(folder / deadName(me.machine));
    // The same dead process on a machine sharing the folder is not this machine's to judge, nor is
    // a name without a machine (of an earlier version, written on any machine).
    const std::string elsewhere = deadName(me.machine == "00000000" ? "11111111" : "00000000");
    touch(folder / elsewhere);
    for (const char* keep : {".belge.pdf.tmp-abc123", "belge.pdf", "notlar.tmp",
                             ".tavremul-1234abcd.pdf.tmp", ".tavremul-4194305-0-abc.tmp"})
        touch(folder / keep);

    EXPECT_EQ(TemporaryNames::sweep(folder), 3u);
    std::vector<std::string> kept{".belge.pdf.tmp-abc123",
                                  ".tavremul-1234abcd.pdf.tmp",
                                  ".tavremul-4194305-0-abc.tmp",
                                  elsewhere,
                                  live.filename().string(),
                                  "belge.pdf",
                                  "notlar.tmp"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(namesIn(folder), kept);
    ::unlink(live.c_str());
}

// The start's sweep also reaches folders no setting names, through the journal of folders where
// temporaries were made; the journal then keeps only folders with a live temporary.
TEST(TemporaryNames, StartSweepReachesRememberedFolders) {
    TempDir dir;
    const auto journal = dir / "gecici-yerler";
    const auto beside = dir / "belgeler";
    const auto named = dir / "cikti";
    std::filesystem::create_directories(beside);
    std::filesystem::create_directories(named);
    TemporaryNames::rememberFoldersIn(journal);

    const auto left = test::killWhenTemporaryExists(
        [&] { writeFileAtomically(beside / "a.p7s", std::string_view("imza")); });
    const auto leftNamed = test::killWhenTemporaryExists(
        [&] { writeFileAtomically(named / "b.p7s", std::string_view("imza")); });
    ASSERT_TRUE(std::filesystem::exists(left));
    ASSERT_TRUE(std::filesystem::exists(leftNamed));
    EXPECT_NE(test::readText(journal).find(beside.string()), std::string::npos);

    EXPECT_EQ(TemporaryNames::sweepAtStart({named}), 2u);
    EXPECT_TRUE(namesIn(beside).empty());
    EXPECT_TRUE(namesIn(named).empty());
    EXPECT_EQ(test::readText(journal), "");

    // A folder holding a temporary of this (running) process stays in the journal.
    std::filesystem::path live;
    const int fd = TemporaryNames::createFile(beside, 0600, live);
    ::close(fd);
    EXPECT_EQ(TemporaryNames::sweepAtStart({}), 0u);
    EXPECT_EQ(test::readText(journal), beside.string() + "\n");
    TemporaryNames::rememberFoldersIn({});
    ::unlink(live.c_str());
}

// Folders noted while a start's sweep reads and rewrites the journal stay in it: every folder
// that holds a live temporary when both are done is in the journal.
TEST(TemporaryNames, FoldersNotedDuringTheStartSweepStayInTheJournal) {
    TempDir dir;
    const auto journal = dir / "gecici-yerler";
    TemporaryNames::rememberFoldersIn(journal);
    std::vector<std::filesystem::path> folders;
    for (int i = 0; i < 200; ++i) {
        folders.push_back(dir / ("f" + std::to_string(i)));
        std::filesystem::create_directories(folders.back());
    }
    std::atomic<bool> making{true};
    std::thread maker([&] {
        for (const auto& folder : folders) {
            std::filesystem::path made;
            const int fd = TemporaryNames::createFile(folder, 0600, made);
            if (fd >= 0) ::close(fd);
        }
        making = false;
    });
    do {
        TemporaryNames::sweepAtStart({});
    } while (making);
    maker.join();
    const std::string text = test::readText(journal);
    for (const auto& folder : folders)
        EXPECT_NE(text.find(folder.string() + "\n"), std::string::npos) << folder;
    TemporaryNames::rememberFoldersIn({});
}

TEST(DurableRename, EveryFinishingRenameFlushesItsFolders) {
    TempDir dir;
    std::filesystem::create_directories(dir / "İşlenenler");
    {
        FolderSyncs syncs;
        writeFileAtomically(dir / "gecmis.json", std::string_view("[]"), 0600);
        EXPECT_TRUE(syncs.flushed(dir.path()));
    }
    {
        FolderSyncs syncs;
        touch(dir / "a.pdf");
        EXPECT_EQ(renameNoReplaceDurably(dir / "a.pdf", dir / "İşlenenler" / "a.pdf"), 0);
        EXPECT_TRUE(syncs.flushed(dir / "İşlenenler"));
        EXPECT_TRUE(syncs.flushed(dir.path()));
    }
    {
        // Taken: nothing moves, nothing is replaced.
        FolderSyncs syncs;
        test::writeFile(dir / "b.pdf", std::string("yeni"));
        test::writeFile(dir / "İşlenenler" / "b.pdf", std::string("eski"));
        EXPECT_EQ(renameNoReplaceDurably(dir / "b.pdf", dir / "İşlenenler" / "b.pdf"), EEXIST);
        EXPECT_EQ(test::readText(dir / "İşlenenler" / "b.pdf"), "eski");
        EXPECT_TRUE(std::filesystem::exists(dir / "b.pdf"));
        EXPECT_TRUE(syncs.folders.empty());
    }
    {
        FolderSyncs syncs;
        renameDurably(dir / "b.pdf", dir / "c.pdf");
        EXPECT_TRUE(syncs.flushed(dir.path()));
    }
}

// A flush that fails after the rename is told apart from a failed rename: the file has moved.
TEST(DurableRename, AFailedFlushAfterTheRenameIsAFolderFlushError) {
    TempDir dir;
    std::filesystem::create_directories(dir / "İşlenenler");
    setFolderSyncObserverForTesting([](const std::filesystem::path& folder) {
        throw std::filesystem::filesystem_error("flush", folder,
                                                std::make_error_code(std::errc::io_error));
    });
    touch(dir / "a.pdf");
    EXPECT_THROW(renameNoReplaceDurably(dir / "a.pdf", dir / "İşlenenler" / "a.pdf"),
                 FolderFlushError);
    EXPECT_TRUE(std::filesystem::exists(dir / "İşlenenler" / "a.pdf"));
    touch(dir / "b.pdf");
    EXPECT_THROW(renameDurably(dir / "b.pdf", dir / "c.pdf"), FolderFlushError);
    EXPECT_TRUE(std::filesystem::exists(dir / "c.pdf"));
    setFolderSyncObserverForTesting({});
    // A rename that fails is not one.
    try {
        renameDurably(dir / "missing.pdf", dir / "d.pdf");
        ADD_FAILURE();
    } catch (const FolderFlushError&) {
        ADD_FAILURE();
    } catch (const std::filesystem::filesystem_error&) {
    }
}
