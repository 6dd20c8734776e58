#include "app/shell/PageHost.h"

#include <QVBoxLayout>

#include "app/shell/PageRouter.h"

namespace tavremul::app {

PageHost::PageHost(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 48, 40, 24);
    layout->setSpacing(0);
    connect(&model_, &AppModel::pageChanged, this, &PageHost::rebuild);
    connect(&model_, &AppModel::languageRevisionChanged, this, &PageHost::rebuild);
    rebuild();
}

void PageHost::rebuild() {
    if (view_) {
        layout()->removeWidget(view_);
        view_->hide();
        view_->deleteLater();
    }
    shown_ = model_.page();
    view_ = PageRouter::view(shown_);
    view_->setParent(this);
    static_cast<QVBoxLayout*>(layout())->addWidget(view_, 1);
    view_->show();
}

}  // namespace tavremul::app
