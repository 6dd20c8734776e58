#pragma once

// The small command-line diagnostics: the PDF verification summary, the validation-data
// collection for the card certificate and the JSON diagnosis of readers and cards. Each prints
// its result and returns the exit code; none needs a display.

#include <exception>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tavremul::app {

// "--pdf-dogrula": one summary line, then with more than one signature a line per signature and
// document timestamp; 0 when valid, 2 otherwise.
int runPdfVerification(const std::string& path, std::ostream& out);
// "--ltv-sina": JSON of what was collected; 0 when nothing is missing, 2 when something is,
// 1 when the card certificate cannot be read.
int runValidationDataCheck(std::ostream& out, std::ostream& err);
// "--tani": JSON of the driver report, the readers, the cards and the certificate; always 0.
int runDiagnosis(std::ostream& out);

// The localized description of whatever a switch threw.
std::string describe(const std::exception& e);

}  // namespace tavremul::app
