#pragma once

// "--masa-sina": checks, one by one and against fixed inputs, the rules the desk client and the
// desk hub rely on (source addresses, approval addresses, the link binding, escaping,
// notifications, package digests, names and safe extraction, the installer check's rules, the
// wire models and the list cache, the error texts, the crash record), then makes a few calls
// with real clients against the second desk source's server and reads the update feed. It links
// nothing and stores nothing outside memory; its only files live in a working folder under the
// temporary folder, removed again before the zip checks end.
//
// The report is one line per desk source, one line per check ("OK   " or "FAIL " and the
// check's name, so the names line up), a few information lines, and a verdict: "ALL OK", or
// "FAILED: " and the failed names joined by ", ". Nothing is printed before the run is over.

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "desk/model/DeskSources.h"

namespace tavremul::selfcheck {

// The lines and failed checks of one run, in the order they came.
class DeskReport {
public:
    // One check: "OK   " or "FAIL " and the name; a failed name is also kept for the verdict.
    void expect(bool passed, const std::string& name);
    // A line that judges nothing.
    void info(std::string line) { lines_.push_back(std::move(line)); }

    const std::vector<std::string>& lines() const { return lines_; }
    const std::vector<std::string>& failures() const { return failures_; }
    // "ALL OK", or "FAILED: " and the failed names joined by ", ".
    std::string verdict() const;
    int exitCode() const { return failures_.empty() ? 0 : 1; }

private:
    std::vector<std::string> lines_;
    std::vector<std::string> failures_;
};

namespace DeskSelfTest {

// "source <key>: configured=<true|false> api=… auth=… web=… ws=… origin=…", "-" for what is
// absent; configured when the API and web roots both pass the address rule.
std::string sourceLine(DeskSource source, const DeskSources::Configs& configs);

// The offline checks, the zip checks among them; `temporary` is the folder that receives the
// zip checks' working folder.
void offlineChecks(DeskReport& report, const std::filesystem::path& temporary);

// The zip checks in a new working folder "tv01121_masa_sina_<uuid>" under `temporary`, removed
// however they end. An unexpected error ends them as the one failed check "zip: " and its text.
void zipChecks(DeskReport& report, const std::filesystem::path& temporary);

// The live checks against the second source of `configs` and the update feed. Blocks on the
// network: never on the GUI thread.
void live(const DeskSources::Configs& configs, DeskReport& report);

// The whole run with the process's sources, temporary folder and update feed; writes the
// report and the verdict to `out` at the end and returns the exit code (0 when every check
// passed, else 1). Blocks: never on the GUI thread.
int report(std::ostream& out);

// Runs report() on a worker and hands its exit code to `finished` on the GUI thread; returns
// at once. The GUI thread keeps turning meanwhile.
void run(std::ostream& out, std::function<void(int)> finished);

}  // namespace DeskSelfTest

}  // namespace tavremul::selfcheck
