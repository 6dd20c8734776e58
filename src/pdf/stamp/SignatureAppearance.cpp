/*
 * Turns the stamp settings into a small JSON object and back, keeps that object and the hand-drawn
 * image in the support folder, and works out page indexes and the stamp's corner from the fields.
 * Decoding starts from a default value, and the read helpers overwrite a field when its key holds
 * a usable value. A value of the wrong kind throws out of decode, and load turns that into the
 * defaults. Both save paths create the support folder before writing, as the write goes into it.
 */
#include "pdf/stamp/SignatureAppearance.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>

#include "foundation/AtomicFile.h"
#include "foundation/Error.h"
#include "foundation/SupportFolder.h"

namespace tavremul {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// 1 << 20 is 1,048,576 bytes, the limit load hands to readFileBytes.
constexpr std::size_t settingsFileLimit = 1 << 20;

// Settings that cannot be read: the description, code "appearance_settings_malformed".
Error malformed(std::string description) {
    return Error(std::move(description), "appearance_settings_malformed");
}

// Being noreturn lets readInteger end in this call without a return value.
[[noreturn]] void typeMismatch(const char* key, const char* expected) {
    throw malformed(std::string("the value of \"") + key + "\" is not " + expected);
}

// The value of `key` when present and not null.
const json* member(const json& object, const char* key) {
    auto it = object.find(key);
    // A null counts as a missing key, so the caller's field keeps the value it had before the
    // read.
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

void readBool(const json& object, const char* key, bool& field) {
    const json* v = member(object, key);
    if (!v) return;
    if (!v->is_boolean()) typeMismatch(key, "a boolean");
    field = v->get<bool>();
}

// Integers may be written as whole numbers in any JSON number form (3 or 3.0).
long long readInteger(const json& value, const char* key) {
    if (value.is_number_integer()) {
        // The parser stores non-negative integers as unsigned. The range is checked before the
        // cast to signed, as 18446744073709551615 would otherwise turn into -1 and pass for a
        // small number.
        if (value.is_number_unsigned()) {
            auto u = value.get<unsigned long long>();
            if (u > static_cast<unsigned long long>(std::numeric_limits<int>::max()))
                typeMismatch(key, "an integer in range");
            return static_cast<long long>(u);
        }
        // Negative integers get here without a range check; readInt and readChoice each test the
        // lower bound themselves.
        return value.get<long long>();
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        // 3.0 equals its truncation and is taken as 3, while 3.5 falls through to the error. The
        // size test comes before the cast because converting a double that does not fit the
        // integer type is undefined.
        if (std::trunc(d) == d && std::fabs(d) <= std::numeric_limits<int>::max())
            return static_cast<long long>(d);
    }
    typeMismatch(key, "an integer");
}

void readInt(const json& object, const char* key, int& field) {
    const json* v = member(object, key);
    if (!v) return;
    long long value = readInteger(*v, key);
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        typeMismatch(key, "an integer in range");
    field = static_cast<int>(value);
}

void readDouble(const json& object, const char* key, double& field) {
    const json* v = member(object, key);
    if (!v) return;
    // Whole numbers are accepted too, and the range is not checked here: stampOrigin brings any
    // fraction back onto the page.
    if (!v->is_number()) typeMismatch(key, "a number");
    field = v->get<double>();
}

// Reads an enum stored as its number. The cases must run from 0 without gaps and caseCount must be
// their number: with 3 cases, 2 is accepted and 3 throws. A new enumerator therefore needs a
// higher count in decode.
template <typename Choice>
void readChoice(const json& object, const char* key, int caseCount, Choice& field) {
    const json* v = member(object, key);
    if (!v) return;
    long long value = readInteger(*v, key);
    if (value < 0 || value >= caseCount)
        throw malformed(std::string("the value of \"") + key + "\" (" + std::to_string(value) +
                        ") is not one of its choices");
    field = static_cast<Choice>(value);
}

// A fraction of a page side as a position on it: below or at 0 is the start, above 1 the end.
double fractionOf(double fraction, double side) {
    if (fraction <= 0) return 0;
    if (fraction > 1) return side;
    return fraction * side;
}

}  // namespace

std::string SignatureAppearance::encode() const {
    json j = json::object();
    j["Gorunur"] = visible;
    j["Karekod"] = qrCode;
    // Choices are written as their enumerator values, so renumbering an enum changes the meaning
    // of files already stored.
    j["Sayfa"] = static_cast<int>(page);
    j["SayfaNo"] = pageNumber;
    j["X"] = x;
    j["Y"] = y;
    j["ElImza"] = handSignature;
    j["ElSayfa"] = static_cast<int>(handPage);
    j["ElKonum"] = static_cast<int>(handPosition);
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

SignatureAppearance SignatureAppearance::decode(std::string_view text) {
    json j;
    try {
        j = json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        throw malformed(e.what());
    }
    if (!j.is_object()) throw malformed("the settings are not a JSON object");
    // Keys that are absent leave these defaults in place, but one bad value throws and the values
    // read before it are lost with the object.
    SignatureAppearance a;
    readBool(j, "Gorunur", a.visible);
    readBool(j, "Karekod", a.qrCode);
    readChoice(j, "Sayfa", 3, a.page);
    readInt(j, "SayfaNo", a.pageNumber);
    readDouble(j, "X", a.x);
    readDouble(j, "Y", a.y);
    readBool(j, "ElImza", a.handSignature);
    readChoice(j, "ElSayfa", 3, a.handPage);
    readChoice(j, "ElKonum", 5, a.handPosition);
    return a;
}

SignatureAppearance SignatureAppearance::load() {
    auto bytes = readFileBytes(fileURL(), settingsFileLimit);
    if (!bytes) return {};
    try {
        return decode(
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    } catch (const std::exception& e) {
        std::cerr << "imza-gorunumu.json unreadable, using defaults: " << e.what() << '\n';
        return {};
    }
}

void SignatureAppearance::save() const {
    ensureSupportFolder();
    writeFileAtomically(fileURL(), std::string_view(encode()), 0600);
}

std::vector<int> SignatureAppearance::handPages(int pageCount) const {
    // Without this test the last page of an empty document would be index -1. For three pages,
    // last gives 2, first gives 0 and all gives 0, 1, 2.
    if (pageCount <= 0) return {};
    switch (handPage) {
        case HandPageChoice::last:
            return {pageCount - 1};
        case HandPageChoice::first:
            return {0};
        case HandPageChoice::all: {
            std::vector<int> pages(static_cast<std::size_t>(pageCount));
            for (int i = 0; i < pageCount; ++i) pages[static_cast<std::size_t>(i)] = i;
            return pages;
        }
    }
    // Reached only when handPage holds a number outside its enumerators.
    return {};
}

SignatureAppearance::Origin SignatureAppearance::stampOrigin(double pageWidth,
                                                             double pageHeight) const {
    const double px = fractionOf(x, pageWidth);
    const double py = fractionOf(y, pageHeight);
    // The largest left edge that keeps the box on the page: 595 - 268 = 327 on a page 595 points
    // wide, so x = 1 gives 595 and is pulled back to 327. On a page 200 wide the difference is
    // negative and becomes 0.
    const double maxX = std::max(0.0, pageWidth - stampWidth);
    const double maxY = std::max(0.0, pageHeight - stampHeight);
    return {std::min(std::max(0.0, px), maxX), std::min(std::max(0.0, py), maxY)};
}

fs::path SignatureAppearance::fileURL() {
    return supportFolder() / "imza-gorunumu.json";
}

fs::path SignatureAppearance::handSignatureURL() {
    return supportFolder() / "el-imza.png";
}

void SignatureAppearance::saveHandSignature(ByteView png) {
    ensureSupportFolder();
    writeFileAtomically(handSignatureURL(), png, 0600);
}

void SignatureAppearance::deleteHandSignature() {
    const fs::path path = handSignatureURL();
    std::error_code ec;
    fs::remove(path, ec);  // false without error when there is no file
    if (ec) throw fs::filesystem_error("cannot remove the hand signature", path, ec);
}

}  // namespace tavremul
