#pragma once

// Runs an outside program (tar, 7-Zip, LibreOffice) as a child process: started from an argument
// vector, never a shell; standard input and error on /dev/null; no descriptor of this process
// but the output pipe reaches it; its own process group, so that a time-out can stop the whole
// family: SIGTERM first, SIGKILL after a grace period. Standard output is collected up to a cap.
// Blocks its caller; never call it on the GUI thread.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavremul::ProcessRunner {

struct Outcome {
    // The exit status; a child ended by a signal reports 128 + the signal number, so only a
    // child that really exited with 0 reports 0.
    int status = 0;
    // Standard output decoded as UTF-8, invalid sequences replaced by U+FFFD.
    std::string output;
    bool timedOut = false;         // the time-out was reached and the group was told to stop
    bool outputTruncated = false;  // output beyond Options::outputCap was read and dropped
};

struct Options {
    double timeoutSeconds = 60;
    // After the time-out's SIGTERM, how long the group may take before SIGKILL.
    double graceSeconds = 5;
    std::size_t outputCap = std::size_t(16) << 20;
    // Extra environment entries ("NAME=value"), added to (or replacing in) this process's.
    std::vector<std::string> environment;
};

// Runs `program` (an absolute path) with `arguments`, waits until it and every process left in
// its group have ended, and returns the outcome; absent when the program cannot be started.
// When the child itself has ended, whatever it left running in its group is killed, so no
// helper process outlives the run.
std::optional<Outcome> run(const std::string& program, const std::vector<std::string>& arguments,
                           const Options& options);
std::optional<Outcome> run(const std::string& program, const std::vector<std::string>& arguments,
                           double timeoutSeconds);

}  // namespace tavremul::ProcessRunner
