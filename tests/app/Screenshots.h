#pragma once

// Offscreen pictures of a widget in the light and the dark appearance, saved as
// "<name>-light.png" and "<name>-dark.png" in screens/ of the test's build folder (the working
// folder ctest runs it in), to be looked at.

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QWidget>

#include <gtest/gtest.h>

#include "ui/Appearance.h"

namespace tavremul::test {

// Whether the pictures must show a background that follows the appearance: light at the top
// left in the light appearance, dark in the dark one.
enum class Background { any, followsAppearance };

inline void saveScreenshot(QWidget* widget, const QString& name,
                           Background background = Background::any) {
    const QDir screens(QDir::current().filePath(QStringLiteral("screens")));
    QDir().mkpath(screens.path());
    for (ui::Appearance appearance : {ui::Appearance::light, ui::Appearance::dark}) {
        ui::applyAppearance(appearance);
        // Let pending layout requests settle before the picture is taken.
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
        const bool light = appearance == ui::Appearance::light;
        const QString file = screens.filePath(name + (light ? "-light.png" : "-dark.png"));
        const QImage image = widget->grab().toImage();
        EXPECT_TRUE(image.save(file)) << file.toStdString();
        if (background == Background::followsAppearance) {
            EXPECT_EQ(image.pixelColor(2, 2).lightness() > 128, light) << file.toStdString();
        }
    }
    ui::applyAppearance(ui::Appearance::light);
    QCoreApplication::processEvents();
}

}  // namespace tavremul::test
