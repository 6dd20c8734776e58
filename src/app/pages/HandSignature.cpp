/*
 * Collects ink on a fixed-size pad and renders it to PNG bytes for the stored hand signature.
 * Mouse events grow `current_`, the release moves it into `drawn_`, and setTyped() then rebuilds
 * `strokes_` from the drawn strokes plus the outlines of the typed text. Painting and saving both
 * go through drawStrokes(), so the stored image has the same pen and shapes as the screen. Only
 * `strokes_` is saved; a stroke still being dragged is not part of it. HandSignatureView wraps the
 * pad in a dialog, and its save() writes or deletes the stored image before closing.
 */
#include "app/pages/HandSignature.h"

#include <QBoxLayout>
#include <QBuffer>
#include <QImage>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "app/pages/Texts.h"
#include "pdf/stamp/SignatureAppearance.h"
#include "ui/Buttons.h"
#include "ui/UI.h"

namespace tavremul::pages {

namespace HandSignature {

QColor ink() {
    return QColor(20, 42, 120);
}

namespace {

QPen inkPen() {
    QPen pen(ink(), lineWidth);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

// One polyline per stroke, shifted by `origin`; a stroke of one point draws nothing (a click is
// stored as two points).
void drawStrokes(QPainter& painter, const QList<Stroke>& strokes, QPointF origin = {}) {
    painter.setPen(inkPen());
    painter.setBrush(Qt::NoBrush);
    for (const Stroke& stroke : strokes) {
        if (stroke.size() < 2) continue;
        QPainterPath path(stroke.front() - origin);
        for (qsizetype i = 1; i < stroke.size(); ++i) path.lineTo(stroke[i] - origin);
        painter.drawPath(path);
    }
}

}  // namespace

std::optional<QByteArray> png(const QList<Stroke>& strokes) {
    // Tells whether a point has been seen. The first point sets all four bounds; starting from the
    // zeros instead would stretch every box to the pad's top left corner.
    bool any = false;
    double minX = 0, minY = 0, maxX = 0, maxY = 0;
    for (const Stroke& stroke : strokes) {
        for (const QPointF& p : stroke) {
            minX = any ? std::min(minX, p.x()) : p.x();
            minY = any ? std::min(minY, p.y()) : p.y();
            maxX = any ? std::max(maxX, p.x()) : p.x();
            maxY = any ? std::max(maxY, p.y()) : p.y();
            any = true;
        }
    }
    if (!any) return std::nullopt;
    // The ink reaches half the pen width, 1.3 points, beyond the outermost points, so the margin
    // of 5.2 keeps it from being cut and leaves 3.9 clear. A click at (100, 50) is stored with a
    // second point at (100.5, 50.5): the origin is (94.8, 44.8), w and h are 10.9, and the image
    // is ⌈21.8⌉ = 22 pixels each way.
    const QPointF origin(minX - margin, minY - margin);
    const double w = (maxX + margin) - origin.x();
    const double h = (maxY + margin) - origin.y();
    QImage image(static_cast<int>(std::ceil(pixelsPerPoint * w)),
                 static_cast<int>(std::ceil(pixelsPerPoint * h)),
                 QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return std::nullopt;
    // A new QImage has uninitialised pixels, so it must be cleared before anything is drawn.
    image.fill(Qt::transparent);
    // 144 pixels per inch: the image measures w by h points.
    const int dotsPerMeter = static_cast<int>(std::lround(pixelsPerPoint * 72 / 0.0254));
    // PNG stores its resolution per metre: 2 · 72 / 0.0254 rounds to 5669.
    image.setDotsPerMeterX(dotsPerMeter);
    image.setDotsPerMeterY(dotsPerMeter);
    {
        // The inner block ends the painter before the image is read for saving.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(pixelsPerPoint, pixelsPerPoint);
        drawStrokes(painter, strokes, origin);
    }
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) return std::nullopt;
    return data;
}

QList<Stroke> textStrokes(const QString& text) {
    if (text.trimmed().isEmpty()) return {};
    // A handwriting face where the desktop has one (URW's Z003 ships with the PostScript base
    // fonts), else any italic serif.
    QFont face;
    face.setFamilies(
        {QStringLiteral("Z003"), QStringLiteral("URW Chancery L"), QStringLiteral("DejaVu Serif")});
    face.setItalic(true);
    face.setPixelSize(72);
    QPainterPath path;
    path.addText(0, 0, face, text);
    const QRectF box = path.boundingRect();
    // Text without visible outlines has an empty box; returning here also keeps the width from
    // being zero in the division below.
    if (box.isEmpty()) return {};
    // From the guide line's left end; narrowed to the room between the pad's side margins.
    constexpr double left = 24, right = padWidth - 24, baseline = 132;
    // Only shrinks, never enlarges. The room is 496 − 24 = 472, so text 944 wide gets the scale
    // 0.5, while text 300 wide keeps 1.
    const double scale = std::min(1.0, (right - left) / box.width());
    QTransform place;
    // QTransform applies the last call first: the text is moved so that its leftmost ink is at 0,
    // then scaled, then put at x = 24 with its baseline at y = 132. Another order would scale the
    // offsets too.
    place.translate(left, baseline);
    place.scale(scale, scale);
    place.translate(-box.left(), 0);
    QList<Stroke> strokes;
    // Curves are flattened into polygons, one for each closed outline, so a letter with a hole
    // gives two strokes. They are drawn as lines, not filled.
    for (const QPolygonF& outline : place.map(path).toSubpathPolygons()) {
        Stroke stroke;
        for (const QPointF& p : outline)
            stroke.append(
                QPointF(std::clamp(p.x(), 0.0, padWidth), std::clamp(p.y(), 0.0, padHeight)));
        if (stroke.size() >= 2) strokes.append(std::move(stroke));
    }
    return strokes;
}

}  // namespace HandSignature

// MARK: - Pad

HandSignaturePad::HandSignaturePad(QWidget* parent) : QWidget(parent) {
    // The fixed size makes widget coordinates equal pad coordinates, which the clamping in
    // extend() and the layout in textStrokes() count on.
    setFixedSize(sizeHint());
    setCursor(Qt::CrossCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(uiText("appearance_hand_pad"));
    setAccessibleDescription(uiText("appearance_hand_pad_keys"));
}

QSize HandSignaturePad::sizeHint() const {
    return {static_cast<int>(HandSignature::padWidth), static_cast<int>(HandSignature::padHeight)};
}

void HandSignaturePad::clear() {
    drawn_.clear();
    current_.reset();
    setTyped(QString());
}

void HandSignaturePad::setTyped(const QString& typed) {
    typed_ = typed;
    // `strokes_` is derived from `drawn_` and `typed_` and must be rebuilt whenever either
    // changes; the release handler calls this with the unchanged text for that reason.
    strokes_ = drawn_ + HandSignature::textStrokes(typed_);
    update();
}

void HandSignaturePad::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Backspace && !typed_.isEmpty()) {
        setTyped(typed_.chopped(1));
        return;
    }
    const QString text = event->text();
    const bool printable = !text.isEmpty() && std::all_of(text.begin(), text.end(),
                                                          [](QChar c) { return c.isPrint(); });
    // Control and Alt combinations are left out so that shortcuts do not write letters. Return,
    // Escape, and Backspace with nothing typed are not printable and go on to the base class,
    // which lets the dialog have them.
    if (printable && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
        setTyped(typed_ + text);
        return;
    }
    QWidget::keyPressEvent(event);
}

void HandSignaturePad::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // Inset by half a pixel so that the one-pixel border drawn last falls on whole pixels.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    painter.fillPath(shape, Qt::white);
    // Keeps the guide line and the ink inside the rounded corners; it is lifted again before the
    // border, which would otherwise lose its outer half.
    painter.setClipPath(shape);
    painter.setPen(QPen(QColor(0, 0, 0, 60), 1));
    painter.drawLine(QPointF(24, 140), QPointF(496, 140));
    QList<Stroke> all = strokes_;
    if (current_) all.append(*current_);
    HandSignature::drawStrokes(painter, all);
    painter.setClipping(false);
    painter.setPen(QPen(ui::UI::hairline.resolve(this), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(shape);
}

void HandSignaturePad::extend(QPointF at) {
    const QPointF clamped(std::clamp(at.x(), 0.0, HandSignature::padWidth),
                          std::clamp(at.y(), 0.0, HandSignature::padHeight));
    // Also reached from a move when clear() has dropped the stroke in mid-drag: the rest of the
    // drag then becomes a new stroke.
    if (!current_) current_ = Stroke();
    current_->append(clamped);
    update();
}

void HandSignaturePad::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    current_.reset();
    extend(event->position());
}

void HandSignaturePad::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() & Qt::LeftButton) extend(event->position());
}

void HandSignaturePad::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !current_) return;
    Stroke stroke = std::move(*current_);
    current_.reset();
    // A click leaves a dot.
    if (stroke.size() == 1) stroke.append(stroke.front() + QPointF(0.5, 0.5));
    drawn_.append(std::move(stroke));
    setTyped(typed_);
}

// MARK: - Dialog content

HandSignatureView::HandSignatureView(ui::ModalDialog::CloseFunction close, QWidget* parent)
    : QWidget(parent), close_(std::move(close)) {
    pad_ = new HandSignaturePad;
    auto* content = new QWidget;
    auto* centred = new QHBoxLayout(content);
    centred->setContentsMargins(0, 0, 0, 0);
    centred->addStretch();
    centred->addWidget(pad_);
    centred->addStretch();

    clear_ = new ui::DialogButton(uiText("appearance_hand_clear"), [this] { pad_->clear(); });
    cancel_ = new ui::DialogButton(uiText("win_cancel"), [this] { close_(); });
    save_ = new ui::DialogButton(uiText("appearance_hand_save"), [this] { save(); });
    save_->setProminent(true);
    save_->setDefault(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ui::DialogBody(uiText("appearance_hand_title"),
                                         uiText("appearance_hand_title_desc"), content,
                                         {clear_, cancel_, save_}));

    new ui::EscapeKey([this] { close_(); }, this);
    new ui::ReturnKey([this] { save(); }, this);
    // The pad first: Space on a focused Clear would wipe the drawing.
    setFocusProxy(pad_);
    pad_->setFocus();
    alert_ = [this](const QString& message, const QString& detail) {
        QMessageBox box(QMessageBox::Warning, message, message, QMessageBox::Ok, window());
        box.setTextFormat(Qt::PlainText);
        box.setInformativeText(detail);
        box.exec();
    };
}

void HandSignatureView::save() {
    if (saved_) return;
    // Set before any work because the message box below runs its own event loop, in which another
    // Return or click could start a second save. It is never reset, as the dialog closes
    // afterwards.
    saved_ = true;
    try {
        if (pad_->strokes().isEmpty()) {
            SignatureAppearance::deleteHandSignature();
        } else if (const auto data = HandSignature::png(pad_->strokes())) {
            SignatureAppearance::saveHandSignature(
                ByteView(reinterpret_cast<const std::uint8_t*>(data->constData()),
                         static_cast<std::size_t>(data->size())));
        }
    } catch (const std::exception& error) {
        alert_(uiText("appearance_hand_title"), QString::fromStdString(error.what()));
    }
    close_();
}

// MARK: - Opening

namespace HandSignatureWindow {

QWidget* show(std::function<void()> closed) {
    return ui::ModalDialog::show(
        uiText("appearance_hand_title"), 600,
        [](ui::ModalDialog::CloseFunction close) {
            return new HandSignatureView(std::move(close));
        },
        [closed = std::move(closed)] {
            // `closed` may be empty, and calling an empty std::function throws.
            if (closed) closed();
        });
}

}  // namespace HandSignatureWindow

}  // namespace tavremul::pages
