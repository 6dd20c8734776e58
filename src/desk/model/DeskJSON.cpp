/*
 * Reads untrusted JSON text in two passes and gives typed, non-throwing access to the members of
 * the result. parse first streams the text through a counting handler, then builds the tree only
 * if the counts stayed within bounds. The typed readers go through member, so a missing key, a
 * null and a parent that is not an object all look the same to them. The writers turn present
 * values into members of an ordered object, which dump makes into text.
 */
#include "desk/model/DeskJSON.h"

#include <cmath>

#include "desk/model/DeskDate.h"

namespace tavremul::DeskJSON {

namespace {

// A first pass over the text that builds nothing: it counts the values and the nesting and stops
// at the first one over the limits, so a hostile answer (megabytes of "[[[[" or of tiny values)
// is refused before any tree is built for it.
class Budget final : public nlohmann::json_sax<Json> {
public:
    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t&) override { return value(); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    // Returning false makes the parser stop at once. The count rises before the test, so value
    // 400000 still passes and 400001 ends the pass. The text {"a":1} costs three: the object, its
    // key and the number.
    bool value() { return ++nodes_ <= kMaxNodes; }
    // A container is charged as a value before it adds depth, so wide and deep texts meet the same
    // total. Level 64 is accepted, level 65 refused.
    bool open() { return value() && ++depth_ <= kMaxDepth; }
    bool close() {
        --depth_;
        return true;
    }

    std::size_t nodes_ = 0;
    std::size_t depth_ = 0;
};

}  // namespace

std::optional<Json> parse(std::string_view text) {
    Budget budget;
    // The true asks for strict reading, so text left after the first value fails; the false means
    // comments are not skipped.
    if (!Json::sax_parse(text, &budget, nlohmann::detail::input_format_t::json, true, false))
        return std::nullopt;
    Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::string dump(const OrderedJson& value) {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    // The pointer leads into the caller's tree: it must not outlive the object or be kept across a
    // change to it.
    return &*found;
}

std::optional<std::string> text(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::int64_t> integer(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value) return std::nullopt;
    // Must come before the integer test, which is also true for unsigned numbers. Without the
    // bound check 9223372036854775808 would turn into a negative number.
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    if (value->is_number_float()) {
        // 2^63 is exactly representable; every whole double below it fits.
        const double number = value->get<double>();
        // The range is tested before the cast because converting a double outside the target range
        // is undefined. -0x1p63 itself fits, 0x1p63 does not, hence the uneven comparisons.
        if (!std::isfinite(number) || number != std::trunc(number) || number < -0x1p63 ||
            number >= 0x1p63)
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

bool flag(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value && value->is_boolean() && value->get<bool>();
}

std::optional<TimePoint> date(const Json& object, std::string_view key) {
    const auto value = text(object, key);
    return value ? DeskDate::parse(*value) : std::nullopt;
}

std::vector<std::string> texts(const Json& object, std::string_view key) {
    std::vector<std::string> out;
    const Json* value = member(object, key);
    if (!value || !value->is_array()) return out;
    for (const Json& element : *value) {
        // Drops what was gathered so far: ["a", 1] gives an empty list, not "a" alone.
        if (!element.is_string()) return {};
        out.push_back(element.get<std::string>());
    }
    return out;
}

void putIfPresent(OrderedJson& out, std::string_view key, const std::optional<std::string>& value) {
    if (value) out[std::string(key)] = *value;
}

void putIfPresent(OrderedJson& out, std::string_view key,
                  const std::optional<std::int64_t>& value) {
    if (value) out[std::string(key)] = *value;
}

void putIfPresent(OrderedJson& out, std::string_view key, const std::optional<TimePoint>& value) {
    if (value) out[std::string(key)] = DeskDate::format(*value);
}

}  // namespace tavremul::DeskJSON
