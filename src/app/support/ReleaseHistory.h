#pragma once

// The releases of the application, newest first, as the version window lists them. Versions,
// dates and note keys are fixed in the build; only the texts come from the string tables, looked
// up at every call, so the list follows the interface language of the moment.

#include <string>
#include <vector>

namespace tavremul::app::ReleaseHistory {

struct Release {
    std::string version;             // "13.0.9"
    std::string date;                // display text
    bool current = false;            // the running version (AppInfo::version()) is this one
    std::vector<std::string> notes;  // display texts, in order
};

// The 14 releases, 13.0.9 first, 10.0 last; the one whose version is the running version, when
// there is one, is marked current (a build of another version marks none).
std::vector<Release> all();
std::vector<Release> all(const std::string& running);

}  // namespace tavremul::app::ReleaseHistory
