#include "ui/Appearance.h"

#include <QApplication>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>
#include <optional>

namespace tavremul::ui {

namespace {

// The platform's own palette, remembered before ours replaces it.
std::optional<Appearance>& platformAppearance() {
    static std::optional<Appearance> value;
    return value;
}

void rememberPlatformAppearance() {
    if (!platformAppearance() && qApp) platformAppearance() = appearanceOf(QApplication::palette());
}

struct Roles {
    QColor window, windowText, base, alternateBase, text, button, buttonText, highlight,
        highlightedText, link, placeholder, disabledText, toolTipBase;
};

QPalette build(const Roles& r) {
    QPalette p(r.button, r.window);  // derives light, midlight, mid, dark and shadow
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(group, QPalette::Window, r.window);
        p.setColor(group, QPalette::WindowText, r.windowText);
        p.setColor(group, QPalette::Base, r.base);
        p.setColor(group, QPalette::AlternateBase, r.alternateBase);
        p.setColor(group, QPalette::Text, r.text);
        p.setColor(group, QPalette::Button, r.button);
        p.setColor(group, QPalette::ButtonText, r.buttonText);
        p.setColor(group, QPalette::BrightText, Qt::white);
        p.setColor(group, QPalette::Highlight, r.highlight);
        p.setColor(group, QPalette::HighlightedText, r.highlightedText);
        p.setColor(group, QPalette::Link, r.link);
        p.setColor(group, QPalette::LinkVisited, r.link);
        p.setColor(group, QPalette::PlaceholderText, r.placeholder);
        p.setColor(group, QPalette::ToolTipBase, r.toolTipBase);
        p.setColor(group, QPalette::ToolTipText, r.text);
    }
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, r.disabledText);
    p.setColor(QPalette::Disabled, QPalette::Highlight, r.button.darker(115));
    return p;
}

}  // namespace

QColor DynamicColor::resolve(const QWidget* widget) const {
    return resolve(appearanceOf(widget));
}

Appearance appearanceOf(const QPalette& palette) {
    return palette.color(QPalette::Window).lightness() < 128 ? Appearance::dark : Appearance::light;
}

Appearance appearanceOf(const QWidget* widget) {
    if (widget) return appearanceOf(widget->palette());
    return currentAppearance();
}

QPalette paletteFor(Appearance appearance) {
    if (appearance == Appearance::dark) {
        return build({.window = QColor(0x2b, 0x2b, 0x2d),
                      .windowText = QColor(0xe6, 0xe6, 0xe8),
                      .base = QColor(0x1e, 0x1e, 0x20),
                      .alternateBase = QColor(0x26, 0x26, 0x28),
                      .text = QColor(0xe6, 0xe6, 0xe8),
                      .button = QColor(0x48, 0x48, 0x4b),
                      .buttonText = QColor(0xe6, 0xe6, 0xe8),
                      .highlight = SystemColor::accent.resolve(Appearance::dark),
                      .highlightedText = Qt::white,
                      .link = SystemColor::link.resolve(Appearance::dark),
                      .placeholder = SystemColor::tertiaryLabel.resolve(Appearance::dark),
                      .disabledText = QColor(255, 255, 255, 64),
                      .toolTipBase = QColor(0x3a, 0x3a, 0x3c)});
    }
    return build({.window = QColor(0xec, 0xec, 0xec),
                  .windowText = QColor(0x1f, 0x1f, 0x1f),
                  .base = Qt::white,
                  .alternateBase = QColor(0xf4, 0xf4, 0xf5),
                  .text = QColor(0x1f, 0x1f, 0x1f),
                  .button = QColor(0xfc, 0xfc, 0xfc),
                  .buttonText = QColor(0x1f, 0x1f, 0x1f),
                  .highlight = SystemColor::accent.resolve(Appearance::light),
                  .highlightedText = Qt::white,
                  .link = SystemColor::link.resolve(Appearance::light),
                  .placeholder = SystemColor::tertiaryLabel.resolve(Appearance::light),
                  .disabledText = QColor(0, 0, 0, 64),
                  .toolTipBase = Qt::white});
}

void applyAppearance(Appearance appearance) {
    rememberPlatformAppearance();
    if (QApplication::style()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0)
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QFont font = QApplication::font();
    if (font.pixelSize() != 13) {
        font.setPixelSize(13);
        QApplication::setFont(font);
    }
    QApplication::setPalette(paletteFor(appearance));
    // Widgets learn of the new palette from posted events; deliver them now, so that the whole
    // application has switched when this returns.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::ApplicationPaletteChange);
}

Appearance currentAppearance() {
    if (!qApp) return Appearance::light;
    return appearanceOf(QApplication::palette());
}

Appearance systemAppearance() {
    rememberPlatformAppearance();
    return platformAppearance().value_or(Appearance::light);
}

}  // namespace tavremul::ui
