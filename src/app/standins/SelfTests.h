#pragma once

// STAND-INS until the self-tests are built (src/selfcheck): each says on standard error that
// it is not built and fails, so a run never passes by accident. Only what the switches call.

#include <QCoreApplication>
#include <QSize>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace tavremul::selfcheck {

inline void notBuilt(const char* name) {
    std::cerr << name << ": this self-test is not part of this build yet" << std::endl;
}

namespace ScreenSelfTest {
// Renders every page into `folder` at `size`; returns at once and ends the process itself.
inline void run(const std::filesystem::path& /*folder*/, std::optional<QSize> /*size*/) {
    notBuilt("--ekran-sina");
    QTimer::singleShot(0, [] { QCoreApplication::exit(1); });
}
}  // namespace ScreenSelfTest

}  // namespace tavremul::selfcheck
