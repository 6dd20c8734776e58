#include "app/desk/pages/DeskListPage.h"

#include <QVBoxLayout>

#include "app/desk/manager/DeskManager.h"
#include "app/desk/pages/DeskAwaitingPage.h"
#include "app/desk/pages/DeskDetailPage.h"
#include "app/desk/pages/DeskRequestsPage.h"
#include "app/desk/pages/DeskUI.h"

namespace tavremul {

DeskListPage::Shown DeskListPage::choose(app::Page page, const DeskManager& hub,
                                         const DeskUI& model) {
    if (hub.clients().empty() || !hub.anyConnected()) return Shown::overview;
    if (model.detail()) return Shown::detail;
    if (page == app::Page::deskSent || page == app::Page::deskCompleted) return Shown::requests;
    return Shown::awaiting;
}

DeskListPage::DeskListPage(app::Page page, std::function<QWidget*()> overview, DeskManager* hub,
                           DeskUI* model, QWidget* parent)
    : QWidget(parent),
      page_(page),
      overview_(std::move(overview)),
      hub_(hub ? *hub : DeskManager::shared()),
      model_(model ? *model : DeskUI::shared()) {
    setObjectName(QStringLiteral("deskListPage"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    connect(&hub_, &DeskManager::revisionChanged, this, [this] { update(); });
    connect(&model_, &DeskUI::changed, this, [this] { update(); });
    update(true);
}

void DeskListPage::update(bool initial) {
    const Shown next = choose(page_, hub_, model_);
    if (!initial && next == shown_) return;
    // Set before the new page is made: making it may change the model (its lists start
    // loading), which calls here again.
    shown_ = next;
    QWidget* view = nullptr;
    switch (next) {
        case Shown::overview:
            view = overview_ ? overview_() : new QWidget();
            break;
        case Shown::detail:
            view = new DeskDetailPage(page_, &model_);
            break;
        case Shown::requests:
            view = new DeskRequestsPage(page_, &hub_, &model_);
            break;
        case Shown::awaiting:
            view = new DeskAwaitingPage(&hub_, &model_);
            break;
    }
    if (shown_ != next) {
        // A newer choice was made while this view was being made; that one is in place.
        view->deleteLater();
        return;
    }
    if (view_) {
        // The old view may be delivering the click that caused the change.
        layout()->removeWidget(view_);
        view_->hide();
        view_->deleteLater();
    }
    view_ = view;
    layout()->addWidget(view);
    view->show();
}

}  // namespace tavremul
