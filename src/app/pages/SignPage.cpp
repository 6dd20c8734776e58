#include "app/pages/SignPage.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QKeySequence>
#include <QPainter>
#include <QProgressBar>
#include <QScrollArea>
#include <QShortcut>
#include <QTimer>
#include <algorithm>

#include "app/pages/PlainGroup.h"
#include "app/pages/SignModel.h"
#include "app/pages/SignableFileTypes.h"
#include "app/pages/SignatureAppearanceCard.h"
#include "app/pages/Texts.h"
#include "app/window/KeyboardShortcuts.h"
#include "ui/Buttons.h"
#include "ui/DropZone.h"
#include "ui/Layouts.h"
#include "ui/PageBlocks.h"
#include "ui/Shapes.h"
#include "ui/Text.h"
#include "ui/UI.h"

namespace fs = std::filesystem;

namespace tavremul::pages {

namespace {

// Takes a piece off the page later, not now: the piece may hold the button or the drop zone
// whose action changed the list and is still on the stack.
template <typename T>
void retire(QPointer<T>& piece) {
    if (!piece) return;
    piece->hide();
    piece->deleteLater();
    piece = nullptr;
}

ui::DynamicColor colorOf(SignResultRow::Kind kind) {
    switch (kind) {
        case SignResultRow::Kind::ok:
            return ui::UI::green;
        case SignResultRow::Kind::partial:
            return ui::UI::orange;
        case SignResultRow::Kind::failed:
            break;
    }
    return ui::UI::red;
}

// The empty page: the drop zone and the table of what can be signed.
QWidget* emptyPage(SignPageModel& model, QPointer<ui::DropZone>& zone) {
    const bool pdf = model.pdf();
    SignModel* files = &model.files();
    auto* page = new QWidget;
    auto* layout = ui::bareColumn(page, 16);
    const QStringList tags =
        pdf ? QStringList{uiText("main_tag_pdf")}
            : QStringList{uiText("main_tag_word"),       uiText("main_tag_excel"),
                          uiText("main_tag_powerpoint"), uiText("main_tag_opendocument"),
                          uiText("main_tag_uyap"),       uiText("main_tag_image"),
                          uiText("main_tag_archive"),    uiText("main_tag_any_file")};
    zone = new ui::DropZone(
        {uiText(pdf ? "main_sign_pdf_drop" : "main_sign_file_drop"), uiText("main_drop_or"),
         uiText(pdf ? "main_sign_pdf_choose" : "main_choose_file")},
        tags, SignPage::dropZoneHeight, [files, pdf] { files->choose(pdf); },
        [files, pdf](const QStringList& paths) {
            QList<QUrl> urls;
            for (const QString& path : paths) urls << QUrl::fromLocalFile(path);
            files->add(pdf, urls);
        });
    zone->setObjectName(QStringLiteral("signDropZone"));
    layout->addWidget(zone);
    const QList<SignableType> types =
        pdf ? QList<SignableType>{{uiText("types_pdf_documents"), QStringLiteral(".pdf"),
                                   uiText("types_pdf_pades_desc")}}
            : SignableFileTypes::files();
    layout->addWidget(
        new PlainGroup(uiText(pdf ? "main_signable_pdf" : "main_signable_files"), types));
    return page;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ElidedName

ElidedName::ElidedName(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {
    setFont(ui::systemFont(14));
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setToolTip(text_);
    setAccessibleName(text_);
}

QString ElidedName::shownText() const {
    return fontMetrics().elidedText(text_, Qt::ElideRight, width());
}

QSize ElidedName::sizeHint() const {
    return {fontMetrics().horizontalAdvance(text_) + 1, fontMetrics().height() + 2};
}

QSize ElidedName::minimumSizeHint() const {
    return {0, sizeHint().height()};
}

void ElidedName::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shownText());
}

// ---------------------------------------------------------------------------------------------
// SignFileCard

SignFileCard::SignFileCard(SignPageModel& model, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("signFileCard"));
    auto* inner = new QWidget;
    auto* layout = ui::bareColumn(inner, 8);
    auto* top = new QHBoxLayout;
    top->setContentsMargins(0, 0, 0, 0);
    heading_ = new ui::TextLabel(model.countTitle(), {.size = 16, .weight = QFont::DemiBold});
    top->addWidget(heading_, 1);
    SignModel* files = &model.files();
    const bool pdf = model.pdf();
    auto* clear = new ui::DialogButton(uiText("main_clear"), [files, pdf] { files->clear(pdf); });
    clear->setObjectName(QStringLiteral("signClear"));
    clear_ = clear;
    top->addWidget(clear_, 0, Qt::AlignVCenter);
    layout->addLayout(top);
    const QStringList names = model.listedFileNames();
    for (int i = 0; i < names.size(); ++i) {
        const QUrl& url = model.list().at(i);
        // A file signed by an earlier run says so; one that cannot be signed says why, in red,
        // as soon as it is listed rather than after the PIN.
        auto* label = new ElidedName(
            model.isSigned(url) ? uiText("main_sign_file_done", names[i].toStdString()) : names[i]);
        label->setProperty("signed", model.isSigned(url));
        names_ << label;
        layout->addWidget(label);
        if (const auto problem = model.problemOf(url)) {
            auto* reason = new ui::StatusLine(ui::UI::red, *problem);
            reason->setObjectName(QStringLiteral("signFileProblem"));
            layout->addWidget(reason);
        }
    }
    if (const auto more = model.moreFilesLine()) {
        more_ = new ui::TextLabel(*more, {.size = 14, .level = ui::TextLevel::secondary});
        more_->setObjectName(QStringLiteral("signMoreFiles"));
        layout->addWidget(more_);
    }
    auto* outer = ui::bareColumn(this, 0);
    outer->addWidget(new ui::CardBox(inner));
    setWorking(model.run().working());
}

void SignFileCard::setWorking(bool working) {
    clear_->setEnabled(!working);
}

// ---------------------------------------------------------------------------------------------
// SignResultCard

SignResultCard::SignResultCard(SignPageModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("signResultCard"));
    auto* inner = new QWidget;
    auto* layout = ui::bareColumn(inner, 12);
    layout->addWidget(
        new ui::TextLabel(uiText("main_result"), {.size = 16, .weight = QFont::DemiBold}));
    auto* rows = new QWidget;
    rowsLayout_ = ui::bareColumn(rows, 6);
    layout->addWidget(rows);
    progress_ = new ui::TextLabel(QString(), {.size = 13, .level = ui::TextLevel::secondary});
    progress_->setObjectName(QStringLiteral("signProgress"));
    layout->addWidget(progress_);
    summary_ = new ui::TextLabel(QString(), {.size = 13, .weight = QFont::Medium});
    summary_->setObjectName(QStringLiteral("signSummary"));
    layout->addWidget(summary_);

    buttons_ = new QWidget;
    auto* row = new QHBoxLayout(buttons_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    SignPageModel* owner = &model_;
    show_ = new ui::DialogButton(uiText("main_show_in_file_manager_mac"),
                                 [owner] { owner->showOutputs(); });
    show_->setObjectName(QStringLiteral("signShow"));
    email_ = new ui::DialogButton(uiText("main_send_email"), [owner] { owner->emailOutputs(); });
    email_->setObjectName(QStringLiteral("signEmail"));
    row->addWidget(show_);
    row->addWidget(email_);
    row->addStretch(1);
    layout->addWidget(buttons_);

    auto* outer = ui::bareColumn(this, 0);
    outer->addWidget(new ui::CardBox(inner));
    refresh();
}

QWidget* SignResultCard::lastLine() const {
    if (progress_->isVisibleTo(this)) return progress_;
    if (summary_->isVisibleTo(this)) return buttons_->isVisibleTo(this) ? buttons_ : summary_;
    if (shownRows_ > 0) return rowsLayout_->itemAt(shownRows_ - 1)->widget();
    return progress_->parentWidget();
}

void SignResultCard::refresh() {
    const SignRun& run = model_.run();
    // A new run starts with fewer rows than are shown: the old lines go.
    if (run.rows().size() < shownRows_) {
        while (QLayoutItem* item = rowsLayout_->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        shownRows_ = 0;
    }
    for (; shownRows_ < run.rows().size(); ++shownRows_) {
        const SignResultRow& row = run.rows()[shownRows_];
        auto* line =
            new ui::StatusLine(colorOf(row.kind), row.title, row.detail.value_or(QString()));
        line->setObjectName(QStringLiteral("signResultRow"));
        line->setProperty("kind", static_cast<int>(row.kind));
        rowsLayout_->addWidget(line);
    }
    const bool working = run.working();
    progress_->setVisible(working && run.total() > 0);
    if (working && run.total() > 0) {
        const int at = std::min(run.done() + 1, run.total());
        progress_->setText(uiText("main_sign_progress", std::to_string(at),
                                  std::to_string(run.total()), run.current().toStdString()));
    }
    // A finished run ends with its totals, so that a long list need not be counted by eye.
    const SignRun::Summary counts = run.summary();
    summary_->setVisible(!working && !run.rows().isEmpty());
    summary_->setText(uiText("main_sign_summary", std::to_string(counts.signedFiles),
                             std::to_string(counts.failed),
                             std::to_string(counts.withoutTimestamp)));
    buttons_->setVisible(!working && !run.outputs().empty());
}

// ---------------------------------------------------------------------------------------------
// SignPage

SignPage::SignPage(SignPageModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    const bool pdf = model_.pdf();
    setObjectName(pdf ? QStringLiteral("signPDF") : QStringLiteral("signFile"));

    auto* content = new QWidget;
    content_ = ui::bareColumn(content, 16);
    auto* layout = ui::bareColumn(this, 0);
    shell_ = new ui::PageShell(uiText(pdf ? "main_sign_pdf_title" : "main_sign_file_title"),
                               uiText(pdf ? "main_sign_pdf_desc" : "main_sign_file_desc"), content,
                               true);
    layout->addWidget(shell_, 1);

    // The action bar: a rule, then the format picker, the progress and the sign button.
    actionBar_ = new QWidget;
    actionBar_->setObjectName(QStringLiteral("signActionBar"));
    actionBar_->setMaximumWidth(ui::PageShell::maxColumnWidth);
    auto* bar = ui::bareColumn(actionBar_, 12);
    bar->setContentsMargins(0, 0, 0, 0);
    bar->addWidget(new ui::HairlineRule);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(
        new ui::TextLabel(uiText("main_signature_format"),
                          {.size = 14, .level = ui::TextLevel::secondary, .wraps = false}));
    picker_ = new QComboBox;
    picker_->setObjectName(QStringLiteral("signFormat"));
    picker_->setMinimumWidth(pickerMinimumWidth);
    picker_->setAccessibleName(uiText("main_signature_format"));
    row->addWidget(picker_);
    row->addStretch(1);
    progress_ = new QProgressBar;
    progress_->setObjectName(QStringLiteral("signProgressBar"));
    progress_->setRange(0, 0);  // a run's progress is shown per file in the result card
    progress_->setTextVisible(false);
    progress_->setFixedWidth(progressWidth);
    row->addWidget(progress_);
    SignPageModel* owner = &model_;
    signButton_ = new ui::DialogButton(uiText("main_sign"), [owner] { owner->sign(); });
    signButton_->setObjectName(QStringLiteral("signButton"));
    signButton_->setProminent(true);
    signButton_->setMinimumWidth(72);
    const QList<QKeySequence> keys =
        app::KeyboardShortcuts::keys(app::KeyboardShortcuts::Action::sign);
    if (!keys.isEmpty())
        signButton_->setToolTip(uiText("main_sign") + QStringLiteral("  ") +
                                keys.front().toString(QKeySequence::NativeText));
    for (const QKeySequence& key : keys) {
        auto* shortcut = new QShortcut(key, this);
        connect(shortcut, &QShortcut::activated, signButton_, [this] {
            if (signButton_->isEnabled() && signButton_->isVisible()) model_.sign();
        });
    }
    row->addWidget(signButton_);
    bar->addLayout(row);
    layout->addWidget(actionBar_);

    // Ctrl+O chooses files for this page (the main window's shortcut monitor answers it first).
    auto* open = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_O), this);
    connect(open, &QShortcut::activated, this, [this] { model_.files().choose(model_.pdf()); });

    connect(picker_, &QComboBox::activated, this,
            [this](int index) { model_.setFormatIndex(index); });
    connect(&model_, &SignPageModel::formatIndexChanged, this, &SignPage::refreshActionBar);
    connect(&model_.files(),
            model_.pdf() ? &SignModel::pdfFilesChanged : &SignModel::otherFilesChanged, this,
            &SignPage::buildContent);
    connect(&model_.run(), &SignRun::changed, this, &SignPage::refreshRun);
    // The file card shows which files are signed and why a file cannot be: it follows the
    // checks and the end of a run.
    connect(&model_, &SignPageModel::fileStatesChanged, this, &SignPage::buildContent);
    connect(&model_.run(), &SignRun::changed, this, [this] {
        if (!model_.run().working() && wasWorking_) buildContent();
        wasWorking_ = model_.run().working();
    });
    buildContent();
}

void SignPage::buildContent() {
    // Take everything out; the pieces that stay are put back in order below.
    while (QLayoutItem* item = content_->takeAt(0)) delete item;
    retire(empty_);
    retire(fileCard_);

    const QList<QUrl>& list = model_.list();
    if (list.isEmpty()) {
        retire(appearance_);
        retire(result_);
        appearanceFile_ = QUrl();
        empty_ = emptyPage(model_, dropZone_);
        content_->addWidget(empty_);
        content_->addStretch(1);
        actionBar_->setVisible(false);
        return;
    }
    fileCard_ = new SignFileCard(model_);
    content_->addWidget(fileCard_);
    if (model_.pdf()) {
        // A new editor whenever another file comes first: it shows that file's pages.
        if (appearanceFile_ != list.front()) {
            retire(appearance_);
            appearanceFile_ = list.front();
            appearance_ = new SignatureAppearanceCard(
                fs::path(QFile::encodeName(appearanceFile_.toLocalFile()).toStdString()));
        }
        content_->addWidget(appearance_);
    }
    if (!result_) result_ = new SignResultCard(model_);
    content_->addWidget(result_);
    content_->addStretch(1);
    actionBar_->setVisible(true);
    refreshRun();
}

void SignPage::refreshRun() {
    const SignRun& run = model_.run();
    if (result_) {
        result_->refresh();
        result_->setVisible(run.visible());
        // On the PDF page the editor stands between the sign button and the result card: while
        // a run works, its newest line is kept in view, and when it ends its summary (and the
        // buttons), clear of the action bar below the scrolling area.
        if (run.visible() && !run.rows().isEmpty() && shell_->scrollArea()) {
            QTimer::singleShot(
                0, result_.data(), [card = result_.data(), area = shell_->scrollArea()] {
                    // After the layouts have taken the last rows in.
                    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
                    area->ensureWidgetVisible(card->lastLine(), 0, 24);
                });
        }
    }
    if (fileCard_) fileCard_->setWorking(run.working());
    refreshActionBar();
}

void SignPage::refreshActionBar() {
    const bool working = model_.run().working();
    const std::vector<SignatureFormat> options = model_.options();
    picker_->blockSignals(true);
    picker_->clear();
    for (SignatureFormat format : options)
        picker_->addItem(QString::fromStdString(tavremul::name(format)));
    if (!options.empty())
        picker_->setCurrentIndex(
            std::clamp(model_.formatIndex(), 0, static_cast<int>(options.size()) - 1));
    picker_->blockSignals(false);
    picker_->setEnabled(!working);
    progress_->setVisible(working);
    signButton_->setEnabled(!working && !options.empty());
}

}  // namespace tavremul::pages
