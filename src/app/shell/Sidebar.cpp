#include "app/shell/Sidebar.h"

#include <QBoxLayout>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>

#include "app/shell/PageRouter.h"
#include "app/shell/TrayItem.h"
#include "app/window/KeyboardShortcuts.h"
#include "app/window/SiteLinks.h"
#include "foundation/Localization.h"
#include "ui/Buttons.h"
#include "ui/ScrollArea.h"
#include "ui/Shapes.h"
#include "ui/SymbolImage.h"
#include "ui/Text.h"
#include "ui/UI.h"

namespace tavremul::app {

namespace {

QString sidebarText(std::string_view key) {
    return QString::fromStdString(localizedFormat(key));
}

struct RowSpec {
    Page page;
    ui::Symbol symbol;
};

// The rows in their groups, top to bottom.
const RowSpec overviewRow{Page::overview, "house.fill"};
const RowSpec signatureRows[] = {
    {Page::signPDF, "pencil"},
    {Page::signFile, "doc.fill"},
    {Page::verify, "checkmark.shield.fill"},
    {Page::history, "clock.arrow.circlepath"},
};
const RowSpec toolRows[] = {{Page::documentTools, "wrench.fill"}};
const RowSpec deskRows[] = {
    {Page::deskAwaiting, "doc.fill"},
    {Page::deskSent, "paperplane.fill"},
    {Page::deskCompleted, "checkmark"},
    {Page::connectedAccounts, "link"},
};
const RowSpec lowerRows[] = {
    {Page::subscription, "creditcard.fill"},  {Page::settings, "slider.horizontal.3"},
    {Page::help, "questionmark.circle.fill"}, {Page::support, "exclamationmark.bubble.fill"},
    {Page::about, "info.circle.fill"},
};

// Set on the rows while the sidebar is compact.
constexpr const char* compactProperty = "sidebarCompact";

// A widget with a layout of fixed margins around one child.
QWidget* padded(QWidget* child, QMargins margins) {
    auto* box = new QWidget;
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(margins);
    layout->setSpacing(0);
    layout->addWidget(child);
    return box;
}

// The product logo: the application's icon beside its name, 36 high.
class Logo : public QWidget {
public:
    Logo() {
        setFixedHeight(36);
        setAccessibleName(QStringLiteral("Tavremul"));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(10);
        auto* icon = new QWidget;
        icon->setFixedSize(36, 36);
        icon->installEventFilter(this);
        icon_ = icon;
        row->addWidget(icon);
        auto* word = new ui::TextLabel(QStringLiteral("Tavremul"),
                                       {.size = 21, .weight = QFont::Bold, .wraps = false});
        word->setAccessibleName(QString());
        row->addWidget(word, 1);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == icon_ && event->type() == QEvent::Paint) {
            QPainter painter(icon_);
            TrayItem::icon().paint(&painter, icon_->rect());
            return true;
        }
        return false;
    }

private:
    QWidget* icon_ = nullptr;
};

// The web site link: a globe and the site's host name, in the secondary colour.
class SiteLink : public QAbstractButton {
public:
    SiteLink() {
        setText(SiteLinks::siteHost());
        setAccessibleName(sidebarText("site_open_website"));
        setToolTip(Sidebar::siteAddress());
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        ui::activateOnReturn(this);
        connect(this, &QAbstractButton::clicked, this,
                [] { ui::openAddress(Sidebar::siteAddress()); });
    }
    QSize sizeHint() const override {
        const QFontMetrics metrics(ui::systemFont(12));
        return {11 + 6 + metrics.horizontalAdvance(QAbstractButton::text()) + 4,
                std::max(metrics.height(), 14)};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor colour = ui::SystemColor::secondaryLabel.resolve(this);
        const int y = (height() - 11) / 2;
        painter.drawPixmap(0, y, ui::symbolPixmap("globe", 11, colour, devicePixelRatioF()));
        painter.setFont(ui::systemFont(12));
        painter.setPen(colour);
        painter.drawText(QRect(17, 0, width() - 17, height()), Qt::AlignVCenter | Qt::AlignLeft,
                         QAbstractButton::text());
        if (hasFocus()) ui::drawFocusRing(painter, this, QRectF(rect()).adjusted(1, 1, -1, -1), 2);
    }
};

// Below this height the sidebar packs itself closer: less space above the logo and the
// headings, no subtitle, closer rows, so that at the smallest window the rows fit without a
// row cut under the card line.
constexpr int compactBelow = 700;

// Switches the sidebar between its roomy and its compact layout as its height changes.
class CompactWhenLow : public QObject {
public:
    CompactWhenLow(QWidget* sidebar, QVBoxLayout* stack, QWidget* subtitle)
        : QObject(sidebar), sidebar_(sidebar), stack_(stack), subtitle_(subtitle) {
        sidebar->installEventFilter(this);
    }

    void apply() {
        const bool compact = sidebar_->height() < compactBelow;
        if (compact == compact_) return;
        compact_ = compact;
        stack_->setContentsMargins(16, compact ? 6 : 48, 16, compact ? 0 : 4);
        subtitle_->setVisible(!compact);
        for (auto* row : sidebar_->findChildren<SidebarRow*>()) {
            row->setProperty(compactProperty, compact);
            row->updateGeometry();
        }
        if (auto* rule = sidebar_->findChild<QWidget*>(QStringLiteral("sidebar-rule")))
            rule->layout()->setContentsMargins(10, compact ? 6 : 14, 10, compact ? 6 : 10);
        for (QWidget* heading : sidebar_->findChildren<QWidget*>(QStringLiteral("sidebar-heading")))
            heading->layout()->setContentsMargins(12, compact ? 4 : 16, 0, compact ? 2 : 4);
    }
    bool compact() const { return compact_; }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize) apply();
        return false;
    }

private:
    QWidget* sidebar_;
    QVBoxLayout* stack_;
    QWidget* subtitle_;
    bool compact_ = false;
};

// The column inside the scroll view: as tall as the view at least, so that the stretch pushes
// the lower part to the bottom; the view scrolls when the window is lower than the content.
class Column : public QWidget {
public:
    QSize minimumSizeHint() const override { return {0, layout()->minimumSize().height()}; }
};

}  // namespace

SidebarRow::SidebarRow(Page page, ui::Symbol symbol, const QString& title, int badge,
                       QWidget* parent)
    : QAbstractButton(parent), page_(page), symbol_(symbol), title_(title), badge_(badge) {
    setObjectName(
        QStringLiteral("sidebar-") +
        QLatin1String(rawValue(page).data(), static_cast<qsizetype>(rawValue(page).size())));
    setText(title);
    setFocusPolicy(Qt::TabFocus);
    // The rows are one group of radio buttons to assistive technology, the selected one
    // checked; the arrow keys move between them. Only the model's page checks a row.
    setCheckable(true);
    setAutoExclusive(true);
    ui::activateOnReturn(this);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(
        badge >= 1 ? title + QStringLiteral(" (") + badgeText(badge) + QLatin1Char(')') : title);
    const QString shortcut = KeyboardShortcuts::shortcutText(page);
    setToolTip(shortcut.isEmpty() ? title : title + QStringLiteral("  ") + shortcut);
}

QString SidebarRow::badgeText(int badge) {
    return badge > 99 ? QStringLiteral("99+") : QString::number(badge);
}

void SidebarRow::setSelected(bool selected) {
    if (selected_ == selected) return;
    selected_ = selected;
    // Open the group for a moment: an exclusive group keeps its checked row checked.
    setAutoExclusive(false);
    setChecked(selected);
    setAutoExclusive(true);
    update();
}

void SidebarRow::nextCheckState() {
    // A click asks the model for the page; the row is checked when the model has changed it.
}

QSize SidebarRow::sizeHint() const {
    const QFontMetrics metrics(ui::systemFont(14, QFont::DemiBold));
    // A low window packs the rows closer (see the sidebar's compact layout).
    const int pad = property(compactProperty).toBool() ? 4 : 8;
    return {12 + 16 + 12 + metrics.horizontalAdvance(title_) + 12,
            pad + std::max(18, metrics.height()) + pad};
}

QFont SidebarRow::titleFont() const {
    // The title at 14 points, or smaller down to 12 where a long one ("Connected Accounts")
    // would not fit the row whole; only below that is it shortened.
    const int room = std::max(0, titleRight() - titleLeft);
    for (int size = 14; size > 12; --size) {
        const QFont font = ui::systemFont(size, selected_ ? QFont::DemiBold : QFont::Normal);
        if (QFontMetrics(font).horizontalAdvance(title_) <= room) return font;
    }
    return ui::systemFont(12, selected_ ? QFont::DemiBold : QFont::Normal);
}

int SidebarRow::titleRight() const {
    int right = width() - 12;
    if (badge_ >= 1) {
        const QFont font = ui::systemFont(11, QFont::DemiBold);
        right -= std::max(18, QFontMetrics(font).horizontalAdvance(badgeText(badge_)) + 10) + 6;
    }
    return right;
}

QSize SidebarRow::minimumSizeHint() const {
    return {12 + 16 + 12 + 24 + 12, sizeHint().height()};
}

void SidebarRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF shape = QRectF(rect());
    if (selected_ || isDown()) {
        QPainterPath background;
        background.addRoundedRect(shape, 8, 8);
        painter.fillPath(background, ui::UI::hairline.resolve(this));
    }
    if (hasFocus()) ui::drawFocusRing(painter, this, shape.adjusted(2, 2, -2, -2), 6);
    const QColor colour = palette().color(QPalette::WindowText);
    int x = 12;
    const int centre = height() / 2;
    // The symbol at 15 pixels in its 16 × 16 frame.
    painter.drawPixmap(x, centre - 8, ui::symbolPixmap(symbol_, 15, colour, devicePixelRatioF()));
    x += 16 + 12;

    int right = width() - 12;
    if (badge_ >= 1) {
        const QString label = badgeText(badge_);
        const QFont font = ui::systemFont(11, QFont::DemiBold);
        const int w = std::max(18, QFontMetrics(font).horizontalAdvance(label) + 10);
        const QRectF capsule(right - w, centre - 9, w, 18);
        QPainterPath path;
        path.addRoundedRect(capsule, 9, 9);
        painter.fillPath(path, ui::UI::red.resolve(this));
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(capsule, Qt::AlignCenter, label);
        right -= w + 6;
    }

    const QFont font = titleFont();
    painter.setFont(font);
    painter.setPen(colour);
    const QRect titleBox(x, 0, std::max(0, right - x), height());
    painter.drawText(titleBox, Qt::AlignVCenter | Qt::AlignLeft,
                     QFontMetrics(font).elidedText(title_, Qt::ElideRight, titleBox.width()));
}

Sidebar::Sidebar(AppModel& model, DeskManager& desk, QWidget* parent)
    : QWidget(parent), model_(model), desk_(desk) {
    setObjectName(QStringLiteral("sidebar"));
    setFixedWidth(columnWidth);

    auto* column = new Column;
    auto* stack = new QVBoxLayout(column);
    stack->setContentsMargins(16, 48, 16, 4);
    stack->setSpacing(2);
    stack->addWidget(padded(new Logo, {8, 0, 0, 6}));
    auto* subtitle = new ui::TextLabel(sidebarText("main_sidebar_subtitle"),
                                       {.size = 12, .level = ui::TextLevel::secondary});
    subtitle->setObjectName(QStringLiteral("sidebar-subtitle"));
    QWidget* subtitleBox = padded(subtitle, {10, 0, 0, 16});
    stack->addWidget(subtitleBox);
    upper_ = new QVBoxLayout;
    upper_->setSpacing(2);
    stack->addLayout(upper_);
    stack->addStretch(1);
    QWidget* rule = padded(new ui::HairlineRule, {10, 14, 10, 10});
    rule->setObjectName(QStringLiteral("sidebar-rule"));
    stack->addWidget(rule);
    lower_ = new QVBoxLayout;
    lower_->setSpacing(2);
    stack->addLayout(lower_);

    // The card's status line and the site link stay in sight below the rows, also when a low
    // window scrolls the rows.
    auto* footer = new QWidget;
    auto* foot = new QVBoxLayout(footer);
    foot->setContentsMargins(16, 4, 16, 16);
    foot->setSpacing(2);
    status_ = new QWidget;
    foot->addWidget(status_);
    foot->addWidget(padded(new SiteLink, {10, 8, 0, 0}), 0, Qt::AlignLeft);

    auto* area = new QScrollArea;
    area->setFocusPolicy(Qt::NoFocus);  // its rows are the tab stops
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A window too low for every row shows the scroll bar, so the rows below are found.
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    ui::useThinScrollBar(area);
    area->setWidget(column);
    // Both transparent (setWidget turns the column's filling on), so the sidebar's own fill shows.
    area->viewport()->setAutoFillBackground(false);
    column->setAutoFillBackground(false);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(area, 1);
    outer->addWidget(footer);

    compactor_ = new CompactWhenLow(this, stack, subtitleBox);
    buildRows();
    showStatus();
    connect(&model_, &AppModel::pageChanged, this, &Sidebar::showSelection);
    connect(&model_, &AppModel::changed, this, &Sidebar::showStatus);
    connect(&desk_, &DeskManager::revisionChanged, this, &Sidebar::buildRows);
}

QList<SidebarRow*> Sidebar::rows() const {
    QList<SidebarRow*> out;
    for (const auto& row : rows_)
        if (row) out << row.data();
    return out;
}

SidebarRow* Sidebar::row(Page page) const {
    for (SidebarRow* r : rows())
        if (r->page() == page) return r;
    return nullptr;
}

QStringList Sidebar::headings() const {
    return headings_;
}

QString Sidebar::statusText() const {
    return statusText_;
}

QString Sidebar::siteAddress() {
    return SiteLinks::url(SiteLinks::Page::index, AppLanguage::resolved().code);
}

void Sidebar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), ui::UI::sidebarFill.resolve(this));
}

void Sidebar::buildRows() {
    // Old rows go later: this may run from inside a row's own click.
    for (QLayout* layout : {static_cast<QLayout*>(upper_), static_cast<QLayout*>(lower_)}) {
        while (QLayoutItem* item = layout->takeAt(0)) {
            if (QWidget* widget = item->widget()) {
                widget->hide();
                widget->deleteLater();
            }
            delete item;
        }
    }
    rows_.clear();
    headings_.clear();

    const auto addRow = [this](QVBoxLayout* into, const RowSpec& spec, int badge = 0) {
        if (!PageRouter::isAvailable(spec.page)) return;
        auto* row = new SidebarRow(spec.page, spec.symbol, sidebarText(titleKey(spec.page)), badge);
        row->setProperty(compactProperty,
                         compactor_ && static_cast<CompactWhenLow*>(compactor_)->compact());
        connect(row, &QAbstractButton::clicked, this,
                [this, page = spec.page] { model_.setPage(page); });
        into->addWidget(row);
        rows_ << row;
    };
    // A heading shows only when one of its pages is available.
    const auto addHeading = [this](const char* key, std::initializer_list<Page> pages) {
        bool any = false;
        for (Page page : pages) any = any || PageRouter::isAvailable(page);
        if (!any) return;
        auto* heading = new ui::TextLabel(sidebarText(key), {.size = 11,
                                                             .weight = QFont::DemiBold,
                                                             .level = ui::TextLevel::secondary,
                                                             .wraps = false});
        const bool compact = compactor_ && static_cast<CompactWhenLow*>(compactor_)->compact();
        QWidget* box = padded(heading, {12, compact ? 4 : 16, 0, compact ? 2 : 4});
        box->setObjectName(QStringLiteral("sidebar-heading"));
        upper_->addWidget(box);
        headings_ << heading->text();
    };

    addRow(upper_, overviewRow);
    addHeading("main_nav_group_signature",
               {Page::signPDF, Page::signFile, Page::verify, Page::history});
    for (const RowSpec& spec : signatureRows) addRow(upper_, spec);
    addHeading("main_nav_group_tools", {Page::documentTools});
    for (const RowSpec& spec : toolRows) addRow(upper_, spec);
    addHeading("desk_nav_group", {Page::connectedAccounts});
    for (const RowSpec& spec : deskRows)
        addRow(upper_, spec, spec.page == Page::deskAwaiting ? desk_.awaitingTotal() : 0);
    for (const RowSpec& spec : lowerRows) addRow(lower_, spec);
    showSelection();
}

void Sidebar::showSelection() {
    for (SidebarRow* row : rows()) row->setSelected(row->page() == model_.page());
}

void Sidebar::showStatus() {
    const AppModel::SidebarStatus status = model_.sidebarStatus();
    statusText_ = status.text;
    delete status_->layout();
    for (QWidget* child : status_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        child->hide();
        child->deleteLater();
    }
    auto* row = new QHBoxLayout(status_);
    row->setContentsMargins(10, 10, 0, 0);
    row->setSpacing(8);
    row->addWidget(new ui::ColorDot(status.color,
                                    {.diameter = 8, .left = 0, .top = 4, .width = 8, .height = 12}),
                   0, Qt::AlignTop);
    auto* label = new ui::TextLabel(status.text, {.size = 12, .level = ui::TextLevel::secondary});
    label->setObjectName(QStringLiteral("sidebar-status"));
    row->addWidget(label, 1, Qt::AlignTop);
}

}  // namespace tavremul::app
