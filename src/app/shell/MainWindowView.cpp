#include "app/shell/MainWindowView.h"

#include <QHBoxLayout>
#include <QTimer>
#include <filesystem>

#include "app/desk/manager/DeskManager.h"
#include "app/desk/pages/DeskUI.h"
#include "app/shell/PageRouter.h"
#include "app/window/MainWindow.h"
#include "app/window/Tour.h"
#include "ui/Accessibility.h"

namespace tavremul::app {

namespace {

std::chrono::milliseconds& tourDelayNow() {
    static std::chrono::milliseconds delay = MainWindowView::tourDelay;
    return delay;
}

}  // namespace

void MainWindowView::setTourDelayForTesting(std::chrono::milliseconds delay) {
    tourDelayNow() = delay;
}

MainWindowView::MainWindowView(AppModel& model, CardMonitorBridge& monitor, QWidget* parent)
    : QWidget(parent), model_(model), monitor_(monitor), keys_(model) {
    setObjectName(QStringLiteral("main-window-view"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    build();
    // The focus stays where it was (the language picker, for one) in the new language.
    connect(&model_, &AppModel::languageRevisionChanged, this,
            [this] { ui::rebuildKeepingFocus(this, [this] { build(); }); });
    connect(&model_, &AppModel::pageChanged, this, [] { DeskUI::shared().closeDetail(); });
    connect(&DeskManager::shared(), &DeskManager::revisionChanged, this,
            &MainWindowView::deskChanged);
}

void MainWindowView::build() {
    // The old stack goes later: this may run from inside one of its own controls.
    for (QWidget* old : {static_cast<QWidget*>(sidebar_), static_cast<QWidget*>(pageHost_)}) {
        if (!old) continue;
        layout()->removeWidget(old);
        old->hide();
        old->deleteLater();
    }
    sidebar_ = new Sidebar(model_);
    pageHost_ = new PageHost(model_);
    auto* row = static_cast<QHBoxLayout*>(layout());
    row->addWidget(sidebar_);
    row->addWidget(pageHost_, 1);
}

void MainWindowView::windowAppeared() {
    keys_.setWindow(window());
    keys_.start();
    // Every opening reads the card, and so does every change of the reader list while the
    // window is open (the model starts no second read while one runs).
    model_.readCard();
    disconnect(readerWatch_);
    readerWatch_ = connect(&monitor_, &CardMonitorBridge::readersChanged, &model_,
                           [this] { model_.readCard(); });
    showTourOnFirstOpen();
    if (DeskManager::shared().isStarted()) DeskManager::shared().refreshAll();
}

void MainWindowView::windowDisappeared() {
    keys_.stop();
    disconnect(readerWatch_);
}

void MainWindowView::showTourOnFirstOpen() {
    std::error_code ec;
    if (std::filesystem::exists(Tour::seenMarker(), ec)) return;
    QTimer::singleShot(tourDelayNow(), this, [] {
        std::error_code error;
        if (std::filesystem::exists(Tour::seenMarker(), error)) return;
        QWidget* window = MainWindow::window();
        if (!window || !window->isVisible()) return;
        Tour::show();
    });
}

void MainWindowView::deskChanged() {
    const Page page = model_.page();
    if (isDeskList(page) && !PageRouter::isAvailable(page)) model_.setPage(Page::overview);
}

}  // namespace tavremul::app
