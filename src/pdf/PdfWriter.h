#pragma once

// Serialises PdfObject values to PDF syntax. Deterministic: the same object always gives the same
// bytes; dictionary entries are written in their stored order and no line breaks are inserted.

#include <string_view>

#include "foundation/Bytes.h"
#include "pdf/PdfObject.h"

namespace tavremul {

namespace PdfWriter {

// Appends the syntax of the object to `out`. A stream is written as "null" (streamObject writes
// streams).
void write(const PdfObject& object, Bytes& out);

// "/" and the name with "#", delimiters and bytes outside 0x21..0x7E escaped as "#XX".
Bytes name(std::string_view text);

// A literal string when every byte is printable ASCII, else a hexadecimal string.
Bytes string(ByteView bytes);

// The dictionary with Length set to the data length, "stream", the data and "endstream". The
// caller adds the object header and "endobj".
Bytes streamObject(PdfDict dict, ByteView data);

// As streamObject, with the data deflated and Filter set to FlateDecode.
Bytes flateObject(PdfDict dict, ByteView data);

}  // namespace PdfWriter

}  // namespace tavremul
