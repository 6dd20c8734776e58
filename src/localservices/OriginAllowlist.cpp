/*
 * Decides whether a web page's origin may call the local services, by exact lookup in one
 * process-wide set of normalized strings. The set is built on first use from the built-in origins
 * and the environment variable, and grows through allow(). Stored origins and queries pass through
 * the same normalize(), so letter case and trailing slashes make no difference. One mutex guards
 * building, reading and changing the set.
 */
#include "localservices/OriginAllowlist.h"

#include <cstdlib>
#include <mutex>

#include "localservices/http/ServiceText.h"

namespace tavremul {

namespace {

std::mutex& lock() {
    static std::mutex m;
    return m;
}

// Guarded by lock(); absent until first use.
std::optional<std::set<std::string>>& storage() {
    static std::optional<std::set<std::string>> set;
    return set;
}

// The caller must hold lock(), since the first call also builds the set here.
std::set<std::string>& setLocked() {
    auto& set = storage();
    if (!set) {
        const char* env = std::getenv(OriginAllowlist::environmentVariable);
        set = OriginAllowlist::build(env ? std::optional<std::string>(env) : std::nullopt);
    }
    return *set;
}

}  // namespace

std::string OriginAllowlist::normalize(std::string_view origin) {
    std::string_view text = ServiceText::trim(origin, true);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return ServiceText::asciiLower(text);
}

std::set<std::string> OriginAllowlist::build(const std::optional<std::string>& environment) {
    std::set<std::string> set;
    for (auto origin : defaults) set.insert(normalize(origin));
    if (!environment) return set;
    std::string_view text(*environment);
    std::size_t start = 0;
    // For "a;,b" the ends are 1, 2 and 4: the empty piece at 2 is skipped, and after "b" start
    // becomes 5, past the size of 4, which ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(",; ", start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) {
            std::string origin = normalize(text.substr(start, end - start));
            if (!origin.empty()) set.insert(std::move(origin));
        }
        start = end + 1;
    }
    return set;
}

bool OriginAllowlist::isAllowed(std::string_view origin) {
    std::string normalized = normalize(origin);
    std::scoped_lock guard(lock());
    return setLocked().count(normalized) != 0;
}

void OriginAllowlist::allow(std::string_view origin) {
    std::string normalized = normalize(origin);
    if (normalized.empty()) return;
    std::scoped_lock guard(lock());
    setLocked().insert(std::move(normalized));
}

void OriginAllowlist::resetForTesting() {
    std::scoped_lock guard(lock());
    storage().reset();
}

}  // namespace tavremul
