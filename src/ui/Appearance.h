#pragma once

// Light and dark appearance of the application: the Fusion style with our own two palettes, and
// colours that resolve differently under each.
//
// A widget's appearance is read from its palette (a dark window colour means dark), so a widget
// that paints its own colours resolves them at paint time with `DynamicColor::resolve(this)` and
// follows every appearance change without further wiring.

#include <QColor>
#include <QPalette>

class QPainter;
class QRectF;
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

// Reads the platform theme's palette again (after the desktop changed its theme) and returns
// the appearance it stands for, which `systemAppearance` gives from then on. The application
// palette stays as it was.
Appearance readPlatformAppearance();

// Colours of the platform that are not part of the shared page colours. Each one reaches the
// contrast the interface promises in both appearances (text at least 4.5:1 against the window,
// the fields, the sidebar and the boxes; controls, their edges and focus rings at least 3:1),
// which the design-system tests compute.
namespace SystemColor {
// Text of the first and second dimmed levels: the second is for large or decorative text.
inline constexpr DynamicColor secondaryLabel{QColor(0, 0, 0, 158), QColor(255, 255, 255, 140)};
inline constexpr DynamicColor tertiaryLabel{QColor(0, 0, 0, 118), QColor(255, 255, 255, 104)};
// The accent of controls, selections and outlines, and the colour of links.
inline constexpr DynamicColor accent{QColor(0, 100, 220), QColor(10, 132, 255)};
inline constexpr DynamicColor link{QColor(0, 95, 204), QColor(100, 176, 255)};
// The fill of prominent buttons and selections, under white text.
inline constexpr DynamicColor accentFill{QColor(0, 100, 220), QColor(0, 96, 210)};
// The keyboard focus ring, drawn opaque around the focused control.
inline constexpr DynamicColor focusRing{QColor(0, 100, 220), QColor(65, 156, 255)};
// The edge of check boxes, radio buttons, fields and the selected segment of a picker.
inline constexpr DynamicColor controlBorder{QColor(118, 118, 122), QColor(142, 142, 147)};
// The track of a switch that is off, and the groove of a segmented picker.
inline constexpr DynamicColor switchOff{QColor(0, 0, 0, 120), QColor(255, 255, 255, 110)};
inline constexpr DynamicColor pickerTrack{QColor(0, 0, 0, 20), QColor(255, 255, 255, 26)};
}  // namespace SystemColor

// `top` painted over the opaque `bottom` (sRGB, as the screen blends it).
QColor over(const QColor& top, const QColor& bottom);

// The contrast ratio of two colours (1 to 21) after WCAG 2: the foreground is first painted over
// the opaque background.
double contrastRatio(const QColor& foreground, const QColor& background);

// Draws the keyboard focus ring: two pixels of `SystemColor::focusRing` just outside `shape`.
void drawFocusRing(QPainter& painter, const QWidget* widget, const QRectF& shape, qreal radius);

}  // namespace tavremul::ui
