#pragma once

// The one shared state of the verification page: it filters the files handed to it, verifies
// them on a worker, publishes the result of one file or of a batch, raises the usage counter and
// asks the main window to show the verification page. It also runs the page's three panels
// (pick files, pick a folder, save a report) and hands report writing to a worker.
//
// Besides the page, the history page and the desk pages verify files with run(), and a keyboard
// shortcut opens chooseFiles().
//
// Lives on the GUI thread; every member is used there. Verification, folder listing and report
// writing run on the global thread pool with copies of what they need, and hand their outcome
// back with a queued call; the GUI thread never waits for them.

#include <QObject>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "app/pages/VerificationReport.h"
#include "foundation/Clock.h"

namespace tavremul::pages {

// The file panels and alerts of the verification state, so that tests can give their answers.
// GUI thread.
class VerifyPanels {
public:
    virtual ~VerifyPanels() = default;
    // Several existing files, or none when the user cancels. `patterns` are name patterns that
    // match any letter case, such as "*.[pP][dD][fF]".
    virtual std::vector<std::filesystem::path> chooseFiles(const QString& title,
                                                           const QStringList& patterns) = 0;
    // One folder, or nothing when the user cancels.
    virtual std::optional<std::filesystem::path> chooseFolder(const QString& title) = 0;
    // Where to save a PDF report, the panel starting in `folder`; nothing when the user
    // cancels.
    virtual std::optional<std::filesystem::path> chooseSaveTarget(
        const QString& title, const QString& proposedName, const std::filesystem::path& folder) = 0;
    // A warning alert with a message and an informative text.
    virtual void showFailure(const QString& message, const QString& information) = 0;
    // Says that `file` was written and offers to show it selected in the file manager.
    virtual void confirmSaved(const std::filesystem::path& file) = 0;
};

// The desktop's file dialogs, a warning box, and the file manager over D-Bus (its folder
// opened when no file manager answers).
std::unique_ptr<VerifyPanels> desktopPanels();

class VerifyState : public QObject {
    Q_OBJECT

public:
    using Row = VerificationReport::Row;

    // The instance the page, the shortcuts and the other pages share; made on first use.
    static VerifyState& shared();

    explicit VerifyState(std::unique_ptr<VerifyPanels> panels = desktopPanels(),
                         QObject* parent = nullptr);
    ~VerifyState() override;

    // The result of the last run that verified exactly one file, or of one that verified two or
    // more. After the first run exactly one of them is set.
    const std::optional<Row>& single() const { return single_; }
    const std::optional<std::vector<Row>>& batch() const { return batch_; }
    bool hasResult() const { return single_.has_value() || batch_.has_value(); }

    // Runs under way, and the files done and to do of the latest one (0 and 0 when idle).
    bool isBusy() const { return runsInFlight_ > 0; }
    int progressDone() const { return progressDone_; }
    int progressTotal() const { return progressTotal_; }

    // Verifies the verifiable files among `files`, in their order (duplicates stay), on a
    // worker; a folder among them stands for its verifiable files (see folderFiles). A run that
    // finds nothing to verify leaves the result, the counter and the page as they are: results
    // stay until a run with results replaces them. Of the runs with results the latest started
    // has the last word; an older one shows only when every newer run found nothing. The usage
    // counter counts the files of the results shown.
    void run(const std::vector<std::filesystem::path>& files);
    void run(const QStringList& paths);

    // The file panel, then run() on the chosen files.
    void chooseFiles();
    // The folder panel, then run() on the folder's verifiable regular files (see folderFiles).
    void chooseFolder();
    // Verifies a folder's files as chooseFolder() does after its panel; the listing happens on
    // the worker.
    void runFolder(const std::filesystem::path& folder);
    // The save panel, then the batch report (when `batch` is asked for and a batch is shown) or
    // the one-document report (when a single result is shown) written on a worker; a failure
    // ends in an alert, a success shows the file in the file manager. The report holds what was
    // shown when this was called, whatever is published while the panel is open; with nothing
    // shown no panel opens.
    void saveReport(bool batch);

    // The verifiable regular files directly in `folder`, hidden ones included; subfolders are
    // not entered and symbolic links are not followed. Sorted by path, ignoring letter case. A
    // folder that cannot be listed gives none. Blocking; any thread.
    static std::vector<std::filesystem::path> folderFiles(const std::filesystem::path& folder);

    // What shows the verification page in the main window; the shell sets it. Runs after every
    // published result.
    void setShowPage(std::function<void()> showPage) { showPage_ = std::move(showPage); }

    // The source of "now" for report dates; tests fix it.
    void setClock(WallClock clock) { clock_ = std::move(clock); }

Q_SIGNALS:
    // `single`, `batch` (and so `hasResult`) changed.
    void resultChanged();
    // A run began or ended, or the latest run verified one more file.
    void progressChanged();
    // A report was written at `path`, or could not be (`message` is the shown text).
    void reportSaved(const QString& path);
    void reportFailed(const QString& message);

private:
    void start(std::function<std::vector<std::filesystem::path>()> collect);
    void finish(int id, std::vector<Row> rows, std::filesystem::path folder);
    void publish(std::vector<Row> rows, std::filesystem::path folder);
    void setProgress(int done, int total);

    std::unique_ptr<VerifyPanels> panels_;
    std::function<void()> showPage_;
    WallClock clock_;
    std::optional<Row> single_;
    std::optional<std::vector<Row>> batch_;
    std::filesystem::path folder_;  // of the first verified document: where reports start
    int runsInFlight_ = 0;
    int latestRun_ = 0;
    int publishedRun_ = 0;
    std::set<int> inFlight_;
    // The newest finished run with results not shown yet, waiting for newer runs under way.
    struct Pending {
        int id;
        std::vector<Row> rows;
        std::filesystem::path folder;
    };
    std::optional<Pending> pending_;
    int progressDone_ = 0;
    int progressTotal_ = 0;
};

}  // namespace tavremul::pages
