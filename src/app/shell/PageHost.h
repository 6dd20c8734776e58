#pragma once

// The page area of the main window: the view of the model's page, built anew whenever the page
// changes, so that a page change replaces the page view and everything it owns (the main window
// builds the whole area again when the language changes). Padded 48 at the top, 40 at the sides
// and 24 at the bottom, the page at the top left. A snapshot's page area shows one fixed page.

#include <QPointer>
#include <QWidget>

#include "app/model/AppModel.h"

namespace tavremul::app {

class PageHost : public QWidget {
    Q_OBJECT

public:
    explicit PageHost(AppModel& model, QWidget* parent = nullptr);
    // Always `fixed`, whatever the model's page.
    PageHost(AppModel& model, Page fixed, QWidget* parent = nullptr);

    // The view shown now.
    QWidget* pageView() const { return view_; }
    Page page() const { return shown_; }

private:
    void rebuild();
    void showPage(Page page);

    AppModel& model_;
    Page shown_ = Page::overview;
    QPointer<QWidget> view_;
};

}  // namespace tavremul::app
