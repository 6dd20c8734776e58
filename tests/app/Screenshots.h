#pragma once

// Offscreen pictures of a window in the light and the dark appearance, saved as
// "<name>-light.png" and "<name>-dark.png" under tests/app/screens of the build tree, to be
// looked at.

#include <QCoreApplication>
#include <QDir>
#include <QWidget>

#include <gtest/gtest.h>

#include "app/AppearanceMode.h"

namespace tavremul::test {

inline void saveScreenshot(QWidget* widget, const QString& name) {
    const QString folder = QStringLiteral(TAVREMUL_BINARY_DIR "/tests/app/screens");
    QDir().mkpath(folder);
    for (app::AppearanceMode mode : {app::AppearanceMode::light, app::AppearanceMode::dark}) {
        mode.apply();
        // Let pending layout requests settle before the picture is taken.
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
        const QString file =
            folder + "/" + name + "-" + QString::fromLatin1(mode.rawValue().data()) + ".png";
        EXPECT_TRUE(widget->grab().save(file)) << file.toStdString();
    }
    app::AppearanceMode(app::AppearanceMode::light).apply();
}

}  // namespace tavremul::test
