#pragma once

// The page area of the main window: the view of the model's page, built anew whenever the page
// (or the interface language) changes, so that a page change replaces the page view and
// everything it owns. Padded 48 at the top, 40 at the sides and 24 at the bottom, the page at
// the top left.

#include <QPointer>
#include <QWidget>

#include "app/AppModel.h"

namespace tavremul::app {

class PageHost : public QWidget {
    Q_OBJECT

public:
    explicit PageHost(AppModel& model, QWidget* parent = nullptr);

    // The view shown now.
    QWidget* pageView() const { return view_; }
    Page page() const { return shown_; }

private:
    void rebuild();

    AppModel& model_;
    Page shown_ = Page::overview;
    QPointer<QWidget> view_;
};

}  // namespace tavremul::app
