/*
 * Opens secondary windows that are reused by id, and builds the widgets that fill them. One table,
 * shared by the ToolWindow functions, maps each id to its window: show adds the entry and the
 * window's close callback takes it out. The table has no lock, so these functions belong on one
 * thread. Inside a window, ToolWindowLayout frames the content, BoxGroup puts rows made by the box
 * functions into a card, and BoxNote trims the space of the BoxGroup just before it once both
 * stand in the same layout.
 */
#include "ui/ToolWindow.h"

#include <QBoxLayout>
#include <QEvent>
#include <QHash>
#include <QPointer>
#include <QScrollArea>

#include "ui/Accessibility.h"
#include "ui/HostWindow.h"
#include "ui/Layouts.h"
#include "ui/ScrollArea.h"
#include "ui/Text.h"
#include "ui/UI.h"

namespace tavremul::ui {

namespace {

// The tool windows open now, by id.
QHash<QString, QPointer<HostWindow>>& openWindows() {
    // A QPointer turns null when its window is destroyed, so a leftover entry can't hand out a
    // dangling pointer: value() then gives null, just as for an id that was never added.
    static QHash<QString, QPointer<HostWindow>> windows;
    return windows;
}

// The label of `boxInfo` and `boxLink`: 13, secondary, exactly 158 pixels wide.
TextLabel* infoLabel(const QString& text) {
    // The style leaves wraps at its default of true, so a label longer than the fixed width runs
    // onto more lines and the values beside the labels stay in one column.
    auto* label = new TextLabel(text, {.size = 13, .level = TextLevel::secondary});
    label->setFixedWidth(158);
    return label;
}

}  // namespace

QWidget* ToolWindow::show(const QString& id, const QString& title, int width, int height,
                          bool resizable, const ContentBuilder& content,
                          std::function<void()> onClose) {
    if (HostWindow* existing = openWindows().value(id)) {
        showAndActivate(existing);
        return existing;
    }
    auto* window = new HostWindow(
        Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint,
        [id, onClose = std::move(onClose)](HostWindow* closed) {
            // The entry goes only if it still names the window that closed, so a newer window
            // under the same id keeps its place. It goes before onClose runs, which lets onClose
            // call show with this id and get a new window.
            if (openWindows().value(id) == closed) openWindows().remove(id);
            if (onClose) onClose();
        });
    setAccessibleRole(window, QAccessible::Window);
    window->setWindowTitle(plainWindowTitle(title));
    // Registered before the content is built, so a builder that calls setTitle or window with this
    // id already finds the window.
    openWindows().insert(id, window);
    auto* layout = bareColumn(window, 0);
    // Both an empty builder and one that returns null are accepted; the window then opens with
    // nothing in it.
    if (QWidget* view = content ? content(window->closer()) : nullptr) layout->addWidget(view);
    if (resizable) {
        // The minimum is set before the resize, and Qt keeps a resize within it: a height of 300
        // opens at 360. A window of fixed size takes its height as given, so 300 stays 300.
        window->setMinimumSize(width, minimumHeight);
        window->resize(width, height);
    } else {
        window->setFixedSize(width, height);
    }
    // Comes after the sizing, because the centred position depends on the final size.
    centreOnScreen(window);
    showAndActivate(window);
    return window;
}

void ToolWindow::setTitle(const QString& id, const QString& title) {
    if (HostWindow* window = openWindows().value(id))
        window->setWindowTitle(plainWindowTitle(title));
}

QWidget* ToolWindow::window(const QString& id) {
    return openWindows().value(id);
}

ToolWindowLayout::ToolWindowLayout(const QString& title, const QString& subtitle, QWidget* main,
                                   const QList<QWidget*>& buttons, QWidget* parent)
    : QWidget(parent) {
    auto* layout = bareColumn(this, 0);

    // This layout has no widget of its own; its labels get their parent when addLayout below
    // attaches it to this widget's layout.
    auto* header = bareColumn(nullptr, 4, {28, 22, 28, 10});
    header->addWidget(new TextLabel(title, {.size = 22, .weight = QFont::Bold}));
    if (!subtitle.isEmpty())
        header->addWidget(new TextLabel(subtitle, {.size = 13, .level = TextLevel::secondary}));
    layout->addLayout(header);

    auto* body = new QWidget;
    auto* bodyLayout = bareColumn(body, 0, {28, 6, 28, 22});
    if (main) bodyLayout->addWidget(main);
    // Takes up the spare height when the content is shorter than the body, so that main stays at
    // the top instead of being stretched.
    bodyLayout->addStretch(1);
    // The only item with a stretch factor: extra window height goes to the body, while the header,
    // the rule and the buttons keep their own.
    layout->addWidget(verticalScrollArea(body), 1);

    layout->addWidget(new HairlineRule(0));

    auto* row = new QHBoxLayout;
    row->setContentsMargins(28, 14, 28, 16);
    row->setSpacing(10);
    row->addStretch(1);
    for (QWidget* button : buttons) row->addWidget(button, 0, Qt::AlignVCenter);
    layout->addLayout(row);
}

BoxGroup::BoxGroup(const QString& title, const QList<QWidget*>& rows, QWidget* parent)
    : QWidget(parent) {
    auto* layout = bareColumn(this, 8, {0, 0, 0, bottomSpace});
    // Without a title no label is added at all, so neither an empty line nor the 8 pixels of
    // spacing appear above the box.
    if (!title.isEmpty()) {
        auto* label = new TextLabel(
            title, {.size = 13, .weight = QFont::DemiBold, .level = TextLevel::secondary});
        label->setIndent(4);
        layout->addWidget(label);
    }
    // Has to exist before setRows, which uses box_ without a check.
    box_ = new CardSurface(10);
    setRows(rows);
    layout->addWidget(box_);
}

void BoxGroup::setRows(const QList<QWidget*>& rows) {
    box_->setRuledRows(rows, 16, {16, 11, 16, 11});
}

// Sets the bottom margin to an absolute value and keeps the other three, so repeating a call
// changes nothing further.
void BoxGroup::setBottomSpace(int pixels) {
    QMargins margins = layout()->contentsMargins();
    margins.setBottom(pixels);
    layout()->setContentsMargins(margins);
}

BoxNote::BoxNote(const QString& text, QWidget* parent) : QWidget(parent) {
    bareColumn(this, 0, {4, 0, 4, 20})
        ->addWidget(new TextLabel(text, {.size = 12, .level = TextLevel::secondary}));
}

// The note reaches 12 pixels up into the space a box leaves below itself, so that it stands 8
// pixels under the box it follows.
bool BoxNote::event(QEvent* event) {
    // The constructor can't know the note's neighbours. Qt sends Polish before the widget is first
    // shown, when it normally sits in its parent's layout.
    if (event->type() == QEvent::Polish && parentWidget() && parentWidget()->layout()) {
        QLayout* siblings = parentWidget()->layout();
        const int index = siblings->indexOf(this);
        // An index of -1 means the note is not directly in this layout, and 0 that nothing
        // precedes it. A spacer or nested layout before it has no widget, so the cast gives null
        // and the spacing stays.
        if (index > 0) {
            if (auto* group = dynamic_cast<BoxGroup*>(siblings->itemAt(index - 1)->widget()))
                group->setBottomSpace(BoxGroup::bottomSpace - 12);
        }
    }
    return QWidget::event(event);
}

// The row has no parent yet; whoever receives it must put it into a box or layout. The dot's cell
// is as high as its offset plus its diameter, 5 + 9 = 14, which lowers the dot towards the middle
// of the title's first line.
QWidget* boxStatus(DynamicColor color, const QString& title, const QString& detail) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(
        new ColorDot(color, {.diameter = 9, .left = 0, .top = 5, .width = 9, .height = 14}), 0,
        Qt::AlignTop);
    auto* texts = bareColumn(nullptr, 2);
    texts->addWidget(new TextLabel(title, {.size = 14}));
    if (!detail.isEmpty()) {
        auto* label = new TextLabel(detail, {.size = 12, .level = TextLevel::secondary});
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        texts->addWidget(label);
    }
    texts->addStretch(1);
    layout->addLayout(texts, 1);
    return row;
}

QWidget* boxRow(const QString& title, const QString& detail, QWidget* trailing) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* texts = bareColumn(nullptr, 2);
    // This stretch and the equal one after the texts centre them vertically beside a taller
    // trailing widget.
    texts->addStretch(1);
    auto* titleLabel = new TextLabel(title, {.size = 14});
    texts->addWidget(titleLabel);
    if (!detail.isEmpty())
        texts->addWidget(new TextLabel(detail, {.size = 12, .level = TextLevel::secondary}));
    texts->addStretch(1);
    layout->addLayout(texts, 1);
    // Without a trailing widget the gap is left out too, and the texts get the whole width.
    if (trailing) {
        nameRowControl(trailing, titleLabel, detail);
        layout->addSpacing(16);
        layout->addWidget(trailing, 0, Qt::AlignVCenter);
    }
    return row;
}

QWidget* boxInfo(const QString& label, const QString& value) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(infoLabel(label), 0, Qt::AlignTop);
    auto* valueLabel = new TextLabel(value, {.size = 13});
    valueLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Both labels are aligned to the top, so the name stays level with the first line of a value
    // that wraps.
    layout->addWidget(valueLabel, 1, Qt::AlignTop);
    return row;
}

QWidget* boxLink(const QString& label, const QString& address, const QString& shown) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(infoLabel(label), 0, Qt::AlignVCenter);
    // The address is captured by value because the click comes long after this function has
    // returned. The link opens the address even when it displays the other text.
    auto* link = new LinkLabel(shown.isEmpty() ? address : shown, {.size = 13},
                               [address] { openAddress(address); });
    layout->addWidget(link, 1, Qt::AlignVCenter);
    return row;
}

}  // namespace tavremul::ui
