#pragma once

// The desk's groups on the settings page: a one-line summary of the desk accounts that opens the
// connected-accounts page, and the five switches of the desk notification preferences, each
// saved at once through the hub. It keeps no state of its own: it is drawn again on every change
// the hub publishes. With no desk source configured it shows nothing.

#include <QWidget>

#include "app/desk/manager/DeskManager.h"
#include "app/model/AppModel.h"

class QVBoxLayout;

namespace tavremul {

class DeskSettingsGroups : public QWidget {
    Q_OBJECT

public:
    explicit DeskSettingsGroups(DeskManager& hub = DeskManager::shared(),
                                app::AppModel& model = app::AppModel::shared(),
                                QWidget* parent = nullptr);

    // "<site>: <state> · <site>: <state>" over the configured sources, the product's own first;
    // the state lower-cased by the rules of the interface language.
    static QString accountsSummary(const DeskManager& hub);

private:
    void rebuild();
    QWidget* toggle(const char* name, const char* titleKey, const char* detailKey,
                    bool NotificationPreferences::*flag);

    DeskManager& hub_;
    app::AppModel& model_;
    QVBoxLayout* groups_ = nullptr;
};

}  // namespace tavremul
