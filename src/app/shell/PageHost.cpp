#include "app/shell/PageHost.h"

#include <QVBoxLayout>

#include "app/shell/PageRouter.h"

namespace tavremul::app {

namespace {

void pad(QWidget* host) {
    auto* layout = new QVBoxLayout(host);
    layout->setContentsMargins(40, 48, 40, 24);
    layout->setSpacing(0);
}

}  // namespace

PageHost::PageHost(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    pad(this);
    connect(&model_, &AppModel::pageChanged, this, &PageHost::rebuild);
    rebuild();
}

PageHost::PageHost(AppModel& model, Page fixed, QWidget* parent) : QWidget(parent), model_(model) {
    pad(this);
    showPage(fixed);
}

void PageHost::rebuild() {
    showPage(model_.page());
}

void PageHost::showPage(Page page) {
    if (view_) {
        layout()->removeWidget(view_);
        view_->hide();
        view_->deleteLater();
    }
    shown_ = page;
    view_ = PageRouter::view(shown_, model_);
    view_->setParent(this);
    static_cast<QVBoxLayout*>(layout())->addWidget(view_, 1);
    view_->show();
}

}  // namespace tavremul::app
