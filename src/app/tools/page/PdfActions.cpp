// The actions of the PDF group: each asks for its files (and for some a destination or one line
// of text) on the GUI thread, then hands a job with what it captured to the runner. Every output
// is written by the PDF operations, beside its source or at the chosen destination; no source
// is ever changed.

#include <QPointer>

#include "app/tools/page/PageTexts.h"
#include "app/tools/page/ToolsModel.h"
#include "tools/core/PdfTools.h"

namespace tavremul::tools {

namespace {

const QStringList pdfOnly{QStringLiteral("pdf")};

}  // namespace

void ToolsModel::singlePDF(const QString& title, bool multiple, FileOperation operation) {
    const std::vector<fs::path> files =
        pick(toolText("tools_pick_pdf_for", title.toStdString()), multiple, pdfOnly);
    if (files.empty()) return;
    QPointer<ToolsModel> self(this);
    unlessSignedDeclined(files, [self, title, files, operation = std::move(operation)] {
        if (self) self->runEach(title, files, operation);
    });
}

void ToolsModel::rotate() {
    singlePDF(toolText("tools_run_rotate"), false,
              [](const fs::path& file) { return PdfTools::rotate(file, 90); });
}

void ToolsModel::scaleToA4() {
    singlePDF(toolText("tools_scale_a4"), false,
              [](const fs::path& file) { return PdfTools::scaleToA4(file); });
}

void ToolsModel::pageNumbers() {
    singlePDF(toolText("tools_page_numbers"), false,
              [](const fs::path& file) { return PdfTools::pageNumbers(file, 1, 1, "n/N"); });
}

void ToolsModel::signatureField() {
    singlePDF(toolText("tools_signature_field"), false,
              [label = localizedFormat("tools_signature_field_label")](const fs::path& file) {
                  return PdfTools::signatureField(file, label, ToolPages::last, 0);
              });
}

void ToolsModel::cleanMetadata() {
    singlePDF(toolText("tools_clean_metadata"), true,
              [](const fs::path& file) { return PdfTools::cleanMetadata(file); });
}

void ToolsModel::merge() {
    const std::vector<fs::path> files = pick(toolText("tools_pick_merge"), true, pdfOnly);
    if (files.empty()) return;
    const std::optional<fs::path> destination =
        save(toolText("tools_save_title"), QStringLiteral("birlesik.pdf"), pdfOnly.front(), files);
    if (!destination) return;
    QPointer<ToolsModel> self(this);
    unlessSignedDeclined(files, [self, files, destination = *destination] {
        if (!self) return;
        self->run(toolText("tools_merge"),
                  [files, destination] { return written(PdfTools::merge(files, destination)); });
    });
}

void ToolsModel::imagesToPDF() {
    const std::vector<fs::path> files =
        pick(toolText("tools_pick_images_to_pdf"), true, withoutDots(PdfTools::imageExtensions));
    if (files.empty()) return;
    const std::optional<fs::path> destination =
        save(toolText("tools_save_title"), QStringLiteral("gorseller.pdf"), pdfOnly.front(), files);
    if (!destination) return;
    run(toolText("tools_images_to_pdf"),
        [files, destination = *destination, decode = imageDecoder_] {
            std::vector<std::string> skipped;
            const fs::path output = PdfTools::imagesToPDF(files, destination, skipped, decode);
            const QString name = written(output);
            if (skipped.empty()) return name;
            QStringList entries;
            for (const std::string& s : skipped) entries.append(QString::fromStdString(s));
            return toolText("tools_images_skipped", name.toStdString(), skipped.size(),
                            entries.join(QStringLiteral(" \u00B7 ")).toStdString());
        });
}

void ToolsModel::split() {
    const std::vector<fs::path> files = pick(toolText("tools_pick_split"), false, pdfOnly);
    if (files.empty()) return;
    QPointer<ToolsModel> self(this);
    panels_->askText(toolText("tools_ask_split_title"), toolText("tools_ask_split_prompt"),
                     QStringLiteral("10"),
                     [self, file = files.front()](std::optional<QString> answer) {
                         if (!self || !answer) return;
                         const auto perPart = PdfTools::pagesPerPart(answer->toStdString());
                         if (!perPart) {
                             self->show(toolText("tools_invalid_number"), Tone::red);
                             return;
                         }
                         self->unlessSignedDeclined({file}, [self, file, n = *perPart] {
                             if (!self) return;
                             self->run(toolText("tools_split"),
                                       [file, n] { return written(PdfTools::split(file, n)); });
                         });
                     });
}

void ToolsModel::watermark() {
    const std::vector<fs::path> files = pick(toolText("tools_pick_watermark"), false, pdfOnly);
    if (files.empty()) return;
    QPointer<ToolsModel> self(this);
    const QString title = toolText("tools_watermark");
    panels_->askText(title, toolText("tools_ask_watermark_prompt"),
                     toolText("tools_watermark_default"),
                     [self, title, file = files.front()](std::optional<QString> answer) {
                         if (!self || !answer) return;
                         const std::string words = PdfTools::trimmed(answer->toStdString());
                         if (words.empty()) return;
                         self->unlessSignedDeclined({file}, [self, title, file, words] {
                             if (!self) return;
                             self->run(title, [file, words] {
                                 const PdfTools::Rgb red{200.0 / 255, 60.0 / 255, 60.0 / 255};
                                 return written(PdfTools::watermark(file, words, red, 41.0 / 255,
                                                                    ToolPages::all));
                             });
                         });
                     });
}

void ToolsModel::sizeReport() {
    const std::vector<fs::path> files = pick(toolText("tools_pick_analyze"), false, pdfOnly);
    if (files.empty()) return;
    // No progress line: the strip keeps what it shows until the report is ready.
    background([file = files.front()]() -> std::pair<QString, Tone> {
        try {
            return {QString::fromStdString(PdfTools::sizeReport(file)), Tone::green};
        } catch (...) {
            return {describe(std::current_exception()), Tone::red};
        }
    });
}

}  // namespace tavremul::tools
