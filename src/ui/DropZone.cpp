/*
 * Draws a page's file target and turns drops on it into path lists. Drag enter and drop both ask
 * whether any local file is carried, while the disk is checked only at the drop. The hover flag
 * changes through setTargeted, which repaints the outline in the accent or the hairline colour.
 * The paths then go to the page's callback from a zero-length timer, after the drop handler has
 * returned. The tags are wrapped by a FlowLayout inside FlowTags.
 */
#include "ui/DropZone.h"

#include <QBoxLayout>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTimer>

#include "ui/Buttons.h"
#include "ui/FlowLayout.h"
#include "ui/SymbolImage.h"
#include "ui/Text.h"
#include "ui/UI.h"

namespace tavremul::ui {

namespace {

// One tag: the text inset 8 × 2 in a capsule outlined in the hairline colour.
class Tag : public QWidget {
public:
    explicit Tag(const QString& text) : text_(text) {
        setFont(systemFont(11));
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        // The text is painted by hand, so assistive technology would find nothing to read without
        // this name.
        setAccessibleName(text);
    }

    QSize sizeHint() const override {
        const QFontMetrics metrics(font());
        // Measured with the font set in the constructor: a text 40 wide and 14 high gives a tag of
        // 56 × 18.
        return QSize(metrics.horizontalAdvance(text_) + 16, metrics.height() + 4);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The pen is centred on the path, so half a pixel inward keeps the 1-pixel outline from
        // being cut at the widget's edge.
        const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(QPen(UI::hairline.resolve(this), 1));
        painter.drawRoundedRect(shape, shape.height() / 2, shape.height() / 2);
        painter.setPen(SystemColor::secondaryLabel.resolve(this));
        painter.drawText(rect(), Qt::AlignCenter, text_);
    }

private:
    QString text_;
};

// The upload symbol at 32 pixels in the secondary colour.
class DropSymbol : public QWidget {
public:
    DropSymbol() {
        setFixedSize(32, 32);
        // Presses on the symbol pass through to the zone behind it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.drawPixmap(
            0, 0,
            symbolPixmap("square.and.arrow.up", 32, SystemColor::secondaryLabel.resolve(this),
                         devicePixelRatioF()));
    }
};

}  // namespace

QStringList existingLocalPaths(const QList<QUrl>& urls) {
    QStringList paths;
    for (const QUrl& url : urls) {
        if (!url.isLocalFile()) continue;
        const QFileInfo info(url.toLocalFile());
        // A link whose target is gone counts as missing. Duplicates are kept.
        if (info.exists()) paths.append(info.absoluteFilePath());
    }
    return paths;
}

FlowTags::FlowTags(const QStringList& tags, QWidget* parent) : QWidget(parent) {
    auto* layout = new FlowLayout(6, this);
    for (const QString& tag : tags) layout->addWidget(new Tag(tag));
}

DropZone::DropZone(Texts texts, const QStringList& tags, int height, std::function<void()> choose,
                   std::function<void(const QStringList& paths)> dropped, QWidget* parent)
    : QWidget(parent), dropped_(std::move(dropped)), hasTags_(!tags.isEmpty()) {
    setAcceptDrops(true);
    // hasTags_ must be set before this call, and the initialiser list has done so: a height of 200
    // becomes 232 with tags.
    setZoneHeight(height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 16, 0, 16);
    layout->setSpacing(10);
    // This stretch and the equal one at the end keep the content centred vertically.
    layout->addStretch(1);
    layout->addWidget(new DropSymbol, 0, Qt::AlignHCenter);
    auto* title = new TextLabel(texts.title, {.size = 17, .weight = QFont::DemiBold});
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    auto* orText = new TextLabel(texts.orText, {.size = 13, .level = TextLevel::secondary});
    orText->setAlignment(Qt::AlignCenter);
    layout->addWidget(orText);
    auto* button = new DialogButton(texts.buttonTitle, std::move(choose));
    button->setProminent(true);
    button->setMinimumHeight(30);
    layout->addWidget(button, 0, Qt::AlignHCenter);
    if (!tags.isEmpty()) {
        auto* tagBox = new QVBoxLayout;
        tagBox->setContentsMargins(24, 4, 24, 0);
        tagBox->addWidget(new FlowTags(tags));
        layout->addLayout(tagBox);
    }
    layout->addStretch(1);
}

void DropZone::setZoneHeight(int height) {
    setFixedHeight(hasTags_ ? height + tagsExtraHeight : height);
}

bool DropZone::carriesLocalFiles(const QMimeData* mime) {
    if (!mime || !mime->hasUrls()) return false;
    for (const QUrl& url : mime->urls())
        if (url.isLocalFile()) return true;
    return false;
}

void DropZone::setTargeted(bool targeted) {
    // Skips the repaint when nothing changes.
    if (targeted_ == targeted) return;
    targeted_ = targeted;
    update();
}

void DropZone::dragEnterEvent(QDragEnterEvent* event) {
    if (!carriesLocalFiles(event->mimeData())) {
        // An ignored enter keeps Qt from offering this drag's drop to the zone.
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    setTargeted(true);
}

void DropZone::dragLeaveEvent(QDragLeaveEvent* event) {
    setTargeted(false);
    QWidget::dragLeaveEvent(event);
}

void DropZone::dropEvent(QDropEvent* event) {
    // Qt sends no leave event after a drop, so the highlight is cleared here, ahead of the early
    // returns.
    setTargeted(false);
    if (!carriesLocalFiles(event->mimeData())) {
        event->ignore();
        return;
    }
    // The drop is always taken; the page hears of it once the drag has ended, only when it
    // brought something that exists.
    event->acceptProposedAction();
    // Read now, because the mime data is only good during the event; the timer carries its own
    // copy of the list.
    const QStringList paths = existingLocalPaths(event->mimeData()->urls());
    if (paths.isEmpty() || !dropped_) return;
    QPointer<DropZone> self(this);
    // If the zone is destroyed before the timer fires, the callback is not run.
    QTimer::singleShot(0, this, [self, paths] {
        if (self && self->dropped_) self->dropped_(paths);
    });
}

void DropZone::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The 2-pixel dashed outline lies inside the zone.
    const QRectF shape = QRectF(rect()).adjusted(1, 1, -1, -1);
    QPainterPath path;
    path.addRoundedRect(shape, 14, 14);
    painter.fillPath(path, UI::cardFill.resolve(this));
    QPen pen(targeted_ ? SystemColor::accent.resolve(this) : UI::hairline.resolve(this), 2);
    pen.setDashPattern({3, 2});  // 6 drawn, 4 left out, in units of the 2-pixel width
    // A square cap would add 1 pixel to both ends of a dash, turning 6 drawn and 4 left out into 8
    // and 2.
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    pen.setMiterLimit(10);
    painter.setPen(pen);
    painter.drawPath(path);
}

}  // namespace tavremul::ui
