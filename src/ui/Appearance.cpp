/*
 * Switches the whole application between a light and a dark palette and answers which of the two a
 * widget, the application or the desktop is in. There is no stored mode: the lightness of a
 * palette's window colour decides, and colours with two values resolve through that test. The one
 * piece of shared state is the remembered appearance of the platform, which has to be recorded
 * before the first palette of ours goes in, because afterwards the application palette describes
 * our choice instead. The contrast functions at the end of the chain work on plain colours and
 * touch none of this.
 */
#include "ui/Appearance.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QWidget>
#include <cmath>
#include <optional>

namespace tavremul::ui {

namespace {

// The platform's own palette, remembered before ours replaces it.
std::optional<Appearance>& platformAppearance() {
    // Handed out by reference, so the callers below fill and overwrite this single slot; empty
    // means that nothing has been measured yet.
    static std::optional<Appearance> value;
    return value;
}

void rememberPlatformAppearance() {
    // A value already present is kept, since by then the application palette may be ours. Without
    // an application object the slot stays empty, so a later call can still fill it.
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
    // Has to follow the loop, which wrote the normal text colours into the disabled group as well;
    // run earlier, these dimmed ones would be overwritten.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, r.disabledText);
    // A disabled selection loses the accent: the button colour's brightness is divided by 1.15, so
    // 252 in the light palette becomes about 219.
    p.setColor(QPalette::Disabled, QPalette::Highlight, r.button.darker(115));
    return p;
}

// Fusion with the edges and focus rings the contrast rules ask for: Fusion outlines check boxes
// with a shade of the window colour (1.4:1 in dark) and marks focus with a faint tint of the
// highlight, which vanishes on an accent-filled button.
class ContrastStyle : public QProxyStyle {
public:
    ContrastStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {
        // applyAppearance compares this name to see whether the style is already installed, so the
        // two strings must change together.
        setObjectName(QStringLiteral("tavremul-fusion"));
    }

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        switch (element) {
            case PE_FrameFocusRect:
                // The inset of 1 cancels the outset in drawFocusRing, so the two-pixel ring is
                // centred on the edge of the option's rectangle.
                drawFocusRing(*painter, widget, QRectF(option->rect).adjusted(1, 1, -1, -1), 3);
                return;
            case PE_IndicatorCheckBox:
            case PE_IndicatorRadioButton: {
                // The base style paints the box and its mark first; the stronger edge then goes
                // over the faint one.
                QProxyStyle::drawPrimitive(element, option, painter, widget);
                painter->save();
                painter->setRenderHint(QPainter::Antialiasing);
                painter->setBrush(Qt::NoBrush);
                painter->setPen(
                    QPen(SystemColor::controlBorder.resolve(appearanceOf(option->palette)), 1));
                // Half a pixel inwards puts a one-pixel pen on whole pixels: for a 13-pixel box
                // the line runs from 0.5 to 12.5 and covers 0 to 13 without blur.
                const QRectF box = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5);
                if (element == PE_IndicatorRadioButton)
                    painter->drawEllipse(box);
                else
                    painter->drawRoundedRect(box, 2, 2);
                painter->restore();
                if (option->state & State_HasFocus)
                    drawFocusRing(*painter, widget, QRectF(option->rect), 3);
                return;
            }
            default:
                QProxyStyle::drawPrimitive(element, option, painter, widget);
        }
    }

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        QProxyStyle::drawControl(element, option, painter, widget);
        // Drawn after the bevel so that the fill cannot hide it. Inset by 2, moved out by 1 and
        // two pixels wide, the ring takes exactly the outermost two pixels of the button and is
        // not clipped.
        if (element == CE_PushButtonBevel && (option->state & State_HasFocus))
            drawFocusRing(*painter, widget, QRectF(option->rect).adjusted(2, 2, -2, -2), 3);
    }
};

// Turns an sRGB value from 0 to 255 into linear light from 0 to 1, with a straight segment near
// black. The scale is far from even: 128 gives about 0.22, not 0.5.
double channel(double c) {
    c /= 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// The weights add up to 1, so white gives 1 and black 0. Alpha is not read, which is why
// contrastRatio flattens its colours first.
double luminance(const QColor& c) {
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

}  // namespace

QColor over(const QColor& top, const QColor& bottom) {
    const double a = top.alphaF();
    // Rounds to the nearest step instead of cutting off. Black with alpha 158 over 236 gives 236 ×
    // (1 − 0.62), about 90.
    auto mix = [a](int t, int b) { return static_cast<int>(std::lround(t * a + b * (1 - a))); };
    return QColor(mix(top.red(), bottom.red()), mix(top.green(), bottom.green()),
                  mix(top.blue(), bottom.blue()));
}

double contrastRatio(const QColor& foreground, const QColor& background) {
    // A translucent background is flattened onto white first, because over() ignores the alpha of
    // its bottom colour.
    const QColor back = over(background, Qt::white);
    const double a = luminance(over(foreground, back)), b = luminance(back);
    // Taking the larger luminance on top makes the order of light and dark irrelevant. Black on
    // white gives 1.05 / 0.05 = 21, two equal colours give 1.
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

void drawFocusRing(QPainter& painter, const QWidget* widget, const QRectF& shape, qreal radius) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(SystemColor::focusRing.resolve(widget), 2));
    // The line's centre lies 1 pixel outside the shape and the pen is 2 wide, so the ring covers 0
    // to 2 pixels outside it; callers must leave that room or it is clipped. The radius grows by
    // the same 1 to keep the corners concentric.
    painter.drawRoundedRect(shape.adjusted(-1, -1, 1, 1), radius + 1, radius + 1);
    painter.restore();
}

QColor DynamicColor::resolve(const QWidget* widget) const {
    return resolve(appearanceOf(widget));
}

Appearance appearanceOf(const QPalette& palette) {
    // Lightness is the mean of the largest and smallest channel: our dark window colour gives 44
    // and the light one 236, well to either side of 128.
    return palette.color(QPalette::Window).lightness() < 128 ? Appearance::dark : Appearance::light;
}

Appearance appearanceOf(const QWidget* widget) {
    if (widget) return appearanceOf(widget->palette());
    return currentAppearance();
}

// Whatever window colours are chosen here must stay on their own side of the threshold in
// appearanceOf, or widgets would resolve the colours of the other appearance.
QPalette paletteFor(Appearance appearance) {
    if (appearance == Appearance::dark) {
        return build({.window = QColor(0x2b, 0x2b, 0x2d),
                      .windowText = QColor(0xe6, 0xe6, 0xe8),
                      .base = QColor(0x1e, 0x1e, 0x20),
                      .alternateBase = QColor(0x26, 0x26, 0x28),
                      .text = QColor(0xe6, 0xe6, 0xe8),
                      .button = QColor(0x48, 0x48, 0x4b),
                      .buttonText = QColor(0xe6, 0xe6, 0xe8),
                      .highlight = SystemColor::accentFill.resolve(Appearance::dark),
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
                  .highlight = SystemColor::accentFill.resolve(Appearance::light),
                  .highlightedText = Qt::white,
                  .link = SystemColor::link.resolve(Appearance::light),
                  .placeholder = SystemColor::tertiaryLabel.resolve(Appearance::light),
                  .disabledText = QColor(0, 0, 0, 64),
                  .toolTipBase = Qt::white});
}

void applyAppearance(Appearance appearance) {
    // Must come before setPalette below, while the palette still tells what the platform prefers.
    rememberPlatformAppearance();
    // The style is installed once; later switches change only the palette and spare every widget a
    // new polish.
    if (QApplication::style()->objectName() != QLatin1String("tavremul-fusion"))
        QApplication::setStyle(new ContrastStyle);
    QFont font = QApplication::font();
    // A font sized in points reports a pixel size of -1, so it is converted too. The test avoids
    // sending font changes at every switch.
    if (font.pixelSize() != 13) {
        font.setPixelSize(13);
        QApplication::setFont(font);
    }
    const QPalette palette = paletteFor(appearance);
    QApplication::setPalette(palette);
    // Platform themes give the menu bar and menus palettes of their own, which the application
    // palette does not replace (GTK's stay light under a dark appearance): they follow it too.
    for (const char* className : {"QMenuBar", "QMenu"})
        QApplication::setPalette(palette, className);
    // Widgets learn of the new palette from posted events; deliver them now, so that the whole
    // application has switched when this returns.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::ApplicationPaletteChange);
}

Appearance currentAppearance() {
    if (!qApp) return Appearance::light;
    return appearanceOf(QApplication::palette());
}

Appearance readPlatformAppearance() {
    if (!qApp) return Appearance::light;
    // Nothing recorded yet means our palette has not gone in, so the current one can be measured
    // without swapping.
    if (!platformAppearance()) {
        rememberPlatformAppearance();
        return *platformAppearance();
    }
    // A palette that sets no role resolves wholly against the platform theme's own.
    const QPalette ours = QApplication::palette();
    QPalette cleared = ours;
    cleared.setResolveMask(0);
    QApplication::setPalette(cleared);
    // Has to be read between the two setPalette calls: only here does the application palette show
    // the theme's own colours.
    platformAppearance() = appearanceOf(QApplication::palette());
    QApplication::setPalette(ours);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::ApplicationPaletteChange);
    return *platformAppearance();
}

Appearance systemAppearance() {
    rememberPlatformAppearance();
    // Without an application the answer is light, but it is not stored, so a later call can still
    // measure.
    return platformAppearance().value_or(Appearance::light);
}

}  // namespace tavremul::ui
