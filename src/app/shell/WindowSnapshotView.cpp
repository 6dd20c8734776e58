/*
 * Builds the sidebar and one page side by side in a temporary widget and grabs it as an image,
 * with the palette set on that widget alone.
 */
#include "app/shell/WindowSnapshotView.h"

#include <QApplication>
#include <QHBoxLayout>

#include "app/shell/PageHost.h"
#include "app/shell/Sidebar.h"

namespace tavremul::app {

WindowSnapshotView::WindowSnapshotView(AppModel& model, Page page, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(new Sidebar(model));
    row->addWidget(new PageHost(model, page), 1);
}

QImage WindowSnapshotView::render(AppModel& model, Page page, QSize size, ui::Appearance appearance,
                                  const std::function<void()>& settle) {
    WindowSnapshotView view(model, page);
    // Must be set before show(), which then lays out and polishes the widgets without a window
    // appearing.
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.setPalette(ui::paletteFor(appearance));
    view.setAutoFillBackground(true);
    view.resize(size);
    view.show();
    // Deliver what showing and resizing queued (layouts, palette and polish events).
    QCoreApplication::sendPostedEvents();
    if (settle) settle();
    // What settle ran may have changed the contents, so the layout is brought up to date before
    // the grab.
    if (view.layout()) view.layout()->activate();
    QImage image = view.grab().toImage();
    view.hide();
    return image;
}

}  // namespace tavremul::app
