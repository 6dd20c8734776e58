#pragma once

// The in-memory form of PDF objects: references, dictionaries that keep their insertion order,
// and the tagged value that holds any object. Serialising is PdfWriter's job; parsing is
// PdfParser's.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/Bytes.h"
#include "foundation/Error.h"

namespace tavremul {

// The one error of the PDF layer: a short fixed English description, sometimes followed by a
// decimal number (code "pdf_syntax"). Not a localisation key; callers that show it wrap it in a
// message of their own. Where it is known, it also tells where reading failed: the byte offset,
// counted in the bytes that were being parsed (the file; for an object stream's contents, that
// stream's decoded data), and the number of the object being read (the innermost one).
class PdfSyntaxError : public Error {
public:
    explicit PdfSyntaxError(std::string what, std::optional<std::int64_t> offset = std::nullopt,
                            std::optional<std::int64_t> objectNumber = std::nullopt)
        : PdfSyntaxError(std::move(what), "pdf_syntax", offset, objectNumber) {}

    // The description, the same as message() and what().
    const std::string& text() const noexcept { return message(); }
    const std::optional<std::int64_t>& offset() const noexcept { return offset_; }
    const std::optional<std::int64_t>& objectNumber() const noexcept { return objectNumber_; }

    // Names the object being read, unless a failure inside a nested object named that one
    // already; for readers that pass on what their parser threw.
    PdfSyntaxError& inObject(std::int64_t number) noexcept {
        if (!objectNumber_) objectNumber_ = number;
        return *this;
    }

protected:
    PdfSyntaxError(std::string what, std::string code, std::optional<std::int64_t> offset,
                   std::optional<std::int64_t> objectNumber)
        : Error(std::move(what), std::move(code)), offset_(offset), objectNumber_(objectNumber) {}

private:
    std::optional<std::int64_t> offset_;
    std::optional<std::int64_t> objectNumber_;
};

// An indirect reference "num gen R".
struct PdfRef {
    std::int64_t num = 0;
    std::int64_t gen = 0;
    friend bool operator==(const PdfRef&, const PdfRef&) = default;
};

struct PdfRefHash {
    std::size_t operator()(const PdfRef& r) const noexcept {
        std::size_t h = std::hash<std::int64_t>{}(r.num);
        return h ^ (std::hash<std::int64_t>{}(r.gen) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};

class PdfObject;

// A dictionary whose entries keep the order in which they were first set. Keys are names
// without the slash. Each key occurs once as long as entries change only through set().
class PdfDict {
public:
    using Entry = std::pair<std::string, PdfObject>;

    PdfDict();
    // Applies set() to each pair in order: a key given twice keeps its first position and its
    // last value.
    PdfDict(std::vector<Entry> pairs);
    PdfDict(const PdfDict&);
    PdfDict(PdfDict&&) noexcept;
    PdfDict& operator=(const PdfDict&);
    PdfDict& operator=(PdfDict&&) noexcept;
    ~PdfDict();

    // The value of the first entry with exactly this key, or nullptr. References are returned
    // as they are.
    const PdfObject* get(std::string_view key) const;
    PdfObject* get(std::string_view key);
    bool has(std::string_view key) const { return get(key) != nullptr; }

    // Replaces the value in place when the key exists, else appends the pair at the end.
    void set(std::string key, PdfObject value);
    // With nullopt removes the entry (the others keep their order); a missing key is no error.
    void set(std::string key, std::optional<PdfObject> value);
    void remove(std::string_view key);

    std::size_t size() const;
    bool empty() const;

    std::vector<Entry> entries;
    // Set by the parser when the text gave a key twice: readers differ on which value counts.
    bool repeatedKey = false;
};

using PdfArray = std::vector<PdfObject>;

// A stream: its dictionary and its raw (still encoded) data.
struct PdfStream {
    PdfDict dict;
    Bytes data;
};

// Any PDF object, by value. The two string syntaxes are not distinguished; names carry their
// characters (one per byte as read, ISO 8859-1) as UTF-8 text.
class PdfObject {
public:
    enum class Kind { Bool, Int, Real, String, Name, Array, Dict, Stream, Ref, Null };

    PdfObject() : v_(Null{}) {}

    static PdfObject boolean(bool b) { return PdfObject(b); }
    static PdfObject integer(std::int64_t i) { return PdfObject(i); }
    static PdfObject real(double d) { return PdfObject(d); }
    static PdfObject string(Bytes bytes) { return PdfObject(std::move(bytes)); }
    static PdfObject name(std::string name) { return PdfObject(Name{std::move(name)}); }
    static PdfObject array(PdfArray items) { return PdfObject(std::move(items)); }
    static PdfObject dict(PdfDict dict) { return PdfObject(std::move(dict)); }
    static PdfObject stream(PdfDict dict, Bytes data) {
        return PdfObject(StreamBox(PdfStream{std::move(dict), std::move(data)}));
    }
    static PdfObject ref(PdfRef r) { return PdfObject(r); }
    static PdfObject ref(std::int64_t num, std::int64_t gen) { return PdfObject(PdfRef{num, gen}); }
    static PdfObject null() { return PdfObject(); }

    // The string object for a text written into a file: printable ASCII as is, anything else
    // as FE FF and UTF-16 big-endian code units.
    static PdfObject text(std::string_view utf8);

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is(Kind k) const { return kind() == k; }
    bool isNull() const { return kind() == Kind::Null; }
    bool isName(std::string_view n) const {
        auto* p = std::get_if<Name>(&v_);
        return p && p->text == n;
    }

    const bool* asBool() const { return std::get_if<bool>(&v_); }
    const std::int64_t* asInt() const { return std::get_if<std::int64_t>(&v_); }
    const double* asReal() const { return std::get_if<double>(&v_); }
    const Bytes* asString() const { return std::get_if<Bytes>(&v_); }
    const std::string* asName() const {
        auto* p = std::get_if<Name>(&v_);
        return p ? &p->text : nullptr;
    }
    const PdfArray* asArray() const { return std::get_if<PdfArray>(&v_); }
    PdfArray* asArray() { return std::get_if<PdfArray>(&v_); }
    const PdfDict* asDict() const { return std::get_if<PdfDict>(&v_); }
    PdfDict* asDict() { return std::get_if<PdfDict>(&v_); }
    const PdfStream* asStream() const {
        auto* p = std::get_if<StreamBox>(&v_);
        return p ? p->get() : nullptr;
    }
    PdfStream* asStream() {
        auto* p = std::get_if<StreamBox>(&v_);
        return p ? p->get() : nullptr;
    }
    const PdfRef* asRef() const { return std::get_if<PdfRef>(&v_); }

    // The dictionary of a dict or of a stream, else nullptr.
    const PdfDict* dictOrStreamDict() const {
        if (auto* d = asDict()) return d;
        if (auto* s = asStream()) return &s->dict;
        return nullptr;
    }

    // int: the value; real: truncated toward zero when finite and below 1e15 in magnitude;
    // absent otherwise. References are not followed.
    std::optional<std::int64_t> intValue() const;
    // Only for strings: UTF-16BE after FE FF, UTF-8 after EF BB BF, else ISO 8859-1.
    std::optional<std::string> textValue() const;

private:
    struct Name {
        std::string text;
    };
    struct Null {};
    // A stream is held on the heap: streams are few, and held in place one would make every
    // other object (most of a large file's objects are small) as large as a dictionary and its
    // data together. Copies are deep, as for every other kind.
    class StreamBox {
    public:
        explicit StreamBox(PdfStream s) : p_(std::make_unique<PdfStream>(std::move(s))) {}
        StreamBox(const StreamBox& o) : p_(o.p_ ? std::make_unique<PdfStream>(*o.p_) : nullptr) {}
        StreamBox(StreamBox&&) noexcept = default;
        StreamBox& operator=(const StreamBox& o) {
            if (this != &o) p_ = o.p_ ? std::make_unique<PdfStream>(*o.p_) : nullptr;
            return *this;
        }
        StreamBox& operator=(StreamBox&&) noexcept = default;
        ~StreamBox() = default;
        // Null only in an object moved from.
        PdfStream* get() const { return p_.get(); }

    private:
        std::unique_ptr<PdfStream> p_;
    };
    using Value = std::variant<bool, std::int64_t, double, Bytes, Name, PdfArray, PdfDict,
                               StreamBox, PdfRef, Null>;

    explicit PdfObject(Value v) : v_(std::move(v)) {}
    Value v_;
};

// Internal text helpers shared by the PDF layer.
namespace pdftext {
// UTF-8 text with every ill-formed sequence replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view bytes);
// Appends the UTF-8 encoding of a code point.
void appendUtf8(std::string& out, char32_t cp);
// Decodes UTF-8 into code points, ill-formed sequences becoming U+FFFD.
std::u32string decodeUtf8(std::string_view bytes);
// Each byte becomes the character of the same code.
std::string latin1ToUtf8(std::string_view bytes);
}  // namespace pdftext

}  // namespace tavremul
