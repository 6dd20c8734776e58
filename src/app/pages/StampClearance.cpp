#include "app/pages/StampClearance.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "app/pages/PdfPreview.h"

namespace tavremul::pages::StampClearance {

namespace {

using Origin = SignatureAppearance::Origin;

// A pixel counts as drawn when any channel is clearly darker than white: anti-aliased edges of
// text and light rules count, paper white and the faint noise of scans do not.
constexpr int inkLevel = 200;
// Drawn pixels under the stamp that make it cover the page's content (a lone speck does not).
constexpr int coveringPixels = 3;
// The grid of places tried, in page points.
constexpr double gridStep = 2;
// The largest picture looked at, in pixels a side: a huge page is drawn smaller, so that its
// picture and its sums stay a few megabytes (and the sums fit in 32 bits).
constexpr double largestSide = 1200;

// Counts of drawn pixels, summed over every rectangle from the top-left corner.
class InkSums {
public:
    explicit InkSums(const QImage& image)
        : width_(image.width()),
          height_(image.height()),
          sums_(static_cast<std::size_t>(width_ + 1) * static_cast<std::size_t>(height_ + 1), 0) {
        const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
        for (int y = 0; y < height_; ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
            std::int32_t row = 0;
            for (int x = 0; x < width_; ++x) {
                const QRgb p = line[x];
                if (std::min({qRed(p), qGreen(p), qBlue(p)}) < inkLevel) ++row;
                at(x + 1, y + 1) = at(x + 1, y) + row;
            }
        }
    }

    // Drawn pixels in the pixel rectangle [x0, x1) × [y0, y1), limited to the picture.
    std::int32_t count(int x0, int y0, int x1, int y1) const {
        x0 = std::clamp(x0, 0, width_);
        x1 = std::clamp(x1, 0, width_);
        y0 = std::clamp(y0, 0, height_);
        y1 = std::clamp(y1, 0, height_);
        if (x1 <= x0 || y1 <= y0) return 0;
        return value(x1, y1) - value(x0, y1) - value(x1, y0) + value(x0, y0);
    }

private:
    std::int32_t& at(int x, int y) {
        return sums_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_ + 1) +
                     static_cast<std::size_t>(x)];
    }
    std::int32_t value(int x, int y) const {
        return sums_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_ + 1) +
                     static_cast<std::size_t>(x)];
    }

    int width_;
    int height_;
    std::vector<std::int32_t> sums_;
};

// The range of places for one edge of the stamp on a page side: 0 … side − box, in steps, the
// far end included; only 0 when the page is smaller than the box.
std::vector<double> places(double side, double box) {
    std::vector<double> out;
    const double last = std::max(side - box, 0.0);
    for (double at = 0; at < last; at += gridStep) out.push_back(at);
    out.push_back(last);
    return out;
}

}  // namespace

SignatureAppearance Finding::moved(const SignatureAppearance& settings) const {
    SignatureAppearance out = settings;
    if (!freeOrigin || pageSize.width() <= 0 || pageSize.height() <= 0) return out;
    out.x = freeOrigin->x / pageSize.width();
    out.y = freeOrigin->y / pageSize.height();
    return out;
}

Finding examineImage(const QImage& page, QSizeF pageSize, Origin origin) {
    Finding finding;
    finding.pageSize = pageSize;
    finding.origin = origin;
    const double w = pageSize.width(), h = pageSize.height();
    if (page.isNull() || w <= 0 || h <= 0) return finding;
    const double sx = page.width() / w, sy = page.height() / h;
    const InkSums ink(page);
    const auto inkAt = [&](double x, double y, double pad) {
        return ink.count(
            static_cast<int>(std::floor((x - pad) * sx)),
            static_cast<int>(std::floor((y - pad) * sy)),
            static_cast<int>(std::ceil((x + SignatureAppearance::stampWidth + pad) * sx)),
            static_cast<int>(std::ceil((y + SignatureAppearance::stampHeight + pad) * sy)));
    };
    finding.covers = inkAt(origin.x, origin.y, 0) >= coveringPixels;
    // The nearest place, by distance of the corners, where nothing is drawn under the stamp and
    // a little room around it.
    double best = std::numeric_limits<double>::infinity();
    for (double y : places(h, SignatureAppearance::stampHeight)) {
        for (double x : places(w, SignatureAppearance::stampWidth)) {
            const double d = (x - origin.x) * (x - origin.x) + (y - origin.y) * (y - origin.y);
            if (d >= best || inkAt(x, y, margin) > 0) continue;
            best = d;
            finding.freeOrigin = Origin{x, y};
        }
    }
    return finding;
}

std::optional<Finding> examine(const std::filesystem::path& file,
                               const SignatureAppearance& settings) {
    if (!settings.visible) return std::nullopt;
    const std::vector<QSizeF> sizes = PdfPreview::measure(file);
    if (sizes.empty()) return std::nullopt;
    const int count = static_cast<int>(sizes.size());
    int index = count - 1;
    switch (settings.page) {
        case SignatureAppearance::PageChoice::last:
            break;
        case SignatureAppearance::PageChoice::first:
            index = 0;
            break;
        case SignatureAppearance::PageChoice::number:
            index = std::clamp(settings.pageNumber, 1, count) - 1;
            break;
    }
    const QSizeF size = sizes[static_cast<std::size_t>(index)];
    const double factor =
        std::min({scale, largestSide / size.width(), largestSide / size.height()});
    const int pixelWidth = std::max(1, static_cast<int>(std::lround(size.width() * factor)));
    const std::optional<QImage> picture = PdfPreview::drawFilePage(file, index, size, pixelWidth);
    if (!picture) return std::nullopt;
    const SignatureAppearance::Origin origin = settings.stampOrigin(size.width(), size.height());
    Finding finding = examineImage(*picture, size, origin);
    finding.page = index;
    return finding;
}

}  // namespace tavremul::pages::StampClearance
