#pragma once

// The shared colours of every page, the colour-from-hex constructor of the design tokens, and the
// one way the application hands an address to the desktop.

#include <QColor>
#include <QString>
#include <QUrl>
#include <string_view>

#include "ui/Appearance.h"

namespace tavremul::ui {

// The seven shared colours. Each resolves against the appearance of the widget that paints it:
// `UI::green.resolve(this)`.
namespace UI {
inline constexpr DynamicColor green{QColor(52, 199, 89), QColor(48, 209, 88)};
inline constexpr DynamicColor orange{QColor(255, 149, 0), QColor(255, 159, 10)};
inline constexpr DynamicColor red{QColor(255, 59, 48), QColor(255, 69, 58)};
inline constexpr DynamicColor gray{QColor(142, 142, 147), QColor(152, 152, 157)};
// Card and box backgrounds: white at 0.75 in light, at 0.05 in dark.
inline constexpr DynamicColor cardFill{QColor(255, 255, 255, 191), QColor(255, 255, 255, 13)};
// Thin rules and outlines.
inline constexpr DynamicColor hairline{QColor(0, 0, 0, 26), QColor(255, 255, 255, 26)};
// The background of the sidebar.
inline constexpr DynamicColor sidebarFill{QColor(0xe2, 0xe2, 0xe5), QColor(0x20, 0x20, 0x22)};
}  // namespace UI

// An opaque sRGB colour from a hex text such as "#309AFF": one leading "#" is dropped, the rest
// is read as an unsigned 32-bit number in base 16 (an optional "+", then hex digits only), and
// its low three bytes are red, green and blue. There is no shorthand: "#FFF" is 0x000FFF. Any
// text that does not read gives black.
QColor colorFromHex(std::string_view hex);

// Whether an address may be handed to the desktop: https, http to a loopback host, and mailto.
bool isOpenableAddress(const QUrl& url);

// Opens the address with the desktop's default handler. An address that does not parse, is not
// openable, or that the desktop refuses ends in the alert "main_url_open_failed" naming it.
// GUI thread only (the alert is modal).
void openAddress(const QString& address);

}  // namespace tavremul::ui
