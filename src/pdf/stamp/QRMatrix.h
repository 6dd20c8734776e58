#pragma once

// The QR module matrix of a text, and the date formatter of the PDF code: fixed POSIX English
// conventions in the current time zone.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavremul::QRMatrix {

// Rows from the top, cells from the left; true is a dark module. The symbol only, without the
// quiet zone; every row has the same length.
using Matrix = std::vector<std::vector<bool>>;

// The QR code of the text's UTF-8 bytes (byte mode, error correction level M, the smallest
// version that holds them). Absent when it cannot be made (an empty or too long text).
std::optional<Matrix> matrix(std::string_view text);

// The date in the current time zone, written with a date pattern: "yyyy" (four-digit year),
// "yy" (last two digits), "MM"/"M", "dd"/"d", "HH"/"H", "mm"/"m", "ss"/"s" (two digits or as
// few as needed), "S..." (that many fraction digits), "Z", "x..." and "X..." (the offset from
// UTC in the usual pattern forms, "X" writing "Z" for zero), text in single quotes taken as it
// stands ("''" is one quote); other characters are copied. Digits are always ASCII.
std::string localDate(std::chrono::system_clock::time_point date, std::string_view pattern);

}  // namespace tavremul::QRMatrix
