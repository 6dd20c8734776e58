// The older local service found through /proc, and the one-line status of the local ports.

#include "localservices/LegacyService.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "TestSupport.h"
#include "foundation/Localization.h"
#include "localservices/LocalServicesStatus.h"

extern char** environ;

namespace tavremul {
namespace {

namespace fs = std::filesystem;

// The program is a copy of /bin/sleep in the temporary folder, so its executable path is one that
// no other process has and the pid list can be compared whole.
TEST(LegacyService, ItsRunningProcessIsFoundByItsExecutablePathAndItsDaemonFileByItsPresence) {
    test::TempDir dir;
    const fs::path executable = dir.path() / "Drovanet" / "Signer.Backend";
    fs::create_directories(executable.parent_path());
    fs::copy_file("/bin/sleep", executable);
    // The executable's path is configured with a redundant "." component, so a plain text
    // comparison with the path of the running process would not match.
    LegacyService::setPaths(
        {dir.path() / "Drovanet" / "." / "Signer.Backend", dir.path() / "com.drovanet.service"});
    EXPECT_TRUE(LegacyService::runningPIDs().empty());
    EXPECT_FALSE(LegacyService::installed());

    pid_t pid = 0;
    // posix_spawn takes an array of writable char pointers, so both arguments need named strings
    // that outlive the call. The 30 seconds also bound the child's life if the test stops early.
    std::string path = executable.string(), seconds = "30";
    char* argv[] = {path.data(), seconds.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
    EXPECT_EQ(LegacyService::runningPIDs(), std::vector<std::int32_t>{pid});
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // waitpid has reaped the child by now, so not even a zombie entry with its pid is left in
    // /proc.
    EXPECT_TRUE(LegacyService::runningPIDs().empty());

    test::writeFile(dir.path() / "com.drovanet.service", "[Unit]\n");
    EXPECT_TRUE(LegacyService::installed());
    // The paths are static state shared with the other tests, so they are put back to empty at the
    // end.
    LegacyService::setPaths({});
}

TEST(LocalServicesStatus, SummaryMarksEachPort) {
    using H = LocalServicesStatus::Holder;
    // The suffix is built from the localized text, so the expected lines hold in whatever language
    // is active.
    const std::string legacy = " (" + localizedFormat("core_support_service_legacy_short") + ")";
    struct Case {
        LocalServicesStatus status;
        std::string summary;
    };
    for (const Case& c : {
             // The holders stand for 5050 and 3063 in that order, the flag for 5051. {app, none,
             // false} therefore reads "5050 ✓ · 3063 ✗ · 5051 ✗", and only a legacy holder adds
             // the suffix.
             Case{{H::app, H::app, true}, "5050 ✓ · 3063 ✓ · 5051 ✓"},
             Case{{H::legacy, H::legacy, true},
                  "5050 ✓" + legacy + " · 3063 ✓" + legacy + " · 5051 ✓"},
             Case{{H::none, H::none, false}, "5050 ✗ · 3063 ✗ · 5051 ✗"},
             Case{{H::app, H::none, false}, "5050 ✓ · 3063 ✗ · 5051 ✗"},
         }) {
        EXPECT_EQ(c.status.summary(), c.summary);
    }
}

TEST(LocalServicesStatus, NothingServedAndNoOlderServiceIsNone) {
    test::TempDir dir;
    // Neither path exists in the fresh folder, so no older service can be found through them.
    LegacyService::setPaths({dir.path() / "none", dir.path() / "none.service"});
    EXPECT_EQ(LocalServicesStatus::current(), (LocalServicesStatus{}));
    LegacyService::setPaths({});
}

}  // namespace
}  // namespace tavremul
