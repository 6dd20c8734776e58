#pragma once

// The main window's layout for one fixed page, for pictures rendered off screen (the screen
// self-test): the sidebar, which marks the model's page as selected, beside the page area
// showing `page`. No minimum size, no language rebuild, no shortcuts or card reads. The
// self-test sets the model's page to the page it renders first.

#include <QImage>
#include <QSize>
#include <QWidget>
#include <functional>

#include "app/model/AppModel.h"
#include "app/model/Page.h"
#include "ui/Appearance.h"

namespace tavremul::app {

class WindowSnapshotView : public QWidget {
    Q_OBJECT

public:
    WindowSnapshotView(AppModel& model, Page page, QWidget* parent = nullptr);

    // Renders the layout for `page` at `size` in the given appearance, without ever showing a
    // window and without changing the application's appearance. `settle`, when given, runs while
    // the view is shown and before the picture is taken (to let the page's own work arrive).
    // GUI thread.
    static QImage render(AppModel& model, Page page, QSize size, ui::Appearance appearance,
                         const std::function<void()>& settle = {});
};

}  // namespace tavremul::app
