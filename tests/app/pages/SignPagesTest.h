#pragma once

// What the tests of the PIN dialog and the sign lists share: an application model whose card
// reads find nothing, the text of a key, and light and dark screenshots of a window.

#include <QCoreApplication>
#include <QDir>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

#include "app/AppModel.h"
#include "foundation/Localization.h"
#include "ui/Appearance.h"

namespace tavremul::test {

inline app::CardAccess noCardAccess() {
    return app::CardAccess{
        [] { return std::vector<ReaderState>{}; },
        [] { return nlohmann::json::object(); },
        [] { return std::vector<Pkcs11::CardInfo>{}; },
        []() -> CardCertificate { throw CardError("no certificate", "NO_CERT"); },
        [] {},
    };
}

inline QString keyText(std::string_view key) {
    return QString::fromStdString(localizedFormat(key));
}

// The window as it is painted once pending events have run.
inline QImage picture(QWidget* window) {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    return window->grab().toImage();
}

// Saves "<name>-light.png" and "<name>-dark.png" in tests/app/pages/screens of the build tree.
inline void saveScreenshots(QWidget* window, const QString& name) {
    const QString folder = QStringLiteral(TAVREMUL_BINARY_DIR "/tests/app/pages/screens");
    QDir().mkpath(folder);
    for (ui::Appearance appearance : {ui::Appearance::light, ui::Appearance::dark}) {
        ui::applyAppearance(appearance);
        const QString file = folder + "/" + name + "-" +
                             (appearance == ui::Appearance::dark ? "dark" : "light") + ".png";
        EXPECT_TRUE(picture(window).save(file)) << file.toStdString();
    }
    ui::applyAppearance(ui::Appearance::light);
}

}  // namespace tavremul::test
