/*
 * Builds the subscription page from the usage statistics and the desk's client list. content()
 * reads both and lays out fresh widgets, and render() wraps them in a page shell that takes the
 * place of the previous one. managed_ ties the two ends together: content() stores whether there
 * were clients, and the desk's revision handler renders again only when that answer has changed.
 * Counters and quota therefore show the values read at the last build.
 */
#include "app/support/SubscriptionPage.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLocale>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>

#include "app/desk/manager/DeskManager.h"
#include "app/model/AppModel.h"
#include "app/support/Referral.h"
#include "foundation/Localization.h"
#include "records/UsageStatistics.h"
#include "ui/Buttons.h"
#include "ui/PageBlocks.h"
#include "ui/Text.h"
#include "ui/UI.h"

namespace tavremul::app {

namespace {

// Plain digits without group separators, whatever the locale: 1234 gives "1234".
QString decimal(std::int64_t value) {
    return QString::number(static_cast<qlonglong>(value));
}

// The signing counters of the left group, in order: the row title (a key, or "PDF" as it
// stands) and the counter.
struct Counter {
    const char* title;
    const char* key;
};
constexpr Counter signedCounters[] = {
    {"win_stats_erecete", "erecete"},    {"PDF", "pdf"},
    {"win_stats_word", "word"},          {"win_stats_excel", "excel"},
    {"win_stats_presentation", "sunum"}, {"win_stats_image", "resim"},
    {"win_stats_archive", "arsiv"},      {"win_stats_other_files", "diger"},
};
// The second key has the same value as Referral::counterKey, so this row shows the shares
// ReferralView counts; the two must change together.
constexpr Counter otherCounters[] = {
    {"win_stats_verification", "dogrulama"},
    {"win_stats_referral", "tavsiye"},
};

QWidget* counterRow(const Counter& counter) {
    auto* value = new ui::TextLabel(counterText(UsageStatistics::value(counter.key)),
                                    {.size = 14, .weight = QFont::DemiBold, .wraps = false});
    value->setObjectName(QStringLiteral("counter-") + QLatin1String(counter.key));
    // An empty widget of no size fills the leading place, where the package rows have their status
    // dot.
    auto* leading = new QWidget;
    leading->setFixedSize(0, 0);
    return new ui::RowContent(leading, ui::localizedText(counter.title), QString(), value);
}

// offKey is the text for an inactive package. It is a parameter because the two packages word that
// state differently, one as none and the other as available.
QWidget* packageRow(bool on, const char* title, const char* detail, const char* offKey) {
    auto* state =
        new ui::TextLabel(ui::localizedText(on ? "win_stats_active" : offKey),
                          {.size = 14, .level = ui::TextLevel::secondary, .wraps = false});
    return new ui::RowContent(new ui::StatusDot(on ? ui::UI::green : ui::UI::gray, 10),
                              ui::localizedText(title), ui::localizedText(detail), state);
}

QWidget* quotaView(const Quota& quota) {
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("quota"));
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(16, 12, 16, 12);
    column->setSpacing(10);

    auto* line = new QHBoxLayout;
    // The used count goes in uncapped, so beyond the limit the text shows the real number while
    // the remaining count stays at 0. The percentage beside it can pass 100 in the same way.
    auto* usage =
        new ui::TextLabel(QString::fromStdString(localizedFormat(
                              "win_stats_quota_usage", quota.used, Quota::limit, quota.remaining)),
                          {.size = 14});
    usage->setObjectName(QStringLiteral("quota-usage"));
    auto* percent =
        new ui::TextLabel(decimal(quota.percent) + QStringLiteral(" %"),
                          {.size = 14, .level = ui::TextLevel::secondary, .wraps = false});
    percent->setObjectName(QStringLiteral("quota-percent"));
    line->addWidget(usage, 1);
    line->addWidget(percent, 0, Qt::AlignRight | Qt::AlignTop);
    column->addLayout(line);

    column->addWidget(new QuotaBar(quota));

    const char* note = quota.state == Quota::State::full   ? "win_stats_quota_full"
                       : quota.state == Quota::State::near ? "win_stats_quota_90"
                                                           : "win_stats_quota_note";
    auto* noteLabel =
        new ui::TextLabel(ui::localizedText(note), {.size = 12, .level = ui::TextLevel::secondary});
    noteLabel->setObjectName(QStringLiteral("quota-note"));
    column->addWidget(noteLabel);
    return view;
}

}  // namespace

// Multiplying before dividing keeps the percentage meaningful in integers, and the division rounds
// down. If the limit were 200, 199 used would give 99 percent and 1 remaining, so 100 is not shown
// before the quota is full.
Quota Quota::of(std::int64_t used) {
    Quota quota;
    quota.used = used;
    quota.remaining = std::max<std::int64_t>(limit - used, 0);
    quota.percent = used * 100 / limit;
    // Full is tested first because a full quota also passes the test for near. With a limit of
    // 200, near would run from 180 to 199.
    quota.state = used >= limit            ? State::full
                  : used >= limit * 9 / 10 ? State::near
                                           : State::normal;
    return quota;
}

// Counts calendar days in local time, not spans of 24 hours: installed at 23:50 and viewed at
// 00:10 the next day gives 1. An install date later than today, as after the clock was set back,
// gives 0, and so does an invalid date.
std::int64_t daysSinceInstall(std::chrono::system_clock::time_point installed, QDate today) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(installed.time_since_epoch()).count();
    const QDate day = QDateTime::fromSecsSinceEpoch(seconds).date();
    if (!day.isValid() || !today.isValid()) return 0;
    return std::max<std::int64_t>(day.daysTo(today), 0);
}

// Groups digits by the default locale, so 1234567 reads "1,234,567" in US English; if the locale
// yields nothing, the plain digits are used.
QString counterText(std::int64_t value) {
    const QString shown = QLocale().toString(static_cast<qlonglong>(value));
    return shown.isEmpty() ? decimal(value) : shown;
}

// The value is capped at the limit so the filled part cannot grow wider than the track. tint_ is
// left unset in the normal state, and painting then falls back to the accent colour.
QuotaBar::QuotaBar(const Quota& quota, QWidget* parent)
    : QWidget(parent), value_(std::min(quota.used, Quota::limit)) {
    if (quota.state == Quota::State::full) tint_ = ui::UI::red;
    if (quota.state == Quota::State::near) tint_ = ui::UI::orange;
    setObjectName(QStringLiteral("quota-bar"));
    setFixedHeight(6);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void QuotaBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF track(rect());
    // Half the height as radius, 3 for the fixed 6 pixels, rounds the ends into half circles.
    const qreal radius = track.height() / 2;
    QColor trackColour = ui::SystemColor::secondaryLabel.resolve(this);
    // Scales the colour's own opacity instead of replacing it: a label colour with alpha 0.6 ends
    // up at 0.21.
    trackColour.setAlphaF(trackColour.alphaF() * 0.35f);
    painter.setBrush(trackColour);
    painter.drawRoundedRect(track, radius, radius);
    if (value_ <= 0) return;
    QRectF filled = track;
    // The width is the used share of the track: a quarter of the limit on a 400 pixel track fills
    // 100 pixels.
    filled.setWidth(track.width() * static_cast<qreal>(value_) / Quota::limit);
    painter.setBrush(tint_.value_or(ui::SystemColor::accent).resolve(this));
    painter.drawRoundedRect(filled, radius, radius);
}

// The desk is kept by reference and must outlive the page. The layout has to exist before
// render(), which adds the first shell to it. Passing this as context ends the connection when the
// page is destroyed.
SubscriptionPage::SubscriptionPage(DeskManager& desk, QWidget* parent)
    : QWidget(parent), desk_(desk) {
    setObjectName(QStringLiteral("subscription"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    render();
    // The desk hub changes often (every refresh); the page is built again only when the manage
    // button comes or goes, so a refresh never throws the reader back to the top.
    connect(&desk_, &DeskManager::revisionChanged, this, [this] {
        if (!desk_.clients().empty() != managed_) render();
    });
}

void SubscriptionPage::render() {
    auto* shell = new ui::PageShell(ui::localizedText("sub_title"), ui::localizedText("sub_desc"),
                                    content(), true);
    if (shell_) {
        layout()->replaceWidget(shell_, shell);
        // replaceWidget only changes the layout, and the old shell would stay a child of the page.
        // Deleting it later lets any event still being handled inside it finish first.
        shell_->deleteLater();
    } else {
        layout()->addWidget(shell);
    }
    shell_ = shell;
}

QWidget* SubscriptionPage::content() {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);

    QWidget* manage = nullptr;
    // Stored on every build so that the revision handler compares the desk with what is on screen.
    managed_ = !desk_.clients().empty();
    // Without clients manage stays null and the plan row is built with no button.
    if (managed_) {
        auto* button = new ui::DialogButton(ui::localizedText("sub_manage"), [] {
            AppModel::shared().setPage(Page::connectedAccounts);
        });
        button->setProminent(true);
        button->setObjectName(QStringLiteral("sub-manage"));
        manage = button;
    }
    column->addWidget(new ui::SettingsGroup(
        ui::localizedText("sub_group_plan"),
        {new ui::RowContent(new ui::StatusDot(ui::UI::green, 10),
                            ui::localizedText("win_stats_plan_free"),
                            ui::localizedText("win_stats_plan_desc"), manage)}));

    column->addWidget(new ui::SettingsGroup(
        ui::localizedText("sub_group_packages"),
        {packageRow(UsageStatistics::flag("abone_kurumsal", true), "win_stats_corporate",
                    "sub_corporate_desc", "win_stats_none"),
         packageRow(UsageStatistics::flag("abone_bireysel", false), "win_stats_individual",
                    "sub_individual_desc", "win_stats_available")}));

    column->addWidget(new ui::SettingsGroup(ui::localizedText("sub_group_quota"),
                                            {quotaView(Quota::of(UsageStatistics::quotaUsed()))}));

    const auto installed = UsageStatistics::installDate();
    // The same conversion to local time as in daysSinceInstall, so the date shown and the day
    // count agree. The pattern is fixed, giving "05.03.2026" in every language.
    const QDateTime installedAt = QDateTime::fromSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::seconds>(installed.time_since_epoch()).count());
    auto* heading = new ui::TextLabel(
        ui::localizedText("sub_group_usage") + QStringLiteral(" · ") +
            QString::fromStdString(
                localizedFormat("win_stats_subtitle",
                                installedAt.toString(QStringLiteral("dd.MM.yyyy")).toStdString(),
                                daysSinceInstall(installed, QDate::currentDate()))),
        {.size = 13, .weight = QFont::DemiBold, .level = ui::TextLevel::secondary});
    heading->setObjectName(QStringLiteral("usage-heading"));
    heading->setContentsMargins(4, 6, 0, 0);
    column->addWidget(heading);
    column->addSpacing(-6);

    QList<QWidget*> signedRows;
    for (const Counter& counter : signedCounters) signedRows << counterRow(counter);
    QList<QWidget*> otherRows;
    for (const Counter& counter : otherCounters) otherRows << counterRow(counter);
    auto* recommend =
        new ui::DialogButton(ui::localizedText("main_recommend"), [] { openReferral(); });
    recommend->setObjectName(QStringLiteral("sub-recommend"));
    auto* leading = new QWidget;
    leading->setFixedSize(0, 0);
    otherRows << new ui::RowContent(leading, ui::localizedText("sub_refer"),
                                    ui::localizedText("sub_refer_desc"), recommend);

    auto* groups = new QHBoxLayout;
    groups->setSpacing(16);
    // Equal stretch gives both groups the same width, and the top alignment keeps the shorter one
    // at its own height.
    groups->addWidget(new ui::SettingsGroup(ui::localizedText("win_stats_signed"), signedRows), 1,
                      Qt::AlignTop);
    groups->addWidget(new ui::SettingsGroup(ui::localizedText("win_stats_other"), otherRows), 1,
                      Qt::AlignTop);
    column->addLayout(groups);
    return content;
}

}  // namespace tavremul::app
