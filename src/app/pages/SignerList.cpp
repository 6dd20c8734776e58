/*
 * Turns a verification result into numbered lines of text and tone, and those lines into a widget.
 * signerLines() settles wording and tone without creating widgets, so the verification report can
 * print the same lines that signerListView() lays out on screen.
 */
#include "app/pages/SignerList.h"

#include <QBoxLayout>

#include "app/pages/Texts.h"
#include "pdf/stamp/QRMatrix.h"
#include "ui/Layouts.h"
#include "ui/PageBlocks.h"
#include "ui/Text.h"

namespace tavremul::pages {

std::vector<SignerLine> signerLines(const SignatureVerifier::Result& result) {
    std::vector<SignerLine> lines;
    if (result.signatures.size() < 2) return lines;
    int number = 0;
    for (const SignatureVerifier::Result::Signature& s : result.signatures) {
        SignerLine line;
        QString who = s.signerName.empty() ? uiText("main_verify_signer_unnamed")
                                           : ui::fromEngine(s.signerName);
        // A document timestamp is labelled as such even when it carries a signer name.
        if (s.documentTimestamp) who = uiText("main_verify_document_timestamp");
        line.title = QString::number(++number) + QStringLiteral(". ") + who;
        if (s.signingTime) {
            line.title += QStringLiteral(" \u00b7 ") +
                          ui::fromEngine(QRMatrix::localDate(*s.signingTime, "dd.MM.yyyy HH:mm"));
        }
        if (s.certifying)
            line.title += QStringLiteral(" \u00b7 ") + uiText("main_verify_certifying");
        // An error outranks later changes: an entry with both shows red and only the error. With
        // neither, the tone keeps its green default.
        if (!s.error.empty()) {
            line.tone = Tone::red;
            line.state = ui::fromEngine(s.error);
        } else if (!s.changedAfter.empty()) {
            line.tone = Tone::orange;
            line.state = uiText("main_verify_signer_page_changed", s.changedAfter);
        } else {
            line.state = uiText("main_verify_signer_intact");
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

QWidget* signerListView(const SignatureVerifier::Result& result) {
    const std::vector<SignerLine> lines = signerLines(result);
    // Callers must expect null here; otherwise they get a widget without a parent and have to
    // place or own it.
    if (lines.empty()) return nullptr;
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("signerList"));
    auto* column = ui::bareColumn(view, 6);
    column->addWidget(
        new ui::TextLabel(uiText("main_verify_signers"), {.size = 13, .weight = QFont::DemiBold}));
    for (const SignerLine& line : lines) {
        auto* status = new ui::StatusLine(colorOf(line.tone), line.title, line.state);
        // count() is read before the line is added and already includes the title, so each line
        // gets a different object name.
        status->setObjectName(QStringLiteral("signerLine%1").arg(column->count()));
        column->addWidget(status);
    }
    return view;
}

}  // namespace tavremul::pages
