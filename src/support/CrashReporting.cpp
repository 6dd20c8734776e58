/*
 * Builds JSON crash records, keeps them in a bounded folder and uploads them. install() and
 * setSupportFolder() go through prepareCapture(), which turns the chosen folder and the fixed
 * members into a Setup that the signal handler can use without allocating. An uncaught exception
 * comes back through recordException(), while record() serves callers in normal context; both
 * build their data with payload(). sendPending() later reads the same folder. The installed flag,
 * the folder and the language share stateLock, which must be free whenever a record's members are
 * built, because reading the language takes it.
 */
#include "support/CrashReporting.h"

#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

#include "desk/model/DeskRandom.h"
#include "foundation/AtomicFile.h"
#include "foundation/Bytes.h"
#include "foundation/Localization.h"
#include "foundation/SupportFolder.h"
#include "foundation/Utf8.h"
#include "support/CrashCapture.h"
#include "support/SystemInfo.h"
#include "support/TextClip.h"

namespace tavremul::CrashReporting {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// prepareCapture() and crashFolder() both join this name to the support folder, so sendPending()
// looks exactly where the handlers write.
constexpr const char* crashFolderName = "cokme";
constexpr const char* offMarkerName = "cokme-raporu-kapali";
// The records' fixed members.
constexpr const char* appBundle = "com.halvendi.dalvo";
constexpr const char* platformName = "linux";
constexpr const char* appState = "foreground";
constexpr const char* runtimeName = "cpp";

// The install lock: installation, the chosen folder and the language of the records.
std::mutex stateLock;
// Set once by install() and not reset; it also tells setSupportFolder() whether the handlers need
// a new Setup.
bool crashReportingInstalled = false;
// Empty means that the default support folder applies.
fs::path folderOverride;
std::string language = "en";

// The caller holds stateLock. The qualified call matters: supportFolder() of this namespace would
// lock the mutex a second time, and std::mutex is not recursive.
fs::path folderLocked() {
    return folderOverride.empty() ? tavremul::supportFolder() : folderOverride;
}

std::string languageCode() {
    std::scoped_lock lock(stateLock);
    return language;
}

// Compact output on one line. Bytes that are not valid UTF-8, which an exception's message may
// contain, are replaced; with the default handler dump() would throw and the record would be lost.
std::string dump(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Rounds down, so that the nanoseconds stay within 0 to 999,999,999 for times before 1970 too:
// -0.5 s becomes -1 s and 500,000,000 ns, where truncation would give 0 s and a negative rest.
timespec toTimespec(TimePoint time) {
    const auto since = time.time_since_epoch();
    auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
    return {static_cast<time_t>(seconds.count()), static_cast<long>(nanoseconds.count())};
}

std::string isoTime(TimePoint time) {
    char text[25];
    CrashCapture::formatIsoTime(toTimespec(time), text);
    return text;
}

// The fixed-width time comes first, so sorting by name is sorting by time, which prune() and
// sendPending() rely on. Three random bytes, six hexadecimal digits, keep records of the same
// millisecond apart, as in "20300102030405678-0a1b2c.json".
std::string fileName(TimePoint time) {
    char stamp[18];
    CrashCapture::formatFileTime(toTimespec(time), stamp);
    return std::string(stamp) + "-" + hexString(DeskRandom::bytes(3)) + ".json";
}

// HOME wins over the user database. Trailing slashes are dropped, so "/home/user/" masks
// "/home/user/x" as "~/x"; a home of "/" becomes empty, which mask() takes as nothing to replace.
std::string homeFolder() {
    std::string home;
    if (const char* value = std::getenv("HOME")) {
        home = value;
    } else {
        passwd entry{};
        passwd* found = nullptr;
        char buffer[4096];
        // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested.
        // The strings of `entry` lie in `buffer` and are copied before it goes out of scope.
        if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found &&
            found->pw_dir)
            home = found->pw_dir;
    }
    while (!home.empty() && home.back() == '/') home.pop_back();
    return home;
}

// The members that are the same in every record of this run.
nlohmann::ordered_json fixedMembers(const std::string& kind) {
    nlohmann::ordered_json out;
    out["app_bundle"] = appBundle;
    out["platform"] = platformName;
    out["kind"] = kind == "fatal" ? "fatal" : "nonfatal";
    out["app_version"] = AppInfo::version();
    out["os_version"] = osVersion();
    out["device_model"] = SystemInfo::architecture().name;
    out["session_id"] = sessionId();
    out["app_state"] = appState;
    out["context"] = {{"runtime", runtimeName}, {"lang", languageCode()}};
    return out;
}

std::vector<fs::path> pendingIn(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    // A missing folder sets `ec` and the loop does not start; an error on the way ends it with the
    // records found so far. Temporary files end in ".tmp" and therefore do not count as records.
    for (; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".json") out.push_back(it->path());
    return out;
}

// Keeps the newest `keep` records of the folder (names sort by time); failures are ignored.
void prune(const fs::path& folder, std::size_t keep) {
    std::vector<fs::path> files = pendingIn(folder);
    if (files.size() <= keep) return;
    // Newest first, so everything from index `keep` on is surplus: of 23 files with a `keep` of
    // 20, the entries 20, 21 and 22 are removed.
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().string() > b.filename().string();
    });
    std::error_code ec;
    for (std::size_t i = keep; i < files.size(); ++i) fs::remove(files[i], ec);
}

// Removes the temporary files of records whose writing never finished (the process died in
// between); one written right now is younger than a minute.
void removeUnfinished(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    const auto old = fs::file_time_type::clock::now() - 1min;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The length is tested first because name.size() - 4 would wrap around for a shorter name.
        if (name.size() < 5 || name[0] != '.' || name.compare(name.size() - 4, 4, ".tmp") != 0)
            continue;
        std::error_code timeError;
        const auto written = fs::last_write_time(it->path(), timeError);
        // A file whose age cannot be read stays.
        if (!timeError && written < old) fs::remove(it->path(), timeError);
    }
}

std::string programName() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec || exe.filename().empty() ? std::string("tavremul") : exe.filename().string();
}

// Hands the handlers what they need for `folder`.
void prepareCapture(const fs::path& folder) {
    // Call without stateLock, since fixedMembers() takes it for the language.
    const fs::path crashes = folder / crashFolderName;
    removeUnfinished(crashes);
    CrashCapture::Setup setup;
    setup.crashFolder = crashes;
    setup.offMarker = folder / offMarkerName;
    // dump() writes no trailing white space, so the last character is the outer brace. The nested
    // "context" object ends just before it and keeps its own.
    std::string prefix = dump(fixedMembers("fatal"));
    prefix.pop_back();  // the closing brace: the handler adds the crash's own members
    setup.prefix = std::move(prefix);
    setup.suffix = hexString(DeskRandom::bytes(3));
    setup.program = programName();
    CrashCapture::prepare(setup);
}

// The terminate handler's record of an uncaught exception.
bool recordException(const std::string& type, const std::string& message,
                     const std::string& stack) {
    // writeRecordFile() returns false for the off marker as well; testing it here keeps
    // switched-off reports from printing the failure line below.
    if (!isOn()) return false;
    // This runs inside the terminate handler, where an escaping exception would call terminate
    // again. A failure is therefore printed and reported as false.
    try {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        // The record's time and the file name both come from this one clock reading, so they
        // agree.
        const TimePoint time{std::chrono::duration_cast<TimePoint::duration>(
            std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec))};
        const std::string data = dump(payload(type, message, stack, "fatal", time));
        if (CrashCapture::writeRecordFile(data.data(), data.size(), now)) return true;
        std::cerr << "crash report not written: " << std::strerror(errno) << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "crash report not written: " << e.what() << std::endl;
    }
    return false;
}

// The session of an upload without one of its own: libcurl, each exchange bounded by 20 s.
class UploadSession : public HttpTransport {
public:
    HttpResponse perform(const HttpRequest& request) override {
        // The request is const, so the limit goes into a copy: the 60 s that sendPending() asks
        // for become 20 s, while a shorter timeout stays as it is.
        HttpRequest bounded = request;
        bounded.timeout = std::min<std::chrono::milliseconds>(bounded.timeout, 20s);
        return curl_.perform(bounded);
    }

private:
    CurlTransport curl_;
};

}  // namespace

void install() {
    std::unique_lock lock(stateLock);
    // Test and set happen under one lock, so of two threads calling at once only one goes on.
    // isInstalled() is already true while the steps below still run.
    if (crashReportingInstalled) return;
    crashReportingInstalled = true;
    lock.unlock();
    std::string code;
    try {
        code = AppLanguage::resolved().code;
    } catch (const std::exception&) {
    }
    lock.lock();
    // When the lookup failed, `code` is empty and the records keep "en".
    if (!code.empty()) language = code;
    const fs::path folder = folderLocked();
    lock.unlock();
    // Outside the lock: the fixed members read the language under it.
    prepareCapture(folder);
    // The handlers go in after the Setup, so a crash right afterwards already finds its folder and
    // prefix.
    CrashCapture::installHandlers(&recordException);
}

bool isInstalled() {
    std::scoped_lock lock(stateLock);
    return crashReportingInstalled;
}

fs::path supportFolder() {
    std::scoped_lock lock(stateLock);
    return folderLocked();
}

void setSupportFolder(const fs::path& folder) {
    std::error_code ec;
    // The handlers keep this path for the rest of the run; a relative one would change its meaning
    // with the working directory.
    fs::path absolute = fs::absolute(folder, ec);
    if (ec) absolute = folder;
    bool prepareNow;
    {
        std::scoped_lock lock(stateLock);
        folderOverride = absolute;
        prepareNow = crashReportingInstalled;
    }
    // Done after the lock is released, because prepareCapture() takes it again and would otherwise
    // deadlock.
    if (prepareNow) prepareCapture(absolute);
}

fs::path crashFolder() {
    return supportFolder() / crashFolderName;
}

fs::path offMarker() {
    return supportFolder() / offMarkerName;
}

bool isOn() {
    std::error_code ec;
    // symlink_status does not follow links, so a marker that is a dangling link still switches
    // reports off.
    return !fs::exists(fs::symlink_status(offMarker(), ec));
}

void setOn(bool on) {
    std::error_code ec;
    if (on) {
        fs::remove(offMarker(), ec);
        return;
    }
    try {
        ensureSupportFolder();
        // The marker is written before the records are deleted: from then on new crashes leave no
        // record, so the folder does not fill again behind the loop. If writing it fails, the
        // pending records are deleted all the same.
        writeFileAtomically(offMarker(), isoTime(std::chrono::system_clock::now()), 0600);
    } catch (const std::exception&) {
    }
    for (const fs::path& file : pendingFiles()) fs::remove(file, ec);
}

std::vector<fs::path> pendingFiles() {
    return pendingIn(crashFolder());
}

std::optional<fs::path> record(const std::string& type, const std::string& message,
                               const std::string& stack, const std::string& kind, TimePoint time) {
    if (!isOn()) return std::nullopt;
    const fs::path folder = crashFolder();
    ensurePrivateFolder(folder);
    const fs::path file = folder / fileName(time);
    writeFileAtomically(file, dump(payload(type, message, stack, kind, time)), 0600);
    // Runs after the write, so the new record counts towards the limit.
    prune(folder, maxRecords);
    return file;
}

nlohmann::ordered_json payload(const std::string& type, const std::string& message,
                               const std::string& stack, const std::string& kind, TimePoint time) {
    nlohmann::ordered_json out = fixedMembers(kind);
    out["error_type"] = TextClip::characters(type, maxTypeCharacters);
    // Masking comes before cutting. The other way round, a home folder lying across the limit
    // would be cut in two and its first part would stay readable.
    out["message"] = TextClip::characters(mask(message), maxMessageCharacters);
    out["stack"] = TextClip::bytes(mask(stack), maxStackBytes);
    out["occurred_at"] = isoTime(time);
    return out;
}

std::string mask(std::string_view text) {
    return mask(text, homeFolder());
}

std::string mask(std::string_view text, std::string_view home) {
    // An empty home would match at every position and advance `i` by nothing, so the loop would
    // not end.
    if (text.empty() || home.empty()) return std::string(text);
    // Folding by ASCII keeps every byte where it was, so positions in the folded copies are
    // positions in `text`.
    const std::string foldedText = utf8::asciiLower(text);
    const std::string foldedHome = utf8::asciiLower(home);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // With the home "/home/user", "at /HOME/User/x" becomes "at ~/x". Near the end compare()
        // sees only the bytes that are left, so a shorter rest is simply unequal and needs no
        // range check.
        if (foldedText.compare(i, foldedHome.size(), foldedHome) == 0) {
            out += '~';
            i += home.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::string signalName(int signal) {
    if (const char* name = CrashCapture::fatalSignalName(signal)) return name;
    return "SIG" + std::to_string(signal);
}

const std::string& sessionId() {
    // Drawn on first use and then constant; initialising a local static is thread-safe.
    // prepareCapture() asks for it in normal context, so the signal handler finds it in the
    // prefix.
    static const std::string id = hexString(DeskRandom::bytes(16));
    return id;
}

std::string osVersion() {
    static const std::string version = [] {
        const std::string system = SystemInfo::osVersion();
        return TextClip::characters(system.empty() ? "Linux" : "Linux " + system,
                                    maxOsVersionCharacters);
    }();
    return version;
}

int sendPending(const std::optional<DeskSourceConfig>& to, std::shared_ptr<HttpTransport> session) {
    if (!isOn() || !to || !DeskSourceConfig::isValid(to->apiRoot)) return 0;
    const std::string endpoint = *to->apiRoot + "/client/error";
    const fs::path folder = crashFolder();
    prune(folder, maxRecords);
    std::vector<fs::path> files = pendingIn(folder);
    if (files.empty()) return 0;
    // Oldest first, so a run that stops early leaves the newer records for the next one.
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().string() < b.filename().string();
    });
    if (!session) session = std::make_shared<UploadSession>();

    int sent = 0;
    for (const fs::path& file : files) {
        // A record is a few dozen kilobytes; anything far larger is not one of ours.
        const std::optional<Bytes> body = readFileBytes(file, std::size_t(1) << 20);
        // The file is skipped but not deleted; prune() removes it once enough newer records exist.
        if (!body) continue;
        HttpRequest request;
        request.url = endpoint;
        request.method = "POST";
        request.headers = {{"Content-Type", "application/json; charset=utf-8"}};
        request.body = *body;
        // Holds in full for a session given by the caller; UploadSession lowers it.
        request.timeout = 60s;
        request.maxBodyBytes = std::size_t(1) << 20;
        request.redirects = HttpRedirects::sameOrigin;
        HttpResponse response;
        try {
            response = session->perform(request);
        } catch (const std::exception& e) {
            std::cerr << "crash report not sent: " << e.what() << std::endl;
            return sent;
        }
        const long status = response.status;
        std::error_code ec;
        if (status == 201 || status == 202) {
            fs::remove(file, ec);
            ++sent;
        } else if (status <= 0 || status == 429 || status >= 500) {
            return sent;
        } else {
            // Other answers, a plain 200 among them, delete the record; if kept, the same body
            // would be sent again on every run.
            std::cerr << "crash report refused (" << status
                      << "), deleted: " << file.filename().string() << std::endl;
            fs::remove(file, ec);
        }
    }
    return sent;
}

}  // namespace tavremul::CrashReporting
