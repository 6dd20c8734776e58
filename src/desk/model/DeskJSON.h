#pragma once

// The JSON conventions every desk record follows. Keys are the literal snake_case names each
// record spells out, matched exactly. Reading is forgiving: a member that is missing, null or of
// another JSON kind than the field's gives the field's default and the rest of the record
// stands; only a value that is not an object where a record is expected fails (nothing is ever
// thrown). Writing keeps the record's own field order and leaves absent fields out, never null.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavremul::DeskJSON {

using Json = nlohmann::json;                 // what answers are read into
using OrderedJson = nlohmann::ordered_json;  // what records are written as
using TimePoint = std::chrono::system_clock::time_point;

// Bounds of one parsed answer: nesting depth and values (keys counted) in all. A desk answer is
// a page of records a few levels deep; these bounds keep the tree of the largest answer the
// client accepts (32 MiB) within a small multiple of its size.
inline constexpr std::size_t kMaxDepth = 64;
inline constexpr std::size_t kMaxNodes = 400000;

// The JSON value of a text; absent when it is not JSON or goes beyond kMaxDepth or kMaxNodes.
// Never throws.
std::optional<Json> parse(std::string_view text);

// Compact JSON text; bytes that are not UTF-8 become U+FFFD instead of failing.
std::string dump(const OrderedJson& value);

// ---- forgiving reads of one member of an object ----

// The member's value; nullptr when `object` is not an object, the key is missing or the value is
// null.
const Json* member(const Json& object, std::string_view key);

// A JSON string.
std::optional<std::string> text(const Json& object, std::string_view key);

// A JSON number that is a whole number within signed 64 bits (3.0 counts, 3.5 does not).
std::optional<std::int64_t> integer(const Json& object, std::string_view key);

// JSON true; false for everything else (1 and "true" included).
bool flag(const Json& object, std::string_view key);

// A JSON string read by DeskDate::parse; absent when it does not parse.
std::optional<TimePoint> date(const Json& object, std::string_view key);

// A nested record: absent when the value is not an object.
template <class T>
std::optional<T> record(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value ? T::fromJSON(*value) : std::nullopt;
}

// The records of a JSON array; absent when the value is not an array or when any one element is
// not a record: a list is read as a whole, so an answer with a damaged element never passes for
// a complete list with something silently missing.
template <class T>
std::optional<std::vector<T>> listFromJSON(const Json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<T> out;
    out.reserve(value.size());
    for (const Json& element : value) {
        auto item = T::fromJSON(element);
        if (!item) return std::nullopt;
        out.push_back(std::move(*item));
    }
    return out;
}

// A list member that may be absent (missing, null or not an array).
template <class T>
std::optional<std::vector<T>> optionalList(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value ? listFromJSON<T>(*value) : std::nullopt;
}

// A list member: empty when missing, null or not an array.
template <class T>
std::vector<T> list(const Json& object, std::string_view key) {
    return optionalList<T>(object, key).value_or(std::vector<T>{});
}

// A list of texts: empty when missing, null, not an array or when any element is not a string.
std::vector<std::string> texts(const Json& object, std::string_view key);

// ---- writing ----

// Each writes the member only when the value is present.
void putIfPresent(OrderedJson& out, std::string_view key, const std::optional<std::string>& value);
void putIfPresent(OrderedJson& out, std::string_view key, const std::optional<std::int64_t>& value);
void putIfPresent(OrderedJson& out, std::string_view key, const std::optional<TimePoint>& value);

// A nested record by its own rules.
template <class T>
void putIfPresent(OrderedJson& out, std::string_view key, const std::optional<T>& value) {
    if (value) out[std::string(key)] = value->toJSON();
}

// A list of records as an array, also when empty.
template <class T>
OrderedJson array(const std::vector<T>& items) {
    OrderedJson out = OrderedJson::array();
    for (const T& item : items) out.push_back(item.toJSON());
    return out;
}

// The record read from JSON text; absent when the text is not JSON or not what T reads.
template <class T>
std::optional<T> decode(std::string_view text) {
    const auto value = parse(text);
    return value ? T::fromJSON(*value) : std::nullopt;
}

}  // namespace tavremul::DeskJSON
