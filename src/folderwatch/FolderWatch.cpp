/*
 * Polls an inbox folder, has each settled file signed into an output folder and then moves the
 * source to a subfolder of the inbox, unless a card problem stopped it. start() queues the setup,
 * then a timer thread queues ticks, and scan() runs them on one serial queue, where it picks
 * files, checks the PIN and calls process(), whose Outcome goes to the report callback. Settings,
 * the timer and the manual flag sit behind one mutex, while the callbacks and what earlier ticks
 * saw belong to queue tasks and take no lock. A generation number ties each tick to the start()
 * that made it, so stop() need not wait for the queue. Settings changed with setSettings() reach
 * the disk only through save().
 */
#include "folderwatch/FolderWatch.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "foundation/AtomicFile.h"
#include "foundation/DurableRename.h"
#include "foundation/Error.h"
#include "foundation/ErrorText.h"
#include "foundation/Localization.h"
#include "foundation/SerialQueue.h"
#include "foundation/SupportFolder.h"
#include "foundation/TemporaryNames.h"
#include "foundation/Utf8.h"
#include "foundation/Wipe.h"
#include "records/SigningHistory.h"
#include "signature/SigningError.h"
#include "smartcard/CardError.h"

namespace tavremul::FolderWatch {

namespace {

using Clock = std::chrono::system_clock;
constexpr auto firstTick = std::chrono::milliseconds(1000);
constexpr auto tickInterval = std::chrono::milliseconds(1500);
// Both are made inside the inbox. candidates() does not descend into folders, so files moved there
// are not picked up again.
const char* const processedFolder = "İşlenenler";
const char* const failedFolder = "Hatalı";

// The repeating timer of one watcher: a thread that sleeps until each tick falls due and then
// queues it, unless the previous one has not started yet.
struct Timer {
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;
    // Guarded by mutex and set once, by stopTimer().
    bool stopping = false;
};

struct Shared {
    std::mutex lock;  // guards cached, timer, manual
    std::optional<Settings> cached;
    std::unique_ptr<Timer> timer;
    bool manual = false;  // a test watcher: running, ticks come from tickForTesting()
    // Raised by start() and by a stop() that ends a running watcher; a tick carrying an older
    // number does nothing.
    std::atomic<std::uint64_t> generation{0};
    std::atomic<bool> tickPending{false};
    // Guards clock alone, so the queue can read the time without taking lock.
    std::mutex clockLock;
    WallClock clock;
};

Shared& shared() {
    static Shared* s = new Shared();  // kept for the life of the process, like the queue
    return *s;
}

SerialQueue& queue() {
    static SerialQueue* q = new SerialQueue("tavremul.folder-watch");
    return *q;
}

// Queue-only state: touched only by tasks of queue().
struct Seen {
    std::uintmax_t size = 0;
    std::int64_t date = 0;
};
struct QueueState {
    PlanFunction plan;
    PinFunction pin;
    ReportFunction report;
    PinNeededFunction pinNeeded;
    std::map<std::string, Seen> seen;
    bool paused = false;
    // pinNeeded was already called for the current lack of a PIN; cleared once a PIN is there
    // again.
    bool pinWarned = false;
    // The PIN that was in use when a card problem paused the watch (wiped when dropped).
    std::unique_ptr<WipedText> pausedPIN;
};
QueueState& queueState() {
    static QueueState* s = new QueueState();
    return *s;
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

bool blank(const std::optional<std::string>& text) {
    return !text || trimmed(*text).empty();
}

std::string lower(std::string text) {
    return utf8::asciiLower(std::move(text));
}

// Something is at the path, a dangling symbolic link included.
bool occupied(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Takes the code as an argument because a close() between the failure and the throw could change
// errno.
[[noreturn]] void throwErrno(const char* what, const fs::path& path, int code) {
    throw fs::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

// Tries the wanted name, then " (2)", " (3)" and so on before the extension. For a signature file
// the inner extension stays with the outer one: "a.docx.p7s" becomes "a (2).docx.p7s", so
// copyNameOf() still yields a usable "a (2).docx". The answer holds only for the moment of the
// check, so callers must still create or move without replacing.
fs::path freeNameWhere(const fs::path& wanted,
                       const std::function<bool(const fs::path&)>& alsoFree) {
    const auto isFree = [&](const fs::path& p) {
        return !occupied(p) && (!alsoFree || alsoFree(p));
    };
    if (isFree(wanted)) return wanted;
    std::string stem = wanted.stem().string();
    std::string ext = wanted.extension().string();
    if (ext == ".p7s" || ext == ".xsig") {
        const fs::path inner(stem);
        if (!inner.extension().empty()) {
            ext = inner.extension().string() + ext;
            stem = inner.stem().string();
        }
    }
    for (unsigned n = 2;; ++n) {
        const fs::path candidate =
            wanted.parent_path() / (stem + " (" + std::to_string(n) + ")" + ext);
        if (isFree(candidate)) return candidate;
    }
}

// Moves `file` into `folder` (made with its parents) under the first free name for which
// `alsoFree` holds; never replaces an existing file, even one that appears meanwhile.
fs::path moveInto(const fs::path& file, const fs::path& folder,
                  const std::function<bool(const fs::path&)>& alsoFree = {}) {
    fs::create_directories(folder);
    // EEXIST means that the chosen name was taken after the check, so the next round looks for a
    // new one; any other error ends the loop at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path target = freeNameWhere(folder / file.filename(), alsoFree);
        // Both folders are flushed before the move counts: the file is in one place after a
        // power cut too. A failed flush leaves the file moved all the same: it is where it went,
        // and only the flush is reported.
        int err = 0;
        try {
            err = renameNoReplaceDurably(file, target);
        } catch (const FolderFlushError& e) {
            std::cerr << "klasör izleme: " << e.what() << '\n';
        }
        if (err == 0) return target;
        if (err != EEXIST) throwErrno("move", file, err);
    }
    throwErrno("move", file, EEXIST);
}

// Writes a new file that must not exist yet, never through a symbolic link.
void writeNewFile(const fs::path& path, std::string_view contents) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throwErrno("create", path, errno);
    std::size_t done = 0;
    while (done < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            ::close(fd);
            throwErrno("write", path, code);
        }
        // write() may take fewer bytes than asked, so the loop goes on from what was really
        // written.
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) throwErrno("write", path, errno);
}

// Copies a regular file to a new file; neither end follows a symbolic link.
void copyNew(const fs::path& from, const fs::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) throwErrno("copy", from, errno);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        const int code = errno;
        ::close(in);
        throwErrno("copy", to, code);
    }
    char buffer[65536];
    int failure = 0;
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                // This break leaves only the inner loop; the check of failure below it ends the
                // outer one.
                failure = errno;
                break;
            }
            done += w;
        }
        if (failure) break;
    }
    ::close(in);
    // A failing close() can be the first sign of a write error, but it must not hide an earlier
    // one.
    if (::close(out) != 0 && !failure) failure = errno;
    // The partial copy is removed here because process() lists the copy for its own clean-up only
    // after this function has returned.
    if (failure) {
        ::unlink(to.c_str());
        throwErrno("copy", to, failure);
    }
}

std::string localNow() {
    // The clock is copied out so that it is read without clockLock held.
    WallClock clock;
    {
        std::lock_guard guard(shared().clockLock);
        clock = shared().clock;
    }
    const std::time_t t = Clock::to_time_t(readClock(clock));
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// The signed file's companion: the target without its last extension (a.docx.p7s -> a.docx).
fs::path copyNameOf(const fs::path& target) {
    return target.parent_path() / target.stem();
}

// A missing or unreadable settings file gives nothing, and settings() then falls back to default
// Settings; the reason for a bad file goes only to the error output.
std::optional<Settings> loadSettings() {
    const auto bytes = readFileBytes(settingsURL(), 1 << 20);
    if (!bytes) return std::nullopt;
    try {
        return decode(
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    } catch (const std::exception& e) {
        std::cerr << "klasör izleme ayarı bozuk, kapalı başlıyor: " << e.what() << '\n';
        return std::nullopt;
    }
}

void scan(std::uint64_t generation);

void queueTick(std::uint64_t generation) {
    if (shared().tickPending.exchange(true)) return;  // merged into the one still waiting
    queue().async([generation] {
        // Cleared before the scan, not after it, so a tick falling due during a long signing can
        // queue one more scan, and no more than one waits.
        shared().tickPending = false;
        scan(generation);
    });
}

void timerLoop(Timer* timer, std::uint64_t generation) {
    auto due = std::chrono::steady_clock::now() + firstTick;
    std::unique_lock guard(timer->mutex);
    for (;;) {
        // wait_until() returns true only when stopping is set; a spurious wake-up goes back to
        // waiting, and a timeout falls through to the tick.
        if (timer->wake.wait_until(guard, due, [&] { return timer->stopping; })) return;
        queueTick(generation);
        // Counts from the previous due time, not from now, so small delays do not add up.
        due += tickInterval;
        const auto now = std::chrono::steady_clock::now();
        if (due < now) due = now + tickInterval;  // after a suspend, no burst of ticks
    }
}

// The thread works on a raw pointer to the Timer, so it is joined before the unique_ptr frees the
// object. A manual timer has no thread, hence the joinable() test.
void stopTimer(std::unique_ptr<Timer> timer) {
    if (!timer) return;
    {
        std::lock_guard guard(timer->mutex);
        timer->stopping = true;
    }
    timer->wake.notify_all();
    if (timer->thread.joinable()) timer->thread.join();
}

// One pass over the inbox, on the queue. Each file must look the same as in the previous scan
// before it is signed, so a file still being written waits: sizes 10, 12, 12 with the last two
// times equal lead to signing in the third scan. A missing PIN or a card problem ends the whole
// pass, since the next file would meet the same obstacle.
void scan(std::uint64_t generation) {
    if (generation != shared().generation) return;  // a tick of a watcher that was stopped
    // Read anew for each tick, so changed folders or a switch-off take effect without a new
    // start().
    const Settings s = settings();
    if (!s.enabled || !s.inbox || !s.output) return;
    auto& q = queueState();
    if (!q.plan || !q.pin) return;
    for (const auto& file : candidates(*s.inbox)) {
        // Looked at again because signing the files before it may have taken long enough for this
        // one to change or vanish.
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const Seen now{
            static_cast<std::uintmax_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
        const auto found = q.seen.find(file.string());
        // Worked out before the entry is overwritten below, because found points at that same
        // entry.
        const bool changed = found == q.seen.end() || found->second.size != now.size ||
                             found->second.date != now.date;
        q.seen[file.string()] = now;
        // An empty file is remembered but not signed, however long it stays unchanged.
        if (now.size == 0 || changed) continue;

        WipedText pin;
        {
            std::string session = q.pin();
            // Swapping leaves no second copy in a WipedText, and session is wiped as well because
            // a short string lives inside the object itself.
            pin.text.swap(session);
            wipeString(session);
        }
        if (q.paused) {
            // While paused, the PIN that was in use at the card problem is not tried again. A
            // different PIN lifts the pause, and so does an empty one, after which even the old
            // PIN counts as new.
            if (q.pausedPIN && q.pausedPIN->text == pin.text) return;
            q.paused = false;
        }
        if (pin.text.empty()) {
            if (!q.pinWarned) {
                q.pinWarned = true;
                if (q.pinNeeded) q.pinNeeded();
            }
            return;
        }
        q.pinWarned = false;
        // The PIN is not handed on: here it only decides whether signing may begin, and the plan
        // has to bring its own signer.
        const Outcome outcome = process(file, *s.output, q.plan);
        // A file that stays in the inbox, as after a card problem, must again look the same in two
        // scans before its next attempt.
        q.seen.erase(file.string());
        if (outcome.cardProblem) {
            q.paused = true;
            q.pausedPIN = std::make_unique<WipedText>();
            // Room is reserved first so that assign() does not reallocate while it copies the PIN.
            q.pausedPIN->text.reserve(std::max<std::size_t>(pin.text.size(), 32));
            q.pausedPIN->text.assign(pin.text);
        }
        if (q.report) q.report(outcome);
        if (outcome.cardProblem) return;
        if (generation != shared().generation) return;  // switched off while signing
    }
}

}  // namespace

fs::path settingsURL() {
    return supportFolder() / "klasor-izleme.json";
}

Settings settings() {
    auto& s = shared();
    std::lock_guard guard(s.lock);
    // The file is read on first use only. Defaults taken after a failed read are cached too, so a
    // later repair of the file is not noticed while the cache holds.
    if (!s.cached) s.cached = loadSettings().value_or(Settings{});
    return *s.cached;
}

// Changes the cached copy only; save() writes it to disk.
void setSettings(const Settings& value) {
    auto& s = shared();
    std::lock_guard guard(s.lock);
    s.cached = value;
}

// A failed write is logged and not reported to the caller; the settings in memory stay in force.
void save() {
    try {
        const std::string text = encode(settings());
        ensureSupportFolder();
        writeFileAtomically(settingsURL(), text, 0600);
    } catch (const std::exception& e) {
        std::cerr << "klasör izleme ayarı yazılamadı: " << e.what() << '\n';
    }
}

std::string encode(const Settings& settings) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["Acik"] = settings.enabled;
    if (settings.inbox) object["Gelen"] = *settings.inbox;
    if (settings.output) object["Cikti"] = *settings.output;
    // Bytes that are not valid UTF-8 are replaced instead of making dump() throw, so such a path
    // reads back differently.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Settings that cannot be read: the description, code "folder_watch_settings_malformed".
Error malformed(std::string description) {
    return Error(std::move(description), "folder_watch_settings_malformed");
}

}  // namespace

// A missing key and a null both leave the default, and unknown keys are ignored, but a value of
// the wrong type throws, even when the other keys are good.
Settings decode(std::string_view json) {
    nlohmann::json object;
    try {
        object = nlohmann::json::parse(json);
    } catch (const nlohmann::json::exception& e) {
        throw malformed(e.what());
    }
    if (!object.is_object()) throw malformed("not a JSON object");
    Settings settings;
    if (const auto it = object.find("Acik"); it != object.end() && !it->is_null()) {
        if (!it->is_boolean()) throw malformed("\"Acik\" is not true or false");
        settings.enabled = it->get<bool>();
    }
    for (const auto& [key, field] :
         {std::pair{"Gelen", &settings.inbox}, std::pair{"Cikti", &settings.output}}) {
        const auto it = object.find(key);
        if (it == object.end() || it->is_null()) continue;
        if (!it->is_string()) throw malformed(std::string("\"") + key + "\" is not a text");
        *field = it->get<std::string>();
    }
    return settings;
}

// Makes paths comparable as text: with HOME "/home/u", "~/a/../b/" becomes "/home/u/b". This is
// purely lexical, so symbolic links are not resolved, and "~name" is not expanded.
std::string full(std::string_view path) {
    std::string text(path);
    if (text == "~" || text.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        text = std::string(home ? home : "") + text.substr(1);
    }
    std::error_code ec;
    fs::path absolute = fs::absolute(fs::path(text), ec);
    if (ec) absolute = fs::path(text);
    std::string normal = absolute.lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

// Returns a message key, or nothing when the settings are usable. The inbox may not lie inside the
// output folder, but an output folder inside the inbox is accepted.
std::optional<std::string> invalidReason(const Settings& s) {
    if (blank(s.inbox) || blank(s.output)) return "folder_watch_err_missing";
    const std::string inbox = full(*s.inbox);
    const std::string output = full(*s.output);
    if (inbox == output) return "folder_watch_err_same";
    // The added slash keeps "/a/inbox" from counting as inside "/a/in"; the root already ends in
    // one.
    if (inbox.starts_with(output == "/" ? output : output + "/")) return "folder_watch_err_nested";
    const std::string support = full(supportFolder().string());
    if (inbox == support || inbox.starts_with(support + "/")) return "folder_watch_err_app_folder";
    std::error_code ec;
    if (!fs::is_directory(fs::path(*s.inbox), ec)) return "folder_watch_err_no_inbox";
    return std::nullopt;
}

// Regular files directly in the inbox, oldest modification first. A folder that cannot be opened
// gives an empty list, not an error.
std::vector<fs::path> candidates(const fs::path& inbox) {
    std::vector<std::pair<std::int64_t, fs::path>> found;
    std::error_code ec;
    fs::directory_iterator it(inbox, ec);
    if (ec) return {};
    static const std::vector<std::string> skipped{".tmp", ".crdownload", ".part", ".download"};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        if (name.starts_with(".") || name.starts_with("~$")) continue;
        // Lower-cased so that ".TMP" is skipped like ".tmp".
        const std::string ext = lower(path.extension().string());
        if (std::find(skipped.begin(), skipped.end(), ext) != skipped.end()) continue;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        found.emplace_back(
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, path);
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<fs::path> result;
    result.reserve(found.size());
    for (auto& entry : found) result.push_back(std::move(entry.second));
    return result;
}

void start(PlanFunction plan, PinFunction pin, ReportFunction report, PinNeededFunction pinNeeded) {
    // Comes before the checks, so a start() with unusable settings leaves the watcher stopped. It
    // also has to run before the lock is taken below, since stop() and settings() lock the same
    // mutex.
    stop();
    const Settings s = settings();
    if (!s.enabled || invalidReason(s)) return;
    auto& shared = FolderWatch::shared();
    const std::uint64_t generation = ++shared.generation;
    // Queued before the timer thread exists, so on the serial queue the callbacks are in place and
    // the old state is cleared before the first tick scans.
    queue().async([plan = std::move(plan), pin = std::move(pin), report = std::move(report),
                   pinNeeded = std::move(pinNeeded), s]() mutable {
        // What a killed signing left in the folders this watcher writes to goes first.
        const fs::path inbox(full(*s.inbox));
        for (const fs::path& folder :
             {inbox, fs::path(full(*s.output)), inbox / processedFolder, inbox / failedFolder})
            TemporaryNames::sweep(folder);
        auto& q = queueState();
        q.plan = std::move(plan);
        q.pin = std::move(pin);
        q.report = std::move(report);
        q.pinNeeded = std::move(pinNeeded);
        q.paused = false;
        q.pinWarned = false;
        q.pausedPIN.reset();
        q.seen.clear();
    });
    std::lock_guard guard(shared.lock);
    auto timer = std::make_unique<Timer>();
    // A manual watcher gets a Timer without a thread, because isRunning() only asks whether a
    // Timer exists.
    if (!shared.manual) timer->thread = std::thread(timerLoop, timer.get(), generation);
    shared.timer = std::move(timer);
}

// Does nothing when no watcher runs. It does not wait for a scan in progress: the file being
// signed is finished, and scan() then sees the new generation and returns. The thread is joined
// after the lock is released.
void stop() {
    std::unique_ptr<Timer> timer;
    {
        auto& s = shared();
        std::lock_guard guard(s.lock);
        timer = std::move(s.timer);
        if (timer) ++s.generation;  // a tick already queued does nothing
    }
    stopTimer(std::move(timer));
}

bool isRunning() {
    auto& s = shared();
    std::lock_guard guard(s.lock);
    return s.timer != nullptr;
}

bool handles(const fs::path& file) {
    const Settings s = settings();
    if (!s.enabled || !isRunning() || blank(s.inbox)) return false;
    // Only files directly in the inbox match; one in a subfolder has another parent.
    return full(*s.inbox) == full(file.parent_path().string());
}

// Signs one file and reports the result in the Outcome instead of throwing for a failed attempt.
// The source is moved only after the signature and any copy exist, so up to that point a failure
// can be undone by deleting what was placed.
Outcome process(const fs::path& source, const fs::path& output, const PlanFunction& plan) {
    Outcome outcome{source, std::nullopt, std::nullopt, false};
    const fs::path inbox = source.parent_path();
    // What this attempt placed in the output folder. Until the source is filed as processed a
    // failure takes it back, so a failed file leaves no output behind and its retry signs into
    // the same name, not into a " (2)" one.
    std::vector<fs::path> placed;
    try {
        if (!plan) throw SigningError("no plan");
        const Plan p = plan(source);
        fs::create_directories(fs::path(output));
        // With a companion copy both names must be free: if "a.docx" exists in the output folder,
        // the pair becomes "a (2).docx.p7s" and "a (2).docx".
        const auto copyFree = [](const fs::path& t) { return !occupied(copyNameOf(t)); };
        const fs::path target = p.copyOriginal
                                    ? freeNameWhere(fs::path(output) / p.outputName, copyFree)
                                    : freeName(fs::path(output) / p.outputName);
        if (!p.sign) throw SigningError("no signer");
        p.sign(source, target);
        // A signer that returns without an error but leaves no file counts as a failure.
        if (!occupied(target)) throw SigningError(localizedFormat("folder_watch_err_no_output"));
        placed.push_back(target);
        if (p.copyOriginal) {
            copyNew(source, copyNameOf(target));
            placed.push_back(copyNameOf(target));
        }
        moveInto(source, inbox / processedFolder);
        // Set only once the source has moved; from here on a failure, such as one in the history,
        // no longer deletes the outputs.
        outcome.output = target;
        SigningHistory::add(SigningHistory::makeEntry(
            source.string(), target.string(), p.formatName, SigningHistory::routeFolderWatch));
        return outcome;
    } catch (...) {
        const auto error = std::current_exception();
        if (!outcome.output) {
            for (const auto& path : placed) {
                std::error_code ec;
                // remove() returning false without an error code means the file was already gone,
                // which needs no message.
                if (!fs::remove(path, ec) && ec)
                    std::cerr << "klasör izleme: " << path.string() << ": " << ec.message() << '\n';
            }
        }
        outcome.error = errorText(error);
        // Returns before the move below, so the source stays in the inbox and can be tried again.
        if (isCardError(error)) {
            outcome.cardProblem = true;
            return outcome;
        }
    }
    try {
        // The note's name must be free too: if "a.pdf.hata.txt" exists, the file is moved as "a
        // (2).pdf" and its note follows that name.
        const auto noteFree = [](const fs::path& moved) {
            return !occupied(fs::path(moved.string() + ".hata.txt"));
        };
        const fs::path moved = moveInto(source, inbox / failedFolder, noteFree);
        writeNewFile(moved.string() + ".hata.txt", localNow() + "\n" + *outcome.error + "\n");
    } catch (const std::exception& e) {
        std::cerr << "klasör izleme: " << e.what() << '\n';
    }
    return outcome;
}

fs::path freeName(const fs::path& wanted) {
    return freeNameWhere(wanted, {});
}

// A CardError that is no PIN error and carries no code counts as an ordinary failure, so its file
// goes to the failed folder and the watch is not paused.
bool isCardError(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const CardError& e) {
        return e.isPinError() || e.code().has_value();
    } catch (...) {
        return false;
    }
}

// Read by start(), so it has no effect on a watcher that is already running.
void setManualTicksForTesting(bool manual) {
    auto& s = shared();
    std::lock_guard guard(s.lock);
    s.manual = manual;
}

// Queues a marker behind the waiting work. True means that everything queued before the call has
// run, or that the queue is stopped; false means the limit passed first.
bool waitForWork(std::chrono::milliseconds limit) {
    // Shared with the task: the task may outlive this wait.
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto state = std::make_shared<Done>();
    if (!queue().async([state] {
            std::lock_guard guard(state->m);
            state->done = true;
            state->cv.notify_all();
        }))
        return true;  // a stopped queue runs nothing any more
    std::unique_lock guard(state->m);
    return state->cv.wait_for(guard, limit, [&] { return state->done; });
}

// Runs one scan on the queue and returns when it is over, bypassing tickPending. The task refers
// to locals of this call, so the wait has no time limit, and calling this from a queue task would
// wait forever.
void tickForTesting() {
    const std::uint64_t generation = shared().generation;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    queue().async([&] {
        scan(generation);
        std::lock_guard guard(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock guard(m);
    cv.wait(guard, [&] { return done; });
}

void resetForTesting() {
    stop();
    auto& s = shared();
    std::lock_guard guard(s.lock);
    // The next settings() reads the file again; the manual flag and the clock keep their values.
    s.cached.reset();
}

void setClockForTesting(WallClock clock) {
    std::lock_guard guard(shared().clockLock);
    shared().clock = std::move(clock);
}

}  // namespace tavremul::FolderWatch
