/*
 * Creates temporary files and folders whose names tell which process made them, and removes those
 * whose process has ended. A name carries a machine tag, a process id, that process's start time
 * and a random part; make writes it and ownerOf reads it back. Creation also appends the
 * containing folder to a journal, if rememberFoldersIn has set one. sweepAtStart then clears the
 * folders it is given and those in the journal, and rewrites the journal. The journal and the list
 * of noted folders are shared by all threads under one mutex.
 */
#include "foundation/TemporaryNames.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <system_error>

#include "foundation/AtomicFile.h"
#include "foundation/Bytes.h"
#include "foundation/Digest.h"

namespace tavremul::TemporaryNames {

namespace fs = std::filesystem;

namespace {

// make and ownerOf both depend on these two; after a change, leftovers under the old form would no
// longer be recognised or swept.
constexpr std::string_view kPrefix = ".tavremul-";
constexpr std::string_view kEnding = ".tmp";

// The start time, in clock ticks since boot, tells a process from a later one that was given the
// same id.
struct ProcessState {
    unsigned long long start = 0;
    char state = '?';
};

// Field 3 (state) and field 22 (start time) of /proc/<pid>/stat; the command name in field 2
// may hold blanks and parentheses, so fields are counted after its last ")".
std::optional<ProcessState> processState(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    ProcessState out;
    fields >> out.state;
    std::string skipped;
    // The state was field 3, so this skips fields 4 to 21 and leaves the stream at field 22.
    for (int field = 4; field < 22 && fields; ++field) fields >> skipped;
    fields >> out.start;
    if (!fields) return std::nullopt;
    return out;
}

constexpr std::size_t kMachineTagSize = 8;

bool isLowerHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The first 8 digits of the machine id, or of a hash of the host name when that id is missing or
// not lowercase hex. ownerOf accepts only lowercase hex, so the tag must have that form.
std::string readMachineTag() {
    std::ifstream in("/etc/machine-id");
    std::string id;
    if (in >> id && id.size() >= kMachineTagSize && isLowerHex(id))
        return id.substr(0, kMachineTagSize);
    char host[256] = {};
    // The last byte stays zero, since a truncated host name may come back without a terminator.
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return hexString(Digest::sha256(byteView(host))).substr(0, kMachineTagSize);
}

std::string randomPart() {
    static constexpr char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // One generator per thread needs no lock. A forked child inherits its state, but the differing
    // process id still keeps the names apart.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string s;
    for (int i = 0; i < 10; ++i) s.push_back(chars[rng() % (sizeof(chars) - 1)]);
    return s;
}

struct Shared {
    // Recursive: the journal is rewritten under it, and that write makes a temporary of its own.
    std::recursive_mutex mutex;
    // Absolute path of the journal; while it is empty, no folders are noted.
    fs::path journal;
    // Folders this process has already appended. One whose write fails is taken out again, so the
    // next temporary there retries it.
    std::set<fs::path> noted;
    std::function<void(const fs::path&)> created;
};

Shared& shared() {
    static Shared s;
    return s;
}

// Appends the folder of a new temporary to the journal, once per process and folder.
void noteCreated(const fs::path& temporary) {
    Shared& s = shared();
    std::function<void(const fs::path&)> observer;
    {
        std::scoped_lock lock(s.mutex);
        // Copied under the lock so that it can be called after this scope has released it, even if
        // another thread replaces it meanwhile.
        observer = s.created;
        if (!s.journal.empty()) {
            std::error_code ec;
            fs::path folder = fs::absolute(temporary.parent_path(), ec);
            // The journal's own folder is not noted, so it is swept only when passed to
            // sweepAtStart.
            if (!ec && folder != s.journal.parent_path() && s.noted.insert(folder).second) {
                const int fd = ::open(s.journal.c_str(),
                                      O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
                if (fd >= 0) {
                    const std::string line = folder.string() + "\n";
                    // One write of a short line: appends of other processes never interleave.
                    if (::write(fd, line.data(), line.size()) < 0) s.noted.erase(folder);
                    ::close(fd);
                }
            }
        }
    }
    if (observer) observer(temporary);
}

// On success `st` describes the entry itself and not a link's target; sweepFolder uses it to
// choose between unlink and remove_all. Entries of other users are passed over.
bool isOurs(int dirFd, const std::string& name, struct stat& st) {
    return ownerOf(name) && ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           st.st_uid == ::geteuid();
}

// How many of ours `folder` holds that belong to running processes after the sweep.
std::size_t sweepFolder(const fs::path& folder, std::size_t& live) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    // Names are collected first and deleted after closedir, so the directory does not change while
    // it is being read.
    std::vector<std::pair<std::string, bool>> stale;  // name, is a folder
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat st {};
        if (!isOurs(::dirfd(dir), name, st)) continue;
        // Another machine's process is not ours to judge: its id means nothing here.
        const Owner owner = *ownerOf(name);
        if (owner.machine != machineTag()) continue;
        if (isRunning(owner)) {
            ++live;
            continue;
        }
        stale.emplace_back(name, S_ISDIR(st.st_mode));
    }
    ::closedir(dir);
    // Only successful removals count; a failed one is left for a later sweep.
    std::size_t removed = 0;
    for (const auto& [name, isFolder] : stale) {
        std::error_code ec;
        const fs::path path = folder / name;
        // remove_all removes symbolic links inside, never what they point at.
        if (isFolder ? fs::remove_all(path, ec) != static_cast<std::uintmax_t>(-1) && !ec
                     : ::unlink(path.c_str()) == 0)
            ++removed;
    }
    return removed;
}

}  // namespace

const std::string& machineTag() {
    static const std::string tag = readMachineTag();
    return tag;
}

// Cached because reading /proc for every name would be wasteful. Without a readable /proc the
// start time is 0.
Owner self() {
    static std::mutex mutex;
    static Owner cached;
    std::scoped_lock lock(mutex);
    const long pid = static_cast<long>(::getpid());
    if (cached.pid != pid) {  // first call, or a forked child
        const auto state = processState(pid);
        cached = {pid, state ? state->start : 0};
    }
    return cached;
}

// With no tail, a name looks like ".tavremul-0a1b2c3d-4321-98765-k3v9x0q2ab.tmp". The tail goes
// between the random part and the ending, where ownerOf does not look.
std::string make(std::string_view tail) {
    const Owner owner = self();
    std::string name(kPrefix);
    name += owner.machine + "-";
    name += std::to_string(owner.pid) + "-" + std::to_string(owner.start) + "-" + randomPart();
    name += tail;
    name += kEnding;
    return name;
}

// From the example in make, this gives machine "0a1b2c3d", pid 4321 and start 98765. Anything that
// departs from the layout gives nothing, and so is never swept.
std::optional<Owner> ownerOf(std::string_view name) {
    if (!name.starts_with(kPrefix) || !name.ends_with(kEnding)) return std::nullopt;
    name.remove_prefix(kPrefix.size());
    // The length test comes first, since it makes the index of the dash valid.
    if (name.size() <= kMachineTagSize || name[kMachineTagSize] != '-' ||
        !isLowerHex(name.substr(0, kMachineTagSize)))
        return std::nullopt;
    Owner owner;
    owner.machine = std::string(name.substr(0, kMachineTagSize));
    name.remove_prefix(kMachineTagSize + 1);
    // Reads one number and drops it with the dash behind it, so the next call starts at the next
    // field. The dash is required: "4321x-" is refused.
    const auto number = [&](auto& value) {
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
        if (ec != std::errc() || end == name.data() || end == name.data() + name.size() ||
            *end != '-')
            return false;
        name.remove_prefix(static_cast<std::size_t>(end - name.data()) + 1);
        return true;
    };
    // A pid of zero or below must not get through, as kill would take it for a process group.
    if (!number(owner.pid) || !number(owner.start) || owner.pid <= 0) return std::nullopt;
    return owner;
}

// Answers true when in doubt about another machine, so its files are kept. Here a process counts
// only if it is not a zombie or dead and its start time matches: for pid 4321 with start 98765, a
// process 4321 started at 120000 is a different one.
bool isRunning(const Owner& owner) {
    if (owner == self() || owner.machine != machineTag()) return true;
    if (const auto state = processState(owner.pid))
        return state->state != 'Z' && state->state != 'X' && state->start == owner.start;
    std::error_code ec;
    if (fs::exists("/proc/self/stat", ec)) return false;  // /proc tells: no such process
    // Signal 0 only tests for existence; EPERM means the process exists but belongs to someone
    // else.
    return ::kill(static_cast<pid_t>(owner.pid), 0) == 0 || errno == EPERM;
}

// Returns an open descriptor that the caller must close, or -1 with errno set. `created` is
// assigned only on success.
int createFile(const fs::path& folder, unsigned mode, fs::path& created, std::string_view tail) {
    const fs::path where = folder.empty() ? fs::path(".") : folder;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const fs::path candidate = where / make(tail);
        // O_EXCL makes a taken name fail with EEXIST, the one error worth another try with a new
        // random part.
        const int fd =
            ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) {
            created = candidate;
            noteCreated(candidate);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

// Works like createFile, with mkdir as the exclusive step, but reports failure by throwing.
fs::path createFolder(const fs::path& parent) {
    fs::create_directories(parent);
    for (int attempt = 0; attempt < 16; ++attempt) {
        const fs::path candidate = parent / make();
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            noteCreated(candidate);
            return candidate;
        }
        if (errno != EEXIST)
            throw fs::filesystem_error("cannot create folder", candidate,
                                       std::error_code(errno, std::generic_category()));
    }
    throw fs::filesystem_error("cannot create folder", parent,
                               std::make_error_code(std::errc::file_exists));
}

std::size_t sweep(const fs::path& folder) {
    std::size_t live = 0;
    return sweepFolder(folder, live);
}

void rememberFoldersIn(const fs::path& journal) {
    Shared& s = shared();
    std::scoped_lock lock(s.mutex);
    std::error_code ec;
    s.journal = journal.empty() ? fs::path() : fs::absolute(journal, ec);
    // Cleared because the new journal has none of these folders yet; each is appended again at its
    // next temporary.
    s.noted.clear();
}

// First sweeps the given folders, then those in the journal, each once. Folders that still hold
// temporaries of running processes stay in the journal, so that a later start can look again.
std::size_t sweepAtStart(const std::vector<fs::path>& folders) {
    std::size_t removed = 0;
    std::set<fs::path> done;
    for (const fs::path& folder : folders) {
        if (folder.empty() || !done.insert(folder).second) continue;
        removed += sweep(folder);
    }
    fs::path journal;
    {
        Shared& s = shared();
        std::scoped_lock lock(s.mutex);
        journal = s.journal;
    }
    if (journal.empty()) return removed;
    std::ifstream in(journal);
    if (!in) return removed;
    std::vector<fs::path> kept;
    // Every folder seen in the first pass; the second pass uses it to pick out lines that were
    // added in between.
    std::set<fs::path> read;
    std::string line;
    while (std::getline(in, line)) {
        const fs::path folder(line);
        if (line.empty() || !folder.is_absolute()) continue;
        read.insert(folder);
        std::size_t live = 0;
        // A folder already swept above leaves `live` at 0, so it drops out of the journal unless
        // this process has noted it.
        if (done.insert(folder).second) removed += sweepFolder(folder, live);
        // If /a holds a running process's temporary and /b does not, only /a is written back.
        if (live > 0 && std::find(kept.begin(), kept.end(), folder) == kept.end())
            kept.push_back(folder);
    }
    in.close();
    const auto keep = [&](const fs::path& folder) {
        if (std::find(kept.begin(), kept.end(), folder) == kept.end()) kept.push_back(folder);
    };
    Shared& s = shared();
    // Rewritten under the lock this process notes folders with: a folder appended since the read
    // above (by this process or another) stays, and so does every folder this process noted, which
    // it never notes again.
    std::scoped_lock lock(s.mutex);
    std::ifstream again(journal);
    while (std::getline(again, line)) {
        const fs::path folder(line);
        if (!line.empty() && folder.is_absolute() && !read.contains(folder)) keep(folder);
    }
    again.close();
    for (const fs::path& folder : s.noted) keep(folder);
    std::string text;
    for (const fs::path& folder : kept) text += folder.string() + "\n";
    try {
        writeFileAtomically(journal, std::string_view(text), 0600);
    } catch (const std::exception&) {
        // The journal stays as it was: the next start sweeps the same folders again.
    }
    return removed;
}

// An empty function switches the observer off. It is called on the thread that created the
// temporary.
void setCreatedObserverForTesting(std::function<void(const fs::path&)> observer) {
    Shared& s = shared();
    std::scoped_lock lock(s.mutex);
    s.created = std::move(observer);
}

}  // namespace tavremul::TemporaryNames
