#pragma once

// The verification page of the main window: a drop area and buttons that bring in files or a
// folder, a line while a run is under way, and below them the last result: one document's card
// or a batch card, each with a button that saves a PDF report. It only presents; the work is
// done by the VerifyState it is given. GUI thread.

#include <QPointer>
#include <QWidget>

#include "app/pages/VerifyState.h"

namespace tavremul::ui {
class DropZone;
class TextLabel;
}  // namespace tavremul::ui

namespace tavremul::pages {

class VerifyPage : public QWidget {
    Q_OBJECT

public:
    // The drop area's height before the first result and once any result exists.
    static constexpr int emptyZoneHeight = 240;
    static constexpr int resultZoneHeight = 170;

    explicit VerifyPage(VerifyState& state, QWidget* parent = nullptr);

    ui::DropZone* dropZone() const { return dropZone_; }
    // The card now shown (a ResultCard or a BatchResultCard), or null.
    QWidget* resultView() const { return result_; }

private:
    void showResult();
    void showProgress();

    VerifyState& state_;
    ui::DropZone* dropZone_ = nullptr;
    ui::TextLabel* progress_ = nullptr;
    QWidget* resultArea_ = nullptr;
    QPointer<QWidget> result_;
};

}  // namespace tavremul::pages
