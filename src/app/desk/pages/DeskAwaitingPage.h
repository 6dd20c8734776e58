#pragma once

// The desk's main page: every envelope awaiting the user's signature on the linked desk sources,
// grouped by source and organisation and ordered by due date (an orange dot when due within 48
// hours or past), then the envelopes the user signs later, after someone else. It shows what the
// hub holds and redraws on every change of it; the only network work it starts is the hub's
// refresh. A click on an envelope opens its detail; each envelope's button opens it for signing
// on the source's own web site.

#include <QString>
#include <QWidget>
#include <chrono>
#include <functional>
#include <vector>

#include "desk/model/DeskEnvelopeModels.h"
#include "desk/model/DeskSource.h"
#include "foundation/Clock.h"

class QVBoxLayout;

namespace tavremul {

namespace ui {
class PageShell;
}

class DeskManager;
class DeskUI;

class DeskAwaitingPage : public QWidget {
    Q_OBJECT

public:
    using TimePoint = std::chrono::system_clock::time_point;

    // Due within this long from now (or already past): the orange dot.
    static constexpr std::chrono::seconds dueSoonWindow{172800};

    struct Group {
        DeskSource source;
        QString title;
        std::vector<EnvelopeSummary> rows;
    };

    // The shared hub and list model when null; the wall clock when `now` is empty.
    explicit DeskAwaitingPage(DeskManager* hub = nullptr, DeskUI* model = nullptr,
                              WallClock now = {}, QWidget* parent = nullptr);

    // Per linked source, one group per organisation in order of first appearance, rows by due
    // date (none last, stable).
    static std::vector<Group> awaitingGroups(const DeskManager& hub);
    // "<last update> · <count text>".
    static QString subtitle(const DeskManager& hub);
    static bool isDueSoon(const EnvelopeSummary& envelope, TimePoint now);

    bool isRefreshing() const { return refreshing_; }
    // Builds the page anew from the hub's state.
    void rebuild();

private:
    QWidget* awaitingRow(DeskSource source, const EnvelopeSummary& envelope);
    QWidget* turnRow(DeskSource source, const EnvelopeSummary& envelope);
    void refresh();

    DeskManager& hub_;
    DeskUI& model_;
    WallClock now_;
    QVBoxLayout* layout_ = nullptr;
    ui::PageShell* shell_ = nullptr;
    bool refreshing_ = false;
};

}  // namespace tavremul
