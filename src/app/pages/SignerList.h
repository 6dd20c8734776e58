#pragma once

// Every signer of a document as the verification page and its reports list them: one line per
// signature and document timestamp, oldest first, each with its own state and what the page
// shown changed after it.

#include <QString>
#include <QWidget>
#include <vector>

#include "app/pages/StatusTone.h"
#include "verify/SignatureVerifier.h"

namespace tavremul::pages {

struct SignerLine {
    QString title;  // "1. Ayşe Yılmaz · 01.12.2026 14:05", with the role when it has one
    QString state;  // its error, else what changed after it, else that it holds
    Tone tone = Tone::green;  // red: does not hold; orange: the page changed after it
};

// One line per entry of `result.signatures`; none when the result lists fewer than two (the
// card and the report show a lone signer in their own rows).
std::vector<SignerLine> signerLines(const SignatureVerifier::Result& result);

// The lines under a title, one status line each; null when there are none.
QWidget* signerListView(const SignatureVerifier::Result& result);

}  // namespace tavremul::pages
