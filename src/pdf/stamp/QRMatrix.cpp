/*
 * Builds the grid of QR modules with libqrencode and formats dates in local time for the stamp.
 */
#include "pdf/stamp/QRMatrix.h"

#include <qrencode.h>

#include <cstdint>

#include "foundation/DateFormat.h"
#include "foundation/Owned.h"

namespace tavremul::QRMatrix {

std::optional<Matrix> matrix(std::string_view text) {
    if (text.empty() || text.size() > 8000) return std::nullopt;
    // Version 0 lets the library choose the symbol size; text too long for any symbol gives null,
    // caught below.
    const Owned<QRcode, QRcode_free> code(
        QRcode_encodeData(static_cast<int>(text.size()),
                          reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
    if (!code || code->width <= 0 || !code->data) return std::nullopt;
    const int width = code->width;
    Matrix rows(static_cast<std::size_t>(width), std::vector<bool>(width, false));
    bool anyDark = false;
    for (int r = 0; r < width; ++r) {
        for (int c = 0; c < width; ++c) {
            // Only the lowest bit holds the module's colour; the higher bits are libqrencode's own
            // flags.
            bool dark = (code->data[r * width + c] & 1) != 0;
            rows[r][c] = dark;
            anyDark = anyDark || dark;
        }
    }
    // An all-light grid would leave the stamp's QR fill without a path.
    if (!anyDark) return std::nullopt;
    return rows;
}

std::string localDate(std::chrono::system_clock::time_point date, std::string_view pattern) {
    return DateFormat::format(date, pattern, DateFormat::Zone::local);
}

}  // namespace tavremul::QRMatrix
