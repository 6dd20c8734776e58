/*
 * Shows the signing history as rows grouped by day, with a search field, buttons to reveal or
 * verify each file, and a confirmed way to clear it all. reload() copies the store's entries into
 * `entries_`, and showList() rebuilds the widgets from that copy and the search text: filtered()
 * first, then days(), then row() for each entry. Typing in the search field only runs showList(),
 * without reading the store again. Changes in the store arrive through an observer that passes
 * them to the GUI thread, and the destructor removes it.
 */
#include "app/pages/HistoryPage.h"

#include <QBoxLayout>
#include <QDateTime>
#include <QGraphicsOpacityEffect>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <algorithm>
#include <array>

#include "app/desktop/DesktopShare.h"
#include "app/model/GuiThread.h"
#include "app/pages/Texts.h"
#include "app/pages/VerifyState.h"
#include "foundation/Localization.h"
#include "foundation/Utf8.h"
#include "ui/Buttons.h"
#include "ui/ModalDialog.h"
#include "ui/PageBlocks.h"
#include "ui/Text.h"

namespace tavremul::pages {

namespace fs = std::filesystem;

namespace HistoryList {

namespace {

// The last path component only, so a search does not match the names of folders.
QString historyPageFileName(const Entry& entry) {
    return QString::fromStdString(fs::path(entry.output).filename().string());
}

QString formatName(const Entry& entry) {
    return QString::fromStdString(localizedFormat(entry.format));
}

// The result is in the local time zone, so both the grouping by day and the clock time in a row
// follow the user's zone, not UTC.
QDateTime localTime(std::chrono::system_clock::time_point time) {
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

// Letter case and diacritics folded for search, so a query typed without Turkish letters finds
// the names written with them and the other way round: "sozlesme" finds "Sözleşme", "ışık"
// finds "IŞIK", "imza" finds "İmza" and "Imza". Marks are taken off the decomposed form, so a
// name stored decomposed (as some file systems keep names) folds the same.
QString searchFold(const QString& text) {
    // Decomposing splits "ş" into "s" and a separate mark, which the loop can then drop. "Işık"
    // becomes "işık" in lower case and ends as "isik", the same as a query typed "isik".
    const QString decomposed = text.toLower().normalized(QString::NormalizationForm_D);
    QString folded;
    folded.reserve(decomposed.size());
    for (const QChar c : decomposed) {
        if (c.category() == QChar::Mark_NonSpacing) continue;  // ¸ ˘ ¨ and the dot of "İ"
        folded.append(c == QChar(0x0131) ? QChar(u'i') : c);   // dotless ı has no mark to drop
    }
    return folded;
}

}  // namespace

// Keeps the entries whose file name or format name contains the query, in their given order.
// Spaces and tabs are taken off the query's ends only; those inside it must match. A blank query
// returns everything.
std::vector<Entry> filtered(const std::vector<Entry>& entries, const QString& search) {
    QString query = search;
    while (!query.isEmpty() && (query.front() == u' ' || query.front() == u'\t'))
        query.remove(0, 1);
    while (!query.isEmpty() && (query.back() == u' ' || query.back() == u'\t')) query.chop(1);
    if (query.isEmpty()) return entries;
    query = searchFold(query);
    std::vector<Entry> result;
    for (const Entry& entry : entries) {
        if (searchFold(historyPageFileName(entry)).contains(query) ||
            searchFold(formatName(entry)).contains(query)) {
            result.push_back(entry);
        }
    }
    return result;
}

// Groups appear in the order in which their day is first met, and entries keep their order within
// a group; nothing is sorted by time. All groups are searched, so entries that are out of order
// still share a heading: days 5, 4, 5 give group 5 with two entries, then group 4 with one.
std::vector<Day> days(const std::vector<Entry>& entries) {
    std::vector<Day> groups;
    for (const Entry& entry : entries) {
        const QDate day = localTime(entry.time).date();
        auto group =
            std::find_if(groups.begin(), groups.end(), [&](const Day& g) { return g.day == day; });
        if (group == groups.end()) {
            groups.push_back({day, {entry}});
        } else {
            group->entries.push_back(entry);
        }
    }
    return groups;
}

// `today` is passed in so that the caller's clock decides what counts as today or yesterday. Other
// days are spelled out in the app's language, Turkish or else English, whatever the desktop's
// locale is.
QString dayName(const QDate& day, const QDate& today) {
    if (day == today) return uiText("history_today");
    if (day == today.addDays(-1)) return uiText("history_yesterday");
    const bool turkish = AppLanguage::resolved().code == "tr";
    const QLocale locale = turkish ? QLocale(QLocale::Turkish, QLocale::Turkey)
                                   : QLocale(QLocale::English, QLocale::UnitedKingdom);
    return locale.toString(day, QStringLiteral("d MMMM yyyy, dddd"));
}

// Judges by the last extension alone, without opening the file: "report.PDF" gives ".PDF", then
// "pdf", and is accepted. A name such as ".pdf" has no extension for std::filesystem and is
// refused.
bool verifiable(const fs::path& file) {
    static const std::array<std::string_view, 8> extensions = {"pdf", "p7s", "xsig", "odt",
                                                               "ods", "odp", "odg",  "udf"};
    std::string extension = file.extension().string();
    // Needed before substr(1), which throws on an empty view.
    if (extension.empty()) return false;
    extension = utf8::asciiLower(std::string_view(extension).substr(1));
    return std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
}

Row row(const Entry& entry) {
    Row row;
    const fs::path output(entry.output);
    std::error_code ec;
    // Looks at the disk each time a row is built. The overload with an error code does not throw,
    // so a path that cannot be examined counts as missing. An empty output is ruled out before it
    // becomes a question to the file system.
    row.exists = !entry.output.empty() && fs::exists(output, ec);
    row.tone = row.exists ? Tone::green : Tone::gray;
    row.title = historyPageFileName(entry);
    // Reads as time · format · folder, with the folder-watch note before the folder when the entry
    // came that way. A missing file shows the "missing" text in place of its folder.
    QString detail = localTime(entry.time).toString(QStringLiteral("HH:mm")) +
                     QStringLiteral(" · ") + formatName(entry);
    if (entry.route == SigningHistory::routeFolderWatch) {
        detail += QStringLiteral(" · ") + uiText("history_from_folder");
    }
    detail +=
        QStringLiteral(" · ") + (row.exists ? QString::fromStdString(output.parent_path().string())
                                            : uiText("history_missing"));
    row.detail = detail;
    row.canReveal = row.exists;
    row.canVerify = row.exists && verifiable(output);
    return row;
}

}  // namespace HistoryList

namespace {

QWidget* emptyRow(const QString& title, const QString& detail) {
    return new ui::RowContent(new ui::StatusDot(ui::UI::gray), title, detail);
}

QPushButton* smallButton(const QString& title) {
    auto* button = new QPushButton(title);
    button->setFont(ui::systemFont(12));
    return button;
}

}  // namespace

// One string shared by all pages of this process, so a page made later opens with the last search.
// It is returned by reference because the search field's handler writes to it.
QString& HistoryPage::lastSearch() {
    static QString search;
    return search;
}

HistoryPage::HistoryPage(WallClock now, QWidget* parent)
    : QWidget(parent),
      now_(now ? std::move(now) : WallClock([] { return std::chrono::system_clock::now(); })) {
    setObjectName(QStringLiteral("history"));
    // The remembered text goes in before textChanged is connected; restoring it therefore does not
    // call showList() before `list_` has been made.
    search_ = new QLineEdit(lastSearch());
    search_->setPlaceholderText(uiText("history_search"));
    search_->setAccessibleName(uiText("history_search"));
    search_->setClearButtonEnabled(true);
    search_->setMinimumWidth(260);
    search_->setMaximumWidth(320);
    clear_ = new QPushButton(uiText("history_clear"));
    connect(clear_, &QPushButton::clicked, this, [this] { confirmClear(); });

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(20);
    auto* bar = new QHBoxLayout;
    bar->addWidget(search_);
    bar->addStretch(1);
    bar->addWidget(clear_);
    column->addLayout(bar);
    auto* list = new QWidget;
    list_ = new QVBoxLayout(list);
    list_->setContentsMargins(0, 0, 0, 0);
    list_->setSpacing(20);
    column->addWidget(list);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ui::PageShell(uiText("history_title"), uiText("history_desc"), content));

    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
        lastSearch() = text;
        showList();
    });
    // The posted call may run after the page has been destroyed. The guarded pointer is null by
    // then and the reload is skipped, where a captured `this` would dangle.
    QPointer<HistoryPage> guard(this);
    observer_ = SigningHistory::addObserver([guard] {
        app::postToGuiThread([guard] {
            if (guard) guard->reload();
        });
    });
    // The first read comes after the observer is registered, so a change between the two steps is
    // not missed.
    reload();
}

HistoryPage::~HistoryPage() {
    SigningHistory::removeObserver(observer_);
}

void HistoryPage::reload() {
    entries_ = SigningHistory::entries();
    // The list is rebuilt before the signal, so receivers of reloaded() find the new rows in
    // place.
    showList();
    Q_EMIT reloaded();
}

void HistoryPage::showList() {
    // Depends on the whole history, not on the search: the button stays usable when the query
    // matches nothing, and clearing removes the hidden entries too.
    clear_->setEnabled(!entries_.empty());
    while (QLayoutItem* item = list_->takeAt(0)) {
        // takeAt() hands over the layout item but not its widget, so each is disposed of
        // separately. deleteLater() keeps the old widgets alive until control is back in the event
        // loop, in case one of them is still handling an event.
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    if (entries_.empty()) {
        list_->addWidget(
            new ui::SettingsGroup(uiText("history_group"),
                                  {emptyRow(uiText("history_none"), uiText("history_none_desc"))}));
        return;
    }
    const std::vector<SigningHistory::Entry> shown =
        HistoryList::filtered(entries_, search_->text());
    if (shown.empty()) {
        list_->addWidget(new ui::SettingsGroup(uiText("history_group"),
                                               {emptyRow(uiText("history_no_match"), QString())}));
        return;
    }
    // Taken from `now_` once per rebuild, so every heading is compared with the same date and a
    // replaced clock also governs "today".
    const QDate today =
        QDateTime::fromMSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch())
                .count())
            .date();
    for (const HistoryList::Day& day : HistoryList::days(shown)) {
        QList<QWidget*> rows;
        for (const SigningHistory::Entry& entry : day.entries) {
            const HistoryList::Row info = HistoryList::row(entry);
            auto* buttons = new QWidget;
            auto* line = new QHBoxLayout(buttons);
            line->setContentsMargins(0, 0, 0, 0);
            line->setSpacing(6);
            // Copied into both click handlers by value, because `entry` and `day` are gone once
            // the loops end, while the buttons live on.
            const fs::path output(entry.output);
            auto* reveal = smallButton(uiText("main_show_in_file_manager_mac"));
            reveal->setObjectName(QStringLiteral("reveal"));
            reveal->setEnabled(info.canReveal);
            connect(reveal, &QPushButton::clicked, this,
                    [output] { app::DesktopShare::showInFileManager(output); });
            auto* verify = smallButton(uiText("history_verify"));
            verify->setObjectName(QStringLiteral("verify"));
            verify->setEnabled(info.canVerify);
            connect(verify, &QPushButton::clicked, this,
                    [output] { VerifyState::shared().run(std::vector<fs::path>{output}); });
            line->addWidget(reveal);
            line->addWidget(verify);
            auto* row = new ui::RowContent(new ui::StatusDot(colorOf(info.tone)), info.title,
                                           info.detail, buttons);
            if (!info.exists) {
                // The row takes ownership of the effect. It fades the whole row, including its
                // buttons, which are already disabled for a missing file.
                auto* faded = new QGraphicsOpacityEffect(row);
                faded->setOpacity(0.6);
                row->setGraphicsEffect(faded);
            }
            rows.append(row);
        }
        list_->addWidget(new ui::SettingsGroup(HistoryList::dayName(day.day, today), rows));
    }
}

QWidget* HistoryPage::confirmClear() {
    // The dialog can outlive the page; its button then only closes the dialog.
    QPointer<HistoryPage> guard(this);
    return ui::ModalDialog::show(
        uiText("history_clear_title"), 420, [guard](ui::ModalDialog::CloseFunction close) {
            auto* cancel = new ui::DialogButton(uiText("win_cancel"), close);
            auto* clear = new ui::DialogButton(uiText("history_clear"), [guard, close] {
                if (guard) guard->clear();
                close();
            });
            clear->setProminent(true);
            clear->setDefault(true);
            clear->setObjectName(QStringLiteral("confirmClear"));
            auto* body = new ui::DialogBody(uiText("history_clear_title"),
                                            uiText("history_clear_body"), nullptr, {cancel, clear});
            new ui::EscapeKey(close, body);
            // Return goes through the button's own click, so the key and the mouse follow the same
            // path: clear, then close.
            new ui::ReturnKey([clear] { clear->click(); }, body);
            return body;
        });
}

void HistoryPage::clear() {
    SigningHistory::clear();
    // Emptied here as well, so the page shows the empty list at once instead of waiting for a
    // notice from the store.
    entries_.clear();
    showList();
}

}  // namespace tavremul::pages
