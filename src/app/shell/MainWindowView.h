#pragma once

// The content of the main window: the sidebar, 232 wide, beside the page area. It is built
// anew, every page with its state, whenever the interface language changes, so every text is
// looked up again.
//
// While the window is on screen it runs the keyboard shortcuts, and it reads the card each time
// the window comes on screen and whenever the reader list changes; each appearance also
// refreshes the desk sources and, while the tour has never been seen, shows the tour 3.6 s
// later if the window is still visible then. A desk list page that stops being available
// gives way to the overview.

#include <QPointer>
#include <QWidget>
#include <chrono>

#include "app/model/AppModel.h"
#include "app/model/CardMonitorBridge.h"
#include "app/shell/PageHost.h"
#include "app/shell/ShortcutMonitor.h"
#include "app/shell/Sidebar.h"

namespace tavremul::app {

class MainWindowView : public QWidget {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds tourDelay{3600};

    MainWindowView(AppModel& model, CardMonitorBridge& monitor, QWidget* parent = nullptr);

    // Called by the window when it comes on screen and when it leaves it (minimising is
    // neither).
    void windowAppeared();
    void windowDisappeared();

    Sidebar* sidebar() const { return sidebar_; }
    PageHost* pageHost() const { return pageHost_; }
    ShortcutMonitor& keys() { return keys_; }

    // Tests wait less for the tour (every view from now on).
    static void setTourDelayForTesting(std::chrono::milliseconds delay);

private:
    // The sidebar and the page area, again.
    void build();
    void showTourOnFirstOpen();
    void deskChanged();

    AppModel& model_;
    CardMonitorBridge& monitor_;
    ShortcutMonitor keys_;
    QPointer<Sidebar> sidebar_;
    QPointer<PageHost> pageHost_;
    QMetaObject::Connection readerWatch_;
};

}  // namespace tavremul::app
