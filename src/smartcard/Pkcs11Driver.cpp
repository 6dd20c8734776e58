/*
 * Finds PKCS#11 driver libraries on disk, loads them one after another and keeps the first that
 * opens a session on a token. candidates() builds the trial order from the search tables,
 * library() walks it and records why each rejected driver fell out, and classifyFailure() turns
 * those records into one error when none is left. The chosen driver, its handle and the records
 * live in state(), which library() and unload() use with the card lock held by their caller. The
 * closed marker is atomic, so close() takes effect even while an operation holds that lock.
 * finish() must come last, because it closes the layer first and then finalizes the driver within
 * a deadline.
 */
#include <dlfcn.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "foundation/DER.h"
#include "foundation/Localization.h"
#include "smartcard/ElfMachine.h"
#include "smartcard/Pkcs11.h"
#include "smartcard/Pkcs11Internal.h"
#include "smartcard/Pkcs11Session.h"

namespace tavremul {

namespace fs = std::filesystem;
using namespace pkcs11detail;

namespace {

// Folds only A to Z, so the result doesn't depend on the locale; bytes of UTF-8 letters pass
// through unchanged.
std::string pkcs11DriverAsciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// `words` must already be lower case, since only the searched text has been folded by the caller.
bool containsAny(const std::string& lower, const std::vector<std::string>& words) {
    return std::any_of(words.begin(), words.end(),
                       [&](const std::string& w) { return lower.find(w) != std::string::npos; });
}

std::string fileName(const std::string& path) {
    return fs::path(path).filename().string();
}

// Entry names of a folder in ascending order; a folder that cannot be listed lists nothing.
std::vector<std::string> sortedEntries(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overloads keep an unreadable folder from throwing; if reading breaks off
    // midway, the names gathered so far are still returned.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    // The file system gives entries in no particular order, so sorting keeps the driver trial
    // order the same from run to run.
    std::sort(names.begin(), names.end());
    return names;
}

// Gives lower-case digits without prefix or leading zeros, so 0xE0 becomes "e0". A 64-bit value
// needs at most 16 digits, so the buffer can't run short.
std::string hex(CK_RV value) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned long long>(value), 16);
    return std::string(buf, r.ptr);
}

// Maps the ELF machine number of the host to the Debian-style library folder; an unlisted machine
// gets the x86_64 folder, which then simply yields no entries if it doesn't exist.
std::string multiarchFolder() {
    const auto host = ElfMachine::host();
    switch (host.machine) {
        case 62:
            return "/usr/lib/x86_64-linux-gnu";  // EM_X86_64
        case 183:
            return "/usr/lib/aarch64-linux-gnu";  // EM_AARCH64
        case 3:
            return "/usr/lib/i386-linux-gnu";  // EM_386
        case 40:
            return "/usr/lib/arm-linux-gnueabihf";  // EM_ARM
        default:
            return "/usr/lib/x86_64-linux-gnu";
    }
}

}  // namespace

const Pkcs11::SearchTables& Pkcs11::defaultTables() {
    // Built once on first use, with thread-safe initialization, so the returned reference stays
    // valid for callers that hold on to it.
    static const SearchTables tables = [] {
        const std::string multiarch = multiarchFolder();
        SearchTables t;
        t.knownLibraries = {
            "/usr/local/lib/libakisp11.so",
            "/usr/local/lib/akisp11.so",
            "/usr/lib/libakisp11.so",
            "/usr/local/akis/libakisp11.so",
            "/usr/local/lib/libeTPkcs11.so",
            "/usr/local/lib/libeToken.so",
            "/usr/lib/libeTPkcs11.so",
            "/usr/lib/libeToken.so",
            "/usr/local/lib/libIDPrimePKCS11.so",
            "/usr/lib/libIDPrimePKCS11.so",
            "/usr/local/lib/libacospkcs11.so",
            "/usr/lib/libacospkcs11.so",
            "/usr/local/lib/libASEP11.so",
            "/usr/lib/libASEP11.so",
            multiarch + "/opensc-pkcs11.so",
            "/usr/local/lib/opensc-pkcs11.so",
        };
        t.scanFolders = {"/usr/local/lib",      "/usr/lib",       "/usr/lib64", multiarch,
                         multiarch + "/pkcs11", "/usr/lib/pkcs11"};
        t.vendorRoots = {"/opt"};
        // Modules that only forward to other drivers or serve other purposes: loading them
        // would pick a token that is not the signing card.
        t.leaveOut = {"p11-kit-proxy.so", "libp11-kit.so", "p11-kit-client.so",
                      "p11-kit-trust.so", "pkcs11-spy.so", "gnome-keyring-pkcs11.so"};
        return t;
    }();
    return tables;
}

// Applies to scanned folders only. "libeToken.so", for example, contains none of these patterns
// and is reached through the known paths instead. New entries must be lower case, or they can
// never match.
const std::vector<std::string>& Pkcs11::namePatterns() {
    static const std::vector<std::string> patterns = {"akis", "pkcs11", "p11", "etpkcs"};
    return patterns;
}

// A match only adds folders to the scan; the files inside must still pass namePatterns() and the
// leave-out list. Entries must be lower case.
const std::vector<std::string>& Pkcs11::vendorHints() {
    static const std::vector<std::string> hints = {
        "akia",      "akis",   "arksigner", "arkimza", "safenet", "etoken",   "idprime",
        "gemalto",   "thales", "athena",    "asep",    "acs",     "acos",     "tugra",
        "turktrust", "eguven", "e-guven",   "eimza",   "e-imza",  "ayyildiz", "opensc"};
    return hints;
}

bool Pkcs11::isLeftOut(const std::string& path, const std::vector<std::string>& leaveOut) {
    auto matches = [&](const std::string& name) {
        for (const auto& banned : leaveOut) {
            // Versioned names ("libp11-kit.so.0") are the same library.
            if (name == banned || name.rfind(banned + ".", 0) == 0) return true;
        }
        return false;
    };
    if (matches(fileName(path))) return true;
    std::error_code ec;
    // A harmless-looking link name can point to a left-out library, so the resolved target is
    // checked too. A path that can't be resolved is judged by its own name alone.
    const fs::path target = fs::canonical(path, ec);
    return !ec && matches(target.filename().string());
}

// For an entry "SafeNet" under "/opt" this yields "/opt/SafeNet", "/opt/SafeNet/lib" and
// "/opt/SafeNet/lib64". None of them is checked for existence, because sortedEntries() returns
// nothing for a missing folder.
std::vector<std::string> Pkcs11::vendorFolders(const SearchTables& tables) {
    std::vector<std::string> folders;
    for (const auto& root : tables.vendorRoots) {
        for (const auto& entry : sortedEntries(root)) {
            if (!containsAny(pkcs11DriverAsciiLower(entry), vendorHints())) continue;
            const std::string base = root + "/" + entry;
            folders.push_back(base);
            folders.push_back(base + "/lib");
            folders.push_back(base + "/lib64");
        }
    }
    return folders;
}

std::vector<std::string> Pkcs11::candidates() {
    return candidates(searchTables());
}

std::vector<std::string> Pkcs11::candidates(const SearchTables& tables) {
    std::vector<std::string> result;
    std::set<std::string> seen;
    // The one gate for every source of paths, including the environment variable, so that neither
    // a relative path nor a left-out library can slip in from there.
    auto add = [&](const std::string& path) {
        if (path.empty() || path.front() != '/') return;  // absolute paths only
        std::error_code ec;
        if (!fs::exists(path, ec) || ec) return;
        if (fs::is_directory(path, ec)) return;
        if (isLeftOut(path, tables.leaveOut)) return;
        // A driver reached through symbolic links from several folders is one driver: it is
        // tried once and named once.
        const fs::path real = fs::canonical(path, ec);
        // The resolved path serves only as the key for duplicates; the list keeps the path as it
        // was found. The first spelling wins, so a library named by the environment variable keeps
        // its first place when a scan meets it again.
        if (seen.insert(pkcs11DriverAsciiLower(ec ? path : real.string())).second)
            result.push_back(path);
    };
    if (const char* env = std::getenv("EIMZA_PKCS11_LIB")) add(env);
    for (const auto& path : tables.knownLibraries) add(path);
    std::vector<std::string> folders = tables.scanFolders;
    for (auto& f : vendorFolders(tables)) folders.push_back(std::move(f));
    for (const auto& folder : folders) {
        for (const auto& name : sortedEntries(folder)) {
            // The name must end in the suffix, so the scan passes over versioned files such as
            // "libx-pkcs11.so.1". Known paths and the environment variable aren't subject to this
            // test.
            if (!name.ends_with(".so") && !name.ends_with(".dylib")) continue;
            if (!containsAny(pkcs11DriverAsciiLower(name), namePatterns())) continue;
            add(folder + "/" + name);
        }
    }
    return result;
}

// A missing function table or entry counts as no slots, while an error code from the driver is
// thrown as a CardError.
std::vector<CK_SLOT_ID> Pkcs11::slotList(CK_FUNCTION_LIST* functions, bool tokenPresent) {
    if (!functions || !functions->C_GetSlotList) return {};
    CK_ULONG count = 0;
    // With a null buffer the driver reports only the number of slots; the second call fills a
    // buffer of that size.
    CK_RV rv = functions->C_GetSlotList(tokenPresent ? CK_TRUE : CK_FALSE, nullptr, &count);
    if (rv != CKR_OK) throw cardFailure(rv);
    if (count == 0) return {};
    std::vector<CK_SLOT_ID> slots(count, 0);
    rv = functions->C_GetSlotList(tokenPresent ? CK_TRUE : CK_FALSE, slots.data(), &count);
    if (rv != CKR_OK) throw cardFailure(rv);
    // The second call may report fewer slots than the first, for instance when a reader is
    // unplugged in between. Trimming drops the unused zero entries, which would otherwise pass for
    // slot 0, and the minimum keeps the list from growing beyond what was allocated.
    slots.resize(std::min<std::size_t>(count, slots.size()));
    return slots;
}

std::vector<CK_SLOT_ID> Pkcs11::tokenSlots(CK_FUNCTION_LIST* functions) {
    std::vector<CK_SLOT_ID> present;
    try {
        // A failure here is treated like an empty answer, so the wider search below still gets its
        // chance and callers see no CardError from listing slots.
        present = slotList(functions, true);
    } catch (const CardError&) {
    }
    if (!present.empty()) return present;
    // Some drivers do not flag present tokens: keep every slot whose token answers.
    std::vector<CK_SLOT_ID> all;
    try {
        all = slotList(functions, false);
    } catch (const CardError&) {
    }
    std::vector<CK_SLOT_ID> usable;
    for (CK_SLOT_ID slot : all) {
        CK_TOKEN_INFO info{};
        if (TAVREMUL_P11_CALL(functions, C_GetTokenInfo, slot, &info) == CKR_OK) {
            usable.push_back(slot);
        }
    }
    return usable;
}

// Sorts the loader's text by searching for known phrases, from macOS as well as Linux. The order
// matters where a text fits several groups: architecture is tested first, then a missing
// dependency, then a blocked load.
Pkcs11::LoadFailure Pkcs11::loadFailure(std::string_view loaderError) {
    const std::string lower = pkcs11DriverAsciiLower(loaderError);
    auto has = [&](std::string_view w) { return lower.find(w) != std::string::npos; };
    if (has("incompatible architecture") || has("wrong architecture") ||
        (has("have 'x86_64'") && has("need 'arm64")) || has("no matching architecture") ||
        has("wrong elf class")) {
        return LoadFailure::architecture();
    }
    const std::string_view marker = "Library not loaded: ";
    // Searched in the original text, not the lower-case copy, so the library name keeps its
    // spelling. "Library not loaded: @rpath/libfoo.dylib" followed by a line break gives
    // "libfoo.dylib".
    if (auto pos = loaderError.find(marker); pos != std::string_view::npos) {
        std::string_view rest = loaderError.substr(pos + marker.size());
        rest = rest.substr(0, rest.find_first_of(" \t\r\n"));
        return LoadFailure::dependency(fileName(std::string(rest)));
    }
    // The Linux loader names a missing dependency by its bare file name ("libfoo.so.1: cannot
    // open shared object file"); the driver itself is always named by its absolute path.
    const std::string_view linuxMarker = ": cannot open shared object file";
    if (auto pos = loaderError.find(linuxMarker); pos != std::string_view::npos && pos > 0) {
        std::string_view name = loaderError.substr(0, pos);
        // "libfoo.so.1: cannot open shared object file" is a dependency. "/usr/lib/x.so: cannot
        // open shared object file: Permission denied" has a slash, so it goes on to the tests
        // below and ends as blocked.
        if (name.find('/') == std::string_view::npos && name.find(' ') == std::string_view::npos) {
            return LoadFailure::dependency(std::string(name));
        }
    }
    if (has("system policy") || has("code signature") || has("not valid for use in process") ||
        has("quarantine") || has("operation not permitted") || has("team id") ||
        has("failed to map segment") || has("permission denied")) {
        return LoadFailure::blocked();
    }
    return LoadFailure::other();
}

std::string Pkcs11::hostArchitecture() {
    const auto host = ElfMachine::host();
    return ElfMachine::name(host.machine, host.elfClass);
}

// Any load failure outranks the other outcomes: if one driver started without finding a card and
// another was built for a different processor, the architecture error is reported. After load
// failures come an empty candidate list, a failed start and finally a missing token.
CardError Pkcs11::classifyFailure(const std::vector<std::string>& candidates,
                                  const std::map<std::string, std::string>& loadErrors,
                                  const std::map<std::string, std::string>& initErrors,
                                  const std::vector<std::string>& withoutCard) {
    // Collected by walking the candidates, not the map, so the driver named in the message is the
    // first in trial order rather than the first in the alphabet.
    std::vector<std::pair<std::string, LoadFailure>> failed;
    for (const auto& path : candidates) {
        if (auto it = loadErrors.find(path); it != loadErrors.end()) {
            failed.emplace_back(path, loadFailure(it->second));
        }
    }
    if (!failed.empty()) {
        auto first = [&](LoadFailure::Kind kind) {
            return std::find_if(failed.begin(), failed.end(),
                                [&](const auto& f) { return f.second.kind == kind; });
        };
        if (auto it = first(LoadFailure::Kind::architecture); it != failed.end()) {
            return CardError::fromKey("ARCH_UNSUPPORTED", "core_pkcs11_arch_unsupported",
                                      fileName(it->first), hostArchitecture());
        }
        if (auto it = first(LoadFailure::Kind::blocked); it != failed.end()) {
            return CardError::fromKey("DRIVER_LOAD_FAILED", "core_pkcs11_driver_blocked",
                                      fileName(it->first));
        }
        if (auto it = first(LoadFailure::Kind::dependency); it != failed.end()) {
            return CardError::fromKey("DRIVER_LOAD_FAILED", "core_pkcs11_driver_dependency_missing",
                                      fileName(it->first), it->second.library);
        }
        return CardError::fromKey("DRIVER_LOAD_FAILED", "core_pkcs11_driver_load_failed",
                                  fileName(failed.front().first));
    }
    if (candidates.empty()) return CardError::fromKey("NO_DRIVER", "core_pkcs11_no_driver");
    for (const auto& path : candidates) {
        if (initErrors.count(path)) {
            return CardError::fromKey("DRIVER_LOAD_FAILED", "core_pkcs11_driver_start_failed",
                                      fileName(path));
        }
    }
    std::string names;
    // withoutCard can be empty here when libraries loaded but lacked C_GetFunctionList, which
    // leaves no record; the message then names every candidate.
    for (const auto& path : withoutCard.empty() ? candidates : withoutCard) {
        if (!names.empty()) names += ", ";
        names += fileName(path);
    }
    return CardError::fromKey("NO_TOKEN", "core_pkcs11_no_token_seen", names);
}

namespace pkcs11detail {

namespace {
// Separate from the card lock, so candidates() can read the tables without waiting for a card
// operation. Where both are needed, the card lock is taken first, in library() as in
// setSearchTablesForTesting().
std::mutex& tablesLock() {
    static std::mutex m;
    return m;
}
std::optional<Pkcs11::SearchTables>& replacedTables() {
    static std::optional<Pkcs11::SearchTables> t;
    return t;
}

// The driver-started handler has a lock of its own: it is set from the GUI thread, which must
// never wait for a driver that is starting.
std::mutex& startedLock() {
    static std::mutex m;
    return m;
}
std::function<void()>& startedHandlerSlot() {
    // Allocated and never freed, so the slot remains usable while static objects are being
    // destroyed at exit.
    static auto* handler = new std::function<void()>();
    return *handler;
}
// Returns a copy, so the handler runs without this lock held and may take its time or set a new
// handler.
std::function<void()> startedHandler() {
    std::scoped_lock guard(startedLock());
    return startedHandlerSlot();
}
}  // namespace

// Returns a copy, so a search under way keeps its tables even if they are replaced meanwhile.
Pkcs11::SearchTables searchTables() {
    std::scoped_lock guard(tablesLock());
    return replacedTables() ? *replacedTables() : Pkcs11::defaultTables();
}

// A timed mutex, because finish() has to give up waiting at its deadline.
std::timed_mutex& cardLock() {
    static std::timed_mutex m;
    return m;
}

DriverState& state() {
    // Never destroyed: a worker the stop could not wait for may still be inside an operation
    // while the process ends.
    static DriverState* s = new DriverState();
    return *s;
}

// Token fields have a fixed width and are padded with blanks instead of ending in a null byte, so
// the width must be passed in. A 16-byte field holding "AKIS" and 12 blanks gives "AKIS"; a field
// of padding only gives an empty string.
std::string tokenText(const unsigned char* field, std::size_t width) {
    std::string text = DER::utf8Text(ByteView(field, width));
    auto strip = [](char c) { return c == '\0' || c == ' '; };
    std::size_t b = 0, e = text.size();
    while (b < e && strip(text[b])) ++b;
    while (e > b && strip(text[e - 1])) --e;
    return text.substr(b, e - b);
}

// Needs the card lock. The path of the last driver is left in place on purpose, as libraryPath()
// promises.
void unload() {
    DriverState& s = state();
    if (s.closed.load()) return;  // finish() decides whether the driver may be finalized
    // Must come before dlclose(), since the function table and its code belong to the library
    // being unmapped.
    if (s.functions && s.functions->C_Finalize) s.functions->C_Finalize(nullptr);
    if (s.handle) dlclose(s.handle);
    s.functions = nullptr;
    s.handle = nullptr;
}

// Returns the started driver or searches for one; the caller must hold the card lock. When no
// driver qualifies it throws and leaves nothing loaded, so the next call searches afresh.
CK_FUNCTION_LIST* library() {
    DriverState& s = state();
    // Checked before the cached driver, so that after close() even an already started driver is
    // refused. A copy is thrown; the shared object stays where it is.
    if (const CardError* closing = s.closed.load()) throw *closing;
    if (s.functions) return s.functions;
    // The records describe the latest search only; entries left from an earlier one would distort
    // classifyFailure().
    s.loadErrors.clear();
    s.initErrors.clear();
    s.withoutCard.clear();
    const auto list = Pkcs11::candidates();
    for (const auto& path : list) {
        // Clears any older loader error, so the text read after a failed dlopen() belongs to this
        // library.
        dlerror();
        // RTLD_NOW makes unresolved symbols fail here, where the next candidate can be tried, and
        // not in the middle of a card operation. RTLD_LOCAL keeps one driver's symbols from being
        // used to resolve those of another.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* err = dlerror();
            std::string text = err ? err : "dlopen";
            // The Linux loader says "no such file" for a library of another processor; the ELF
            // header tells what it really is.
            if (auto arch = ElfMachine::mismatch(path)) text += "; " + *arch;
            s.loadErrors[path] = text;
            continue;
        }
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
        // Not a PKCS#11 library despite its name; it is passed over without an entry in the error
        // records.
        if (!getList) {
            dlclose(handle);
            continue;
        }
        CK_FUNCTION_LIST* functions = nullptr;
        CK_RV rv = getList(&functions);
        if (rv != CKR_OK || !functions || !functions->C_Initialize) {
            // The code can be 0x0 here: the driver reported success but gave no usable function
            // table.
            s.initErrors[path] = "C_GetFunctionList 0x" + hex(rv);
            dlclose(handle);
            continue;
        }
        rv = functions->C_Initialize(nullptr);
        // "Already initialized" counts as success, because the library is then ready for use in
        // this process.
        if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
            s.initErrors[path] = "C_Initialize 0x" + hex(rv);
            dlclose(handle);
            continue;
        }
        for (CK_SLOT_ID slot : Pkcs11::tokenSlots(functions)) {
            // A driver is taken when it opens a session on a token; the session closes at once.
            const bool opens =
                Pkcs11Session::tryOpen(functions, slot, CKF_SERIAL_SESSION | CKF_RW_SESSION)
                    .has_value();
            if (opens) {
                // State is filled in before the handler runs, and only after a session has opened,
                // so a non-null `functions` means a driver that reached a token.
                s.handle = handle;
                s.functions = functions;
                s.libraryPath = path;
                // Read after the driver registered whatever it registers while it starts.
                if (const std::function<void()> started = startedHandler()) started();
                return functions;
            }
        }
        // Loaded and started, but no token opened a session. The driver is finalized and closed
        // before the next one is tried, and its path is kept for the "no token" message.
        s.withoutCard.push_back(path);
        if (functions->C_Finalize) functions->C_Finalize(nullptr);
        dlclose(handle);
    }
    throw Pkcs11::classifyFailure(list, s.loadErrors, s.initErrors, s.withoutCard);
}

}  // namespace pkcs11detail

// Waits for the card lock, so it blocks as long as an operation is inside the driver; the same
// goes for isLoaded().
std::optional<std::string> Pkcs11::libraryPath() {
    std::scoped_lock guard(cardLock());
    return state().libraryPath;
}

bool Pkcs11::isLoaded() {
    std::scoped_lock guard(cardLock());
    return state().functions != nullptr;
}

void Pkcs11::setSearchTablesForTesting(std::optional<SearchTables> tables) {
    std::scoped_lock guard(cardLock());
    // Without this a driver found through the old tables would stay cached, and library() would
    // never look at the new ones.
    unload();
    std::scoped_lock tablesGuard(tablesLock());
    replacedTables() = std::move(tables);
}

void Pkcs11::unloadForTesting() {
    std::scoped_lock guard(cardLock());
    unload();
}

void Pkcs11::reopenForTesting() {
    std::scoped_lock guard(cardLock());
    // The marker must be cleared before unload(), which does nothing while the layer is closed.
    // After finish() the function table is already gone but the handle remains, so unload() then
    // only closes the library.
    delete state().closed.exchange(nullptr);  // tests reopen with no operation under way
    unload();
}

// Takes no card lock, so it returns at once even while a driver call is blocking.
void Pkcs11::close() {
    if (state().closed.load()) return;
    const CardError* closing =
        new CardError(CardError::fromKey("APP_CLOSING", "core_pkcs11_closing"));
    const CardError* none = nullptr;
    // If two threads close at the same time, only one pointer is stored and the loser frees its
    // own. The stored error isn't freed by normal operation, so library() can read it without a
    // lock.
    if (!state().closed.compare_exchange_strong(none, closing)) delete closing;
}

void Pkcs11::setDriverStartedHandler(std::function<void()> handler) {
    std::scoped_lock guard(startedLock());
    startedHandlerSlot() = std::move(handler);
}

bool Pkcs11::isClosed() {
    return state().closed.load() != nullptr;
}

bool Pkcs11::finish(std::chrono::milliseconds limit) {
    // One deadline covers both waits: with a limit of 3 seconds and 2 spent on the lock,
    // C_Finalize gets 1 second.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    close();
    // Holding the lock means no thread is inside the driver; once closed, none enters again.
    std::unique_lock guard(cardLock(), std::defer_lock);
    if (!guard.try_lock_until(deadline)) return false;
    // Taking the pointer out of the state makes sure C_Finalize is started once only; a second
    // finish() finds null and returns true. The handle isn't closed, so the code stays mapped for
    // the thread below.
    CK_FUNCTION_LIST* functions = std::exchange(state().functions, nullptr);
    guard.unlock();
    if (!functions || !functions->C_Finalize) return true;
    // On a thread of its own, so that a driver that never returns from it holds the end back
    // no longer than the limit.
    auto returned = std::make_shared<std::promise<void>>();
    std::future<void> done = returned->get_future();
    std::thread([functions, returned] {
        functions->C_Finalize(nullptr);
        returned->set_value();
    }).detach();
    // A timeout leaves the detached thread inside the driver, which is why the caller must heed a
    // false result.
    return done.wait_until(deadline) == std::future_status::ready;
}

}  // namespace tavremul
