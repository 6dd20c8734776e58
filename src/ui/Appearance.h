#pragma once

// Light and dark appearance of the application: the Fusion style with our own two palettes, and
// colours that resolve differently under each.
//
// A widget's appearance is read from its palette (a dark window colour means dark), so a widget
// that paints its own colours resolves them at paint time with `DynamicColor::resolve(this)` and
// follows every appearance change without further wiring.

#include <QColor>
#include <QPalette>

class QWidget;

namespace tavremul::ui {

enum class Appearance { light, dark };

// A colour with one value for each appearance.
class DynamicColor {
public:
    constexpr DynamicColor(QColor light, QColor dark) : light_(light), dark_(dark) {}
    // The same colour under both appearances.
    constexpr DynamicColor(QColor fixed) : light_(fixed), dark_(fixed) {}

    QColor resolve(Appearance appearance) const {
        return appearance == Appearance::dark ? dark_ : light_;
    }
    // Resolved against the appearance of the widget's palette.
    QColor resolve(const QWidget* widget) const;

private:
    QColor light_;
    QColor dark_;
};

// Dark when the palette's window colour is dark, light otherwise.
Appearance appearanceOf(const QPalette& palette);
Appearance appearanceOf(const QWidget* widget);

// The complete palette of an appearance.
QPalette paletteFor(Appearance appearance);

// Gives the whole application the Fusion style, the 13-pixel interface font and the palette of
// `appearance`; every open window follows at once. Call on the GUI thread after the
// QApplication exists.
void applyAppearance(Appearance appearance);

// The appearance of the application palette now in effect.
Appearance currentAppearance();

// What the desktop itself prefers, judged from the palette the platform gave the application
// before the first `applyAppearance` replaced it.
Appearance systemAppearance();

// Colours of the platform that are not part of the shared page colours.
namespace SystemColor {
// Text of the first and second dimmed levels.
inline constexpr DynamicColor secondaryLabel{QColor(0, 0, 0, 128), QColor(255, 255, 255, 140)};
inline constexpr DynamicColor tertiaryLabel{QColor(0, 0, 0, 66), QColor(255, 255, 255, 64)};
// The accent of controls and selections, and the colour of links.
inline constexpr DynamicColor accent{QColor(0, 122, 255), QColor(10, 132, 255)};
inline constexpr DynamicColor link{QColor(0, 104, 218), QColor(65, 156, 255)};
}  // namespace SystemColor

}  // namespace tavremul::ui
