/*
 * Lets the user edit the visible-signature settings and shows their effect on a picture of the
 * page. The card creates one model, and the preview widgets hold references to that same model.
 * Switches, pickers, pointer and keys write into the model; its changed signal then runs the
 * card's refresh(), which passes on to the caption column, the page picture and the stamp. That
 * refresh blocks the signals of the switches and pickers it sets, so showing a value does not
 * count as the user choosing it.
 */
#include "app/pages/SignatureAppearanceCard.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetricsF>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QResizeEvent>
#include <QToolButton>
#include <algorithm>

#include "app/pages/PlainGroup.h"
#include "app/pages/StampClearance.h"
#include "app/pages/Texts.h"
#include "ui/PageBlocks.h"
#include "ui/Text.h"
#include "ui/UI.h"

namespace tavremul::pages {

namespace {

const QColor stampBlue(0, 86, 179);
// The escapes are the Turkish dotted capital I (U+0130), which keeps this source line plain ASCII.
const char* const stampTitle = "ELEKTRON\u0130K \u0130MZA";

// The stamp's outline, its title shrunk to fit (down to 0.3 of 9 points) and, with the QR code
// on, the square where the code will sit. Sizes of the text and the spaces are screen points and
// do not follow the page scale.
void drawStamp(QPainter& painter, QRectF box, bool qrCode, bool focused) {
    const double w = box.width(), h = box.height();
    // Opaque, as the signed stamp is: what it will hide does not show through here either.
    painter.fillRect(box, Qt::white);
    // A margin of 3 on each side, and 3 more between title and code. A box of 100 by 40 with the
    // code gives a square of 34 and a title width of 100 - 6 - 37 = 57. The floor at zero keeps a
    // tiny box from giving negative sizes.
    const double hh = std::max(h - 6, 0.0);
    const double tw = std::max(w - 6 - (qrCode ? hh + 3 : 0), 0.0);
    QFont font = ui::systemFont(9, QFont::Bold);
    const double natural =
        QFontMetricsF(ui::systemFont(9, QFont::Bold)).horizontalAdvance(stampTitle);
    // The width measured at size 9 is scaled to the room there is: a title 90 wide with room for
    // 60 gets size 6. With room for 20 the result would be 2, so the lower bound of 2.7 applies
    // and the clip below cuts what still sticks out. A measured width of zero must not be divided
    // by.
    const double size = std::clamp(natural > 0 ? 9 * tw / natural : 9.0, 9 * 0.3, 9.0);
    // Rounded down to whole pixels, so 6.9 is drawn at 6 and does not grow past the width worked
    // out above.
    font.setPixelSize(std::max(1, static_cast<int>(size)));
    painter.setFont(font);
    painter.setPen(stampBlue);
    const QRectF titleFrame(box.left() + 3, box.top() + 3, tw,
                            std::min(12.0, std::max(h - 6, 0.0)));
    // The clip must end with the title; without the restore the code square and the outline would
    // be cut off by it too.
    painter.save();
    painter.setClipRect(titleFrame);
    painter.drawText(titleFrame, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, stampTitle);
    painter.restore();
    if (qrCode && hh > 0) {
        // Set against the right margin: in the 100 by 40 box it starts at 63, which is 3 after the
        // title frame ends at 60.
        const QRectF square(box.left() + w - 3 - hh, box.top() + 3, hh, hh);
        painter.fillRect(square, QColor(0, 0, 0, 40));
        QFont letters = ui::systemFont(std::max(4, static_cast<int>(0.35 * hh)));
        painter.setFont(letters);
        painter.setPen(QColor(0, 0, 0, 128));
        painter.drawText(square, Qt::AlignCenter, "QR");
    }
    // Drawn last so that the outline lies over the fill and the square; a thicker line shows the
    // keyboard focus.
    painter.setPen(QPen(stampBlue, focused ? 2.4 : 1.4));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(box);
}

// Each item carries its enum value as item data, so choose() and the change handlers work by value
// and the order of the choices can be changed freely.
QComboBox* picker(const QList<std::pair<const char*, int>>& choices, int minimumWidth,
                  const QString& name) {
    auto* box = new QComboBox;
    for (const auto& [key, value] : choices) box->addItem(uiText(key), value);
    box->setMinimumWidth(minimumWidth);
    box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    box->setAccessibleName(name);
    return box;
}

// Selects by stored value without emitting currentIndexChanged, which would send the value
// straight back to the model. A value that no item carries gives index -1, an empty selection.
void choose(QComboBox* box, int value) {
    const QSignalBlocker quiet(box);
    box->setCurrentIndex(box->findData(value));
}

// The box has no text of its own, so the accessible name is what a screen reader can announce.
QCheckBox* switchFor(const char* key) {
    auto* box = new QCheckBox;
    box->setAccessibleName(uiText(key));
    return box;
}

}  // namespace

// MARK: - Stamp

StampBox::StampBox(SignatureAppearanceModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
    // Focus by click and by Tab; without it the arrow keys would not reach keyPressEvent().
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::OpenHandCursor);
    setAccessibleName(uiText("appearance_stamp_a11y"));
}

void StampBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // The widget sits on whole pixels; the stamp keeps its exact place.
    const QRectF exact = model_.stampRect().translated(-QPointF(pos()));
    drawStamp(painter, exact, model_.appearance().qrCode, hasFocus());
}

void StampBox::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    setFocus(Qt::MouseFocusReason);
    // Kept in the preview's coordinates, not the stamp's own: the widget moves under the pointer
    // during a drag, so its own coordinates would shift with it.
    start_ = mapToParent(event->position());
    // A drag of zero length, since mouseMoveEvent() goes on only while the model reports a drag.
    model_.dragStamp(start_, start_);
}

void StampBox::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton) || !model_.isDragging()) return;
    // Passes the fixed start and the current point, not the step since the last event, so no
    // rounding adds up over a long drag.
    model_.dragStamp(start_, mapToParent(event->position()));
}

void StampBox::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    model_.endDrag();
}

void StampBox::keyPressEvent(QKeyEvent* event) {
    // A key the model does not take goes to the base class, which leaves it to the parent widgets.
    if (!model_.moveStamp(event->key(), event->modifiers() & Qt::ShiftModifier))
        QWidget::keyPressEvent(event);
}

void StampBox::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    model_.setStampFocused(true);
}

void StampBox::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    model_.setStampFocused(false);
}

// MARK: - Preview

StampPreview::StampPreview(SignatureAppearanceModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
    stamp_ = new StampBox(model, this);
    refresh();
}

QSize StampPreview::sizeHint() const {
    const QSizeF size = model_.previewSize();
    // Whole pixels for the widget: an A4 page of 595 by 842 at width 300 is 424.5 high and becomes
    // 425.
    return {static_cast<int>(size.width()), static_cast<int>(std::lround(size.height()))};
}

void StampPreview::refresh() {
    setFixedSize(sizeHint());
    stamp_->setVisible(model_.appearance().visible);
    // The smallest whole-pixel rectangle around the exact one: an extent from 10.4 to 60.2 becomes
    // 10 to 61. StampBox::paintEvent() takes the widget's position off again and so draws at 0.4.
    stamp_->setGeometry(model_.stampRect().toAlignedRect());
    // Asked for explicitly, since the page, the hand image or the code can change while both
    // geometries stay the same.
    update();
    stamp_->update();
}

void StampPreview::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF area(QPointF(0, 0), model_.previewSize());
    // Stands in as a blank page while there is no page picture.
    painter.fillRect(rect(), Qt::white);
    if (!model_.pageImage().isNull()) painter.drawImage(area, model_.pageImage());
    // No rectangle means no hand image to draw. The stamp is a child widget, so it is painted
    // after this and covers the hand image where they overlap.
    if (const auto hand = model_.handRect()) painter.drawImage(*hand, model_.hand());
    painter.setPen(QPen(ui::UI::hairline.resolve(this), 1));
    // The half-pixel inset centres the line of width 1 on the outermost pixels, so it stays sharp
    // and inside the widget.
    painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

StampPreviewColumn::StampPreviewColumn(SignatureAppearanceModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
    preview_ = new StampPreview(model);
    caption_ = new ui::TextLabel(QString(), {.size = 12, .level = ui::TextLevel::secondary});
    auto* hint = new ui::TextLabel(uiText("appearance_drag_hint"),
                                   {.size = 12, .level = ui::TextLevel::secondary});
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(preview_);
    column->addSpacing(6);
    column->addWidget(caption_);
    column->addSpacing(2);
    column->addWidget(hint);
    // Not a hint among hints: the stamp would hide the page's own words.
    covers_ = new ui::TextLabel(uiText("appearance_stamp_covers"),
                                {.size = 13, .weight = QFont::DemiBold});
    covers_->setObjectName(QStringLiteral("stampCoversContent"));
    column->addSpacing(6);
    column->addWidget(covers_);
    column->addStretch();
    // Also sets the minimum width, which the card's arrange() reads to decide whether the preview
    // fits beside the options.
    setFixedWidth(static_cast<int>(SignatureAppearanceModel::previewWidth));
    refresh();
}

bool StampPreviewColumn::stampCoversContent(const SignatureAppearanceModel& model) {
    const QImage& page = model.pageImage();
    // A hidden stamp covers nothing, and without a page picture there is nothing to judge, so the
    // note stays hidden in both cases.
    if (!model.appearance().visible || page.isNull()) return false;
    // The same judgement as the question asked before a run, so that the two always agree.
    const QSizeF size = model.pageSize();
    // The stamp's origin is worked out from the page's own size, not the preview's, so the result
    // does not depend on how large the preview is drawn.
    return StampClearance::examineImage(page, size,
                                        model.appearance().stampOrigin(size.width(), size.height()))
        .covers;
}

void StampPreviewColumn::refresh() {
    preview_->refresh();
    covers_->setVisible(stampCoversContent(model_));
    const QString file = QString::fromStdString(model_.pdf().filename().string());
    // The target page counts from 0 and the caption from 1: index 0 of 5 pages is shown as page 1
    // of 5.
    caption_->setText(uiText("appearance_page_of", std::to_string(model_.targetPage() + 1),
                             std::to_string(model_.pageCount())) +
                      " \u00b7 " + file);
}

// MARK: - Card

SignatureAppearanceCard::SignatureAppearanceCard(std::filesystem::path pdf, QWidget* parent)
    : QWidget(parent) {
    using A = SignatureAppearance;
    // A child of the card, so Qt deletes it with the card. The handlers below capture m by
    // reference, which refers to this object and not to a local of the constructor, so they stay
    // valid after it returns.
    model_ = new SignatureAppearanceModel(std::move(pdf), this);
    auto& m = *model_;

    auto* heading = new ui::TextLabel(uiText("appearance_title"),
                                      {.size = 16, .weight = QFont::DemiBold, .wraps = false});
    visible_ = switchFor("appearance_visible");
    qr_ = switchFor("appearance_qr");
    hand_ = switchFor("appearance_hand");

    page_ = picker({{"appearance_page_last", int(A::PageChoice::last)},
                    {"appearance_page_first", int(A::PageChoice::first)},
                    {"appearance_page_number", int(A::PageChoice::number)}},
                   150, uiText("appearance_page"));
    auto* numberText = new QLineEdit;
    numberText->setObjectName("pageNumberText");
    numberText->setFixedWidth(64);
    // Admits whole numbers without a page range; the number field shows the value the model kept
    // once editing ends.
    numberText->setValidator(new QIntValidator(numberText));
    numberText->setAccessibleName(uiText("appearance_page_number"));
    auto stepper = [this, &m](Qt::ArrowType arrow, int step) {
        auto* button = new QToolButton;
        button->setArrowType(arrow);
        button->setFixedSize(18, 12);
        button->setAccessibleName(uiText("appearance_page_number"));
        // Reads the page number at the time of the click, so repeated clicks go on from the
        // model's current value.
        connect(button, &QToolButton::clicked, this,
                [&m, step] { m.setPageNumber(m.appearance().pageNumber + step); });
        return button;
    };
    auto* steps = new QVBoxLayout;
    steps->setSpacing(0);
    steps->addWidget(stepper(Qt::UpArrow, 1));
    steps->addWidget(stepper(Qt::DownArrow, -1));
    pageNumberField_ = new QWidget;
    pageNumberField_->setFixedWidth(110);
    pageNumberField_->setAccessibleName(uiText("appearance_page_number"));
    auto* field = new QHBoxLayout(pageNumberField_);
    field->setContentsMargins(0, 0, 0, 0);
    field->setSpacing(4);
    field->addWidget(numberText);
    field->addLayout(steps);
    field->addStretch();
    // Runs on Enter or when the focus leaves. The text is written back in any case: unreadable
    // input returns to the model's number, and after Enter the field still has the focus, so
    // refresh() would leave it alone.
    connect(numberText, &QLineEdit::editingFinished, this, [&m, numberText] {
        bool ok = false;
        const int value = QLocale().toInt(numberText->text(), &ok);
        if (ok) m.setPageNumber(value);
        numberText->setText(QLocale().toString(m.appearance().pageNumber));
    });
    auto* pageControls = new QWidget;
    auto* pageLine = new QHBoxLayout(pageControls);
    pageLine->setContentsMargins(0, 0, 0, 0);
    pageLine->setSpacing(8);
    pageLine->addWidget(page_);
    pageLine->addWidget(pageNumberField_);

    auto* rule = new QWidget;
    rule->setFixedHeight(1);
    rule->setObjectName("appearanceRule");

    draw_ = new QPushButton(uiText("appearance_hand_draw"));
    thumbnail_ = new QLabel;
    // Room for a picture of 110 by 34 plus the margins of 4 and 2 on each side; refresh() scales
    // the hand image to that same 110 by 34, so the sizes must change together.
    thumbnail_->setFixedSize(110 + 8, 34 + 4);
    thumbnail_->setContentsMargins(4, 2, 4, 2);
    thumbnail_->setAlignment(Qt::AlignCenter);
    thumbnail_->setStyleSheet("QLabel { background: white; border-radius: 4px; }");
    status_ = new ui::TextLabel(QString(), {.size = 12, .wraps = false});
    auto* handLine = new QHBoxLayout;
    handLine->setSpacing(10);
    handLine->addWidget(draw_);
    handLine->addWidget(thumbnail_);
    handLine->addWidget(status_);
    handLine->addStretch();

    handPage_ = picker({{"appearance_page_last", int(A::HandPageChoice::last)},
                        {"appearance_page_first", int(A::HandPageChoice::first)},
                        {"appearance_page_all", int(A::HandPageChoice::all)}},
                       140, uiText("appearance_hand_page"));
    handPosition_ = picker({{"appearance_pos_bottom_right", int(A::HandPosition::bottomRight)},
                            {"appearance_pos_bottom_left", int(A::HandPosition::bottomLeft)},
                            {"appearance_pos_top_right", int(A::HandPosition::topRight)},
                            {"appearance_pos_top_left", int(A::HandPosition::topLeft)},
                            {"appearance_pos_center", int(A::HandPosition::center)}},
                           140, uiText("appearance_hand_position"));
    auto* placeLine = new QHBoxLayout;
    placeLine->setSpacing(8);
    placeLine->addWidget(handPage_);
    placeLine->addWidget(handPosition_);
    placeLine->addStretch();

    auto* options = new QVBoxLayout;
    options->setSpacing(10);
    options->addWidget(heading);
    options->addWidget(
        new SignRow(uiText("appearance_visible"), uiText("appearance_visible_desc"), visible_));
    options->addWidget(new SignRow(uiText("appearance_qr"), uiText("appearance_qr_desc"), qr_));
    options->addWidget(
        new SignRow(uiText("appearance_page"), uiText("appearance_page_desc"), pageControls));
    options->addSpacing(4 - 10 + 4);
    options->addWidget(rule);
    options->addSpacing(4 - 10 + 4);
    options->addWidget(
        new SignRow(uiText("appearance_hand"), uiText("appearance_hand_desc"), hand_));
    options->addLayout(handLine);
    options->addWidget(new ui::TextLabel(uiText("appearance_hand_place"), {.size = 14}));
    options->addLayout(placeLine);
    options->addStretch();

    column_ = new StampPreviewColumn(m);
    auto* content = new QWidget;
    auto* columns = new QHBoxLayout(content);
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(20);
    // The stretch gives all spare width to the options; the preview column keeps its fixed width.
    columns->addLayout(options, 1);
    columns->addWidget(column_, 0, Qt::AlignTop | Qt::AlignLeft);
    columns_ = columns;
    options_ = options;

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ui::CardBox(content));

    // Connected only after the pickers are filled: adding the first item to an empty picker
    // changes its index, which would otherwise overwrite the stored setting with the first choice.
    connect(visible_, &QCheckBox::toggled, &m, &SignatureAppearanceModel::setVisible);
    connect(qr_, &QCheckBox::toggled, &m, &SignatureAppearanceModel::setQrCode);
    connect(hand_, &QCheckBox::toggled, &m, &SignatureAppearanceModel::handToggled);
    connect(draw_, &QPushButton::clicked, &m, &SignatureAppearanceModel::drawClicked);
    connect(page_, &QComboBox::currentIndexChanged, this,
            [this, &m] { m.setPage(A::PageChoice(page_->currentData().toInt())); });
    connect(handPage_, &QComboBox::currentIndexChanged, this,
            [this, &m] { m.setHandPage(A::HandPageChoice(handPage_->currentData().toInt())); });
    connect(handPosition_, &QComboBox::currentIndexChanged, this, [this, &m] {
        m.setHandPosition(A::HandPosition(handPosition_->currentData().toInt()));
    });
    connect(&m, &SignatureAppearanceModel::changed, this, [this] { refresh(); });
    refresh();
}

bool SignatureAppearanceCard::previewBeside() const {
    // The layout's direction is the only record of the arrangement, so this cannot differ from
    // what is on screen.
    return columns_->direction() == QBoxLayout::LeftToRight;
}

void SignatureAppearanceCard::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrange(event->size().width());
}

void SignatureAppearanceCard::arrange(int width) {
    // The page's scrolling column gives the card the window's width, not its minimum: side by
    // side needs the options' minimum, the gap and the preview's fixed width inside the card's
    // frame; below that the preview goes under the options. The choice depends on the width
    // alone, so it cannot swing back and forth.
    const int frame = layout()->minimumSize().width() - columns_->minimumSize().width();
    // With a frame of 32, options of 340, a gap of 20 and a preview of 300, the limit is 692: at
    // 692 the two stand side by side, at 691 the preview goes below.
    const int beside =
        frame + options_->minimumSize().width() + columns_->spacing() + column_->minimumWidth();
    const auto direction = width >= beside ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
    if (columns_->direction() != direction) columns_->setDirection(direction);
}

void SignatureAppearanceCard::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, as when a minimized window is restored;
    // the model is told only of shows made by the application.
    if (!event->spontaneous()) model_->comesOnScreen();
}

void SignatureAppearanceCard::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The status and rule colours are stored as resolved values, so they must be resolved again
    // when the palette changes.
    if (event->type() == QEvent::PaletteChange) refresh();
}

// Sets every control from the model, whatever changed, so it can be called at any time and as
// often as needed.
void SignatureAppearanceCard::refresh() {
    const SignatureAppearance& a = model_->appearance();
    for (auto [box, on] : {std::pair{visible_, a.visible}, std::pair{qr_, a.qrCode},
                           std::pair{hand_, a.handSignature}}) {
        // Without the blocker setChecked() would emit toggled and run the model's handlers as if
        // the user had clicked, the hand switch's included.
        const QSignalBlocker quiet(box);
        box->setChecked(on);
    }
    // The code is part of the stamp, so its switch is of use only while the stamp is shown.
    qr_->setEnabled(a.visible);
    choose(page_, int(a.page));
    choose(handPage_, int(a.handPage));
    choose(handPosition_, int(a.handPosition));
    pageNumberField_->setVisible(a.page == SignatureAppearance::PageChoice::number);
    auto* numberText = pageNumberField_->findChild<QLineEdit*>("pageNumberText");
    // A number being typed is not overwritten by a change that arrives meanwhile; the field's own
    // handler updates it when editing ends.
    if (!numberText->hasFocus()) numberText->setText(QLocale().toString(a.pageNumber));

    const QImage& hand = model_->hand();
    QPixmap thumbnail;
    if (!hand.isNull()) {
        // Scaled in device pixels and then marked with the same ratio: at ratio 2 the limit is 220
        // by 68, shown as 110 by 34, which keeps the strokes sharp.
        thumbnail = QPixmap::fromImage(hand.scaled(QSize(110, 34) * devicePixelRatioF(),
                                                   Qt::KeepAspectRatio, Qt::SmoothTransformation));
        thumbnail.setDevicePixelRatio(devicePixelRatioF());
    }
    // With no hand image the pixmap is null, which clears an earlier thumbnail.
    thumbnail_->setPixmap(thumbnail);
    status_->setText(uiText(hand.isNull() ? "appearance_hand_none" : "appearance_hand_ready"));
    // A fresh palette overrides only the role set on it; the other colours still come from the
    // parent.
    QPalette own;
    own.setColor(QPalette::WindowText,
                 (hand.isNull() ? ui::UI::orange : ui::UI::green).resolve(this));
    status_->setPalette(own);
    QPalette line;
    line.setColor(QPalette::Window, ui::UI::hairline.resolve(this));
    auto* rule = findChild<QWidget*>("appearanceRule");
    // A plain QWidget does not paint its Window colour by itself, so without this the rule would
    // be invisible.
    rule->setAutoFillBackground(true);
    rule->setPalette(line);
    column_->refresh();
}

}  // namespace tavremul::pages
