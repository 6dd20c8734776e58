#pragma once

// The model of the document-tools page: the result strip's state (shown or not, its message and
// its accent) and the operations every tool action shares: the runner that shows progress, runs
// a job in the background and shows the outcome; the open and save panels; the one-line
// question; and the summary of a batch with failures. The tool actions themselves are members
// too (the PDF group in PdfActions.cpp).
//
// Lives on the GUI thread; every field changes there only. Jobs run one at a time, in the order
// they were started, on one worker shared by every page instance, so two tools never compete for
// memory with two large files or for the same free output name; a tile pressed while a job runs
// queues its job behind it. A job touches no state of the model; its outcome comes back through
// a queued call, and is dropped when the model has gone meanwhile.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/core/PdfTools.h"
#include "ui/Appearance.h"

namespace tavremul::tools {

namespace fs = std::filesystem;

// The panels and the question the tools ask, so that tests can give the user's answers. GUI
// thread.
class ToolPanels {
public:
    virtual ~ToolPanels() = default;
    // Files chosen in an open panel titled `message`: one, or several when `multiple`; only
    // files with one of the `extensions` (without dot, any letter case) when there are any.
    // Empty when the user cancels.
    virtual std::vector<fs::path> pick(const QString& message, bool multiple,
                                       const QStringList& extensions) = 0;
    // Where to save a file of type `extension` (without dot) in a panel titled `title`, the
    // name field filled with `suggestedName`, starting in `folder` (beside the sources);
    // absent when cancelled.
    virtual std::optional<fs::path> save(const QString& title, const QString& suggestedName,
                                         const QString& extension, const fs::path& folder) = 0;
    // The one-line question (see TextQuestion.h): returns at once; `completion` runs later on
    // the GUI thread with the typed text, or with nothing when the question was not confirmed.
    virtual void askText(const QString& title, const QString& prompt, const QString& initial,
                         std::function<void(std::optional<QString>)> completion) = 0;
    // The question with fixed answers (see TextQuestion.h): `completion` runs later with the
    // index of the chosen one, or with nothing when the question was not confirmed.
    virtual void askChoice(const QString& title, const QString& prompt, const QStringList& choices,
                           int initial, std::function<void(std::optional<int>)> completion) = 0;
    // A warning with Cancel and `accept`: returns at once; `completion` runs later on the GUI
    // thread with true when the user chose `accept`.
    virtual void confirm(const QString& title, const QString& message, const QString& accept,
                         std::function<void(bool)> completion) = 0;
};

// The desktop's file dialogs and the floating question.
std::unique_ptr<ToolPanels> desktopToolPanels();

class ToolsModel : public QObject {
    Q_OBJECT

public:
    // The strip's accent: orange while a job runs, green after success, red after a failure.
    enum class Tone { orange, green, red };
    static ui::DynamicColor color(Tone tone);

    // A job: runs on the worker, returns the text of its outcome or throws.
    using Job = std::function<QString()>;
    // A single-file operation: a source in, the written output out. Runs on the worker.
    using FileOperation = std::function<fs::path(const fs::path&)>;
    // The operation of an image tool on one image; what it wrote is not reported. Runs on the
    // worker.
    // One image of the batch, given with the whole batch.
    using ImageOperation = std::function<void(const fs::path&, const std::vector<fs::path>&)>;

    explicit ToolsModel(std::unique_ptr<ToolPanels> panels = desktopToolPanels(),
                        QObject* parent = nullptr);
    ~ToolsModel() override;

    bool visible() const { return visible_; }
    // The files the last finished job wrote, in order (empty after a failure or a plain
    // message): the strip offers to show the first one in its folder.
    const std::vector<fs::path>& outputs() const { return outputs_; }
    const QString& text() const { return text_; }
    Tone tone() const { return tone_; }

    // Shows `title` and an ellipsis in orange at once, runs the job after those started before
    // it, then shows "tools_done" (title, result) in green or "tools_failed" (title, the
    // error's message) in red.
    void run(const QString& title, Job job);
    // Runs the files through `operation` one after the other as the job of `title`; the result
    // is the output names joined with ", ", and the first failure ends the job.
    void runEach(const QString& title, std::vector<fs::path> files, FileOperation operation);
    // Calls `proceed` on the GUI thread when none of the PDF files is signed, or when the user,
    // told that the signatures will not hold in the tool's output, chooses to go on. The files
    // are looked at on the worker.
    void unlessSignedDeclined(std::vector<fs::path> files, std::function<void()> proceed);
    // Shows the strip with a message and an accent (and no outputs).
    void show(const QString& text, Tone tone);
    // Inside a job, on its worker: notes a file the job wrote and gives its name for the
    // summary. Every result names its outputs by file name alone, and the strip offers to show
    // them in their folder.
    static QString written(const fs::path& output);
    static QString written(const std::vector<fs::path>& outputs);
    // The strip's close button: hidden and emptied; the accent stays.
    void close();

    // The summary unchanged without failures; otherwise "tools_batch_failures" with the
    // summary, their number and the lines joined with " · ".
    static QString batch(const QString& summary, const QStringList& failures);
    // The text shown for a job's error, in the interface language: a ToolError's message; a
    // file system error naming the file and its cause in our words; the sentence of the error's
    // kind for the engine's own errors (see app/ErrorText.h).
    static QString describe(std::exception_ptr error);

    std::vector<fs::path> pick(const QString& message, bool multiple,
                               const QStringList& extensions);
    // The save panel, starting beside the first of `sources`.
    std::optional<fs::path> save(const QString& title, const QString& suggestedName,
                                 const QString& extension, const std::vector<fs::path>& sources);
    ToolPanels& panels() { return *panels_; }

    // ---- the PDF group's actions (one per tile) ----
    void merge();
    void imagesToPDF();
    void split();
    void watermark();
    void sizeReport();
    // Rotate, scale to A4, page numbers, signature field and clean metadata: the chosen files
    // through `operation` one after the other; the first failure ends the job.
    void singlePDF(const QString& title, bool multiple, FileOperation operation);
    void rotate();
    void scaleToA4();
    void pageNumbers();
    void signatureField();
    void cleanMetadata();

    // ---- the image, conversion and archive groups' actions ----
    // The extensions every image tool offers, without dots.
    static const QStringList& imagePatterns();
    // Compress and scan clean-up: every chosen image through `operation`, in the panel's order;
    // a failing image becomes a line after the count of those that succeeded, and the job goes
    // on.
    void images(const QString& title, ImageOperation operation);
    // The five conversions: the chosen files with one of `extensions` through `operation`, in
    // the panel's order; the first failure ends the job (outputs written before it stay).
    void convert(const QString& title, const QStringList& extensions, FileOperation operation);
    void compressImages();
    void targetSize();
    void cleanUpScans();
    void convertImages();
    void pdfToOdt();
    void udfToPdf();
    void pdfToUdf();
    void udfToOdt();
    void odtToUdf();
    void createZip();
    void extract();

    // How images to PDF decodes an image (the image tools' decoder in the application).
    void setImageDecoder(PdfTools::ImageDecoder decoder) { imageDecoder_ = std::move(decoder); }

    // Jobs started (by any model) whose outcome has not yet reached the GUI thread. Tests wait
    // for it to fall to 0.
    static int jobsInFlight();

Q_SIGNALS:
    // `visible`, `text` or `tone` changed.
    void changed();

private:
    // The failure line of one source: its file name, ": " and the error's text.
    static QString failureLine(const fs::path& source, std::exception_ptr error);
    // Runs `work` on the worker and hands what it produces (message, tone) to the GUI thread.
    void background(std::function<std::pair<QString, Tone>()> work);

    std::unique_ptr<ToolPanels> panels_;
    PdfTools::ImageDecoder imageDecoder_;
    bool visible_ = false;
    QString text_;
    std::vector<fs::path> outputs_;
    Tone tone_ = Tone::orange;
};

}  // namespace tavremul::tools
