#include "app/pages/SignPage.h"

#include <QAccessible>
#include <QApplication>
#include <QBoxLayout>
#include <QComboBox>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEvent>
#include <QFile>
#include <QKeySequence>
#include <QMimeData>
#include <QPainter>
#include <QProgressBar>
#include <QScrollArea>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>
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

// A sentence set in parentheses inside another: without its own full stop.
QString withoutFinalStop(QString text) {
    while (text.endsWith(QLatin1Char('.'))) text.chop(1);
    return text;
}

// Whether a drag brings files of this machine (what the drop zone takes too).
bool carriesFiles(const QMimeData* mime) {
    if (!mime || !mime->hasUrls()) return false;
    const QList<QUrl> urls = mime->urls();
    return std::any_of(urls.begin(), urls.end(), [](const QUrl& url) { return url.isLocalFile(); });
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

    auto* rows = new QWidget;
    rows->setObjectName(QStringLiteral("signFileRows"));
    auto* rowsLayout = ui::bareColumn(rows, 4);
    QList<QWidget*> rowWidgets;
    const QList<QUrl>& list = model.list();
    for (qsizetype i = 0; i < list.size(); ++i) {
        const QUrl& url = list.at(i);
        const QString name = url.fileName();
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("signFileRow"));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        auto* texts = ui::bareColumn(nullptr, 2);
        // A file signed by an earlier run says so; one that cannot be signed says why, in red,
        // as soon as it is listed rather than after the PIN.
        auto* label = new ElidedName(
            model.isSigned(url) ? uiText("main_sign_file_done", name.toStdString()) : name);
        label->setProperty("signed", model.isSigned(url));
        names_ << label;
        texts->addWidget(label);
        if (const auto problem = model.problemOf(url)) {
            auto* reason = new ui::StatusLine(ui::UI::red, *problem);
            reason->setObjectName(QStringLiteral("signFileProblem"));
            texts->addWidget(reason);
        }
        line->addLayout(texts, 1);
        auto* remove = new QToolButton;
        remove->setObjectName(QStringLiteral("signRemoveFile"));
        remove->setText(QStringLiteral("\u2715"));
        remove->setAutoRaise(true);
        remove->setFocusPolicy(Qt::StrongFocus);
        remove->setCursor(Qt::PointingHandCursor);
        const QString removeName = uiText("main_sign_remove_file", name.toStdString());
        remove->setAccessibleName(removeName);
        remove->setToolTip(removeName);
        QObject::connect(remove, &QToolButton::clicked, remove,
                         [files, pdf, i] { files->remove(pdf, i); });
        removes_ << remove;
        line->addWidget(remove, 0, Qt::AlignTop);
        rowsLayout->addWidget(row);
        rowWidgets << row;
    }
    rowsLayout->addStretch(1);

    list_ = new QScrollArea;
    list_->setObjectName(QStringLiteral("signFileList"));
    list_->setFrameShape(QFrame::NoFrame);
    list_->setWidgetResizable(true);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setFocusPolicy(Qt::StrongFocus);
    list_->setAccessibleName(uiText("main_sign_file_list"));
    list_->setAccessibleDescription(model.countTitle());
    list_->viewport()->setAutoFillBackground(false);
    list_->setWidget(rows);
    // On the card's own fill (the scroll area would paint its rows in the window's colour).
    rows->setAutoFillBackground(false);
    // As tall as its rows up to a few of them; beyond that it scrolls.
    int height = 0;
    for (int i = 0; i < rowWidgets.size() && i < visibleRows; ++i)
        height += rowWidgets[i]->sizeHint().height() + (i > 0 ? rowsLayout->spacing() : 0);
    if (rowWidgets.size() > visibleRows) height += rowWidgets[visibleRows]->sizeHint().height() / 2;
    list_->setFixedHeight(height + 2);
    layout->addWidget(list_);

    auto* outer = ui::bareColumn(this, 0);
    outer->addWidget(new ui::CardBox(inner));
    setWorking(model.run().working());
}

void SignFileCard::setWorking(bool working) {
    clear_->setEnabled(!working);
    for (QToolButton* remove : removes_) remove->setEnabled(!working);
}

// ---------------------------------------------------------------------------------------------
// SignResultCard

SignResultCard::SignResultCard(SignPageModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("signResultCard"));
    // The end of a run brings the keyboard here (see SignPage::announceResult).
    setFocusPolicy(Qt::StrongFocus);
    auto* inner = new QWidget;
    auto* layout = ui::bareColumn(inner, 12);
    column_ = layout;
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
    delete timestampNote_;
    timestampNote_ = nullptr;
    if (!working && counts.withoutTimestamp > 0) {
        timestampNote_ = new ui::Band(
            ui::UI::orange, uiText("main_sign_timestamp_note_title"),
            uiText("main_sign_timestamp_note_body", std::to_string(counts.withoutTimestamp),
                   withoutFinalStop(run.timestampReason()).toStdString()));
        timestampNote_->setObjectName(QStringLiteral("signTimestampNote"));
        column_->insertWidget(column_->indexOf(summary_) + 1, timestampNote_);
    }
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
    // No second press while the stamp's place is being checked.
    connect(&model_, &SignPageModel::preparingChanged, this, &SignPage::refreshActionBar);
    connect(&model_.files(),
            model_.pdf() ? &SignModel::pdfFilesChanged : &SignModel::otherFilesChanged, this,
            &SignPage::buildContent);
    connect(&model_.run(), &SignRun::changed, this, &SignPage::refreshRun);
    // The file card shows which files are signed and why a file cannot be: it follows the
    // checks and the end of a run.
    connect(&model_, &SignPageModel::fileStatesChanged, this, &SignPage::scheduleContent);
    connect(&model_.run(), &SignRun::changed, this, [this] {
        const bool ended = !model_.run().working() && wasWorking_;
        wasWorking_ = model_.run().working();
        if (!ended) return;
        buildContent();
        announceResult();
    });
    setAcceptDrops(true);
    buildContent();
}

void SignPage::scheduleContent() {
    if (contentPending_) return;
    contentPending_ = true;
    QTimer::singleShot(0, this, [this] {
        // A rebuild in between (the list itself changed) showed the states already.
        if (contentPending_) buildContent();
    });
}

void SignPage::buildContent() {
    contentPending_ = false;
    // Where the keyboard focus was, before the pieces that held it go: a control that goes away
    // hands the focus to what replaces it, never to nothing.
    QWidget* focused = QApplication::focusWidget();
    const bool focusOnEmpty = focused && empty_ && empty_->isAncestorOf(focused);
    const bool focusOnCard = focused && fileCard_ && fileCard_->isAncestorOf(focused);
    const qsizetype focusedRemove =
        focusOnCard ? fileCard_->removeButtons().indexOf(qobject_cast<QToolButton*>(focused)) : -1;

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
        if ((focusOnEmpty || focusOnCard) && dropZone_) {
            if (auto* choose = dropZone_->findChild<QPushButton*>())
                choose->setFocus(Qt::OtherFocusReason);
            else
                dropZone_->setFocus(Qt::OtherFocusReason);
        }
        return;
    }
    fileCard_ = new SignFileCard(model_);
    content_->addWidget(fileCard_);
    if (model_.pdf()) {
        // The editor shows the pages of the first file that can be signed: a file that cannot
        // be read has no page to place the stamp on. A new editor whenever that file changes.
        QUrl shown;
        for (const QUrl& url : list) {
            if (model_.problemOf(url)) continue;
            shown = url;
            break;
        }
        if (appearanceFile_ != shown) {
            retire(appearance_);
            appearanceFile_ = shown;
            if (!shown.isEmpty())
                appearance_ = new SignatureAppearanceCard(
                    fs::path(QFile::encodeName(appearanceFile_.toLocalFile()).toStdString()));
        }
        if (appearance_) content_->addWidget(appearance_);
    }
    if (!result_) result_ = new SignResultCard(model_);
    content_->addWidget(result_);
    content_->addStretch(1);
    actionBar_->setVisible(true);
    refreshRun();
    if (focusOnCard && focusedRemove >= 0 && !fileCard_->removeButtons().isEmpty()) {
        // After a file was taken off, the next file's button (the last one's after the last).
        const auto& removes = fileCard_->removeButtons();
        removes[std::min(focusedRemove, removes.size() - 1)]->setFocus(Qt::OtherFocusReason);
    } else if (focusOnEmpty || focusOnCard) {
        fileCard_->fileList()->setFocus(Qt::OtherFocusReason);
    }
}

void SignPage::dragEnterEvent(QDragEnterEvent* event) {
    // Files dropped anywhere on the page join its list, also once the drop zone has made way for
    // the list (the zone takes the drops on itself while it is shown).
    if (!carriesFiles(event->mimeData())) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
}

void SignPage::dragMoveEvent(QDragMoveEvent* event) {
    if (carriesFiles(event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void SignPage::dropEvent(QDropEvent* event) {
    if (!carriesFiles(event->mimeData())) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    QList<QUrl> urls;
    for (const QString& path : ui::existingLocalPaths(event->mimeData()->urls()))
        urls << QUrl::fromLocalFile(path);
    if (urls.isEmpty()) return;
    // After the drag has ended: the list's change rebuilds the widgets under the pointer.
    QPointer<SignPage> self(this);
    QTimer::singleShot(0, this, [self, urls] {
        if (self) self->model_.files().add(self->model_.pdf(), urls);
    });
}

void SignPage::announceResult() {
    if (!result_) return;
    // The run's end goes to the result: the keyboard lands on it and assistive technology
    // reads its summary out.
    result_->setAccessibleName(result_->summaryLine()->text());
    result_->setFocus(Qt::OtherFocusReason);
    // Qt hands the alert on only while assistive technology listens.
    QAccessibleEvent alert(result_.data(), QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
    ++announcements_;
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
    signButton_->setEnabled(!working && !model_.preparing() && !options.empty());
}

}  // namespace tavremul::pages
