/*
 * Turns command-line switches into one check or diagnostic run and returns its exit code. choose()
 * picks the check from a fixed table and collects its arguments and options. run() then creates
 * the kind of Qt application object that needs() names for it, or none, and calls dispatch() while
 * that object is alive. Checks that work synchronously print and return their code directly,
 * whereas the desk checks report through a callback and go through spinUntilDone(), which keeps
 * the event loop turning until the code arrives.
 */
#include "app/shell/Switches.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QSize>
#include <QTimer>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <stdexcept>

#include <openssl/crypto.h>

#include "app/desk/manager/DeskManager.h"
#include "app/model/AppearanceMode.h"
#include "app/model/CardMonitorBridge.h"
#include "app/model/GuiThread.h"
#include "app/selfcheck/DeskSelfTest.h"
#include "app/selfcheck/LiveDeskTests.h"
#include "app/selfcheck/SigningSelfTest.h"
#include "app/selfcheck/ToolsSelfTest.h"
#include "app/shell/Diagnostics.h"
#include "app/shell/ScreenSelfTest.h"
#include "secrets/PinSession.h"
#include "signature/SignerIdentity.h"
#include "support/CrashReporting.h"
#include "support/UpdateVerification.h"

namespace tavremul::app::Switches {

namespace {

// `count` is the number of words that must follow the switch. Optional extras such as --kart are
// not counted here; choose() looks them up separately.
struct Entry {
    Kind kind;
    const char* name;
    std::size_t count;
};

// The checks, in their order.
constexpr Entry table[] = {
    {Kind::deskSelfTest, "--masa-sina", 0},
    {Kind::signingSelfTest, "--imza-sina", 1},
    {Kind::toolsSelfTest, "--arac-sina", 1},
    {Kind::crashTest, "--cokme-sina", 2},
    {Kind::deskLink, "--masa-bagla", 1},
    {Kind::deskLive, "--masa-canli", 1},
    {Kind::packageCheck, "--paket-dogrula", 2},
    {Kind::pdfCheck, "--pdf-dogrula", 1},
    {Kind::screenSelfTest, "--ekran-sina", 1},
    {Kind::validationDataCheck, "--ltv-sina", 0},
    {Kind::diagnosis, "--tani", 0},
};

// A size piece: a number, fractions rounded to the nearest whole pixel; negative numbers and
// numbers beyond the range of int are no size.
std::optional<int> sizeNumber(const std::string& text) {
    double value = 0;
    // from_chars() ignores the locale, so the decimal sign is a point everywhere. It stops at the
    // first character it cannot use, hence the test of `end`: "80px" is refused. It also reads
    // "inf" and "nan", which isfinite() turns away.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
        value < 0 || value > std::numeric_limits<int>::max())
        return std::nullopt;
    // Halves round away from zero: "800.5" becomes 801 and "800.4" becomes 800.
    return static_cast<int>(std::lround(value));
}

// Starts an asynchronous run on the event loop and turns the loop in steps of 50 ms until the
// run has handed over its exit code.
int spinUntilDone(const std::function<void(std::function<void(int)>)>& start) {
    // The callback writes to this local by reference, so a run must not call it again once this
    // function has returned. Starting through a timer means the run begins inside the event loop,
    // which needs an application object to exist already.
    std::optional<int> code;
    QTimer::singleShot(0, [&] { start([&code](int c) { code = c; }); });
    while (!code) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return *code;
}

// Whether the session names a windowing platform to start a GUI application on.
bool sessionHasPlatform() {
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        // A variable that is set but empty counts as missing.
        if (value && *value) return true;
    }
    return false;
}

void printLines(const std::vector<std::string>& lines, std::ostream& out) {
    // The line break goes between lines and one more closes the output, so an empty list still
    // prints a single line break.
    for (std::size_t i = 0; i < lines.size(); ++i) out << (i ? "\n" : "") << lines[i];
    out << "\n";
    out.flush();
}

// The card is opened only when --kart was given; otherwise the test runs with no card identity. A
// card that cannot be opened ends the run with 1 before any test starts.
int runSigningSelfTest(const Choice& choice, std::ostream& out, std::ostream& err) {
    std::optional<SignerIdentity> card;
    if (choice.card) {
        try {
            PinSession::loadForActiveCard();
            PinSession::Value session = PinSession::current();
            card = SignerIdentity::card(session.pin);
            // Overwrites this copy of the PIN before its memory is given back. OPENSSL_cleanse()
            // is used because a plain memset() on data nobody reads again may be optimised away.
            if (!session.pin.empty()) OPENSSL_cleanse(session.pin.data(), session.pin.size());
        } catch (const std::exception& e) {
            err << describe(e) << "\n";
            return 1;
        }
    }
    try {
        printLines(selfcheck::SigningSelfTest::run(choice.arguments[0], card), out);
        return 0;
    } catch (const std::exception& e) {
        err << describe(e) << "\n";
        return 1;
    }
}

int runToolsSelfTest(const Choice& choice, std::ostream& out, std::ostream& err) {
    try {
        printLines(selfcheck::ToolsSelfTest::run(choice.arguments[0]), out);
        return 0;
    } catch (const std::exception& e) {
        err << describe(e) << "\n";
        return 1;
    }
}

// Crash reporting of this run writes into the given folder; the crash comes on the next turn
// of the event loop: an uncaught exception for "istisna", a processor trap for any other kind.
int runCrashTest(const Choice& choice) {
    CrashReporting::setSupportFolder(choice.arguments[0]);
    CrashReporting::install();
    const bool exception = choice.arguments[1] == "istisna";
    // Thrown or trapped from inside exec(), with no handler in runCrashTest(), dispatch() or run()
    // to catch the exception.
    QTimer::singleShot(0, [exception] {
        if (exception)
            throw std::invalid_argument("Tavremul \xC3\xA7\xC3\xB6kme s\xC4\xB1namas\xC4\xB1");
        __builtin_trap();
    });
    return QCoreApplication::exec();
}

int runPackageCheck(const Choice& choice, std::ostream& out) {
    // verify() returns an error text or nothing. A failed check exits with 2, apart from the 1
    // that the signing and tools tests use for their errors.
    const auto error = UpdateVerification::verify(choice.arguments[0], choice.arguments[1]);
    out << (error ? *error : std::string("OK")) << "\n";
    out.flush();
    return error ? 2 : 0;
}

int runScreenSelfTest(const Choice& choice) {
    AppearanceMode::current().apply();
    CardMonitorBridge::shared().start();
    DeskManager::shared().start();
    std::optional<QSize> size;
    // Without a usable --boyut the size stays empty, and the screen test gets no size.
    if (choice.size) size = QSize(choice.size->first, choice.size->second);
    ScreenSelfTest::run(choice.arguments[0], size);
    // The code given when the event loop is told to quit becomes the exit code of the process.
    const int code = QApplication::exec();
    // Workers still under way (a desk read) post nothing while the application object goes.
    closeGuiThread();
    return code;
}

// The lambdas may capture by reference because spinUntilDone() does not return before the run has
// reported. The final return is reached only by a value outside the enumeration.
int dispatch(const Choice& choice, std::ostream& out, std::ostream& err) {
    switch (choice.kind) {
        case Kind::deskSelfTest:
            return spinUntilDone([&](auto done) { selfcheck::DeskSelfTest::run(out, done); });
        case Kind::signingSelfTest:
            return runSigningSelfTest(choice, out, err);
        case Kind::toolsSelfTest:
            return runToolsSelfTest(choice, out, err);
        case Kind::crashTest:
            return runCrashTest(choice);
        case Kind::deskLink:
            return spinUntilDone([&](auto done) {
                selfcheck::LiveDeskTests::link(deskSource(choice.arguments[0]), out, done);
            });
        case Kind::deskLive:
            return spinUntilDone([&](auto done) {
                selfcheck::LiveDeskTests::account(deskSource(choice.arguments[0]),
                                                  choice.openTicket, out, done);
            });
        case Kind::packageCheck:
            return runPackageCheck(choice, out);
        case Kind::pdfCheck:
            return runPdfVerification(choice.arguments[0], out);
        case Kind::screenSelfTest:
            return runScreenSelfTest(choice);
        case Kind::validationDataCheck:
            return runValidationDataCheck(out, err);
        case Kind::diagnosis:
            return runDiagnosis(out);
    }
    return 1;
}

}  // namespace

// A new kind falls into `nothing` unless it is listed here, and would then run without an
// application object; anything that goes through spinUntilDone() or exec() needs at least
// eventLoop.
Needs needs(Kind kind) {
    switch (kind) {
        case Kind::deskSelfTest:
        case Kind::crashTest:
        case Kind::deskLive:
            return Needs::eventLoop;
        case Kind::deskLink:
            return Needs::desktop;
        case Kind::toolsSelfTest:
            return Needs::painting;
        case Kind::screenSelfTest:
            return Needs::widgets;
        default:
            return Needs::nothing;
    }
}

// The search skips args[0], the program path. With a count of 1, {"app", "--arac-sina", "out"}
// gives {"out"}. With a count of 0 a switch that is present gives an empty list, which differs
// from nothing. The following words are taken as they are, even when they look like switches, and
// only the first occurrence of the name is considered.
std::optional<std::vector<std::string>> arguments(const std::vector<std::string>& args,
                                                  const std::string& name, std::size_t count) {
    if (args.empty()) return std::nullopt;
    auto it = std::find(args.begin() + 1, args.end(), name);
    if (it == args.end()) return std::nullopt;
    auto first = it + 1;
    if (static_cast<std::size_t>(args.end() - first) < count) return std::nullopt;
    return std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(count));
}

bool flag(const std::vector<std::string>& args, const std::string& name) {
    // The size test comes first because begin() + 1 is not valid on an empty list.
    return args.size() > 1 && std::find(args.begin() + 1, args.end(), name) != args.end();
}

// "800x600" splits into 800 and 600. Empty or unreadable pieces are skipped, so the count of
// readable numbers decides: "800" has one and "800x600x2" has three, and both give nothing.
std::optional<std::pair<int, int>> size(const std::vector<std::string>& args) {
    auto value = arguments(args, "--boyut", 1);
    if (!value) return std::nullopt;
    std::vector<int> numbers;
    const std::string& text = (*value)[0];
    std::size_t start = 0;
    // The comparison includes the end so that the text after a last 'x' is still looked at, even
    // when empty; the step past the end then stops the loop.
    while (start <= text.size()) {
        std::size_t x = text.find('x', start);
        if (x == std::string::npos) x = text.size();
        const std::string piece = text.substr(start, x - start);
        if (auto n = piece.empty() ? std::nullopt : sizeNumber(piece)) numbers.push_back(*n);
        start = x + 1;
    }
    if (numbers.size() != 2) return std::nullopt;
    return std::make_pair(numbers[0], numbers[1]);
}

DeskSource deskSource(const std::string& word) {
    // Any word other than "marovelt", including a misspelt one, selects tavremul.
    return word == "marovelt" ? DeskSource::marovelt : DeskSource::tavremul;
}

std::optional<Choice> choose(const std::vector<std::string>& args) {
    // Table order decides, not the order on the command line: "--tani --masa-sina" runs the desk
    // self-test. A switch with too few words after it is passed over as if absent, so a later
    // entry can still match.
    for (const Entry& entry : table) {
        auto found = arguments(args, entry.name, entry.count);
        if (!found) continue;
        Choice choice;
        choice.kind = entry.kind;
        choice.arguments = std::move(*found);
        if (entry.kind == Kind::signingSelfTest) choice.card = flag(args, "--kart");
        if (entry.kind == Kind::deskLive) choice.openTicket = flag(args, "--destek-ac");
        if (entry.kind == Kind::screenSelfTest) choice.size = size(args);
        return choice;
    }
    return std::nullopt;
}

// argc comes by reference because Qt keeps that reference for the life of the application object
// and may remove its own options from the list. Each object is local to its case, so it outlives
// dispatch() and is gone when run() returns.
int run(const Choice& choice, int& argc, char** argv, std::ostream& out, std::ostream& err) {
    switch (needs(choice.kind)) {
        case Needs::nothing:
            return dispatch(choice, out, err);
        case Needs::eventLoop: {
            QCoreApplication application(argc, argv);
            return dispatch(choice, out, err);
        }
        case Needs::painting: {
            // It shows no window, so it never needs a display.
            qputenv("QT_QPA_PLATFORM", "offscreen");
            // Must come after the variable is set, since the constructor chooses the platform.
            QGuiApplication application(argc, argv);
            return dispatch(choice, out, err);
        }
        case Needs::widgets: {
            QApplication application(argc, argv);
            return dispatch(choice, out, err);
        }
        case Needs::desktop: {
            // QGuiApplication ends the process when it can find no display to connect to, so a
            // session that names none gets the plain event loop instead.
            if (sessionHasPlatform()) {
                QGuiApplication application(argc, argv);
                return dispatch(choice, out, err);
            }
            QCoreApplication application(argc, argv);
            return dispatch(choice, out, err);
        }
    }
    return 1;
}

}  // namespace tavremul::app::Switches
