/*
 * Turns finished verification results into widgets, once, at construction; a card is not updated
 * afterwards. `VerificationReport` supplies the status and the verdict, and the code here picks
 * texts, colours and layout from them. `ResultCard` shows one document and puts the pairs from
 * `details` into a `Disclosure`, while `BatchResultCard` first totals all rows for its band and
 * then adds a line for each. Both pass the save action on to their button and read the results
 * only while they are being built.
 */
#include "app/pages/ResultCards.h"

#include <QBoxLayout>
#include <QGridLayout>
#include <QPainter>
#include <QToolButton>

#include "app/pages/SignerList.h"
#include "app/pages/Texts.h"
#include "pdf/stamp/QRMatrix.h"
#include "ui/Accessibility.h"
#include "ui/Buttons.h"
#include "ui/Layouts.h"
#include "ui/PageBlocks.h"
#include "ui/Text.h"
#include "ui/UI.h"

namespace tavremul::pages {

using SignatureVerifier::Result;
using VerificationReport::Row;
namespace UI = ui::UI;

namespace {

// `pattern` uses the letters of the page's other dates, such as "dd.MM.yyyy HH:mm"; the formatted
// engine text is converted for display.
QString shownDate(VerificationReport::TimePoint time, const char* pattern) {
    return ui::fromEngine(QRMatrix::localDate(time, pattern));
}

// The round verdict mark in the verdict's tone: a check mark on an intact signature, else an X.
class StatusMark : public QWidget {
public:
    // The sign follows `valid` and the colour follows `tone`, independently of each other, so an
    // intact signature with an orange tone gets a check mark on an orange disc.
    StatusMark(bool valid, Tone tone) : valid_(valid), tone_(tone) {
        setFixedSize(44, 44);
        setObjectName(QStringLiteral("statusMark"));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // The colour is resolved at each paint and not kept, so a repaint picks up whatever the
        // tone resolves to for this widget at that moment.
        painter.setBrush(colorOf(tone_).resolve(this));
        painter.drawEllipse(QRectF(rect()));
        painter.setFont(ui::systemFont(22, QFont::Bold));
        painter.setPen(Qt::white);
        painter.drawText(rect(), Qt::AlignCenter,
                         valid_ ? QStringLiteral("\u2713") : QStringLiteral("\u2715"));
    }

private:
    bool valid_;
    Tone tone_;
};

// Takes over the action; a caller that has moved its function in here must not use it again.
ui::DialogButton* saveButton(std::function<void()> saveReport) {
    auto* button = new ui::DialogButton(uiText("main_report_save"), std::move(saveReport));
    button->setObjectName(QStringLiteral("saveReportButton"));
    return button;
}

// Lays the pairs of `ResultCard::details` out as two columns, one pair to a row. The labels keep a
// fixed 160 pixels so that the values line up, and the value column takes the remaining width.
// Both cells are aligned to the top, so a label stays beside the first line of a value that wraps.
QWidget* detailGrid(const Result& result) {
    auto* grid = new QWidget;
    grid->setObjectName(QStringLiteral("detailsGrid"));
    auto* layout = new QGridLayout(grid);
    layout->setContentsMargins(0, 4, 0, 0);
    layout->setHorizontalSpacing(0);
    layout->setVerticalSpacing(8);
    layout->setColumnMinimumWidth(0, 160);
    layout->setColumnStretch(1, 1);
    int row = 0;
    for (const auto& [label, value] : ResultCard::details(result)) {
        auto* labelView = new ui::TextLabel(label, {.level = ui::TextLevel::secondary});
        labelView->setFixedWidth(160);
        auto* valueView = new ui::TextLabel(value);
        // Values can be selected with the mouse, for copying a name or an issuer; the labels
        // cannot.
        valueView->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(labelView, row, 0, Qt::AlignTop | Qt::AlignLeft);
        layout->addWidget(valueView, row, 1, Qt::AlignTop);
        ++row;
    }
    return grid;
}

}  // namespace

// ---- Disclosure ----

Disclosure::Disclosure(const QString& title, QWidget* content, QWidget* parent)
    : QWidget(parent), content_(content) {
    auto* layout = ui::bareColumn(this, 0);
    toggle_ = new QToolButton;
    // Marked first: the accessible interface may be made on its first change, and stays.
    ui::setExpanded(toggle_, false);
    toggle_->setObjectName(QStringLiteral("disclosureToggle"));
    toggle_->setText(title);
    toggle_->setAutoRaise(true);
    toggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle_->setFont(ui::systemFont(13, QFont::Medium));
    toggle_->setCursor(Qt::PointingHandCursor);
    layout->addWidget(toggle_, 0, Qt::AlignLeft);
    layout->addWidget(content_);
    // The button is not checkable: `open_` alone holds the state, and a click asks for its
    // opposite.
    connect(toggle_, &QToolButton::clicked, this, [this] { setOpen(!open_); });
    // `open_` is false already, but this call is still needed: it sets the arrow and hides the
    // content, which would otherwise appear together with its parent.
    setOpen(false);
}

// The one place that changes the state, so the arrow, the accessible state and the content's
// visibility cannot drift apart. Calling it with the current state does no harm.
void Disclosure::setOpen(bool open) {
    open_ = open;
    toggle_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    ui::setExpanded(toggle_, open);
    content_->setVisible(open);
}

// ---- ResultCard ----

QList<QPair<QString, QString>> ResultCard::details(const Result& result) {
    // Order matters, since the grid shows the pairs as they are appended. Signer, issuer, signing
    // time and the trust note are present for every result; the other pairs depend on the data.
    QList<QPair<QString, QString>> pairs;
    pairs.append({uiText("main_verify_signer"), ui::fromEngine(result.signerName)});
    // A self-signed certificate names itself as issuer, so the row says that it is self-signed
    // instead of repeating the name.
    pairs.append({uiText("main_cert_issuer"), result.selfSigned ? uiText("main_verify_self_signed")
                                                                : ui::fromEngine(result.issuer)});
    // A missing signing time is stated in words, so the row never stands empty.
    pairs.append({uiText("main_verify_signing_time"),
                  result.signingTime ? shownDate(*result.signingTime, "dd.MM.yyyy HH:mm")
                                     : uiText("main_verify_time_not_in_document")});
    // The end of validity is shown as a bare date unless `certificateInValidity` is set; then the
    // date is placed in a sentence saying that the certificate was valid at signing.
    if (result.certificateNotAfter) {
        const std::string date = QRMatrix::localDate(*result.certificateNotAfter, "dd.MM.yyyy");
        pairs.append({uiText("main_verify_cert_validity"),
                      result.certificateInValidity
                          ? uiText("main_verify_cert_valid_at_signing", date)
                          : ui::fromEngine(date)});
    }
    // A single signature needs no count; two or more get the row.
    if (result.signatureCount > 1) {
        pairs.append({uiText("main_verify_signature_count"),
                      uiText("main_verify_signature_count_value", result.signatureCount)});
    }
    // The status is tested as well as the text, because this function can be called with any
    // result: an error text on a result that is not invalid adds no reason here.
    if (VerificationReport::statusOf(result) == VerificationReport::Status::invalid &&
        !result.error.empty())
        pairs.append({uiText("main_verify_reason"), ui::fromEngine(result.error)});
    pairs.append({uiText("main_verify_trust"), uiText("main_verify_trust_note")});
    return pairs;
}

// Builds one of two cards. A result that could not be judged gets the band and the save button and
// returns early; a valid or invalid one gets the header, an optional notice, the signers, the
// closed details and the save button, from top to bottom.
ResultCard::ResultCard(const Result& result, const QString& file, std::function<void()> saveReport,
                       QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("resultCard"));
    auto* outer = ui::bareColumn(this, 0);
    const VerificationReport::Status status = VerificationReport::statusOf(result);
    if (status == VerificationReport::Status::notVerified) {
        // Not judged: why, for which file, and the report that records it.
        auto* failed = new QWidget;
        auto* failedColumn = ui::bareColumn(failed, 12);
        auto* band = new ui::Band(UI::orange, uiText("main_verify_failed_file", file.toStdString()),
                                  ui::fromEngine(result.error));
        band->setObjectName(QStringLiteral("resultBand"));
        failedColumn->addWidget(band);
        // `saveReport` is moved here and again at the end of the constructor; the return below
        // keeps the two moves apart, so the second never sees an emptied function.
        failedColumn->addWidget(saveButton(std::move(saveReport)), 0, Qt::AlignLeft);
        outer->addWidget(new ui::CardBox(failed));
        return;
    }
    // From here on the status is valid or invalid, so one flag is enough to choose the mark and
    // the sentence about changes.
    const bool valid = status == VerificationReport::Status::valid;
    const VerificationReport::Verdict verdict = VerificationReport::verdictOf(result);

    auto* content = new QWidget;
    auto* column = ui::bareColumn(content, 14);

    auto* header = new QHBoxLayout;
    header->setSpacing(16);
    header->addWidget(new StatusMark(valid, verdict.tone), 0, Qt::AlignTop);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    auto* statement = new ui::TextLabel(uiText(verdict.statementKey),
                                        {.size = 22, .weight = QFont::Bold, .wraps = true});
    statement->setObjectName(QStringLiteral("verdict"));
    // The tone is also stored as a number in a property, where it can be read back without looking
    // at colours.
    statement->setProperty("tone", static_cast<int>(verdict.tone));
    lines->addWidget(statement);
    lines->addWidget(new ui::TextLabel(
        uiText(valid ? "main_verify_unchanged" : "main_verify_maybe_changed", file.toStdString()),
        {.size = 13, .level = ui::TextLevel::secondary}));
    // The reason stands in the header as well as in the details, so it can be read while the
    // details are closed.
    if (!valid && !result.error.empty()) {
        auto* reason = new ui::TextLabel(ui::fromEngine(result.error), {.size = 13});
        reason->setObjectName(QStringLiteral("invalidReason"));
        lines->addWidget(reason);
    }
    QString signer = ui::fromEngine(result.signerName);
    // With a time the line reads "signer · dd.MM.yyyy HH:mm"; without one it is the signer's name
    // alone, and only the details say that the time is missing.
    if (result.signingTime) {
        signer += QStringLiteral(" \u00b7 ") + shownDate(*result.signingTime, "dd.MM.yyyy HH:mm");
    }
    auto* signerLine = new ui::TextLabel(signer, {.size = 14, .weight = QFont::Medium});
    signerLine->setObjectName(QStringLiteral("signerLine"));
    signerLine->setContentsMargins(0, 6, 0, 0);
    lines->addWidget(signerLine);
    if (result.selfSigned) {
        auto* selfSigned = new ui::TextLabel(uiText("main_verify_self_signed"),
                                             {.size = 13, .weight = QFont::Medium});
        selfSigned->setObjectName(QStringLiteral("selfSignedLine"));
        lines->addWidget(selfSigned);
    }
    // What the verdict does not cover, in one line: no chain and no revocation were judged.
    auto* trust = new ui::TextLabel(uiText("main_verify_trust_note"),
                                    {.size = 12, .level = ui::TextLevel::secondary});
    trust->setObjectName(QStringLiteral("trustLine"));
    lines->addWidget(trust);
    header->addLayout(lines, 1);
    column->addLayout(header);
    // What the verdict of the newest signature would hide: the page shown changed after an
    // earlier signer signed.
    if (!result.notice.empty()) {
        auto* notice = new ui::Band(UI::orange, uiText("main_verify_notice_title"),
                                    ui::fromEngine(result.notice));
        notice->setObjectName(QStringLiteral("noticeBand"));
        column->addWidget(notice);
    }
    // `signerListView` may return null, in which case the card has no list and leaves no gap for
    // it.
    if (QWidget* signers = signerListView(result)) column->addWidget(signers);

    // The grid is built right away, even though it stays hidden until the toggle is clicked, so
    // opening it needs no access to the result.
    column->addWidget(new Disclosure(uiText("main_verify_details"), detailGrid(result)));
    column->addWidget(saveButton(std::move(saveReport)), 0, Qt::AlignLeft);
    outer->addWidget(new ui::CardBox(content));
}

// ---- BatchResultCard ----

BatchResultCard::Counts BatchResultCard::count(const std::vector<Row>& rows) {
    // Each row raises exactly one of the three counters, so together they add up to the number of
    // rows. The switch has no default, which lets the compiler warn when a status is added and not
    // counted.
    Counts counts;
    for (const Row& row : rows) {
        switch (VerificationReport::statusOf(row.result)) {
            case VerificationReport::Status::valid:
                ++counts.valid;
                break;
            case VerificationReport::Status::invalid:
                ++counts.invalid;
                break;
            case VerificationReport::Status::notVerified:
                ++counts.failed;
                break;
        }
    }
    return counts;
}

// Goes over the rows three times: for the counts, for the unverified signers and warnings, and for
// the lines. The first two passes must come before the band is made, because it stands above the
// lines and sums them up.
BatchResultCard::BatchResultCard(const std::vector<Row>& rows, std::function<void()> saveReport,
                                 QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("batchResultCard"));
    const Counts counts = count(rows);
    auto* content = new QWidget;
    auto* column = ui::bareColumn(content, 10);

    // The number of failed rows is mentioned only when there are some. With 3 valid, 1 invalid and
    // 1 failed row the longer text receives 3, 1 and 1.
    const QString summary =
        counts.failed == 0
            ? uiText("main_batch_summary", counts.valid, counts.invalid)
            : uiText("main_batch_summary_with_errors", counts.valid, counts.invalid, counts.failed);
    int unverified = 0;
    bool warned = false;  // a row in orange (an unverified signer, a page changed after a signer)
    for (const Row& row : rows) {
        const VerificationReport::Verdict verdict = VerificationReport::verdictOf(row.result);
        // This count overlaps the totals: a document counted as valid can be counted here too, so
        // the number is appended to the summary as a remark and not as a fourth share.
        if (verdict.signerUnverified) ++unverified;
        if (verdict.tone == Tone::orange) warned = true;
    }
    const QString overview = unverified == 0
                                 ? summary
                                 : summary + QStringLiteral(" \u00b7 ") +
                                       uiText("main_batch_summary_unverified", unverified);
    // The worst finding decides the colour. One invalid row makes the band red whatever the others
    // are; without one, a failed row or an orange verdict makes it orange; green remains when none
    // of these occurred. So 3 valid, 1 invalid and 1 failed row give red, and 4 valid rows with
    // one orange verdict give orange.
    auto* band = new ui::Band(counts.invalid > 0            ? UI::red
                              : counts.failed > 0 || warned ? UI::orange
                                                            : UI::green,
                              uiText("main_batch_verified", rows.size()), overview);
    band->setObjectName(QStringLiteral("batchBand"));
    column->addWidget(band);

    for (const Row& row : rows) {
        const Result& r = row.result;
        const VerificationReport::Verdict verdict = VerificationReport::verdictOf(r);
        ui::DynamicColor tone = colorOf(verdict.tone);
        // The signer's name is only the starting value: a valid row extends it, while the other
        // two cases replace it.
        QString detail = ui::fromEngine(r.signerName);
        switch (verdict.status) {
            case VerificationReport::Status::valid:
                // The same statement as the single card's, beside the signer.
                detail += QStringLiteral(" \u00b7 ") + uiText(verdict.statementKey);
                break;
            case VerificationReport::Status::invalid:
                // An invalid row shows its own error text, or a general sentence when it has none,
                // so the line always says why it is red or orange.
                detail = r.error.empty() ? uiText("main_batch_signature_invalid")
                                         : ui::fromEngine(r.error);
                break;
            case VerificationReport::Status::notVerified:
                // Not judged: the band's orange, as before.
                tone = UI::orange;
                detail = ui::fromEngine(r.error);
                break;
        }
        // Every signer of the document under it, each with its own state.
        for (const SignerLine& signer : signerLines(r)) {
            // Each signer begins a new line, so a document with two signers gets a detail of its
            // first text followed by two lines of the form "title — state". This happens for every
            // status, after the switch has settled the first text.
            detail +=
                QStringLiteral("\n") + signer.title + QStringLiteral(" \u2014 ") + signer.state;
        }
        auto* line = new ui::StatusLine(tone, ui::fromEngine(row.file), detail);
        line->setObjectName(QStringLiteral("batchRow"));
        line->setProperty("tone", static_cast<int>(verdict.tone));
        column->addWidget(line);
    }
    // The note applies to all documents alike, so it stands once under the lines and not in each
    // of them.
    auto* trust = new ui::TextLabel(uiText("main_verify_trust_note"),
                                    {.size = 12, .level = ui::TextLevel::secondary});
    trust->setObjectName(QStringLiteral("trustLine"));
    column->addWidget(trust);
    column->addWidget(saveButton(std::move(saveReport)), 0, Qt::AlignLeft);

    auto* outer = ui::bareColumn(this, 0);
    outer->addWidget(new ui::CardBox(content));
}

}  // namespace tavremul::pages
