// The actions of the image group: each asks for its images (and for some one line of text) on
// the GUI thread, then hands a job to the runner that works image by image: a failing image
// becomes a line after the summary and the job goes on with the next. Every output is written
// beside its source under a free name; no source is ever changed.

#include <QPointer>

#include "app/tools/ops/ImageTools.h"
#include "app/tools/page/PageTexts.h"
#include "app/tools/page/ToolsModel.h"
#include "tools/core/TargetSize.h"

namespace tavremul::tools {

const QStringList& ToolsModel::imagePatterns() {
    static const QStringList patterns = withoutDots(ImageTools::extensions);
    return patterns;
}

void ToolsModel::images(const QString& title, ImageOperation operation) {
    const std::vector<fs::path> files =
        pick(toolText("tools_pick_images_for", title.toStdString()), true, imagePatterns());
    if (files.empty()) return;
    run(title, [files, operation = std::move(operation)] {
        std::size_t done = 0;
        QStringList failures;
        for (const fs::path& file : files) {
            try {
                operation(file, files);
                ++done;
            } catch (...) {
                failures.append(failureLine(file, std::current_exception()));
            }
        }
        return batch(toolText("tools_images_processed", done), failures);
    });
}

void ToolsModel::compressImages() {
    // An image that cannot be made smaller leaves no file and still counts.
    images(toolText("tools_run_compress"), [](const fs::path& file, const auto& batch) {
        ImageTools::compress(file, 75, 2000, ImageTools::sharesOutputName(file, batch));
    });
}

void ToolsModel::cleanUpScans() {
    images(toolText("tools_run_sharpen"), [](const fs::path& file, const auto&) {
        ImageTools::cleanUpScan(file, ImageTools::ScanMode::blackAndWhite, 150, 60);
    });
}

void ToolsModel::targetSize() {
    const std::vector<fs::path> files =
        pick(toolText("tools_pick_target_size"), true, imagePatterns());
    if (files.empty()) return;
    QPointer<ToolsModel> self(this);
    panels_->askText(
        toolText("tools_ask_target_title"), toolText("tools_ask_target_prompt"),
        QStringLiteral("1"), [self, files](std::optional<QString> answer) {
            if (!self || !answer) return;
            const std::optional<std::int64_t> budget = targetSizeBytes(answer->toStdString());
            if (!budget) {
                self->show(toolText("tools_invalid_value"), Tone::red);
                return;
            }
            self->run(toolText("tools_run_target_size"), [files, budget = *budget] {
                std::size_t done = 0, missed = 0;
                QStringList failures;
                for (const fs::path& file : files) {
                    try {
                        if (!ImageTools::compress(file, budget,
                                                  ImageTools::sharesOutputName(file, files))
                                 .hitTarget)
                            ++missed;
                        ++done;
                    } catch (...) {
                        failures.append(failureLine(file, std::current_exception()));
                    }
                }
                const QString summary = missed > 0
                                            ? toolText("tools_target_result_missed", done, missed)
                                            : toolText("tools_target_result", done);
                return batch(summary, failures);
            });
        });
}

void ToolsModel::convertImages() {
    const std::vector<fs::path> files =
        pick(toolText("tools_pick_convert_image"), true, imagePatterns());
    if (files.empty()) return;
    QPointer<ToolsModel> self(this);
    panels_->askText(toolText("tools_ask_format_title"), toolText("tools_ask_format_prompt"),
                     QStringLiteral("png"), [self, files](std::optional<QString> answer) {
                         if (!self || !answer) return;
                         const QString format = answer->trimmed().toLower();
                         if (format.isEmpty()) return;
                         if (format != QStringLiteral("png") && format != QStringLiteral("jpg") &&
                             format != QStringLiteral("jpeg")) {
                             self->show(toolText("tools_format_hint"), Tone::red);
                             return;
                         }
                         const bool png = format == QStringLiteral("png");
                         self->run(toolText("tools_run_convert"), [files, png, format] {
                             const std::string ext = png ? "png" : "jpg";
                             std::size_t done = 0;
                             QStringList failures;
                             for (const fs::path& file : files) {
                                 try {
                                     ImageTools::convert(file, ext);
                                     ++done;
                                 } catch (...) {
                                     failures.append(failureLine(file, std::current_exception()));
                                 }
                             }
                             // The format as the user wrote it: "jpeg" stays "jpeg" although the
                             // files end in ".jpg".
                             return batch(
                                 toolText("tools_convert_result", done, format.toStdString()),
                                 failures);
                         });
                     });
}

}  // namespace tavremul::tools
