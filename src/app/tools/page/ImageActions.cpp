// The actions of the image group: each asks for its images (and for some one line of text) on
// the GUI thread, then hands a job to the runner that works image by image: a failing image
// becomes a line after the summary and the job goes on with the next. Every output is written
// beside its source under a free name; no source is ever changed.

#include <QPointer>
#include <algorithm>
#include <array>

#include "app/tools/ops/ImageTools.h"
#include "app/tools/page/PageTexts.h"
#include "app/tools/page/ToolsModel.h"
#include "foundation/Utf8.h"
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
        const ImageTools::Result result =
            ImageTools::compress(file, 75, 2000, ImageTools::sharesOutputName(file, batch));
        if (result.target) written(*result.target);
    });
}

void ToolsModel::cleanUpScans() {
    images(toolText("tools_run_sharpen"), [](const fs::path& file, const auto&) {
        written(ImageTools::cleanUpScan(file, ImageTools::ScanMode::blackAndWhite, 150, 60));
    });
}

void ToolsModel::targetSize() {
    const std::vector<fs::path> files =
        pick(toolText("tools_pick_target_size"), true, imagePatterns());
    if (files.empty()) return;
    QPointer<ToolsModel> self(this);
    panels_->askText(toolText("tools_ask_target_title"), toolText("tools_ask_target_prompt"),
                     QStringLiteral("1"), [self, files](std::optional<QString> answer) {
                         if (!self || !answer) return;
                         const std::optional<std::int64_t> budget =
                             targetSizeBytes(answer->toStdString());
                         if (!budget) {
                             self->show(toolText("tools_invalid_value"), Tone::red);
                             return;
                         }
                         self->run(toolText("tools_run_target_size"), [files, budget = *budget] {
                             std::size_t done = 0, missed = 0;
                             QStringList failures;
                             for (const fs::path& file : files) {
                                 try {
                                     const ImageTools::Result result = ImageTools::compress(
                                         file, budget, ImageTools::sharesOutputName(file, files));
                                     if (result.target) written(*result.target);
                                     if (!result.hitTarget) ++missed;
                                     ++done;
                                 } catch (...) {
                                     failures.append(failureLine(file, std::current_exception()));
                                 }
                             }
                             const QString summary =
                                 missed > 0 ? toolText("tools_target_result_missed", done, missed)
                                            : toolText("tools_target_result", done);
                             return batch(summary, failures);
                         });
                     });
}

void ToolsModel::convertImages() {
    const std::vector<fs::path> files =
        pick(toolText("tools_pick_convert_image"), true, imagePatterns());
    if (files.empty()) return;
    // The formats the tool writes; the one offered first is the other one than the sources'
    // (a PNG is not converted to PNG).
    static const std::array<std::pair<const char*, const char*>, 2> formats = {{
        {"PNG", "png"},
        {"JPG", "jpg"},
    }};
    const bool allPng = std::all_of(files.begin(), files.end(), [](const fs::path& file) {
        return utf8::asciiLower(file.extension().string()) == ".png";
    });
    QPointer<ToolsModel> self(this);
    panels_->askChoice(
        toolText("tools_ask_format_title"), toolText("tools_ask_format_choice"),
        {QString::fromLatin1(formats[0].first), QString::fromLatin1(formats[1].first)},
        allPng ? 1 : 0, [self, files](std::optional<int> chosen) {
            if (!self || !chosen || *chosen < 0 || *chosen >= static_cast<int>(formats.size()))
                return;
            const std::string ext = formats[static_cast<std::size_t>(*chosen)].second;
            self->run(toolText("tools_run_convert"), [files, ext] {
                std::size_t done = 0;
                QStringList failures;
                for (const fs::path& file : files) {
                    try {
                        written(ImageTools::convert(file, ext));
                        ++done;
                    } catch (...) {
                        failures.append(failureLine(file, std::current_exception()));
                    }
                }
                return batch(toolText("tools_convert_result", done, ext), failures);
            });
        });
}

}  // namespace tavremul::tools
