/*
 * Turns tool actions into jobs on one serial worker and brings their outcomes back to the strip's
 * state on the GUI thread. run() shows the title in orange and wraps the job so that an exception
 * becomes a red message; background() queues it and posts message, tone and outputs back. While it
 * runs, a job notes its files through written(), which reaches the current job's list by a
 * thread-local pointer. The desktop panels supply the dialogs, and a process-wide counter follows
 * work from queueing until its posted call has run.
 */
#include "app/tools/page/ToolsModel.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QStandardPaths>
#include <atomic>

#include "app/model/ErrorText.h"
#include "app/model/GuiThread.h"
#include "app/tools/page/PageTexts.h"
#include "app/tools/page/TextQuestion.h"
#include "foundation/SerialQueue.h"
#include "tools/core/ToolError.h"
#include "ui/UI.h"

namespace tavremul::tools {

namespace {

// The one worker of every tool job. Never destroyed: a job still running at quit must not hold
// up the exit, and the process ends it.
SerialQueue& jobQueue() {
    static auto* queue = new SerialQueue("tavremul.tools");
    return *queue;
}

// Atomic because it is raised by the caller that queues work but lowered on the GUI thread, or on
// the worker when posting fails.
std::atomic<int> inFlight{0};

// "*.[pP][dD][fF]" for each extension: the desktop's own file dialogs match patterns to the
// letter and would otherwise hide "Sözleşme.PDF".
QString patterns(const QStringList& extensions) {
    // Only letters with two cases get a bracket pair; other characters stand as they are, so "7z"
    // becomes "*.7[zZ]". Several extensions are joined with a space, the separator Qt expects
    // within one name filter.
    QStringList list;
    for (const QString& e : extensions) {
        QString pattern = QStringLiteral("*.");
        for (const QChar c : e) {
            if (c.isLetter() && c.toLower() != c.toUpper())
                pattern += QLatin1Char('[') + c.toLower() + c.toUpper() + QLatin1Char(']');
            else
                pattern += c;
        }
        list.append(pattern);
    }
    return list.join(QLatin1Char(' '));
}

class DesktopToolPanels : public ToolPanels {
public:
    std::vector<fs::path> pick(const QString& message, bool multiple,
                               const QStringList& extensions) override {
        QFileDialog dialog(QApplication::activeWindow(), message);
        dialog.setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
        if (!extensions.isEmpty()) {
            // Hides the bracketed patterns, so the user reads a plain "PDF, PNG" as the filter's
            // name.
            dialog.setOption(QFileDialog::HideNameFilterDetails);
            QStringList upper;
            for (const QString& e : extensions) upper.append(e.toUpper());
            dialog.setNameFilter(upper.join(QStringLiteral(", ")) + QStringLiteral(" (") +
                                 patterns(extensions) + QLatin1Char(')'));
        }
        std::vector<fs::path> files;
        if (dialog.exec() != QDialog::Accepted) return files;
        for (const QString& file : dialog.selectedFiles()) files.emplace_back(file.toStdString());
        return files;
    }

    std::optional<fs::path> save(const QString& title, const QString& suggestedName,
                                 const QString& extension, const fs::path& start) override {
        QFileDialog dialog(QApplication::activeWindow(), title);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setOption(QFileDialog::HideNameFilterDetails);
        dialog.setNameFilter(extension.toUpper() + QStringLiteral(" (") + patterns({extension}) +
                             QLatin1Char(')'));
        dialog.setDefaultSuffix(extension);
        // Outputs go beside their sources: the panel starts there.
        QString folder = QString::fromStdString(start.string());
        // The empty test is needed by itself: QDir takes an empty path as the current directory,
        // which would pass the existence test. With no source folder the panel opens in Documents,
        // or in the home folder when that does not exist.
        if (folder.isEmpty() || !QDir(folder).exists())
            folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        dialog.setDirectory(QDir(folder).exists() ? folder : QDir::homePath());
        dialog.selectFile(suggestedName);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
        return fs::path(dialog.selectedFiles().constFirst().toStdString());
    }

    void askText(const QString& title, const QString& prompt, const QString& initial,
                 std::function<void(std::optional<QString>)> completion) override {
        tools::askText(title, prompt, initial, std::move(completion));
    }

    void askChoice(const QString& title, const QString& prompt, const QStringList& choices,
                   int initial, std::function<void(std::optional<int>)> completion) override {
        tools::askChoice(title, prompt, choices, initial, std::move(completion));
    }

    void confirm(const QString& title, const QString& message, const QString& accept,
                 std::function<void(bool)> completion) override {
        auto* box = new QMessageBox(QMessageBox::Warning, title, message, QMessageBox::Cancel,
                                    QApplication::activeWindow());
        box->setAttribute(Qt::WA_DeleteOnClose);
        QAbstractButton* go = box->addButton(accept, QMessageBox::AcceptRole);
        box->setDefaultButton(QMessageBox::Cancel);
        // finished comes for every way of closing, so completion runs once per box, and only the
        // accept button gives true; Cancel and Escape both give false. The box deletes itself on
        // close, so nothing may keep its pointer after this handler.
        QObject::connect(box, &QMessageBox::finished, box,
                         [box, go, completion](int) { completion(box->clickedButton() == go); });
        box->open();
    }
};

}  // namespace

std::unique_ptr<ToolPanels> desktopToolPanels() {
    return std::make_unique<DesktopToolPanels>();
}

ui::DynamicColor ToolsModel::color(Tone tone) {
    switch (tone) {
        case Tone::green:
            return ui::UI::green;
        case Tone::red:
            return ui::UI::red;
        case Tone::orange:
            break;
    }
    return ui::UI::orange;
}

ToolsModel::ToolsModel(std::unique_ptr<ToolPanels> panels, QObject* parent)
    : QObject(parent), panels_(std::move(panels)), imageDecoder_(defaultImageDecoder()) {}

ToolsModel::~ToolsModel() = default;

int ToolsModel::jobsInFlight() {
    return inFlight.load();
}

// Clears the outputs of the job before, so a plain message never offers an older file. A caller
// with outputs to show must set them after this call.
void ToolsModel::show(const QString& message, Tone tone) {
    visible_ = true;
    tone_ = tone;
    text_ = message;
    outputs_.clear();
    Q_EMIT changed();
}

// Does not cancel anything: a job still running or queued shows the strip again when its outcome
// arrives.
void ToolsModel::close() {
    visible_ = false;
    text_.clear();
    outputs_.clear();
    Q_EMIT changed();
}

namespace {
// The outputs the job running on this worker has noted so far.
thread_local std::vector<fs::path>* jobOutputs = nullptr;
}  // namespace

// Outside a job the pointer is null and the call only returns the name. The pointer belongs to the
// worker's thread, so a job must call this there, not from a thread it starts itself.
QString ToolsModel::written(const fs::path& output) {
    if (jobOutputs) jobOutputs->push_back(output);
    return fileNameText(output);
}

QString ToolsModel::written(const std::vector<fs::path>& outputs) {
    if (jobOutputs) jobOutputs->insert(jobOutputs->end(), outputs.begin(), outputs.end());
    return joinedNames(outputs);
}

// Captures a QPointer instead of this, because the model may be destroyed while the work waits or
// runs. The pointer is tested only in the posted call, on the GUI thread where the model lives.
void ToolsModel::background(std::function<std::pair<QString, Tone>()> work) {
    // Counted before queueing, so the count cannot read 0 between the start of a job and its first
    // step on the worker.
    ++inFlight;
    QPointer<ToolsModel> self(this);
    const bool queued = jobQueue().async([self, work = std::move(work)] {
        std::vector<fs::path> outputs;
        jobOutputs = &outputs;
        std::pair<QString, Tone> outcome;
        try {
            outcome = work();
        } catch (...) {
            // The list is local to this call while the worker thread lives on, so the pointer is
            // reset on both ways out; left set, it would dangle.
            jobOutputs = nullptr;
            throw;
        }
        jobOutputs = nullptr;
        // A failed job offers no file to show, even if it noted some before failing; the files
        // themselves are not removed.
        if (outcome.second == Tone::red) outputs.clear();
        const bool posted = app::postToGuiThread([self, outcome, outputs] {
            if (self) {
                self->show(outcome.first, outcome.second);
                // show() has just emptied the list and emitted changed(), so the outputs go in
                // afterwards and a second changed() lets the strip pick them up.
                self->outputs_ = outputs;
                if (!outputs.empty()) Q_EMIT self->changed();
            }
            // Lowered last, so whoever sees the count at 0 also sees the outcome in place.
            --inFlight;
        });
        if (!posted) --inFlight;
    });
    if (!queued) --inFlight;
}

// Shares the job queue, so the files are read only after the jobs started earlier have finished,
// including one that may still be writing them.
void ToolsModel::unlessSignedDeclined(std::vector<fs::path> files, std::function<void()> proceed) {
    ++inFlight;
    QPointer<ToolsModel> self(this);
    const bool queued = jobQueue().async([self, files = std::move(files), proceed]() mutable {
        QStringList signedNames;
        for (const fs::path& file : files)
            if (PdfTools::signatureCount(file) > 0) signedNames.append(fileNameText(file));
        const bool posted = app::postToGuiThread([self, signedNames, proceed] {
            if (self) {
                if (signedNames.isEmpty()) {
                    // If proceed starts a job, the count goes from 1 to 2 and then back to 1
                    // below, so it does not touch 0 between the check and the job.
                    proceed();
                } else {
                    self->panels_->confirm(
                        toolText("tools_signed_title"),
                        toolText("tools_signed_warning",
                                 signedNames.join(QStringLiteral(", ")).toStdString()),
                        toolText("tools_signed_continue"), [self, proceed](bool go) {
                            // Tests the model again, since it may go away while the question is
                            // open. The count no longer includes this wait: confirm() returns at
                            // once and the answer comes later.
                            if (self && go) proceed();
                        });
                }
            }
            --inFlight;
        });
        if (!posted) --inFlight;
    });
    if (!queued) --inFlight;
}

// The title appears at once even when other jobs are ahead. With A running and B started, the
// strip reads B's title, then A's outcome, then B's outcome.
void ToolsModel::run(const QString& title, Job job) {
    show(title + QChar(0x2026), Tone::orange);
    background([title, job = std::move(job)]() -> std::pair<QString, Tone> {
        try {
            const QString result = job();
            return {toolText("tools_done", title.toStdString(), result.toStdString()), Tone::green};
        } catch (...) {
            return {toolText("tools_failed", title.toStdString(),
                             describe(std::current_exception()).toStdString()),
                    Tone::red};
        }
    });
}

void ToolsModel::runEach(const QString& title, std::vector<fs::path> files,
                         FileOperation operation) {
    // Outputs are noted together once every file has succeeded, so a failure on the third of five
    // files leaves two outputs on disk but none noted.
    run(title, [files = std::move(files), operation = std::move(operation)] {
        std::vector<fs::path> outputs;
        // The first failure ends the job; outputs written before it stay.
        for (const fs::path& file : files) outputs.push_back(operation(file));
        return written(outputs);
    });
}

// Meant for jobs that go on after a failure: the failures are part of the returned text, so a job
// that returns it still ends in green.
QString ToolsModel::batch(const QString& summary, const QStringList& failures) {
    if (failures.isEmpty()) return summary;
    return toolText("tools_batch_failures", summary.toStdString(), failures.size(),
                    failures.join(QStringLiteral(" \u00B7 ")).toStdString());
}

QString ToolsModel::describe(std::exception_ptr error) {
    return QString::fromStdString(app::errorText(std::move(error)));
}

std::vector<fs::path> ToolsModel::pick(const QString& message, bool multiple,
                                       const QStringList& extensions) {
    return panels_->pick(message, multiple, extensions);
}

std::optional<fs::path> ToolsModel::save(const QString& title, const QString& suggestedName,
                                         const QString& extension,
                                         const std::vector<fs::path>& sources) {
    // The path is made absolute first because a bare "a.pdf" has an empty parent. Without sources
    // the folder stays empty, and the desktop panel chooses its own starting place.
    const fs::path folder =
        sources.empty() ? fs::path() : fs::absolute(sources.front()).parent_path();
    return panels_->save(title, suggestedName, extension, folder);
}

QString ToolsModel::failureLine(const fs::path& source, std::exception_ptr error) {
    return fileNameText(source) + QStringLiteral(": ") + describe(error);
}

}  // namespace tavremul::tools
