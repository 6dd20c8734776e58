// Child processes: output, time-outs that end even a stubborn child, and nothing of this
// process leaking into the child.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "InheritableDescriptors.h"
#include "TestSupport.h"
#include "tools/core/ProcessRunner.h"

using namespace tavremul;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kSh = "/bin/sh";

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool processGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

}  // namespace

TEST(ProcessRunner, CollectsStandardOutputAndTheExitStatus) {
    const auto out =
        ProcessRunner::run(kSh, {"-c", "printf 'çıktı\\n'; echo hata >&2; exit 3"}, 10);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 3);
    EXPECT_EQ(out->output, "çıktı\n");  // standard error is discarded
    EXPECT_FALSE(out->timedOut);

    EXPECT_FALSE(ProcessRunner::run("/nonexistent/program", {}, 10).has_value());
    EXPECT_FALSE(ProcessRunner::run("/etc/hostname", {}, 10).has_value());  // not executable
}

TEST(ProcessRunner, ReadsMuchOutputWithoutBlockingAndKeepsItWithinTheCap) {
    ProcessRunner::Options options;
    options.timeoutSeconds = 30;
    const auto all = ProcessRunner::run("/usr/bin/head", {"-c", "5000000", "/dev/zero"}, options);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->status, 0);
    EXPECT_EQ(all->output.size(), 5000000u);

    options.outputCap = 1000;
    const auto capped =
        ProcessRunner::run("/usr/bin/head", {"-c", "5000000", "/dev/zero"}, options);
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->status, 0);  // the child was read to its end, not choked
    EXPECT_EQ(capped->output.size(), 1000u);
    EXPECT_TRUE(capped->outputTruncated);
}

TEST(ProcessRunner, AChildThatIgnoresTerminationIsKilledAfterTheGracePeriod) {
    ProcessRunner::Options options;
    options.timeoutSeconds = 0.3;
    options.graceSeconds = 0.3;
    const auto start = Clock::now();
    // The shell and its sleep both ignore SIGTERM; only SIGKILL to the group ends them.
    const auto out =
        ProcessRunner::run(kSh, {"-c", "trap '' TERM; echo started; sleep 30; echo late"}, options);
    const double took = secondsSince(start);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->timedOut);
    EXPECT_EQ(out->status, 128 + SIGKILL);
    EXPECT_EQ(out->output, "started\n");
    EXPECT_LT(took, 5.0);

    // A polite child ends at the termination request, with its own status.
    options.graceSeconds = 10;
    const auto polite = ProcessRunner::run(kSh, {"-c", "exec sleep 30"}, options);
    ASSERT_TRUE(polite);
    EXPECT_TRUE(polite->timedOut);
    EXPECT_EQ(polite->status, 128 + SIGTERM);
}

TEST(ProcessRunner, HelpersLeftInTheGroupDoNotOutliveTheRun) {
    const auto start = Clock::now();
    // The background sleep keeps the output pipe open; without the group kill the run would
    // wait for it.
    const auto out = ProcessRunner::run(kSh, {"-c", "sleep 30 & echo $!"}, 20);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 0);
    EXPECT_LT(secondsSince(start), 5.0);
    const pid_t helper = std::stoi(out->output);
    EXPECT_TRUE(processGone(helper)) << "helper " << helper << " still runs";
}

TEST(ProcessRunner, NoDescriptorOfThisProcessReachesTheChild) {
    test::TempDir dir;
    const auto marker = dir / "marker";
    test::writeFile(marker, std::string("m"));
    std::optional<test::InheritableDescriptors> open(marker);

    // The shell lists its own descriptors (above 2 only its own command-substitution pipe).
    const auto out = ProcessRunner::run(
        kSh, {"-c", "for f in /proc/$$/fd/*; do echo \"${f##*/} $(readlink $f)\"; done"}, 10);
    open.reset();
    ASSERT_TRUE(out);
    EXPECT_NE(out->output.find("0 /dev/null"), std::string::npos) << out->output;
    EXPECT_NE(out->output.find("2 /dev/null"), std::string::npos) << out->output;
    EXPECT_EQ(out->output.find("socket:"), std::string::npos) << out->output;
    EXPECT_EQ(out->output.find(marker.string()), std::string::npos) << out->output;
}

TEST(ProcessRunner, EnvironmentEntriesAreAddedOrReplaced) {
    ProcessRunner::Options options;
    options.environment = {"LC_ALL=C", "TAVREMUL_RUNNER_TEST=yes"};
    const auto out = ProcessRunner::run(kSh, {"-c", "echo $LC_ALL $TAVREMUL_RUNNER_TEST"}, options);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->output, "C yes\n");
}
