#pragma once

// The history page: every signing done by hand on the sign pages or by folder watch, newest
// first, grouped by day, with a search over file names and formats, a way to clear the whole
// history, and per row a button that shows the signed file in the file manager and one that
// verifies it. The page reloads whenever the history announces a change.

#include <QDate>
#include <QString>
#include <QWidget>
#include <filesystem>
#include <optional>
#include <vector>

#include "app/pages/StatusTone.h"
#include "foundation/Clock.h"
#include "records/SigningHistory.h"

class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace tavremul::pages {

namespace HistoryList {

using Entry = SigningHistory::Entry;

struct Day {
    QDate day;
    std::vector<Entry> entries;
};

// The entries whose file name (not its folder) or shown format contains the search, trimmed of
// spaces and tabs, ignoring case; an empty search keeps all. Order is kept.
std::vector<Entry> filtered(const std::vector<Entry>& entries, const QString& search);

// Groups by local day, in the order of each day's first entry; entries keep their order.
std::vector<Day> days(const std::vector<Entry>& entries);

// "Today", "Yesterday", else the day written "d MMMM yyyy, dddd" in Turkish or British English
// after the interface language.
QString dayName(const QDate& day, const QDate& today);

// What one row shows.
struct Row {
    bool exists = false;
    Tone tone = Tone::gray;
    QString title;   // the file name
    QString detail;  // "HH:mm · format[ · folder watch] · folder or missing"
    bool canReveal = false;
    bool canVerify = false;
};
Row row(const Entry& entry);

// Whether the page's verify button applies to this extension (any letter case).
bool verifiable(const std::filesystem::path& file);

}  // namespace HistoryList

class HistoryPage : public QWidget {
    Q_OBJECT

public:
    // `now` gives today and yesterday (the system clock when empty).
    explicit HistoryPage(WallClock now = {}, QWidget* parent = nullptr);
    ~HistoryPage() override;

    // The search text kept between showings of the page during one run. GUI thread.
    static QString& lastSearch();

    const std::vector<SigningHistory::Entry>& entries() const { return entries_; }
    QLineEdit* searchField() const { return search_; }
    QPushButton* clearButton() const { return clear_; }

    // Asks whether to clear the history (a small dialog); returns its window.
    QWidget* confirmClear();
    // Clears the history file and the page.
    void clear();
    // Loads the history again.
    void reload();

Q_SIGNALS:
    void reloaded();

private:
    void showList();

    WallClock now_;
    std::vector<SigningHistory::Entry> entries_;
    QLineEdit* search_ = nullptr;
    QPushButton* clear_ = nullptr;
    QVBoxLayout* list_ = nullptr;
    SigningHistory::ObserverId observer_ = 0;
};

}  // namespace tavremul::pages
