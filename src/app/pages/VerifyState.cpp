#include "app/pages/VerifyState.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStandardPaths>
#include <QThreadPool>
#include <QUrl>
#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "app/model/GuiThread.h"
#include "app/pages/Texts.h"
#include "app/pages/VerifyDispatch.h"
#include "records/UsageStatistics.h"

namespace tavremul::pages {

namespace fs = std::filesystem;

namespace {

QString qPath(const fs::path& path) {
    return QFile::decodeName(path.c_str());
}
fs::path fsPath(const QString& path) {
    return fs::path(QFile::encodeName(path).toStdString());
}

// Runs `work` on the GUI thread unless the state has gone by then, through the application's
// one door for workers, so that nothing is posted once quitting has begun. Any thread.
void verifyStatePostTo(const QPointer<VerifyState>& state, std::function<void(VerifyState&)> work) {
    app::postToGuiThread([state, work = std::move(work)] {
        if (state) work(*state);
    });
}

// "*.[pP][dD][fF]" for ".pdf": the desktop's file dialogs match a pattern to the letter, and a
// plain "*.pdf" would hide "Belge.PDF" and "Belge.Pdf".
QString anyCasePattern(const std::string& extension) {
    QString pattern = QStringLiteral("*");
    for (const QChar c : QString::fromStdString(extension)) {
        if (c.toLower() == c.toUpper())
            pattern += c;
        else
            pattern += QLatin1Char('[') + c.toLower() + c.toUpper() + QLatin1Char(']');
    }
    return pattern;
}

class DesktopPanels : public VerifyPanels {
public:
    std::vector<fs::path> chooseFiles(const QString& title, const QStringList& patterns) override {
        // The bracketed patterns are for matching, not for reading: the filter shows its name
        // alone, a name of the files it lets through (the title is the dialog's).
        const QStringList chosen = QFileDialog::getOpenFileNames(
            QApplication::activeWindow(), title, QString(),
            QStringLiteral("%1 (%2)").arg(uiText("main_verify_file_filter"),
                                          patterns.join(QLatin1Char(' '))),
            nullptr, QFileDialog::HideNameFilterDetails);
        std::vector<fs::path> files;
        for (const QString& path : chosen) files.push_back(fsPath(path));
        return files;
    }

    std::optional<fs::path> chooseFolder(const QString& title) override {
        const QString folder =
            QFileDialog::getExistingDirectory(QApplication::activeWindow(), title);
        if (folder.isEmpty()) return std::nullopt;
        return fsPath(folder);
    }

    std::optional<fs::path> chooseSaveTarget(const QString& title, const QString& proposedName,
                                             const fs::path& folder) override {
        QFileDialog dialog(QApplication::activeWindow(), title);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setNameFilter(QStringLiteral("PDF (*.pdf *.PDF)"));
        dialog.setDefaultSuffix(QStringLiteral("pdf"));
        // Beside the verified document; the documents folder when it is gone.
        QString start = qPath(folder);
        if (folder.empty() || !QDir(start).exists())
            start = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        dialog.setDirectory(QDir(start).exists() ? start : QDir::homePath());
        dialog.selectFile(proposedName);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return std::nullopt;
        return fsPath(dialog.selectedFiles().front());
    }

    void showFailure(const QString& message, const QString& information) override {
        QMessageBox alert(QApplication::activeWindow());
        alert.setIcon(QMessageBox::Warning);
        alert.setTextFormat(Qt::PlainText);
        alert.setText(message);
        alert.setInformativeText(information);
        // The informative line names the chosen path: plain text too.
        if (auto* info = alert.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
            info->setTextFormat(Qt::PlainText);
        alert.exec();
    }

    void confirmSaved(const fs::path& file) override {
        QMessageBox box(QApplication::activeWindow());
        box.setIcon(QMessageBox::Information);
        box.setTextFormat(Qt::PlainText);
        box.setWindowTitle(uiText("main_report_save_title"));
        box.setText(uiText("main_report_saved", file.filename().string()));
        box.setInformativeText(qPath(file.parent_path()));
        if (auto* info = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
            info->setTextFormat(Qt::PlainText);
        QPushButton* show =
            box.addButton(uiText("main_report_show_in_folder"), QMessageBox::ActionRole);
        box.addButton(QMessageBox::Ok);
        box.setDefaultButton(QMessageBox::Ok);
        box.exec();
        if (box.clickedButton() == show) reveal(file);
    }

private:
    static void reveal(const fs::path& file) {
        const QString folder = qPath(file.parent_path());
        auto openFolder = [folder] { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); };
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.FileManager1"),
            QStringLiteral("/org/freedesktop/FileManager1"),
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
        call << QStringList{QUrl::fromLocalFile(qPath(file)).toString()} << QString();
        const QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(call, 5000);
        if (pending.isFinished()) {
            if (pending.isError()) openFolder();
            return;
        }
        auto* watcher = new QDBusPendingCallWatcher(pending, QCoreApplication::instance());
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
                         [openFolder](QDBusPendingCallWatcher* w) {
                             if (w->isError()) openFolder();
                             w->deleteLater();
                         });
    }
};

}  // namespace

std::unique_ptr<VerifyPanels> desktopPanels() {
    return std::make_unique<DesktopPanels>();
}

VerifyState& VerifyState::shared() {
    static VerifyState* state = new VerifyState;
    return *state;
}

VerifyState::VerifyState(std::unique_ptr<VerifyPanels> panels, QObject* parent)
    : QObject(parent), panels_(std::move(panels)) {}

VerifyState::~VerifyState() = default;

void VerifyState::run(const std::vector<fs::path>& files) {
    // A name without a verifiable extension may be a folder (dropped, or handed over by the file
    // manager): its files are verified as the folder button does. Whether it is one is asked on
    // the worker, as a folder on a slow mount must not hold the window.
    const bool anyOther = std::any_of(files.begin(), files.end(), [](const fs::path& file) {
        return !VerifyDispatch::isVerifiable(file);
    });
    if (!anyOther) {
        if (files.empty()) return;
        start([files] { return files; });
        return;
    }
    start([files] {
        std::vector<fs::path> verifiable;
        for (const fs::path& file : files) {
            std::error_code ec;
            if (VerifyDispatch::isVerifiable(file)) {
                verifiable.push_back(file);
            } else if (fs::is_directory(file, ec)) {
                const std::vector<fs::path> inside = folderFiles(file);
                verifiable.insert(verifiable.end(), inside.begin(), inside.end());
            }
        }
        return verifiable;
    });
}

void VerifyState::run(const QStringList& paths) {
    std::vector<fs::path> files;
    for (const QString& path : paths) files.push_back(fsPath(path));
    run(files);
}

void VerifyState::chooseFiles() {
    QStringList patterns;
    for (const std::string& ext : VerifyDispatch::verifiableExtensions())
        patterns.append(anyCasePattern(ext));
    const std::vector<fs::path> chosen =
        panels_->chooseFiles(uiText("main_verify_picker_title"), patterns);
    if (!chosen.empty()) run(chosen);
}

void VerifyState::chooseFolder() {
    if (const auto folder = panels_->chooseFolder(uiText("main_verify_folder_picker_title")))
        runFolder(*folder);
}

void VerifyState::runFolder(const fs::path& folder) {
    start([folder] { return folderFiles(folder); });
}

std::vector<fs::path> VerifyState::folderFiles(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return files;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // The entry itself: a link to a file is not a regular file.
        std::error_code typeError;
        if (!it->is_symlink(typeError) && it->is_regular_file(typeError) && !typeError &&
            VerifyDispatch::isVerifiable(it->path()))
            files.push_back(it->path());
    }
    std::stable_sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        return qPath(a).compare(qPath(b), Qt::CaseInsensitive) < 0;
    });
    return files;
}

void VerifyState::start(std::function<std::vector<fs::path>()> collect) {
    const int id = ++latestRun_;
    ++runsInFlight_;
    inFlight_.insert(id);
    setProgress(0, 0);
    QPointer<VerifyState> self(this);
    QThreadPool::globalInstance()->start([self, id, collect = std::move(collect)] {
        const std::vector<fs::path> files = collect();
        const int total = static_cast<int>(files.size());
        verifyStatePostTo(self, [id, total](VerifyState& s) {
            if (s.latestRun_ == id) s.setProgress(0, total);
        });
        std::vector<Row> rows;
        rows.reserve(files.size());
        for (const fs::path& file : files) {
            Row row{file.filename().string(), {}};
            try {
                row.result = VerifyDispatch::verify(file);
            } catch (const std::exception&) {
                // The verifiers report in their result; this only guards the run itself.
                SignatureVerifier::setFailure(row.result, userMessage());
            }
            rows.push_back(std::move(row));
            const int done = static_cast<int>(rows.size());
            verifyStatePostTo(self, [id, done, total](VerifyState& s) {
                if (s.latestRun_ == id) s.setProgress(done, total);
            });
        }
        const fs::path folder =
            files.empty() ? fs::path() : fs::absolute(files.front()).parent_path();
        verifyStatePostTo(self, [id, rows = std::move(rows), folder](VerifyState& s) mutable {
            s.finish(id, std::move(rows), folder);
        });
    });
}

void VerifyState::finish(int id, std::vector<Row> rows, fs::path folder) {
    inFlight_.erase(id);
    if (--runsInFlight_ == 0) setProgress(0, 0);
    // Results stay until a run with results replaces them. A run started after this one has
    // the last word when it finds something, whichever ends first: an older result never
    // replaces a newer one, nor shows while a newer run may still bring its own.
    if (!rows.empty() && id > publishedRun_ && (!pending_ || id > pending_->id))
        pending_ = Pending{id, std::move(rows), std::move(folder)};
    if (!pending_) return;
    const int candidate = pending_->id;
    if (candidate <= publishedRun_) {
        pending_.reset();
        return;
    }
    const bool newerUnderWay = std::any_of(inFlight_.begin(), inFlight_.end(),
                                           [candidate](int other) { return other > candidate; });
    if (newerUnderWay) return;
    publishedRun_ = candidate;
    std::vector<Row> shown = std::move(pending_->rows);
    fs::path shownFolder = std::move(pending_->folder);
    pending_.reset();
    publish(std::move(shown), std::move(shownFolder));
}

void VerifyState::publish(std::vector<Row> rows, fs::path folder) {
    folder_ = std::move(folder);
    // The counter counts the files whose results were shown, no more.
    const auto shown = std::ssize(rows);
    QThreadPool::globalInstance()->start(
        [shown] { UsageStatistics::increment("dogrulama", shown); });
    if (rows.size() == 1) {
        single_ = std::move(rows.front());
        batch_.reset();
    } else {
        batch_ = std::move(rows);
        single_.reset();
    }
    Q_EMIT resultChanged();
    if (showPage_) showPage_();
}

void VerifyState::setProgress(int done, int total) {
    progressDone_ = done;
    progressTotal_ = total;
    Q_EMIT progressChanged();
}

void VerifyState::saveReport(bool batch) {
    // What is shown when the user asks is what gets written: the save panel runs its own event
    // loop, and a run that ends while it is open must not change the report.
    const std::optional<std::vector<Row>> rows = batch ? batch_ : std::nullopt;
    const std::optional<Row> single = single_;
    if (!rows && !single) return;
    const QString title = uiText("main_report_save_title");
    const QString proposed =
        rows ? QString::fromLatin1(VerificationReport::batchFileName)
             : QString::fromStdString(VerificationReport::proposedName(single->file));
    const auto target = panels_->chooseSaveTarget(title, proposed, folder_);
    if (!target) return;
    const VerificationReport::TimePoint now = readClock(clock_);
    QPointer<VerifyState> self(this);
    QThreadPool::globalInstance()->start([self, target = *target, rows, single, now] {
        std::optional<std::string> failure;
        try {
            if (rows)
                VerificationReport::createBatch(target, *rows, now);
            else
                VerificationReport::create(target, single->result, single->file, now);
        } catch (const VerificationReport::WriteError& e) {
            failure = e.message();
        } catch (const std::exception&) {
            failure = userMessage();
        }
        verifyStatePostTo(self, [target, failure](VerifyState& s) {
            if (failure) {
                const QString message = QString::fromStdString(*failure);
                s.panels_->showFailure(uiText("main_report_save_title"), message);
                Q_EMIT s.reportFailed(message);
            } else {
                Q_EMIT s.reportSaved(qPath(target));
                s.panels_->confirmSaved(target);
            }
        });
    });
}

}  // namespace tavremul::pages
