#pragma once

// The result cards of the verification page: one document's verdict with its details, and a
// batch's summary with one line per document. They only present; saving runs the given action.

#include <QList>
#include <QPair>
#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

#include "app/pages/VerificationReport.h"

class QGridLayout;
class QToolButton;

namespace tavremul::pages {

// One document's result. With an error text only an orange band saying why it could not be
// verified; otherwise the status mark, the verdict, the file and signer lines, the details
// (closed until opened) and the button that saves the report.
class ResultCard : public QWidget {
    Q_OBJECT

public:
    ResultCard(const SignatureVerifier::Result& result, const QString& file,
               std::function<void()> saveReport, QWidget* parent = nullptr);

    // The label and value pairs of the detail grid, in order: signer, issuer, signing time,
    // certificate validity (only with an end of validity) and the signature count (only when
    // there are more than one).
    static QList<QPair<QString, QString>> details(const SignatureVerifier::Result& result);
};

// A batch: a band with the totals (green when every signature is intact, orange otherwise), one
// status line per document, and the button that saves the batch report.
class BatchResultCard : public QWidget {
    Q_OBJECT

public:
    BatchResultCard(const std::vector<VerificationReport::Row>& rows,
                    std::function<void()> saveReport, QWidget* parent = nullptr);

    struct Counts {
        int valid = 0;
        int invalid = 0;
        int failed = 0;  // rows with an error text
    };
    static Counts count(const std::vector<VerificationReport::Row>& rows);
};

// A titled part that shows its content only while open; closed at first.
class Disclosure : public QWidget {
    Q_OBJECT

public:
    Disclosure(const QString& title, QWidget* content, QWidget* parent = nullptr);

    bool isOpen() const { return open_; }
    void setOpen(bool open);
    QToolButton* toggle() const { return toggle_; }

private:
    bool open_ = false;
    QToolButton* toggle_ = nullptr;
    QWidget* content_ = nullptr;
};

}  // namespace tavremul::pages
