#pragma once

// The two file lists of the sign pages: what the PDF page will sign and what the any-file page
// will sign. One shared model keeps them while the user moves between pages, and lets the
// application fill them from outside the pages (files handed over by the file manager's inbox
// or by a second launch). The lists hold file addresses only; nothing is opened or examined
// when a file is listed. They live in memory and start empty at every launch.
//
// GUI thread only. The alerts are queued, so the lists, the revision and the page change are
// announced before an alert is shown.

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>

#include "app/model/AppModel.h"

class QFileDialog;
class QWidget;

namespace tavremul::pages {

class SignModel : public QObject {
    Q_OBJECT

public:
    // Shows an alert with a message and an informative text (plain text, one OK button).
    using Alert = std::function<void(const QString& message, const QString& informative)>;
    // The open panel: its title, whether only PDF files may be chosen; the chosen files in the
    // panel's order, empty when cancelled.
    using OpenPanel = std::function<QList<QUrl>(const QString& title, bool pdfOnly)>;

    // The one instance of the process, made on first use with the shared application model.
    static SignModel& shared();

    // Empty hooks take the product's: an application-modal message box and the file dialog.
    explicit SignModel(app::AppModel& app, Alert alert = {}, OpenPanel panel = {},
                       QObject* parent = nullptr);

    const QList<QUrl>& pdfFiles() const { return pdfFiles_; }
    const QList<QUrl>& otherFiles() const { return otherFiles_; }
    // The list of a page: `pdf` true is the PDF page, false the any-file page.
    const QList<QUrl>& files(bool pdf) const { return pdf ? pdfFiles_ : otherFiles_; }
    // Goes up by one on every operation below that may change a list.
    int revision() const { return revision_; }

    // The open panel of a page (its title also as its message; PDF files only on the PDF page);
    // what the user chose goes to add(). A cancelled panel changes nothing.
    void choose(bool pdf);
    // Appends files to a page's list, in their order, without looking for duplicates; the PDF
    // page keeps only PDF files (extension "pdf" in any letter case) and says by an alert how
    // many it skipped. Raises the revision and shows that page.
    void add(bool pdf, const QList<QUrl>& files);
    // Empties a page's list and raises the revision; the page shown stays.
    void clear(bool pdf);
    // Takes the file at `index` off a page's list (an index outside it changes nothing) and
    // raises the revision; the page shown stays.
    void remove(bool pdf, qsizetype index);
    // Files chosen outside the application: PDF files to the PDF page, all others to the
    // any-file page, each unless its list holds it already. Raises the revision and shows the
    // PDF page when a PDF came, else the any-file page; when both kinds came an alert says how
    // many other files wait on the any-file page.
    void acceptExternal(const QList<QUrl>& files);

    // The product's open panel of a page, not yet shown: several existing files at once, no
    // folders; on the PDF page only PDF files, in any letter case. The caller owns it.
    // Tests answer the open panel themselves instead of showing the desktop's dialog.
    void setOpenPanelForTesting(OpenPanel panel) { panel_ = std::move(panel); }
    static QFileDialog* makeOpenPanel(const QString& title, bool pdfOnly, QWidget* parent);

    // Whether the file's extension (after the last dot of its name) is "pdf" in any letter case.
    static bool isPdf(const QUrl& file);

Q_SIGNALS:
    void pdfFilesChanged();
    void otherFilesChanged();
    void revisionChanged();
    // After any of the above.
    void changed();

private:
    // Raises the revision and announces what changed.
    void announce(bool pdfChanged, bool otherChanged);
    void queueAlert(const QString& message, const QString& informative);

    app::AppModel& app_;
    Alert alert_;
    OpenPanel panel_;
    QList<QUrl> pdfFiles_;
    QList<QUrl> otherFiles_;
    int revision_ = 0;
};

}  // namespace tavremul::pages
