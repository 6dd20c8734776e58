#pragma once

// The command-line switches that run a diagnostic instead of the normal start. They are read
// once, before any window or service exists, and need no display.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tavremul::app {

// The arguments that follow the first occurrence of `name` (`count` of them); absent when the
// switch is missing or has fewer arguments than it needs, so that it counts as absent.
std::optional<std::vector<std::string>> switchArguments(const std::vector<std::string>& args,
                                                        const std::string& name,
                                                        std::size_t count);

// Runs the first switch of the table that applies and returns its exit code; absent when none
// applies and the application starts normally. `args[0]` is the program path.
std::optional<int> runHeadlessSwitch(const std::vector<std::string>& args, std::ostream& out,
                                     std::ostream& err);

// The single switches, for tests.
int runPdfVerification(const std::string& path, std::ostream& out);
int runValidationDataCheck(std::ostream& out, std::ostream& err);
int runDiagnosis(std::ostream& out);

}  // namespace tavremul::app
