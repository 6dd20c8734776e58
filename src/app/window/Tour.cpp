/*
 * Shows a short introduction in a tool window, one step at a time. show supplies the first title,
 * a factory for the TourView and a callback that writes the seen marker. Keys and buttons lead to
 * the same next, back and close functions, so both behave alike. index_ is the only record of
 * progress: next and back change it, and showStep rebuilds the card, the buttons and the window
 * title from it.
 */
#include "app/window/Tour.h"

#include <QBoxLayout>
#include <QGraphicsOpacityEffect>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QShortcut>

#include "app/model/Marker.h"
#include "foundation/Localization.h"
#include "foundation/SupportFolder.h"
#include "ui/Buttons.h"
#include "ui/Shapes.h"
#include "ui/SymbolImage.h"
#include "ui/Text.h"
#include "ui/ToolWindow.h"
#include "ui/UI.h"

namespace tavremul::app {

namespace {

const QColor blue(47, 107, 255);
const QColor deepBlue(10, 63, 184);

QString tourText(const char* key) {
    return QString::fromStdString(localizedFormat(key));
}

// The step's symbol on its rounded gradient square, 84 × 84.
class StepIcon : public QWidget {
public:
    explicit StepIcon(ui::Symbol symbol) : symbol_(symbol) {
        setFixedSize(84, 84);
        // The icon has no spoken name; showStep gives the card one made of the step's title and
        // body.
        setAccessibleName(QString());
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QLinearGradient gradient(rect().topLeft(), rect().bottomRight());
        gradient.setColorAt(0, blue);
        gradient.setColorAt(1, deepBlue);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 22, 22);
        painter.fillPath(path, gradient);
        const QPixmap glyph = ui::symbolPixmap(symbol_, 40, Qt::white, devicePixelRatioF());
        // Centres the 40-wide glyph in the square: (84 − 40) / 2 = 22 on both axes.
        painter.drawPixmap((width() - 40) / 2, (height() - 40) / 2, glyph);
    }

private:
    ui::Symbol symbol_;
};

// The progress dots: the current step a 20-wide blue bar, the others 8-wide hairline dots.
class StepDots : public QWidget {
public:
    explicit StepDots(int current) : current_(current) {
        const int n = static_cast<int>(Tour::steps.size());
        // One 20-wide bar, n − 1 dots of 8 and n − 1 gaps of 8: four steps need 20 + 24 + 24 = 68.
        // paintEvent must use the same measures, or the last dot is cut off.
        setFixedSize(20 + (n - 1) * 8 + (n - 1) * 8, 8);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        qreal x = 0;
        for (int i = 0; i < static_cast<int>(Tour::steps.size()); ++i) {
            const qreal w = i == current_ ? 20 : 8;
            QPainterPath path;
            path.addRoundedRect(QRectF(x, 0, w, 8), 4, 4);
            painter.fillPath(path, i == current_ ? blue : ui::UI::hairline.resolve(this));
            // With step 1 current, the shapes start at 0, 16, 44 and 60, and the last one ends at
            // 68, the full width.
            x += w + 8;
        }
    }

private:
    int current_;
};

ui::TextLabel* centred(const QString& value, ui::TextStyle style) {
    auto* label = new ui::TextLabel(value, style);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    return label;
}

void bind(QWidget* owner, Qt::Key key, std::function<void()> action) {
    auto* shortcut = new QShortcut(QKeySequence(key), owner);
    // Works whichever widget in the window has the focus, which matters because the buttons are
    // replaced at each step.
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, owner, [action] { action(); });
}

}  // namespace

namespace Tour {

std::filesystem::path seenMarker() {
    return supportFolder() / "tanitim-goruldu";
}

QString stepText(int index) {
    // The index counts from zero, so index 0 is shown as step 1 of 4.
    return QString::fromStdString(
        localizedFormat("tour_step_of", std::to_string(index + 1), std::to_string(steps.size())));
}

QString windowTitle(int index) {
    return tourText("tour_window_title") + QStringLiteral(" \u2014 ") + stepText(index);
}

void show() {
    ui::ToolWindow::show(
        QString::fromLatin1(windowId), windowTitle(0), width, height, false,
        [](const ui::ToolWindow::CloseFunction& close) { return new TourView(close); },
        [] { Marker::write(seenMarker()); });
}

}  // namespace Tour

TourView::TourView(std::function<void()> close, QWidget* parent)
    : QWidget(parent), close_(std::move(close)) {
    setFixedSize(Tour::width, Tour::height);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addStretch(1);
    // card_ and buttons_ stay for the life of the view and only their contents change, so their
    // places in the column hold. The equal stretches around the card centre it vertically above
    // the rule.
    card_ = new QWidget;
    column->addWidget(card_, 0, Qt::AlignHCenter);
    column->addStretch(1);
    column->addWidget(new ui::HairlineRule);
    buttons_ = new QWidget;
    column->addWidget(buttons_);
    bind(this, Qt::Key_Left, [this] { back(); });
    bind(this, Qt::Key_Right, [this] { next(); });
    // Return (and Enter) is the main button's key on every step.
    bind(this, Qt::Key_Return, [this] { next(); });
    bind(this, Qt::Key_Enter, [this] { next(); });
    new ui::EscapeKey([this] { close_(); }, this);
    showStep();
}

void TourView::next() {
    // Reaching the last index closes instead of advancing, which keeps index_ inside the steps
    // array that showStep reads.
    if (index_ >= static_cast<int>(Tour::steps.size()) - 1) {
        close_();
        return;
    }
    ++index_;
    showStep();
}

void TourView::back() {
    if (index_ == 0) return;
    --index_;
    showStep();
}

void TourView::showStep() {
    const Tour::Step& step = Tour::steps[static_cast<std::size_t>(index_)];
    const bool last = index_ == static_cast<int>(Tour::steps.size()) - 1;

    // The card, made anew for each step.
    delete card_->layout();
    // Deleting a layout does not delete the widgets it arranged, so the old children are removed
    // here. Hiding them takes them off the screen at once, before their deferred deletion.
    for (QWidget* child : card_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        child->hide();
        child->deleteLater();
    }
    card_->setMaximumWidth(470);
    // Equal minimum and maximum fix the width, so the card does not change size between steps; the
    // side margins leave 470 − 72 = 398 for the text.
    card_->setMinimumWidth(470);
    // A widget takes a new layout only when it has none, hence the deletion of the old one above.
    auto* card = new QVBoxLayout(card_);
    card->setContentsMargins(36, 28, 36, 8);
    card->setSpacing(14);
    card->addWidget(new StepIcon(step.symbol), 0, Qt::AlignHCenter);
    auto* title = centred(tourText(step.title), {.size = 22, .weight = QFont::Bold});
    title->setObjectName(QStringLiteral("tour-title"));
    card->addWidget(title);
    auto* body = centred(tourText(step.body), {.size = 14});
    auto* dim = new QGraphicsOpacityEffect(body);
    dim->setOpacity(0.85);
    // The label takes ownership of the effect, which therefore goes away with the label at the
    // next step.
    body->setGraphicsEffect(dim);
    card->addWidget(body);
    card->addWidget(centred(tourText(step.place), {.size = 12, .level = ui::TextLevel::secondary}));
    card->addWidget(new StepDots(index_), 0, Qt::AlignHCenter);
    auto* counter =
        centred(Tour::stepText(index_), {.size = 12, .level = ui::TextLevel::secondary});
    counter->setObjectName(QStringLiteral("tour-counter"));
    card->addWidget(counter);
    card_->setAccessibleName(tourText(step.title) + QStringLiteral(". ") + tourText(step.body));

    // The buttons of this step.
    delete buttons_->layout();
    // The button just clicked can be among these children, with its handler still running, so it
    // must not be deleted on the spot; deleteLater waits for the event loop.
    for (QWidget* child : buttons_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        child->hide();
        child->deleteLater();
    }
    auto* row = new QHBoxLayout(buttons_);
    row->setContentsMargins(24, 14, 24, 16);
    row->setSpacing(10);
    // The last step has no Skip, as its main button closes the tour itself.
    if (!last) {
        auto* skip = new ui::DialogButton(tourText("tour_skip"), [this] { close_(); });
        skip->setObjectName(QStringLiteral("tour-skip"));
        row->addWidget(skip);
    }
    // Pushes Back and the main button to the right edge, leaving Skip on the left.
    row->addStretch(1);
    if (index_ > 0) {
        auto* previous = new ui::DialogButton(tourText("tour_back"), [this] { back(); });
        previous->setObjectName(QStringLiteral("tour-back"));
        row->addWidget(previous);
    }
    // Done needs no handler of its own, because next() closes on the last step.
    auto* main =
        new ui::DialogButton(tourText(last ? "tour_done" : "tour_next"), [this] { next(); });
    main->setObjectName(QStringLiteral("tour-next"));
    main->setProminent(true);
    row->addWidget(main);

    ui::ToolWindow::setTitle(QString::fromLatin1(Tour::windowId), Tour::windowTitle(index_));
}

}  // namespace tavremul::app
