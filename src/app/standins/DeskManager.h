#pragma once

// STAND-IN until the desk hub is built (src/desk/manager): no desk source is configured and
// none is linked, so the desk pages are unavailable and the desk items stay hidden. Only what
// the shell calls, and a seam through which tests give it a desk state (configured sources,
// linked or not, envelopes awaiting) to see the sidebar, the shortcuts and the tray follow.

#include <QObject>
#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "desk/client/DeskSource.h"
#include "foundation/Localization.h"

namespace tavremul {

class DeskClient;

class DeskManager : public QObject {
    Q_OBJECT

public:
    static DeskManager& shared() {
        static DeskManager* manager = new DeskManager();  // lives as long as the process
        return *manager;
    }

    // Starts the desk machinery once; stops it at quit.
    void start() {}
    void stop() {}
    // Refreshes every linked source; the main window asks for it each time it comes on screen.
    void refreshAll() {}

    // One client per configured source (none yet; under the test seam the configured sources,
    // without a client).
    const std::map<DeskSource, std::shared_ptr<DeskClient>>& clients() const { return clients_; }
    std::shared_ptr<DeskClient> client(DeskSource /*source*/) const { return nullptr; }
    bool anyConnected() const { return linked_; }
    int awaitingTotal() const { return linked_ ? awaiting_ : 0; }
    // Raised on every change of the desk state.
    int revision() const { return revision_; }

    // The tray's desk item: the awaiting count when the tray count is wanted and above zero.
    QString menuTitle() const {
        if (awaitingTotal() > 0 && menuCount_)
            return QString::fromStdString(
                localizedFormat("desk_tray_awaiting_count", std::to_string(awaitingTotal())));
        return QString::fromStdString(localizedFormat("desk_tray_awaiting"));
    }
    // What the tray's tooltip adds after the card status, if anything.
    std::optional<QString> tooltipSuffix() const {
        if (!anyConnected() || !menuCount_ || awaitingTotal() <= 0) return std::nullopt;
        if (awaitingTotal() == 1)
            return QString::fromStdString(localizedFormat("desk_awaiting_one"));
        return QString::fromStdString(
            localizedFormat("desk_awaiting_many", std::to_string(awaitingTotal())));
    }

    // Test seam: the desk state the shell sees, announced as a change.
    struct TestState {
        std::set<DeskSource> configured;
        bool linked = false;
        int awaiting = 0;
        bool menuCount = true;  // the notification preference "count in the tray"
    };
    void setStateForTesting(const TestState& state) {
        clients_.clear();
        for (DeskSource source : state.configured) clients_[source] = nullptr;
        linked_ = !state.configured.empty() && state.linked;
        awaiting_ = state.awaiting;
        menuCount_ = state.menuCount;
        ++revision_;
        Q_EMIT revisionChanged();
    }

Q_SIGNALS:
    void revisionChanged();

private:
    std::map<DeskSource, std::shared_ptr<DeskClient>> clients_;
    bool linked_ = false;
    int awaiting_ = 0;
    bool menuCount_ = true;
    int revision_ = 0;
};

}  // namespace tavremul
