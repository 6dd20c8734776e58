#pragma once

// Plain text as a simple paged A4 PDF: one font (Liberation Sans, the metric twin of Arial,
// embedded), 10.5 points, black; lines 14 points apart from 50 points below the top edge, 53 to
// a page, wrapped at spaces to a width of 495 points from a left edge at 50 points. Used by the
// UDF to PDF conversion, which writes the text of a UDF file alone (no styles).
//
// Needs a QGuiApplication (fonts); may run on any thread.

#include <QFontMetricsF>
#include <QString>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavremul::TextPDF {

// Writes `text` (UTF-8) as a PDF at `destination`, replacing what is there atomically: CR LF
// ends a line like LF (a lone CR does not), an empty line still takes its line, and a word
// wider than the text width stands alone on its line and runs past the margin. Throws
// std::filesystem::filesystem_error with the destination's path when the file cannot be written.
void write(std::string_view text, const std::filesystem::path& destination);
// The same PDF written into `folder` as base+ext, or base(2)+ext and so on when that is taken,
// never replacing a file; returns where it went.
std::filesystem::path writeToFreeName(std::string_view text, const std::filesystem::path& folder,
                                      const std::string& base, const std::string& ext);

// One line broken at single spaces into pieces no wider than `width` where possible (a run of
// spaces survives inside a piece; one space is dropped at each break). An empty line gives one
// empty piece.
std::vector<QString> wrap(const QString& line, const QFontMetricsF& metrics, qreal width);

}  // namespace tavremul::TextPDF
