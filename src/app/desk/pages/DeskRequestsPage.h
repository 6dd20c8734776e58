#pragma once

// The sent and the completed envelope pages: for every linked desk source one group with one
// page of its envelopes as the list model has read it (a loading, failure or empty line, or the
// rows and, when the list is longer than a page, a pager), under a search field that searches
// both sources when Return is pressed and, on the completed page, a role picker. A row opens the
// envelope's detail; a completed row also downloads the signed package. The page keeps no list
// state: loading, paging, searching and downloading are the list model's, and the page redraws
// whenever the model or the hub changes. GUI thread.

#include <QString>
#include <QWidget>
#include <cstdint>
#include <vector>

#include "app/desk/pages/DeskUI.h"
#include "app/model/Page.h"
#include "desk/model/DeskEnvelopeModels.h"
#include "desk/model/DeskSource.h"

class QHBoxLayout;
class QLineEdit;
class QVBoxLayout;

namespace tavremul {

namespace ui {
class SegmentedPicker;
}

class DeskManager;

class DeskRequestsPage : public QWidget {
    Q_OBJECT

public:
    // The values of the completed page's role picker, in the order of its segments.
    static const std::vector<QString>& roles();

    // What the pager of a list shows: the range "first–last of total" and which way it turns.
    struct PagerRange {
        std::int64_t first = 0;
        std::int64_t last = 0;  // not beyond the total
        std::int64_t total = 0;
        bool previous = false;
        bool next = false;
    };
    // From the server's numbers of `result` and the page the list model asked for. Numbers far
    // outside sense saturate instead of overflowing.
    static PagerRange pagerRange(const EnvelopePage& result, std::int64_t requested);

    // The shared hub and list model when null. Any page but the completed one is the sent page.
    explicit DeskRequestsPage(app::Page page, DeskManager* hub = nullptr, DeskUI* model = nullptr,
                              QWidget* parent = nullptr);

    bool isCompleted() const { return completed_; }
    QLineEdit* searchField() const { return search_; }
    // Null on the sent page.
    ui::SegmentedPicker* rolePicker() const { return picker_; }
    // The groups and the notice strip anew from the model and the hub.
    void rebuild();

private:
    QList<QWidget*> rows(DeskSource source);
    QWidget* sentRow(DeskSource source, const EnvelopeSummary& envelope);
    QWidget* completedRow(DeskSource source, const EnvelopeSummary& envelope);
    QWidget* pager(const DeskUI::ListKey& key, const EnvelopePage& result, std::int64_t requested);
    void updatePicker();

    app::Page page_;
    bool completed_;
    DeskManager& hub_;
    DeskUI& model_;
    QLineEdit* search_ = nullptr;
    ui::SegmentedPicker* picker_ = nullptr;
    QHBoxLayout* searchRow_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QWidget* dynamic_ = nullptr;  // the notice and the groups, built anew on every change
};

}  // namespace tavremul
