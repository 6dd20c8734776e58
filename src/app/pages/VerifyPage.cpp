/*
 * Builds the verification page once, then refreshes its result card and progress line whenever
 * VerifyState signals a change. User actions travel the other way: the drop zone, the folder
 * button and the cards' report callbacks all call the state, which holds the results. The page
 * keeps only a reference, so the state must outlive it.
 */
#include "app/pages/VerifyPage.h"

#include <QBoxLayout>

#include "app/pages/ResultCards.h"
#include "app/pages/Texts.h"
#include "ui/Buttons.h"
#include "ui/DropZone.h"
#include "ui/PageBlocks.h"
#include "ui/Text.h"

namespace tavremul::pages {

namespace {}  // namespace

VerifyPage::VerifyPage(VerifyState& state, QWidget* parent) : QWidget(parent), state_(state) {
    setObjectName(QStringLiteral("verify"));
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);

    // The callbacks capture the state's address, not the page, so they depend on the state's
    // lifetime alone.
    VerifyState* shared = &state_;
    dropZone_ = new ui::DropZone(
        {uiText("main_verify_drop"), uiText("main_drop_or"), uiText("main_choose_file")},
        {uiText("main_tag_pdf"), QStringLiteral(".p7s"), QStringLiteral(".xsig"),
         uiText("main_tag_opendocument"), uiText("main_tag_uyap")},
        state_.hasResult() ? resultZoneHeight : emptyZoneHeight,
        [shared] { shared->chooseFiles(); },
        [shared](const QStringList& paths) { shared->run(paths); });
    dropZone_->setObjectName(QStringLiteral("verifyDropZone"));
    column->addWidget(dropZone_);

    auto* folderButton =
        new ui::DialogButton(uiText("main_verify_folder"), [shared] { shared->chooseFolder(); });
    folderButton->setObjectName(QStringLiteral("verifyFolderButton"));
    column->addWidget(folderButton, 0, Qt::AlignLeft);

    progress_ = new ui::TextLabel(QString(), {.size = 13, .level = ui::TextLevel::secondary});
    progress_->setObjectName(QStringLiteral("verifyProgress"));
    column->addWidget(progress_);

    // A permanent container whose card is swapped by showResult(). While hidden it takes no room
    // or spacing in the column.
    resultArea_ = new QWidget;
    auto* resultLayout = new QVBoxLayout(resultArea_);
    resultLayout->setContentsMargins(0, 0, 0, 0);
    column->addWidget(resultArea_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(
        new ui::PageShell(uiText("main_verify_title"), uiText("main_verify_desc"), content, true));

    connect(&state_, &VerifyState::resultChanged, this, &VerifyPage::showResult);
    connect(&state_, &VerifyState::progressChanged, this, &VerifyPage::showProgress);
    // The state may already hold a result or be busy when the page is built, and no signal would
    // announce that, so both parts are drawn once by hand.
    showResult();
    showProgress();
}

void VerifyPage::showResult() {
    // Later, not now: a result may arrive while a card's own button is still on the stack (its
    // save panel runs a nested event loop).
    if (result_) {
        // Deletion waits for the event loop, so the old card is hidden at once to keep it from
        // showing beside its replacement.
        result_->hide();
        result_->deleteLater();
        // Cleared so that the area hides below when the state has neither a batch nor a single
        // result.
        result_ = nullptr;
    }
    // A batch is checked first and wins if both are present.
    if (state_.batch()) {
        result_ = new BatchResultCard(*state_.batch(), [this] { state_.saveReport(true); });
    } else if (const auto& single = state_.single()) {
        result_ = new ResultCard(single->result, QString::fromStdString(single->file),
                                 [this] { state_.saveReport(false); });
    }
    // Adding the card to the layout makes it a child of resultArea_, which then owns it.
    if (result_) resultArea_->layout()->addWidget(result_);
    resultArea_->setVisible(result_ != nullptr);
    if (state_.hasResult()) dropZone_->setZoneHeight(resultZoneHeight);
}

void VerifyPage::showProgress() {
    const bool busy = state_.isBusy();
    progress_->setVisible(busy);
    if (!busy) return;
    // With 3 of 12 done the counted text receives 3 and 12; a total of 0 selects the text without
    // numbers.
    progress_->setText(
        state_.progressTotal() > 0
            ? QString::fromStdString(localizedFormat("main_verify_in_progress_count",
                                                     state_.progressDone(), state_.progressTotal()))
            : uiText("main_verify_in_progress"));
}

}  // namespace tavremul::pages
