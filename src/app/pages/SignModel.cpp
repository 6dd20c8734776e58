/*
 * Keeps two lists of chosen files, PDF files and others, and is the place where they change. Files
 * come in through the open panel, through `add` or from outside through `acceptExternal`; each
 * change ends in `announce`, which raises the revision and sends the signals. Adding also switches
 * the application to the matching page and may queue a warning. The panel and the warning are
 * replaceable functions, so the list logic runs without real dialogs.
 */
#include "app/pages/SignModel.h"

#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <memory>

#include "app/pages/Texts.h"
#include "app/window/MainWindow.h"

namespace tavremul::pages {

namespace {

// An application-modal warning that does not block the caller in an event loop of its own.
void showAlert(const QString& message, const QString& informative) {
    auto* alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Tavremul"), message,
                                  QMessageBox::Ok, app::MainWindow::window());
    alert->setTextFormat(Qt::PlainText);
    alert->setInformativeText(informative);
    // Message and informative text can hold characters that look like markup, so every label is
    // set to plain text. The loop has to follow `setInformativeText`, which creates the label for
    // that text.
    for (QLabel* label : alert->findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
    alert->setWindowModality(Qt::ApplicationModal);
    // Nobody keeps the pointer after this function returns, so the box deletes itself when closed.
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->show();
    alert->raise();
    alert->activateWindow();
}

QList<QUrl> runOpenPanel(const QString& title, bool pdfOnly) {
    // `exec` waits until the user has decided; the panel is deleted on return although it has a
    // parent, so panels do not pile up under the main window.
    const std::unique_ptr<QFileDialog> panel(
        SignModel::makeOpenPanel(title, pdfOnly, app::MainWindow::window()));
    if (panel->exec() != QDialog::Accepted) return {};
    return panel->selectedUrls();
}

}  // namespace

SignModel& SignModel::shared() {
    static SignModel* model = new SignModel(app::AppModel::shared());  // lives until the end
    return *model;
}

// An empty function selects the built-in warning or panel.
SignModel::SignModel(app::AppModel& app, Alert alert, OpenPanel panel, QObject* parent)
    : QObject(parent),
      app_(app),
      alert_(alert ? std::move(alert) : Alert(&showAlert)),
      panel_(panel ? std::move(panel) : OpenPanel(&runOpenPanel)) {}

// Ownership goes to the caller. Without `pdfOnly` no name filter is set; several existing files
// can be chosen in both cases.
QFileDialog* SignModel::makeOpenPanel(const QString& title, bool pdfOnly, QWidget* parent) {
    auto* panel = new QFileDialog(parent, title);
    panel->setFileMode(QFileDialog::ExistingFiles);
    if (pdfOnly) {
        // PDF files whatever the letter case of their extension: a file dialog of the desktop
        // matches a plain "*.pdf" pattern to the letter, and would hide "Sözleşme.PDF".
        panel->setOption(QFileDialog::HideNameFilterDetails);
        panel->setNameFilter(QStringLiteral("PDF (*.[pP][dD][fF])"));
    }
    return panel;
}

// Looks at the name alone, not at the content. "a.b.PDF" counts as PDF; "pdf" without a dot does
// not.
bool SignModel::isPdf(const QUrl& file) {
    const QString name = file.fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A name that only starts with a dot (".pdf") has no extension.
    if (dot <= 0) return false;
    return QStringView(name).mid(dot + 1).compare(u"pdf", Qt::CaseInsensitive) == 0;
}

// A cancelled panel gives an empty list and changes nothing, not even the page.
void SignModel::choose(bool pdf) {
    const QString title =
        uiText(pdf ? "main_sign_pdf_picker_title" : "main_sign_file_picker_title");
    const QList<QUrl> chosen = panel_(title, pdf);
    if (!chosen.isEmpty()) add(pdf, chosen);
}

// Appends without looking for duplicates, unlike `acceptExternal`.
void SignModel::add(bool pdf, const QList<QUrl>& files) {
    qsizetype skipped = 0;
    if (pdf) {
        for (const QUrl& file : files) {
            if (isPdf(file))
                pdfFiles_ << file;
            else
                ++skipped;
        }
    } else {
        otherFiles_ << files;
    }
    // Of 3 files with 1 skipped, 2 were appended; if all were skipped, or none given, no list
    // signal is sent, yet the revision still rises.
    const bool appended = skipped < files.size();
    announce(pdf && appended, !pdf && appended);
    app_.setPage(pdf ? app::Page::signPDF : app::Page::signFile);
    if (skipped > 0) {
        queueAlert(uiText("main_non_pdf_skipped"),
                   skipped == 1 ? uiText("main_non_pdf_skipped_desc_one")
                                : uiText("main_non_pdf_skipped_desc_many", skipped));
    }
}

void SignModel::clear(bool pdf) {
    QList<QUrl>& list = pdf ? pdfFiles_ : otherFiles_;
    // Has to be read before the list is emptied.
    const bool hadFiles = !list.isEmpty();
    list.clear();
    announce(pdf && hadFiles, !pdf && hadFiles);
}

void SignModel::remove(bool pdf, qsizetype index) {
    QList<QUrl>& list = pdf ? pdfFiles_ : otherFiles_;
    // An index that no longer fits the list is ignored without any signal.
    if (index < 0 || index >= list.size()) return;
    list.removeAt(index);
    announce(pdf, !pdf);
}

void SignModel::acceptExternal(const QList<QUrl>& files) {
    qsizetype pdfCount = 0;
    bool pdfChanged = false;
    bool otherChanged = false;
    // PDF files first, then the others, each in the given order.
    for (const QUrl& file : files) {
        if (!isPdf(file)) continue;
        // Counted before the duplicate test, so handing over a PDF that is already listed still
        // opens the PDF page. With 2 PDF files and 1 other, that page opens and the warning names
        // 1.
        ++pdfCount;
        if (pdfFiles_.contains(file)) continue;
        pdfFiles_ << file;
        pdfChanged = true;
    }
    for (const QUrl& file : files) {
        if (isPdf(file) || otherFiles_.contains(file)) continue;
        otherFiles_ << file;
        otherChanged = true;
    }
    const qsizetype otherCount = files.size() - pdfCount;
    announce(pdfChanged, otherChanged);
    app_.setPage(pdfCount > 0 ? app::Page::signPDF : app::Page::signFile);
    if (pdfCount > 0 && otherCount > 0)
        queueAlert(uiText("shell_menu_sign"), uiText("shell_menu_split", otherCount));
}

void SignModel::announce(bool pdfChanged, bool otherChanged) {
    // Raised before the first signal, so every receiver reads the new number.
    ++revision_;
    if (pdfChanged) Q_EMIT pdfFilesChanged();
    if (otherChanged) Q_EMIT otherFilesChanged();
    Q_EMIT revisionChanged();
    Q_EMIT changed();
}

// Runs the warning from the event loop, after the caller has finished its changes. The function
// and both texts are copied into the call, which is dropped if the model is destroyed first.
void SignModel::queueAlert(const QString& message, const QString& informative) {
    QMetaObject::invokeMethod(
        this, [alert = alert_, message, informative] { alert(message, informative); },
        Qt::QueuedConnection);
}

}  // namespace tavremul::pages
