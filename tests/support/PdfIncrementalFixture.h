#pragma once

// Small hand-made PDF files for the incremental-update tests: objects numbered from 1 with a
// classic cross-reference table, or with a cross-reference stream, written with exact offsets;
// and incremental updates appended to a file by hand.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "foundation/Bytes.h"
#include "pdf/PdfObject.h"
#include "pdf/PdfReader.h"
#include "pdf/PdfWriter.h"

namespace tavremul::test {

inline std::string pdfText(const Bytes& b) {
    return std::string(b.begin(), b.end());
}
inline Bytes pdfBytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// `objects[i]` is the body of object i + 1 (an empty body leaves the number free). The trailer
// gets /Size and /Root 1 0 R, followed by `trailerExtra`.
inline Bytes makePdf(const std::vector<std::string>& objects, const std::string& trailerExtra = {},
                     bool xrefStream = false, bool finalNewline = true) {
    std::string s = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::map<std::size_t, std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        if (objects[i].empty()) continue;
        offsets[i + 1] = s.size();
        s += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t size = objects.size() + 1;
    const std::size_t xref = s.size();
    if (!xrefStream) {
        s += "xref\n0 " + std::to_string(size) + "\n0000000000 65535 f\r\n";
        for (std::size_t n = 1; n < size; ++n) {
            char line[32];
            if (offsets.count(n))
                std::snprintf(line, sizeof line, "%010zu 00000 n\r\n", offsets[n]);
            else
                std::snprintf(line, sizeof line, "0000000000 00001 f\r\n");
            s += line;
        }
        s += "trailer\n<</Size " + std::to_string(size) + " /Root 1 0 R" + trailerExtra + ">>\n";
    } else {
        Bytes rows;
        auto row = [&](int type, std::size_t f2, int f3) {
            rows.push_back(static_cast<std::uint8_t>(type));
            for (int k = 3; k >= 0; --k) rows.push_back(static_cast<std::uint8_t>(f2 >> (8 * k)));
            rows.push_back(static_cast<std::uint8_t>(f3));
        };
        row(0, 0, 255);
        for (std::size_t n = 1; n < size; ++n) {
            if (offsets.count(n))
                row(1, offsets[n], 0);
            else
                row(0, 0, 1);
        }
        row(1, xref, 0);  // the stream itself
        PdfDict dict({{"Type", PdfObject::name("XRef")},
                      {"Size", PdfObject::integer(static_cast<std::int64_t>(size + 1))},
                      {"W", PdfObject::array({PdfObject::integer(1), PdfObject::integer(4),
                                              PdfObject::integer(1)})},
                      {"Root", PdfObject::ref(1, 0)}});
        std::string extra = pdfText(PdfWriter::streamObject(dict, rows));
        // The extra trailer keys go into the stream dictionary, before its closing ">>".
        const std::size_t close = extra.find(">>stream");
        const std::size_t at = close != std::string::npos ? close : extra.find(">>");
        extra.insert(at, trailerExtra);
        s += std::to_string(size) + " 0 obj\n" + extra + "\nendobj\n";
    }
    s += "startxref\n" + std::to_string(xref) + "\n%%EOF";
    if (finalNewline) s += "\n";
    return pdfBytes(s);
}

// A stream object's body with the right /Length.
inline std::string streamBody(const std::string& data, const std::string& extraKeys = {}) {
    return "<</Length " + std::to_string(data.size()) + extraKeys + ">>\nstream\n" + data +
           "\nendstream";
}

// Three A4 pages sharing inherited resources, an information dictionary and an /ID.
inline std::vector<std::string> threePageObjects() {
    return {
        "<</Type /Catalog /Pages 2 0 R>>",
        "<</Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 /MediaBox [0 0 595 842] "
        "/Resources <</Font <</F1 6 0 R>>>>>>",
        "<</Type /Page /Parent 2 0 R /Contents 7 0 R>>",
        "<</Type /Page /Parent 2 0 R /Contents [8 0 R]>>",
        "<</Type /Page /Parent 2 0 R /Contents 9 0 R>>",
        "<</Type /Font /Subtype /Type1 /BaseFont /Helvetica>>",
        streamBody("BT /F1 24 Tf 72 700 Td (Page one) Tj ET"),
        streamBody("BT /F1 24 Tf 72 700 Td (Page two) Tj ET"),
        streamBody("BT /F1 24 Tf 72 700 Td (Page three) Tj ET"),
        "<</Title (Test document) /Producer (hand)>>",
    };
}

inline const char* threePageTrailer() {
    return " /Info 10 0 R /ID "
           "[<00112233445566778899AABBCCDDEEFF><00112233445566778899AABBCCDDEEFF>]";
}

// Appends one incremental update after everything in `file` with the given object bodies
// (number -> body) and a classic cross-reference section chained to the file's last one, whose
// trailer holds `trailerKeys` besides /Size and /Prev.
inline Bytes appendUpdate(const Bytes& file, const std::map<std::int64_t, std::string>& objects,
                          const std::string& trailerKeys = "/Root 1 0 R") {
    const PdfReader reader(file);
    std::int64_t size = reader.nextObjectNumber();
    for (const auto& [num, body] : objects) size = std::max(size, num + 1);
    std::string s = pdfText(file);
    if (s.back() != '\n') s += "\n";
    std::map<std::int64_t, std::size_t> offsets;
    for (const auto& [num, body] : objects) {
        offsets[num] = s.size();
        s += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
    }
    const std::size_t xref = s.size();
    s += "xref\n";
    for (const auto& [num, offset] : offsets) {
        char line[64];
        std::snprintf(line, sizeof line, "%lld 1\n%010zu 00000 n \n", static_cast<long long>(num),
                      offset);
        s += line;
    }
    s += "trailer\n<</Size " + std::to_string(size) + trailerKeys + "/Prev " +
         std::to_string(reader.startxref()) + ">>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
    return pdfBytes(s);
}

}  // namespace tavremul::test
