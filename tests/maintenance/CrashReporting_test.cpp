// Crash capture and upload: the record's members and limits, the files in the crash folder, the
// off marker, the handlers at work in a child process that really crashes, and the upload
// against the fake desk service.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "FakeDesk.h"
#include "TestSupport.h"
#include "foundation/DateFormat.h"
#include "foundation/Localization.h"
#include "foundation/Utf8.h"
#include "support/CrashCapture.h"
#include "support/CrashReporting.h"
#include "support/SystemInfo.h"

using namespace tavremul;
using namespace tavremul::test;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::system_clock;

namespace {

// GCC says so with a macro, clang with a feature test.
#if defined(__SANITIZE_ADDRESS__)
#define TAVREMUL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVREMUL_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(TAVREMUL_ADDRESS_SANITIZER)
// The sanitizers keep their own handlers of the fault signals; ours hands the signal on to them,
// and they end the process with their report instead of the signal.
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// Follows a crash record from its making to its sending: what payload() puts in it, how the crash
// folder is kept, what the handlers leave behind when a forked child crashes, and what
// sendPending() does with each answer. The support folder and the shared FakeDesk belong to the
// whole process, so the fixtures set them afresh before each test. Crashing tests fork, wait for
// the child and then read its files from the parent. Upload tests put files in place by hand and
// check which of them remain.
const std::set<std::string> recordKeys = {
    "app_bundle", "platform", "kind",  "app_version", "os_version",  "device_model", "session_id",
    "error_type", "message",  "stack", "app_state",   "occurred_at", "context"};

// Counts from the Unix epoch, and a negative number gives a moment before it. Fixed moments let
// the tests spell out the expected stamps and file names.
Clock::time_point at(std::int64_t milliseconds) {
    return Clock::time_point(std::chrono::milliseconds(milliseconds));
}

// Sorting hides the order in which the files were listed, so a comparison with names() checks
// which files there are and not their order.
std::vector<std::string> names(const std::vector<fs::path>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

Json readRecord(const fs::path& file) {
    // Parsing throws on broken JSON, so a half-written record fails the test that reads it.
    return Json::parse(readText(file));
}

// Each test works in its own support folder.
class CrashFolder : public ::testing::Test {
protected:
    // The fixture object, and dir_ with it, is made anew for each test, so records or an off
    // marker of one test do not show up in the next.
    void SetUp() override { CrashReporting::setSupportFolder(dir_.path()); }
    fs::path folder() const { return dir_.path(); }
    // The folder name is spelled out here and must change together with the one CrashReporting
    // uses; the test of a single private file compares the two.
    fs::path crashes() const { return dir_.path() / "cokme"; }
    // A record file as an earlier run left it.
    fs::path leave(const std::string& name, const std::string& text = "{}") {
        // A test may leave a file before anything was recorded, when the crash folder does not
        // exist yet.
        fs::create_directories(crashes());
        writeFile(crashes() / name, text);
        return crashes() / name;
    }

private:
    TempDir dir_;
};

}  // namespace

// ---- the record ----

TEST(CrashRecord, ExactlyTheThirteenMembersWithTheFixedValues) {
    // The arguments are the error type, message, stack, kind and time, in that order. Several are
    // strings, so a swapped pair would still compile.
    const Json record = CrashReporting::payload("T", "m", "s", "fatal", at(1741771805250));
    std::set<std::string> keys;
    for (const auto& [key, value] : record.items()) {
        keys.insert(key);
        // The context is an object with members of its own; the other twelve have to be strings.
        if (key != "context") {
            EXPECT_TRUE(value.is_string()) << key;
        }
    }
    // Comparing sets fails on a missing member as well as on one too many.
    EXPECT_EQ(keys, recordKeys);
    EXPECT_EQ(record["app_bundle"], "com.halvendi.dalvo");
    EXPECT_EQ(record["platform"], "linux");
    EXPECT_EQ(record["app_version"], AppInfo::version());
    EXPECT_EQ(record["device_model"], SystemInfo::architecture().name);
    EXPECT_EQ(record["app_state"], "foreground");
    EXPECT_EQ(record["occurred_at"], "2025-03-12T09:30:05.250Z");
    EXPECT_EQ(record["context"].size(), 2u);
    EXPECT_TRUE(record["context"]["runtime"].is_string());
    // The tests here call install() in forked children only, so they do not change the language in
    // this process.
    EXPECT_EQ(record["context"]["lang"], "en");  // until installed

    const std::string session = record["session_id"];
    EXPECT_EQ(session.size(), 32u);
    EXPECT_EQ(session.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The id belongs to the process and not to the record, so a second payload with other
    // arguments carries the same one.
    EXPECT_EQ(CrashReporting::payload("", "", "", "", at(0))["session_id"], session);

    const std::string os = record["os_version"];
    EXPECT_EQ(os.rfind("Linux", 0), 0u);
    // The limit is counted after decoding, in characters and not in bytes.
    EXPECT_LE(utf8::decode(os).size(), 64u);
}

TEST(CrashRecord, OnlyTheExactKindFatalIsFatal) {
    // The kind is compared as it stands: another letter case, a trailing space or an empty string
    // all give "nonfatal".
    for (const auto& [kind, expected] :
         std::vector<std::pair<std::string, std::string>>{{"fatal", "fatal"},
                                                          {"", "nonfatal"},
                                                          {"Fatal", "nonfatal"},
                                                          {"fatal ", "nonfatal"},
                                                          {"nonfatal", "nonfatal"}}) {
        EXPECT_EQ(CrashReporting::payload("t", "m", "s", kind, at(0))["kind"], expected) << kind;
    }
}

TEST(CrashRecord, LimitsCountWholeCharactersAndBytes) {
    const auto type = [](const std::string& t) {
        return CrashReporting::payload(t, "", "", "fatal", at(0))["error_type"].get<std::string>();
    };
    EXPECT_EQ(type(std::string(255, 'a')), std::string(255, 'a'));
    // Together with the line before, this pins both sides of the limit: 255 characters pass whole,
    // and the 256th is dropped.
    EXPECT_EQ(type(std::string(256, 'a')), std::string(255, 'a'));
    // "é" written as e and a combining accent is one character of three bytes.
    std::string accented;
    // 300 such characters are 600 code points and 900 bytes. Counting code points instead would
    // stop after 127 of them and a bare "e", so the expected 255 shows that a letter and its
    // accent count as one.
    for (int i = 0; i < 300; ++i) accented += "e\xCC\x81";
    std::string expected;
    for (int i = 0; i < 255; ++i) expected += "e\xCC\x81";
    EXPECT_EQ(type(accented), expected);

    std::string longMessage;
    // Each letter takes two bytes, so the 8,192 characters that may stay are the first 16,384
    // bytes.
    for (int i = 0; i < 9000; ++i) longMessage += "\xC4\xB1";  // ı
    const std::string message =
        CrashReporting::payload("t", longMessage, "", "fatal", at(0))["message"];
    EXPECT_EQ(message, longMessage.substr(0, 2 * 8192));

    // 20,416 bytes do not hold a whole number of four-byte characters: the cut comes before the
    // first character that would pass the limit.
    std::string stack;
    // 24,000 bytes go in. The 20,416 that come out are exactly 5,104 characters of four bytes, so
    // here the cut falls right on the limit.
    for (int i = 0; i < 6000; ++i) stack += "\xF0\x9F\x98\x80";  // 😀
    const std::string clipped = CrashReporting::payload("t", "", stack, "fatal", at(0))["stack"];
    EXPECT_EQ(clipped.size(), 20416u);
    EXPECT_TRUE(utf8::isValid(clipped));
    std::string threeBytes;
    // 21,000 bytes go in, and the limit leaves one byte over after 6,805 characters. A cut by
    // bytes alone would keep the first byte of the next one and make the text invalid UTF-8.
    for (int i = 0; i < 7000; ++i) threeBytes += "\xE2\x82\xAC";  // €
    const std::string cut = CrashReporting::payload("t", "", threeBytes, "fatal", at(0))["stack"];
    EXPECT_EQ(cut.size(), 20415u);  // 6,805 whole characters; the next would pass
    EXPECT_TRUE(utf8::isValid(cut));
    const std::string shortStack = "a\nb";
    // A stack below the limit stays as it is, line break included.
    EXPECT_EQ(CrashReporting::payload("t", "", shortStack, "fatal", at(0))["stack"], shortStack);
}

TEST(CrashRecord, TheHomeFolderIsMaskedInMessageAndStackOnly) {
    // The home folder is found in any letter case, and the rest of the text keeps its own.
    EXPECT_EQ(CrashReporting::mask("/HOME/Ayse/belge.pdf bozuk", "/home/ayse"),
              "~/belge.pdf bozuk");
    EXPECT_EQ(CrashReporting::mask("/home/ayse/a and /home/ayse/b", "/home/ayse"), "~/a and ~/b");
    // With no home folder known there is nothing to look for, and the text has to come back
    // unchanged.
    EXPECT_EQ(CrashReporting::mask("/home/ayse/a", ""), "/home/ayse/a");
    EXPECT_EQ(CrashReporting::mask("", "/home/ayse"), "");

    // payload() has no parameter for the home folder, so the test sets it through HOME. All three
    // texts hold the path, and the error type is the one that keeps it.
    ScopedEnv home("HOME", "/home/tester");
    const Json record = CrashReporting::payload("/home/tester/t", "at /Home/Tester/x",
                                                "/home/tester/y", "fatal", at(0));
    EXPECT_EQ(record["error_type"], "/home/tester/t");
    EXPECT_EQ(record["message"], "at ~/x");
    EXPECT_EQ(record["stack"], "~/y");
}

TEST(CrashRecord, SignalNames) {
    // Numbers outside the six named ones fall back to "SIG" and the number. The expected "SIG10"
    // holds where SIGUSR1 is 10, as on x86 and ARM Linux.
    const std::vector<std::pair<int, std::string>> table = {
        {SIGILL, "SIGILL"}, {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"}, {SIGFPE, "SIGFPE"},
        {SIGBUS, "SIGBUS"}, {SIGSEGV, "SIGSEGV"}, {SIGUSR1, "SIG10"},   {0, "SIG0"}};
    for (const auto& [number, name] : table) EXPECT_EQ(CrashReporting::signalName(number), name);
}

TEST(CrashRecord, HandlerTimesMatchTheDateFormatter) {
    // Leap days, the turn of a century, the epoch and a moment before it.
    for (const std::int64_t ms :
         {std::int64_t(0), std::int64_t(951782400000), std::int64_t(1709164799999),
          std::int64_t(4102444800001), std::int64_t(-86399001), std::int64_t(1741771805250)}) {
        const auto time = at(ms);
        // Integer division rounds toward zero, so a time before the epoch is first moved down.
        // -86399001 ms gives -86400 seconds, and the remaining 999 ms keep the nanoseconds
        // positive, as a timespec needs.
        const auto seconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
        const timespec t{static_cast<time_t>(seconds),
                         static_cast<long>((ms - seconds * 1000) * 1000000)};
        // The sizes are exact: 17 digits and 24 characters, each with one more byte for the
        // closing NUL that std::string looks for below.
        char file[18], iso[25];
        CrashCapture::formatFileTime(t, file);
        CrashCapture::formatIsoTime(t, iso);
        EXPECT_EQ(std::string(file),
                  DateFormat::format(time, "yyyyMMddHHmmssSSS", DateFormat::Zone::utc));
        EXPECT_EQ(std::string(iso),
                  DateFormat::format(time, "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'", DateFormat::Zone::utc));
    }
}

TEST(CrashRecord, StackLinesNameTheModuleAndOffset) {
    // One address in the program, one in a shared library and one that belongs to no module, to
    // get each form of line.
    void* frames[] = {reinterpret_cast<void*>(&CrashReporting::install),
                      reinterpret_cast<void*>(&::getpid), reinterpret_cast<void*>(0x10)};
    char out[4096];
    const std::size_t size = CrashCapture::formatFrames(frames, 3, "prog", out, sizeof out);
    const std::string text(out, size);
    const auto first = text.substr(0, text.find('\n'));
    // The name passed in stands for the main program. An offset into the module stays useful after
    // the run, while a full address changes with where the system loads the module.
    EXPECT_EQ(first.rfind("prog(+0x", 0), 0u) << text;
    // Takes what lies between the first and the last line break. For "a\nb\nc" the first line has
    // one character, the last break is at 3, and 3 - 1 - 1 leaves the one character "b".
    const auto second = text.substr(first.size() + 1, text.rfind('\n') - first.size() - 1);
    EXPECT_EQ(second.rfind("lib", 0), 0u) << text;  // the C library (no sanitizer wraps getpid)
    EXPECT_NE(second.find(".so"), std::string::npos) << text;
    EXPECT_NE(second.find("(+0x"), std::string::npos) << text;
    EXPECT_NE(text.find("\n[0x10]"), std::string::npos) << text;
    // Whole lines only.
    EXPECT_EQ(CrashCapture::formatFrames(frames, 3, "prog", out, first.size()), first.size());
    // One byte too few for the first line gives nothing at all, while a buffer of its exact size,
    // as above, holds it without a line break. A line is left out rather than cut.
    EXPECT_EQ(CrashCapture::formatFrames(frames, 3, "prog", out, first.size() - 1), 0u);
}

// ---- the crash folder ----

TEST_F(CrashFolder, ARecordIsOnePrivateFileNamedByItsTime) {
    const auto file = CrashReporting::record("T", "m", "s", "fatal", at(1741771805250));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->parent_path(), crashes());
    const std::string name = file->filename().string();
    // 17 digits of time, a hyphen, six hexadecimal digits and ".json" make 29 characters.
    ASSERT_EQ(name.size(), 17u + 1 + 6 + 5) << name;
    EXPECT_EQ(name.substr(0, 18), "20250312093005250-");
    EXPECT_EQ(name.substr(18, 6).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(name.substr(24), ".json");
    struct stat info {};
    ASSERT_EQ(::stat(file->c_str(), &info), 0);
    // Mode 0600 lets only the owner read the record, which may hold file paths and messages of the
    // user's.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string text = readText(*file);
    EXPECT_EQ(text.find('\n'), std::string::npos);  // compact
    // Comparing parsed values leaves the order of the members out. The second payload matches
    // because both are made in one process and so share the session id.
    EXPECT_EQ(
        Json::parse(text),
        Json::parse(CrashReporting::payload("T", "m", "s", "fatal", at(1741771805250)).dump()));
    EXPECT_EQ(CrashReporting::pendingFiles(), std::vector<fs::path>{*file});
}

TEST_F(CrashFolder, OnlyLowerCaseJsonFilesArePending) {
    leave("a.json");
    leave("b.JSON");
    leave(".c.json.tmp");
    leave("d.json.bak");
    // The ending has to be exactly ".json", which also keeps a temporary file out of the list
    // while it is being written.
    EXPECT_EQ(names(CrashReporting::pendingFiles()), std::vector<std::string>{"a.json"});
    fs::remove_all(crashes());
    // A missing crash folder means no records and is no error.
    EXPECT_TRUE(CrashReporting::pendingFiles().empty());
}

TEST_F(CrashFolder, TheTwentyFirstRecordRemovesTheOldest) {
    std::vector<std::string> written;
    for (int i = 0; i < 21; ++i) {
        // The times are one millisecond apart, so the names already differ in the digits before
        // the random ending, and sorting them gives the order of writing.
        const auto file = CrashReporting::record("T", "m", "s", "fatal", at(1700000000000 + i));
        written.push_back(file->filename().string());
    }
    std::sort(written.begin(), written.end());
    // Of 21 records 20 stay, and the one that is gone has the first name in order.
    EXPECT_EQ(names(CrashReporting::pendingFiles()),
              std::vector<std::string>(written.begin() + 1, written.end()));
}

TEST_F(CrashFolder, TheOffMarkerStopsRecordsAndClearsThePendingOnes) {
    leave("20240101000000000-aaaaaa.json");
    EXPECT_TRUE(CrashReporting::isOn());
    CrashReporting::setOn(false);
    EXPECT_FALSE(CrashReporting::isOn());
    EXPECT_TRUE(CrashReporting::pendingFiles().empty());
    const std::string marker = readText(folder() / "cokme-raporu-kapali");
    // The marker holds the time in the form of 2025-03-12T09:30:05.250Z: 24 characters with the T
    // at index 10 and the Z at the end.
    EXPECT_EQ(marker.size(), 24u) << marker;
    EXPECT_EQ(marker.back(), 'Z');
    EXPECT_EQ(marker[10], 'T');

    // While reports are off, record() gives no path and, as the next check shows, leaves no file
    // either.
    EXPECT_FALSE(CrashReporting::record("T", "m", "s", "fatal", Clock::now()));
    EXPECT_TRUE(CrashReporting::pendingFiles().empty());

    CrashReporting::setOn(true);
    EXPECT_TRUE(CrashReporting::isOn());
    EXPECT_FALSE(fs::exists(folder() / "cokme-raporu-kapali"));
    EXPECT_TRUE(CrashReporting::record("T", "m", "s", "fatal", Clock::now()));
}

// ---- the handlers, in a child process that really crashes ----

namespace {

// The status is the raw value from waitpid() and has to be read with the WIF macros. Temporary
// files count among the names but not among the records. The names are sorted and the records are
// not, so the two lists do not pair up by index.
struct Death {
    int status = 0;
    std::vector<Json> records;
    std::vector<std::string> names;
};

// Forks; the child installs crash reporting into `folder` and runs `crash`. The child's own
// record goes into the crash folder; the status says how it ended.
Death crashInChild(const fs::path& folder, const std::function<void()>& crash) {
    CrashReporting::sessionId();  // made before the fork: the child's records carry it too
    // Output still buffered at the fork would be copied into the child and could be written twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The children crash on purpose, and a core size of zero keeps them from leaving core
        // files.
        rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
        // Set before install(), so that its clean-up of unfinished files and the record of the
        // crash both use the folder of this test.
        CrashReporting::setSupportFolder(folder);
        CrashReporting::install();
        CrashReporting::install();  // once only: a second set of handlers would never end
        // An exception must not reach the test framework's own handlers in the child.
        [&crash]() noexcept { crash(); }();
        ::_exit(99);
    }
    Death death;
    ::waitpid(pid, &death.status, 0);
    // When nothing was recorded the crash folder may not exist. The error code then ends the loop
    // at once and the lists stay empty, which the tests without a record rely on.
    std::error_code ec;
    for (fs::directory_iterator it(folder / "cokme", ec), end; !ec && it != end; ++it) {
        death.names.push_back(it->path().filename().string());
        // A temporary name ends in ".tmp" and one like "b.JSON" differs in case, so neither is
        // parsed as a record.
        if (it->path().extension() == ".json") death.records.push_back(readRecord(it->path()));
    }
    std::sort(death.names.begin(), death.names.end());
    return death;
}

// Whether the process died of `signal` (with a sanitizer: died at all).
bool diedOf(int status, int signal) {
    // With a sanitizer the signal number is not checked. Exit code 99 is set by the child itself
    // when crash() returns, so it never counts as a death, and neither does 0.
    if (sanitized)
        return !(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 99));
    // WTERMSIG means something only for a process that a signal ended, so WIFSIGNALED is asked
    // first.
    return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

int overflow(int depth) {
    // Each call takes more than 4,096 bytes of stack, and volatile keeps the block from being
    // optimized away. A handler cannot run on a stack that is used up, so a record of this crash
    // also shows that the handlers have a separate one.
    volatile char block[4096];
    block[depth % 4096] = 1;
    // The depth starts at 0 and grows, so the stack runs out long before this is true; it only
    // gives the function a way to return.
    if (depth < 0) return 0;
    // Reading the block after the call keeps this from being a tail call, which could become a
    // loop that uses no more stack.
    return overflow(depth + 1) + block[0];
}

}  // namespace

TEST_F(CrashFolder, EachFatalSignalLeavesOneRecordAndStillKills) {
    struct Case {
        const char* name;
        int signal;
        std::function<void()> crash;
        // False for abort() and raise(), where the signal is sent from inside the C library and
        // the stack begins there.
        bool startsInTheCrash;  // the stack's first line is the crashing function here
    };
    const std::vector<Case> cases = {
        {"write to a locked page", SIGSEGV,
         [] {
             // A mapped page without access rights gives a real SIGSEGV at a known address. A
             // write through a null pointer is undefined, and the compiler could drop or change
             // it.
             void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             *static_cast<volatile int*>(page) = 1;
         },
         true},
        {"stack overflow", SIGSEGV, [] { overflow(0); }, true},
        {"abort", SIGABRT, [] { std::abort(); }, false},
        {"trap", SIGILL, [] { __builtin_trap(); }, true},
        {"bus error", SIGBUS, [] { ::raise(SIGBUS); }, false},
        {"floating point", SIGFPE, [] { ::raise(SIGFPE); }, false},
        {"breakpoint", SIGTRAP, [] { ::raise(SIGTRAP); }, false},
    };
    // Stack lines carry the file name of the program, and a forked child runs the same one as this
    // process.
    const std::string program = fs::read_symlink("/proc/self/exe").filename().string();
    for (const auto& c : cases) {
        // A new folder for each case, so that the counts of one record below do not add up over
        // the loop.
        TempDir dir;
        const Death death = crashInChild(dir.path(), c.crash);
        EXPECT_TRUE(diedOf(death.status, c.signal)) << c.name << " status " << death.status;
        // ASSERT and not EXPECT, because the lines below index the first record.
        ASSERT_EQ(death.records.size(), 1u) << c.name;
        ASSERT_EQ(death.names.size(), 1u) << c.name;  // no temporary file left
        const Json& record = death.records[0];
        std::set<std::string> keys;
        for (const auto& [key, value] : record.items()) keys.insert(key);
        EXPECT_EQ(keys, recordKeys) << c.name;
        EXPECT_EQ(record["error_type"], CrashReporting::signalName(c.signal)) << c.name;
        EXPECT_EQ(record["message"], "signal " + std::to_string(c.signal)) << c.name;
        EXPECT_EQ(record["kind"], "fatal");
        EXPECT_EQ(record["session_id"], CrashReporting::sessionId());  // the child's copy
        // The fixed members are the ones payload() writes.
        Json expected = CrashReporting::payload("", "", "", "fatal", at(0));
        // These members do not depend on the crash, so the parent can work out the expected values
        // itself. They must match whether a handler or payload() made the record.
        for (const char* key :
             {"app_bundle", "platform", "app_version", "os_version", "device_model", "app_state"})
            EXPECT_EQ(record[key], expected[key]) << key;
        const std::string stack = record["stack"];
        EXPECT_FALSE(stack.empty()) << c.name;
        if (c.startsInTheCrash) {
            EXPECT_EQ(stack.rfind(program + "(+0x", 0), 0u) << stack;
        }
        // The file is named by the time the record holds.
        const std::string occurred = record["occurred_at"];
        // Only the digits are kept: 2025-03-12T09:30:05.250Z becomes 20250312093005250, the first
        // 17 characters of the file name.
        std::string stamp;
        for (char ch : occurred)
            if (ch >= '0' && ch <= '9') stamp += ch;
        EXPECT_EQ(death.names[0].substr(0, 17), stamp) << c.name;
    }
}

TEST_F(CrashFolder, AnUncaughtExceptionIsRecordedOnceWithItsTypeAndMessage) {
    ScopedEnv home("HOME", "/home/tester");
    // HOME is set before the fork, so the child inherits it and masks the path in the message.
    const Death death = crashInChild(folder(), [] {
        // The exception leaves a thread other than the main one, which ends the process through
        // std::terminate(); join() does not return.
        std::thread worker([] { throw std::out_of_range("no page 7 in /HOME/TESTER/a.pdf"); });
        worker.join();
    });
    EXPECT_TRUE(diedOf(death.status, SIGABRT)) << death.status;
    // std::terminate() goes on to abort(), whose signal has a handler too. One record means that
    // the handler did not write a second for the same crash.
    ASSERT_EQ(death.records.size(), 1u);
    // The name as written in the source, not the mangled form that typeid gives with GCC and
    // clang.
    EXPECT_EQ(death.records[0]["error_type"], "std::out_of_range");
    EXPECT_EQ(death.records[0]["message"], "no page 7 in ~/a.pdf");
    EXPECT_EQ(death.records[0]["kind"], "fatal");
    EXPECT_FALSE(death.records[0]["stack"].get<std::string>().empty());
}

TEST_F(CrashFolder, TheCrashsOwnRecordKeepsTheTwentyNewest) {
    // 25 records, with names ending in 10 to 34 before the hyphen, five more than may stay.
    for (int i = 10; i < 35; ++i) leave("202401010000000" + std::to_string(i) + "-aaaaaa.json");
    leave("b.JSON");  // no record: neither counted nor removed
    // A start without a crash removes no record, only one whose writing never finished.
    leave(".20240101000000000-bbbbbb.json.tmp");
    // The temporary file is made an hour old. What happens to a fresh one, which another process
    // may still be writing, is not tested here.
    fs::last_write_time(crashes() / ".20240101000000000-bbbbbb.json.tmp",
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
    // SIGUSR1 has no crash handler, so the child runs install() and then dies without a record.
    // What changed in the folder is the work of the start alone.
    const Death calm = crashInChild(folder(), [] { ::raise(SIGUSR1); });
    EXPECT_EQ(calm.records.size(), 25u);
    // The 25 records and "b.JSON"; the temporary file is gone.
    EXPECT_EQ(calm.names.size(), 26u);

    const Death death = crashInChild(folder(), [] { ::raise(SIGSEGV); });
    EXPECT_TRUE(diedOf(death.status, SIGSEGV));
    // 19 old records, the new one and "b.JSON". To make room the six oldest went, those ending in
    // 10 to 15.
    ASSERT_EQ(death.names.size(), 21u);
    EXPECT_EQ(death.names.front(), "20240101000000016-aaaaaa.json");  // the 19 newest old ones
    EXPECT_EQ(death.names[18], "20240101000000034-aaaaaa.json");
    // Its name begins with the current year and so sorts after those of 2024, and digits sort
    // before the "b" of the last name.
    EXPECT_NE(death.names[19].rfind("2024", 0), 0u);  // and the crash's own
    EXPECT_EQ(death.names[20], "b.JSON");
}

TEST_F(CrashFolder, NoRecordWhenReportsAreOffOrTheSignalIsNotFatal) {
    const Death plain = crashInChild(folder(), [] { ::raise(SIGUSR1); });
    // The default action of SIGUSR1 ends the process, so install() has left that signal alone.
    EXPECT_TRUE(WIFSIGNALED(plain.status) && WTERMSIG(plain.status) == SIGUSR1);
    EXPECT_TRUE(plain.names.empty());

    // Set in the parent, but kept as a marker file in the folder, where the child finds it.
    CrashReporting::setOn(false);
    const Death off = crashInChild(folder(), [] { ::raise(SIGSEGV); });
    EXPECT_TRUE(diedOf(off.status, SIGSEGV));
    EXPECT_TRUE(off.names.empty());
    // An uncaught exception is recorded by another path than a signal, so the marker has to be
    // tested for both.
    const Death offException = crashInChild(folder(), [] { throw std::runtime_error("x"); });
    EXPECT_TRUE(diedOf(offException.status, SIGABRT));
    EXPECT_TRUE(offException.names.empty());
}

// ---- the upload ----

namespace {

// A session that answers every request with one status and keeps what it was given.
struct AnsweringSession : HttpTransport {
    explicit AnsweringSession(long status) : status(status) {}
    HttpResponse perform(const HttpRequest& request) override {
        sent.push_back(request);
        return {status, {}};
    }
    long status;
    // The test keeps its own pointer to the session and reads this list after sendPending() has
    // returned.
    std::vector<HttpRequest> sent;
};

// Binding to port 0 lets the system pick a free port. The socket never listens and is closed
// again, so a connection to that port is refused.
std::uint16_t closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // getsockname() reads the size of the buffer from this variable and writes the length of the
    // address back, so it must be set first.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

class CrashUpload : public CrashFolder {
protected:
    void SetUp() override {
        // This override replaces the one of CrashFolder, which has to be called by hand; without
        // it the records would go to whatever folder was set before.
        CrashFolder::SetUp();
        FakeDesk::shared().reset();
    }
    static FakeDesk& fake() { return FakeDesk::shared(); }
    static std::vector<FakeDesk::Request> uploads() { return fake().requests("/api/client/error"); }
};

}  // namespace

TEST_F(CrashUpload, EachAnswerDecidesTheRecordsFate) {
    struct Case {
        int status;
        int counted;
        bool kept;
        bool refusalLine;
    };
    // 201 and 202 count as sent. 200 and 404 are final refusals: the record is deleted with a line
    // on stderr but not counted. 429 and 503 may pass, so the record stays and nothing is printed.
    const std::vector<Case> cases = {
        {201, 1, false, false}, {202, 1, false, false}, {200, 0, false, true},
        {404, 0, false, true},  {429, 0, true, false},  {503, 0, true, false},
    };
    for (const Case& c : cases) {
        // All cases run in one test, so the requests seen and the files kept by the case before
        // have to go first.
        fake().reset();
        fs::remove_all(crashes());
        const fs::path file = leave("20240101000000000-aaaaaa.json", R"({"a":1})");
        fake().answer("/api/client/error", c.status, nullptr);
        testing::internal::CaptureStderr();
        EXPECT_EQ(CrashReporting::sendPending(fake().config()), c.counted) << c.status;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(fs::exists(file), c.kept) << c.status;
        EXPECT_EQ(err, c.refusalLine ? "crash report refused (" + std::to_string(c.status) +
                                           "), deleted: 20240101000000000-aaaaaa.json\n"
                                     : "")
            << c.status;
        // One request for one record: no answer, not even 429 or 503, is tried again within the
        // same call.
        EXPECT_EQ(uploads().size(), 1u) << c.status;
    }
}

TEST_F(CrashUpload, OldestFirstAsSentAndA503KeepsTheRest) {
    const fs::path first = leave("20240101000000001-aaaaaa.json", R"({"n":"\u0131 1"})");
    const fs::path second = leave("20240101000000002-aaaaaa.json", R"({"n":2})");
    const fs::path third = leave("20240101000000003-aaaaaa.json", R"({"n":3})");
    const fs::path fourth = leave("20240101000000004-aaaaaa.json", R"({"n":4})");
    // The answers are used up one for each request, in this order. There are three for four
    // records, because the 503 ends the round before the fourth is sent.
    fake().answer("/api/client/error", 201, Json{{"id", "e1"}});
    fake().answer("/api/client/error", 200, nullptr);
    fake().answer("/api/client/error", 503, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(CrashReporting::sendPending(fake().config()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "crash report refused (200), deleted: 20240101000000002-aaaaaa.json\n");
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
    EXPECT_TRUE(fs::exists(third));
    EXPECT_TRUE(fs::exists(fourth));

    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].bodyText(), R"({"n":"\u0131 1"})");
    EXPECT_EQ(sent[1].bodyText(), R"({"n":2})");
    EXPECT_EQ(sent[2].bodyText(), R"({"n":3})");
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json; charset=utf-8");
    // The report goes out without any sign-in, neither a header nor a token.
    EXPECT_FALSE(sent[0].header("Authorization"));
    EXPECT_FALSE(sent[0].token);

    // The next launch sends what stayed; the service keeps what it accepted.
    EXPECT_EQ(CrashReporting::sendPending(fake().config()), 2);
    EXPECT_TRUE(CrashReporting::pendingFiles().empty());
    const Json kept = fake().records()["client_errors"];
    // With the set answers used up, the fake accepts by itself and stores what it gets. The first
    // record is not among the two, although its set answer was 201.
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0], R"({"n":3})");
}

TEST_F(CrashUpload, ARefusedConnectionKeepsTheRecordsWithALine) {
    const fs::path file = leave("20240101000000001-aaaaaa.json");
    leave("20240101000000002-aaaaaa.json");
    DeskSourceConfig config;
    // Plain HTTP is allowed to the loopback address, so the failure comes from the connection and
    // not from the check of the address.
    config.apiRoot = "http://127.0.0.1:" + std::to_string(closedPort()) + "/tavremul/api";
    testing::internal::CaptureStderr();
    EXPECT_EQ(CrashReporting::sendPending(config), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    // Only the beginning is compared, because the reason after it is the wording of the failed
    // connection.
    EXPECT_EQ(err.rfind("crash report not sent: ", 0), 0u) << err;
    // One line for two records: the round stops at the first failed connection instead of trying
    // each file.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(CrashReporting::pendingFiles().size(), 2u);
}

TEST_F(CrashUpload, NothingGoesToAnAddressThatIsNotSafe) {
    leave("20240101000000001-aaaaaa.json");
    // The flag says whether a request may go out. HTTPS may go to any host here, plain HTTP only
    // to the machine itself, so a private network address is refused too. Another scheme is
    // refused even for loopback, and without a root nothing is sent.
    const std::vector<std::pair<std::optional<std::string>, bool>> roots = {
        {"http://desk.example/api", false}, {"http://10.0.0.1/api", false},
        {"ftp://127.0.0.1/api", false},     {std::nullopt, false},
        {"https://desk.example/api", true}, {"http://[::1]:9/api", true},
    };
    for (const auto& [root, sends] : roots) {
        // 503 keeps the record for the next row. With 201 the first address that is allowed would
        // use it up, and the last row would have nothing to send.
        auto session = std::make_shared<AnsweringSession>(503);
        DeskSourceConfig config;
        config.apiRoot = root;
        EXPECT_EQ(CrashReporting::sendPending(config, session), 0);
        // ASSERT guards the index into the list just below.
        ASSERT_EQ(session->sent.size(), sends ? 1u : 0u) << root.value_or("none");
        if (sends) {
            EXPECT_EQ(session->sent[0].url, *root + "/client/error");
        }
    }
    auto session = std::make_shared<AnsweringSession>(201);
    EXPECT_EQ(CrashReporting::sendPending(std::nullopt, session), 0);
    CrashReporting::setOn(false);
    // setOn(false) has just cleared the folder, so a record is left afterwards. Otherwise the list
    // would be empty and the check would pass without asking the marker.
    leave("20240101000000002-aaaaaa.json");
    EXPECT_EQ(CrashReporting::sendPending(fake().config(), session), 0);
    // Covers both calls with this session: the one without a configuration and the one with
    // reports off.
    EXPECT_TRUE(session->sent.empty());
    EXPECT_TRUE(uploads().empty());
}
