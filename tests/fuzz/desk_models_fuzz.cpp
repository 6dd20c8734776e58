// Fuzzes the desk wire-model decoders with whatever a desk server might answer. The input is
// read as JSON and every record decoder runs on it and on each of its members: decoding must
// never throw or crash, must fail only for a value that is not an object, and every record the
// desk cache writes must read back equal from its written text. The input also goes through the
// date parser and the address rules, whose written forms must read back the same way.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desk/model/DeskAccountModels.h"
#include "desk/model/DeskDate.h"
#include "desk/model/DeskEnvelopeModels.h"
#include "desk/model/DeskSource.h"
#include "desk/model/DeskSupportModels.h"
#include "desk/model/DeskURL.h"

using namespace tavremul;
using DeskJSON::Json;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

template <class T>
std::optional<T> read(const Json& value) {
    auto record = T::fromJSON(value);
    check(record.has_value() == value.is_object());
    return record;
}

// Records that are also written must survive their own text.
template <class T>
void readAndWrite(const Json& value) {
    if (const auto record = read<T>(value))
        check(DeskJSON::decode<T>(DeskJSON::dump(record->toJSON())) == record);
}

void decodeAll(const Json& value) {
    read<TokenPair>(value);
    read<ErrorBody>(value);
    read<LinkStartResponse>(value);
    read<LinkStatus>(value);
    read<EsignChallenge>(value);
    read<MediaResponse>(value);
    readAndWrite<Tenant>(value);
    readAndWrite<Person>(value);
    readAndWrite<AccountInfo>(value);
    read<LinkedDevice>(value);
    read<LinkedDeviceList>(value);
    readAndWrite<DeskSummary>(value);
    readAndWrite<EnvelopeSummary>(value);
    read<EnvelopePage>(value);
    read<EnvelopeDocument>(value);
    read<Recipient>(value);
    read<EnvelopeEvent>(value);
    read<EnvelopeDetail>(value);
    read<PackageItem>(value);
    read<PackageLink>(value);
    read<UserEvent>(value);
    read<EventPage>(value);
    read<SupportTicketRow>(value);
    read<SupportTicketDetail>(value);
    // A list reads only when every element does: one bad element makes the list unreadable.
    const auto rows = DeskJSON::listFromJSON<SupportTicketRow>(value);
    const bool everyElementAnObject =
        value.is_array() &&
        std::all_of(value.begin(), value.end(), [](const Json& e) { return e.is_object(); });
    check(rows.has_value() == everyElementAnObject);
}

void addressRules(std::string_view text) {
    if (const auto date = DeskDate::parse(text))
        check(DeskDate::parse(DeskDate::format(*date)) == date);
    DeskURL::isLoopback(text);
    check(DeskURL::escape(text).size() >= text.size());
    DeskSourceConfig config;
    config.webRoot = std::string(text);
    if (const auto origin = config.webOrigin()) {
        // An origin is itself an address whose origin it is.
        DeskSourceConfig again;
        again.webRoot = origin;
        check(again.webOrigin() == origin);
    }
    DeskSourceConfig::isValid(config.webRoot);
    DeskSourceConfig::isValidWebSocket(config.webRoot);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    addressRules(input);
    const auto value = DeskJSON::parse(input);
    if (!value) return 0;
    decodeAll(*value);
    if (value->is_structured())
        for (const Json& member : *value) decodeAll(member);
    return 0;
}
