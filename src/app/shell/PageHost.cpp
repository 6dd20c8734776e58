#include "app/shell/PageHost.h"

#include <QApplication>
#include <QPointer>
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
    // A page that goes while it holds the focus (its own action opened another page) hands it
    // to the new page's first focus stop: the focus must not end on no widget.
    QWidget* focus = QApplication::focusWidget();
    const bool hadFocus = view_ && focus && view_->isAncestorOf(focus);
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
    if (hadFocus) {
        QPointer<QWidget> view(view_);
        QMetaObject::invokeMethod(
            this,
            [view] {
                if (!view) return;
                for (QWidget* w = view->nextInFocusChain(); w && view->isAncestorOf(w);
                     w = w->nextInFocusChain()) {
                    if ((w->focusPolicy() & Qt::TabFocus) && w->isVisible() && w->isEnabled()) {
                        w->setFocus(Qt::OtherFocusReason);
                        return;
                    }
                }
            },
            Qt::QueuedConnection);
    }
}

}  // namespace tavremul::app
