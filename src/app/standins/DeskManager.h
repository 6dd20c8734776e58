#pragma once

// STAND-IN until the desk hub is built (src/desk/manager): no desk source is configured and
// none is linked, so the desk pages are unavailable and the desk items stay hidden. Only what
// the shell calls.

#include <QObject>
#include <QString>
#include <map>
#include <memory>
#include <optional>

#include "desk/client/DeskSource.h"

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

    // One client per configured source (none yet).
    const std::map<DeskSource, std::shared_ptr<DeskClient>>& clients() const { return clients_; }
    std::shared_ptr<DeskClient> client(DeskSource /*source*/) const { return nullptr; }
    bool anyConnected() const { return false; }
    int awaitingTotal() const { return 0; }
    // Raised on every change of the desk state.
    int revision() const { return 0; }

Q_SIGNALS:
    void revisionChanged();

private:
    std::map<DeskSource, std::shared_ptr<DeskClient>> clients_;
};

}  // namespace tavremul
