#pragma once

// Whether the visible stamp would lie over what the page that carries it draws (a contract's
// title, the parties' names), and the nearest place of the stamp's size where that page draws
// nothing. The page is drawn small by QtPdf, as the placement preview draws it, on the
// previews' worker; the search works on that picture.

#include <QImage>
#include <QSizeF>
#include <filesystem>
#include <optional>

#include "pdf/stamp/SignatureAppearance.h"

namespace tavremul::pages::StampClearance {

// Pixels per page point of the picture the check looks at (fewer on a page so large that its
// picture would pass 1200 pixels a side).
inline constexpr double scale = 0.5;
// Room kept between a free place and anything drawn, in page points.
inline constexpr double margin = 4;

struct Finding {
    int page = 0;                        // zero-based, the page that carries the stamp
    QSizeF pageSize;                     // in points, as shown
    SignatureAppearance::Origin origin;  // where the settings put the stamp
    bool covers = false;                 // something is drawn under the stamp there
    // The nearest place where the page draws nothing under the stamp; absent when there is none.
    std::optional<SignatureAppearance::Origin> freeOrigin;

    // The settings with the stamp moved to the free place (as fractions of this page's size).
    SignatureAppearance moved(const SignatureAppearance& settings) const;
};

// Looks at the page of `file` that `settings` put the stamp on. Absent when the stamp is not
// shown or the page cannot be drawn. Blocking; only on PdfPreview's worker.
std::optional<Finding> examine(const std::filesystem::path& file,
                               const SignatureAppearance& settings);

// The same on a picture of the page (`scale` pixels per point, white where nothing is drawn):
// whether the stamp at `origin` lies over something drawn, and the nearest free place.
Finding examineImage(const QImage& page, QSizeF pageSize, SignatureAppearance::Origin origin);

}  // namespace tavremul::pages::StampClearance
