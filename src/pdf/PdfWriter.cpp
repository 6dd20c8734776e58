/*
 * Turns PdfObject values into PDF syntax by appending to one buffer, which nested values share.
 * The central function picks a form by kind and calls itself for array items and dictionary
 * values; a reference is written as its two numbers and not followed, so recursion goes only as
 * deep as the direct nesting. The stream builders set the entries that describe the data, then
 * frame it.
 */
#include "pdf/PdfWriter.h"

#include <charconv>

#include "pdf/Flate.h"
#include "pdf/stamp/PdfStamp.h"

namespace tavremul {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void append(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

void appendInt(Bytes& out, std::int64_t v) {
    // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion
    // always fits and its error code needs no check. No terminator is written; r.ptr marks the
    // end.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.insert(out.end(), buf, r.ptr);
}

void appendName(Bytes& out, std::string_view text) {
    out.push_back('/');
    auto escaped = [&out](std::uint8_t b) {
        out.push_back('#');
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    };
    // Works on code points, not on the bytes of the text: U+00E9 becomes the single byte #E9,
    // while U+20AC, above 0xFF, becomes its three UTF-8 bytes, #E2#82#AC.
    for (char32_t cp : pdftext::decodeUtf8(text)) {
        if (cp == '#' || cp < 0x21 || cp > 0x7E) {
            if (cp <= 0xFF) {
                escaped(static_cast<std::uint8_t>(cp));
            } else {
                std::string utf8;
                pdftext::appendUtf8(utf8, cp);
                for (char c : utf8) escaped(static_cast<std::uint8_t>(c));
            }
            continue;
        }
        const auto b = static_cast<std::uint8_t>(cp);
        switch (b) {
            case '%':
            case '(':
            case ')':
            case '/':
            case '<':
            case '>':
            case '[':
            case ']':
            case '{':
            case '}':
                escaped(b);
                break;
            default:
                out.push_back(b);
        }
    }
}

void appendString(Bytes& out, ByteView bytes) {
    bool printable = true;
    for (std::uint8_t b : bytes) {
        if (b < 0x20 || b > 0x7E) {
            printable = false;
            break;
        }
    }
    // An empty string counts as printable and gives (). One byte outside the range turns the whole
    // string into hexadecimal: 41 0A gives <410A>.
    if (printable) {
        out.push_back('(');
        for (std::uint8_t b : bytes) {
            if (b == '(' || b == ')' || b == '\\') out.push_back('\\');
            out.push_back(b);
        }
        out.push_back(')');
        return;
    }
    out.push_back('<');
    for (std::uint8_t b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    out.push_back('>');
}

}  // namespace

void PdfWriter::write(const PdfObject& object, Bytes& out) {
    switch (object.kind()) {
        case PdfObject::Kind::Bool:
            append(out, *object.asBool() ? "true" : "false");
            break;
        case PdfObject::Kind::Int:
            appendInt(out, *object.asInt());
            break;
        case PdfObject::Kind::Real:
            append(out, PdfStamp::pdfNumber(*object.asReal()));
            break;
        case PdfObject::Kind::String:
            appendString(out, *object.asString());
            break;
        case PdfObject::Kind::Name:
            appendName(out, *object.asName());
            break;
        case PdfObject::Kind::Array: {
            out.push_back('[');
            bool first = true;
            for (const PdfObject& item : *object.asArray()) {
                if (!first) out.push_back(' ');
                first = false;
                write(item, out);
            }
            out.push_back(']');
            break;
        }
        case PdfObject::Kind::Dict:
            append(out, "<<");
            for (const auto& [key, value] : object.asDict()->entries) {
                appendName(out, key);
                out.push_back(' ');
                write(value, out);
                // This space parts the value from the next key or the closing brackets: one entry
                // gives <</A 1 >>, an empty dictionary <<>>.
                out.push_back(' ');
            }
            append(out, ">>");
            break;
        case PdfObject::Kind::Stream:
        case PdfObject::Kind::Null:
            append(out, "null");
            break;
        case PdfObject::Kind::Ref: {
            const PdfRef& r = *object.asRef();
            appendInt(out, r.num);
            out.push_back(' ');
            appendInt(out, r.gen);
            append(out, " R");
            break;
        }
    }
}

Bytes PdfWriter::name(std::string_view text) {
    Bytes out;
    appendName(out, text);
    return out;
}

Bytes PdfWriter::string(ByteView bytes) {
    Bytes out;
    appendString(out, bytes);
    return out;
}

Bytes PdfWriter::streamObject(PdfDict dict, ByteView data) {
    // Taken from the bytes actually passed, so that Length agrees with what follows; the newline
    // before "endstream" is not counted.
    dict.set("Length", PdfObject::integer(static_cast<std::int64_t>(data.size())));
    Bytes out;
    out.reserve(data.size() + 64 + dict.size() * 16);
    write(PdfObject::dict(std::move(dict)), out);
    append(out, "\nstream\n");
    out.insert(out.end(), data.begin(), data.end());
    append(out, "\nendstream");
    return out;
}

Bytes PdfWriter::flateObject(PdfDict dict, ByteView data) {
    dict.set("Filter", PdfObject::name("FlateDecode"));
    // Deflating before the call makes streamObject measure the compressed bytes, which are the
    // ones Length must count.
    return streamObject(std::move(dict), Flate::deflate(data));
}

}  // namespace tavremul
