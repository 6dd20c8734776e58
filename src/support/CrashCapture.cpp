#include "support/CrashCapture.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/DateFormat.h"
#include "foundation/Owned.h"
#include "foundation/Utf8.h"
#include "support/CrashReporting.h"

namespace tavremul::CrashCapture {

namespace {

constexpr std::size_t pathCapacity = 4096;
constexpr std::size_t prefixCapacity = 8192;
constexpr std::size_t nameCapacity = 256;
constexpr int maxFrames = 128;
// The fixed members, the signal's members and the stack with every byte escaped at worst.
constexpr std::size_t recordCapacity = prefixCapacity + 512 + 6 * CrashReporting::maxStackBytes;
constexpr std::size_t alternateStackSize = 128 * 1024;

constexpr int fatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};

struct Prepared {
    char crashFolder[pathCapacity];
    char offMarker[pathCapacity];
    char prefix[prefixCapacity];
    char suffix[16];
    char program[nameCapacity];
};

// The Setup in handler form. Replaced ones are kept, never freed: a handler on another thread
// may still be reading one.
std::atomic<const Prepared*> current{nullptr};
std::mutex prepareLock;
std::vector<std::unique_ptr<Prepared>> allPrepared;

// The thread that handles the crash (0: none yet); the handlers of every other thread wait for
// it to end the process.
std::atomic<pid_t> owner{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);
// Set while the owner writes a record (a fault inside the handler then writes none), once a
// record was tried, and once the terminate handler wrote the exception's record.
volatile std::sig_atomic_t recording = 0;
volatile std::sig_atomic_t attempted = 0;
volatile std::sig_atomic_t exceptionRecorded = 0;

ExceptionRecorder recorder = nullptr;
std::terminate_handler previousTerminate = nullptr;
struct sigaction previousActions[std::size(fatalSignals)];
std::once_flag installed;

// Used by the owner thread only.
alignas(16) char alternateStack[alternateStackSize];
char recordBuffer[recordCapacity];
char stackBuffer[CrashReporting::maxStackBytes + 1];
char finalPath[pathCapacity + 64];
char temporaryPath[pathCapacity + 64];
char folderPath[pathCapacity];
void* frames[maxFrames];
alignas(dirent64) char entryBuffer[32 * 1024];
char oldestName[sizeof(dirent64::d_name)];

// Appends to a fixed buffer; once something does not fit, the text is marked as overflowed and
// nothing more is added.
class FixedText {
public:
    FixedText(char* out, std::size_t capacity) : out_(out), capacity_(capacity) {}

    void add(const char* text, std::size_t size) {
        if (overflow_ || size > capacity_ - size_) {
            overflow_ = true;
            return;
        }
        std::memcpy(out_ + size_, text, size);
        size_ += size;
    }
    void add(const char* text) { add(text, std::strlen(text)); }
    void add(char c) { add(&c, 1); }
    void hex(std::uintptr_t value) {
        char digits[2 * sizeof value];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value & 0xF];
            value >>= 4;
        } while (value);
        add("0x");
        while (n) add(digits[--n]);
    }
    void decimal(std::uint64_t value, int width = 1) {
        char digits[20];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value || n < width);
        while (n) add(digits[--n]);
    }
    // A JSON string: quotes, escapes for quote, backslash and control characters; well-formed
    // UTF-8 passes, every other byte becomes U+FFFD.
    void jsonString(const char* text, std::size_t size) {
        add('"');
        std::size_t i = 0;
        while (i < size) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c == '"' || c == '\\') {
                add('\\');
                add(static_cast<char>(c));
            } else if (c == '\n') {
                add("\\n");
            } else if (c == '\t') {
                add("\\t");
            } else if (c < 0x20) {
                add("\\u00");
                add("0123456789abcdef"[c >> 4]);
                add("0123456789abcdef"[c & 0xF]);
            } else if (c < 0x80) {
                add(static_cast<char>(c));
            } else {
                const auto decoded = utf8::decodeAt(std::string_view(text, size), i);
                if (decoded.length) {
                    add(text + i, decoded.length);
                    i += decoded.length;
                    continue;
                }
                add("\\ufffd");
            }
            ++i;
        }
        add('"');
    }

    std::size_t size() const { return size_; }
    bool overflow() const { return overflow_; }
    // NUL-terminates (the capacity must leave room for it) and tells whether all fitted.
    bool finish() {
        if (!overflow_ && size_ < capacity_) {
            out_[size_] = '\0';
            return true;
        }
        return false;
    }

private:
    char* out_;
    std::size_t capacity_;
    std::size_t size_ = 0;
    bool overflow_ = false;
};

bool copyText(char* out, std::size_t capacity, const std::string& text) {
    if (text.size() >= capacity || text.find('\0') != std::string::npos) return false;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

struct Broken {
    std::uint64_t year, month, day, hour, minute, second, millisecond;
};

Broken breakDown(const timespec& time) {
    const DateFormat::CivilTime t = DateFormat::civilTime(time.tv_sec);
    return {static_cast<std::uint64_t>(t.year < 0 ? 0 : t.year),
            t.month,
            t.day,
            t.hour,
            t.minute,
            t.second,
            static_cast<std::uint64_t>(time.tv_nsec / 1000000)};
}

// "yyyyMMddHHmmssSSS", or with `iso` "yyyy-MM-ddTHH:mm:ss.SSSZ".
void formatTime(const timespec& time, bool iso, char* out, std::size_t capacity) {
    const Broken t = breakDown(time);
    FixedText text(out, capacity);
    const auto field = [&](std::uint64_t value, int width, char separator) {
        if (iso && separator) text.add(separator);
        text.decimal(value, width);
    };
    field(t.year, 4, '\0');
    field(t.month, 2, '-');
    field(t.day, 2, '-');
    field(t.hour, 2, 'T');
    field(t.minute, 2, ':');
    field(t.second, 2, ':');
    field(t.millisecond, 3, '.');
    if (iso) text.add('Z');
    if (!text.finish()) out[0] = '\0';
}

std::uintptr_t interruptedAddress(void* context) {
    if (!context) return 0;
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(
        static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#else
    return 0;
#endif
}

// mkdir -p, each missing folder 0700.
void makeFolders(const char* path) {
    FixedText copy(folderPath, sizeof folderPath);
    copy.add(path);
    if (!copy.finish()) return;
    for (char* p = folderPath + 1; *p; ++p) {
        if (*p != '/') continue;
        *p = '\0';
        ::mkdir(folderPath, 0700);
        *p = '/';
    }
    ::mkdir(folderPath, 0700);
}

// A pending record: a name ending in ".json" that is more than the ending.
bool isRecordName(const char* name) {
    const std::size_t length = std::strlen(name);
    return length > 5 && std::strcmp(name + length - 5, ".json") == 0;
}

// Keeps the newest `keep` records of `folder` (names sort by time): the smallest name goes while
// there are more. The folder is read with plain getdents64 calls into a static buffer, so this
// works inside a crash too. Failures end it quietly.
void pruneFolder(const char* folder, std::size_t keep) {
    // A crash adds one record; a few more passes cover records that other processes left.
    for (int pass = 0; pass < 64; ++pass) {
        const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        std::size_t count = 0;
        oldestName[0] = '\0';
        for (ssize_t size; (size = ::getdents64(fd, entryBuffer, sizeof entryBuffer)) > 0;) {
            for (ssize_t offset = 0; offset < size;) {
                const auto* entry = reinterpret_cast<const dirent64*>(entryBuffer + offset);
                offset += entry->d_reclen;
                if (!isRecordName(entry->d_name)) continue;
                ++count;
                if (!oldestName[0] || std::strcmp(entry->d_name, oldestName) < 0)
                    std::memcpy(oldestName, entry->d_name, std::strlen(entry->d_name) + 1);
            }
        }
        const bool removed = count > keep && ::unlinkat(fd, oldestName, 0) == 0;
        ::close(fd);
        if (!removed) return;
    }
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::size_t signalIndex(int signal) {
    for (std::size_t i = 0; i < std::size(fatalSignals); ++i)
        if (fatalSignals[i] == signal) return i;
    return std::size(fatalSignals);
}

// The record of a signal: the prepared members, then type, message, stack and time.
void recordSignal(int signal, void* context) {
    const Prepared* prepared = current.load();
    if (!prepared) return;

    int count = ::backtrace(frames, maxFrames);
    // Leave out this handler's own frames: the stack starts where the signal struck.
    int first = 0;
    if (const std::uintptr_t pc = interruptedAddress(context)) {
        for (int i = 0; i < count; ++i) {
            if (reinterpret_cast<std::uintptr_t>(frames[i]) == pc) {
                first = i;
                break;
            }
        }
    }
    const std::size_t stackSize = formatFrames(frames + first, count - first, prepared->program,
                                               stackBuffer, CrashReporting::maxStackBytes);

    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char iso[25];
    formatIsoTime(now, iso);

    FixedText record(recordBuffer, sizeof recordBuffer);
    record.add(prepared->prefix);
    record.add(",\"error_type\":\"");
    if (const char* name = fatalSignalName(signal)) {
        record.add(name);
    } else {
        record.add("SIG");
        record.decimal(static_cast<std::uint64_t>(signal));
    }
    record.add("\",\"message\":\"signal ");
    record.decimal(static_cast<std::uint64_t>(signal));
    record.add("\",\"stack\":");
    record.jsonString(stackBuffer, stackSize);
    record.add(",\"occurred_at\":\"");
    record.add(iso);
    record.add("\"}");
    if (record.overflow() || writeRecordFile(recordBuffer, record.size(), now)) return;
    const int error = errno;
    if (::access(prepared->offMarker, F_OK) == 0) return;  // reports are off
    char line[64];
    FixedText text(line, sizeof line);
    text.add("crash report not written: error ");
    text.decimal(static_cast<std::uint64_t>(error));
    text.add('\n');
    if (::write(STDERR_FILENO, line, text.size()) < 0) return;
}

// Gives the signal back to the action in place before ours (the default one, unless a tool
// such as a sanitizer had its own) and raises it again; it arrives once the handler returns.
void handBack(int signal) {
    const std::size_t index = signalIndex(signal);
    struct sigaction action {};
    if (index < std::size(fatalSignals)) action = previousActions[index];
    const bool isFunction = (action.sa_flags & SA_SIGINFO)
                                ? action.sa_sigaction != nullptr
                                : action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
    if (!isFunction) {
        action = {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
    }
    ::sigaction(signal, &action, nullptr);
    ::raise(signal);
}

// Another thread handles a crash and is about to end the process; should it not within a few
// seconds, this thread goes on to its own end.
void waitForOwner() {
    for (int i = 0; i < 300; ++i) {
        timespec pause{0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

// Claims the crash for this thread; true when this thread may record it.
bool claim() {
    const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
    pid_t expected = 0;
    if (owner.compare_exchange_strong(expected, self)) return true;
    return expected == self;
}

extern "C" void onFatalSignal(int signal, siginfo_t* /*info*/, void* context) {
    const int savedErrno = errno;
    if (claim()) {
        if (!recording && !attempted && !(signal == SIGABRT && exceptionRecorded)) {
            attempted = 1;
            recording = 1;
            recordSignal(signal, context);
            recording = 0;
        }
    } else {
        waitForOwner();
    }
    handBack(signal);
    errno = savedErrno;
}

std::string exceptionType() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return "unknown";
    int status = 0;
    const Owned<char, std::free> demangled(
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status));
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(type->name());
}

[[noreturn]] void onTerminate() {
    if (claim() && !recording && !attempted && recorder) {
        if (std::exception_ptr exception = std::current_exception()) {
            recording = 1;
            try {
                std::string message;
                try {
                    std::rethrow_exception(exception);
                } catch (const std::exception& e) {
                    message = e.what();
                } catch (...) {
                }
                const int count = ::backtrace(frames, maxFrames);
                const Prepared* prepared = current.load();
                const std::size_t size =
                    formatFrames(frames, count, prepared ? prepared->program : "", stackBuffer,
                                 CrashReporting::maxStackBytes);
                if (recorder(exceptionType(), message, std::string(stackBuffer, size)))
                    exceptionRecorded = 1;
            } catch (...) {
                // Out of memory, most likely: the SIGABRT that follows is recorded instead.
            }
            recording = 0;
        }
    }
    if (previousTerminate) previousTerminate();
    std::abort();
}

void installAlternateStack() {
    stack_t existing{};
    if (::sigaltstack(nullptr, &existing) == 0 && !(existing.ss_flags & SS_DISABLE)) return;
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    ::sigaltstack(&stack, nullptr);
}

}  // namespace

bool prepare(const Setup& setup) {
    auto prepared = std::make_unique<Prepared>();
    const bool fits = copyText(prepared->crashFolder, pathCapacity, setup.crashFolder.string()) &&
                      copyText(prepared->offMarker, pathCapacity, setup.offMarker.string()) &&
                      copyText(prepared->prefix, prefixCapacity, setup.prefix) &&
                      copyText(prepared->suffix, sizeof prepared->suffix, setup.suffix) &&
                      copyText(prepared->program, nameCapacity, setup.program);
    std::scoped_lock lock(prepareLock);
    current.store(fits ? prepared.get() : nullptr);
    if (fits) allPrepared.push_back(std::move(prepared));
    return fits;
}

void installHandlers(ExceptionRecorder exceptionRecorder) {
    std::call_once(installed, [exceptionRecorder] {
        recorder = exceptionRecorder;
        // The first backtrace loads the unwinder (which allocates); a handler must not be first.
        void* warmUp[4];
        ::backtrace(warmUp, 4);
        installAlternateStack();
        for (std::size_t i = 0; i < std::size(fatalSignals); ++i) {
            struct sigaction action {};
            action.sa_sigaction = onFatalSignal;
            action.sa_flags = SA_SIGINFO | SA_ONSTACK;
            sigemptyset(&action.sa_mask);
            ::sigaction(fatalSignals[i], &action, &previousActions[i]);
        }
        previousTerminate = std::set_terminate(onTerminate);
    });
}

const char* fatalSignalName(int signal) {
    switch (signal) {
        case SIGABRT:
            return "SIGABRT";
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGTRAP:
            return "SIGTRAP";
    }
    return nullptr;
}

void formatFileTime(const timespec& time, char out[18]) {
    formatTime(time, false, out, 18);
}

void formatIsoTime(const timespec& time, char out[25]) {
    formatTime(time, true, out, 25);
}

std::size_t formatFrames(void* const* addresses, int count, const char* program, char* out,
                         std::size_t capacity) {
    std::size_t size = 0;
    for (int i = 0; i < count; ++i) {
        char line[nameCapacity + 64];
        FixedText text(line, sizeof line);
        const auto address = reinterpret_cast<std::uintptr_t>(addresses[i]);
        dl_find_object found{};
        if (::_dl_find_object(addresses[i], &found) == 0 && found.dlfo_link_map) {
            const char* name = found.dlfo_link_map->l_name;
            if (!name || !*name) name = program;
            if (const char* slash = std::strrchr(name, '/')) name = slash + 1;
            text.add(name, std::min<std::size_t>(std::strlen(name), nameCapacity - 1));
            text.add("(+");
            text.hex(address - static_cast<std::uintptr_t>(found.dlfo_link_map->l_addr));
            text.add(") ");
        }
        text.add('[');
        text.hex(address);
        text.add(']');
        const std::size_t needed = text.size() + (size ? 1 : 0);
        if (text.overflow() || needed > capacity - size) break;
        if (size) out[size++] = '\n';
        std::memcpy(out + size, line, text.size());
        size += text.size();
    }
    return size;
}

bool writeRecordFile(const char* data, std::size_t size, const timespec& time) {
    const Prepared* prepared = current.load();
    if (!prepared) return false;
    if (::access(prepared->offMarker, F_OK) == 0) return false;
    makeFolders(prepared->crashFolder);

    char stamp[18];
    formatFileTime(time, stamp);
    // The record's name, and a temporary one that no reader takes for a record.
    const auto name = [&](char* out, std::size_t capacity, const char* lead, const char* tail) {
        FixedText text(out, capacity);
        text.add(prepared->crashFolder);
        text.add(lead);
        text.add(stamp);
        text.add('-');
        text.add(prepared->suffix);
        text.add(tail);
        return text.finish();
    };
    if (!name(finalPath, sizeof finalPath, "/", ".json") ||
        !name(temporaryPath, sizeof temporaryPath, "/.", ".json.tmp"))
        return false;

    const int fd =
        ::open(temporaryPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const bool written = writeAll(fd, data, size) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temporaryPath, finalPath) != 0) {
        ::unlink(temporaryPath);
        return false;
    }
    const int folder = ::open(prepared->crashFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    pruneFolder(prepared->crashFolder, CrashReporting::maxRecords);
    return true;
}

}  // namespace tavremul::CrashCapture
