#pragma once

// Crash capture and upload. Installed first at launch, before any other start-up work, so that a
// crash anywhere afterwards leaves a small JSON record in the crash folder "cokme" of the support
// folder: an uncaught C++ exception (through std::set_terminate: its type and message) or one of
// the fatal signals SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGTRAP (through sigaction, on
// an alternate stack). The process still dies as it would have: the terminate handler goes on to
// the previous one (which aborts), and the signal handler hands the signal back to the action
// that was in place before (the default one in a normal build) and raises it again, so the exit
// status is that of a process killed by the signal.
//
// A signal handler may run while any lock of the process is held or the heap is broken, so it
// only uses async-signal-safe calls: everything that needs memory (paths, the fixed members of
// the record, the random part of the file name) is prepared when crash reporting is installed or
// its folder changes; the handler formats into static buffers, writes the record under a
// temporary name, flushes it and renames it into place. It neither allocates nor takes a lock.
//
// The crash folder keeps at most `maxRecords` records: every write, the handlers' too (they read
// the folder with raw getdents64 calls), removes the oldest beyond them, and so does
// sendPending() before it uploads. The off marker "cokme-raporu-kapali" stops writing and sending.
// A later launch uploads the pending records to the product's own desk service ("/client/error").

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk/model/DeskSource.h"
#include "net/BlockingHttp.h"

namespace tavremul::CrashReporting {

using TimePoint = std::chrono::system_clock::time_point;

// Records kept in the crash folder.
inline constexpr std::size_t maxRecords = 20;
// Limits of a record's members (characters, except the stack's bytes).
inline constexpr std::size_t maxTypeCharacters = 255;
inline constexpr std::size_t maxMessageCharacters = 8192;
inline constexpr std::size_t maxStackBytes = 20416;
inline constexpr std::size_t maxOsVersionCharacters = 64;

// Installs the handlers once per process; later calls do nothing. Any thread; never fails.
void install();
// Whether install() has run.
bool isInstalled();

// The folder that holds the crash folder and the off marker: the support folder unless another
// was set. setSupportFolder makes a relative folder absolute; once installed, the handlers write
// into the new folder from then on.
std::filesystem::path supportFolder();
void setSupportFolder(const std::filesystem::path& folder);
// "cokme" in the support folder.
std::filesystem::path crashFolder();
// "cokme-raporu-kapali" in the support folder.
std::filesystem::path offMarker();

// True exactly when the off marker does not exist. Turning reports off writes the marker (the
// current time) and deletes every pending record; turning them on deletes the marker. Failures
// are ignored.
bool isOn();
void setOn(bool on);

// The records waiting in the crash folder: every entry whose extension is exactly ".json", in no
// particular order; empty when the folder is missing or unreadable.
std::vector<std::filesystem::path> pendingFiles();

// Writes one record and returns its file, then keeps the newest maxRecords; nothing when reports
// are off. Throws std::exception when the folder or the file cannot be written.
std::optional<std::filesystem::path> record(const std::string& type, const std::string& message,
                                            const std::string& stack, const std::string& kind,
                                            TimePoint time);

// The record of a crash: the fixed members of this program and run, the given type (cut to 255
// characters), message (home folder masked, cut to 8,192 characters) and stack (masked, cut to
// 20,416 bytes), "fatal" for the kind "fatal" and "nonfatal" otherwise, and the time.
nlohmann::ordered_json payload(const std::string& type, const std::string& message,
                               const std::string& stack, const std::string& kind, TimePoint time);

// Every occurrence of the home folder (ASCII letter case ignored) replaced by "~".
std::string mask(std::string_view text);
std::string mask(std::string_view text, std::string_view home);

// "SIGABRT", "SIGSEGV", "SIGBUS", "SIGILL", "SIGFPE", "SIGTRAP"; "SIG" and the number otherwise.
std::string signalName(int signal);

// 32 lower-case hexadecimal digits naming this run, the same in every record it writes.
const std::string& sessionId();

// "Linux", the kernel release and the distribution's name, cut to 64 characters.
std::string osVersion();

// Uploads the pending records, oldest first, one at a time, to the API root of `to` followed by
// "/client/error" and returns how many the server accepted (201 or 202; the record is deleted).
// Nothing is sent while reports are off, without a configuration or for an API root that is not
// https or loopback http. 429, 5xx and a transport failure stop the run and keep the rest; any
// other answer deletes the record with a line on standard error. Blocks on the network: call it
// off the GUI thread. Without a session it makes its own (libcurl, 20 s per exchange).
int sendPending(const std::optional<DeskSourceConfig>& to,
                std::shared_ptr<HttpTransport> session = nullptr);

}  // namespace tavremul::CrashReporting
