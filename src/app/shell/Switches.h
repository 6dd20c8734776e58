#pragma once

// The command-line switches that run a self-test or a diagnostic instead of the normal start.
// They are read once, after crash reporting is installed and before any service starts. The
// checks run in a fixed order and the first switch that applies wins; a switch's arguments are
// the elements after its first occurrence, and a switch whose arguments are missing counts as
// absent. "--arka-plan" is not among them: it only changes how a normal start ends.
//
// Results go to standard output, failures to standard error; the exit code is 0 for success, 1
// for an error and 2 for a negative result.

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "desk/model/DeskSource.h"

namespace tavremul::app::Switches {

// In the order of the checks.
enum class Kind {
    deskSelfTest,         // "--masa-sina"
    signingSelfTest,      // "--imza-sina" folder, optional "--kart"
    toolsSelfTest,        // "--arac-sina" folder
    crashTest,            // "--cokme-sina" folder kind
    deskLink,             // "--masa-bagla" source
    deskLive,             // "--masa-canli" source, optional "--destek-ac"
    packageCheck,         // "--paket-dogrula" package sha256
    pdfCheck,             // "--pdf-dogrula" pdf
    screenSelfTest,       // "--ekran-sina" folder, optional "--boyut" WxH
    validationDataCheck,  // "--ltv-sina"
    diagnosis,            // "--tani"
};

struct Choice {
    Kind kind = Kind::diagnosis;
    std::vector<std::string> arguments;       // the switch's own arguments
    bool card = false;                        // "--kart" anywhere
    bool openTicket = false;                  // "--destek-ac" anywhere
    std::optional<std::pair<int, int>> size;  // "--boyut" width x height
    bool operator==(const Choice&) const = default;
};

// What a switch's run needs of the process.
enum class Needs {
    nothing,    // plain streams: runs without any application object, needs no display
    eventLoop,  // an event loop without windows (no display either)
    painting,   // fonts and image plugins: a QGuiApplication on the offscreen platform, no display
    widgets,    // a widget application (a display, or QT_QPA_PLATFORM=offscreen)
    desktop,    // hands an address to the browser: a QGuiApplication on the session's platform
                // when the session names one (QT_QPA_PLATFORM, DISPLAY or WAYLAND_DISPLAY),
                // otherwise an event loop alone
};
Needs needs(Kind kind);

// The `count` arguments after the first occurrence of `name` (exact, case-sensitive; element 0
// is the program path); absent when the switch is missing or its arguments are.
std::optional<std::vector<std::string>> arguments(const std::vector<std::string>& args,
                                                  const std::string& name, std::size_t count);
// Whether `name` stands anywhere after the program path.
bool flag(const std::vector<std::string>& args, const std::string& name);
// The size after the first "--boyut": split at every lower-case "x", empty pieces and pieces
// that are not numbers dropped (fractions rounded); exactly two numbers left are width and
// height.
std::optional<std::pair<int, int>> size(const std::vector<std::string>& args);
// "marovelt" (exactly) is the second desk source; any other word the product's own.
DeskSource deskSource(const std::string& word);

// The switch that applies, if any.
std::optional<Choice> choose(const std::vector<std::string>& args);

// Runs the switch, with the application object its run needs made from argc/argv, and returns
// the process's exit code.
int run(const Choice& choice, int& argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace tavremul::app::Switches
