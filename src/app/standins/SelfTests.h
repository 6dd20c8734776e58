#pragma once

// STAND-INS until the self-tests are built (src/selfcheck): each says on standard error that
// it is not built and fails, so a run never passes by accident; the live desk tests answer as
// they do for a source without a configured client. Only what the switches call.

#include <QCoreApplication>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/desk/manager/DeskManager.h"
#include "desk/model/DeskSource.h"

namespace tavremul::selfcheck {

inline void notBuilt(const char* name) {
    std::cerr << name << ": this self-test is not part of this build yet" << std::endl;
}

namespace DeskSelfTest {
// Runs the desk self-test on the GUI thread and hands its exit code to `finished`.
inline void run(const std::function<void(int)>& finished) {
    notBuilt("--masa-sina");
    finished(1);
}
}  // namespace DeskSelfTest

namespace LiveDeskTests {

// The label of a source in the live account test's lines.
inline std::string label(DeskSource source) {
    return source == DeskSource::marovelt ? "Marovelt" : "Tavremul";
}

// "--masa-bagla": links this computer to the source's account through the browser; hands the
// exit code (0, 1 or 2) to `finished`. (With no configured source: "not configured", 2.)
inline void link(DeskSource source, const std::function<void(int)>& finished) {
    if (!DeskManager::shared().client(source)) {
        std::cout << "not configured" << std::endl;
        finished(2);
        return;
    }
    notBuilt("--masa-bagla");
    finished(1);
}

// "--masa-canli": reads the source's account live, optionally opening a support ticket.
inline void account(DeskSource source, bool /*openTicket*/,
                    const std::function<void(int)>& finished) {
    if (!DeskManager::shared().client(source)) {
        std::cout << label(source) << ": not configured" << std::endl;
        finished(2);
        return;
    }
    notBuilt("--masa-canli");
    finished(1);
}

}  // namespace LiveDeskTests

}  // namespace tavremul::selfcheck
