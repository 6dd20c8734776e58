#pragma once

// Helpers of the visible signature stamp. Here: the one number format of every PDF operand the
// system writes (the writer, the incremental update, the stamp and the document tools use it).

#include <string>

namespace tavremul {

namespace PdfStamp {

// An integral value below 1e12 in magnitude as a plain integer; any other value with three
// decimals, trailing zeros and then a trailing point removed; "-0" written as "0". The text never
// depends on the process locale. Infinities and NaN (which no PDF number can express) give "0".
std::string n(double value);

}  // namespace PdfStamp

}  // namespace tavremul
